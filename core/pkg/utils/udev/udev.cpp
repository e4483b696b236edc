/*
 * Waits for a device event, typically one that the caller's own action sets off. A wait empties
 * the event source, starts a reader thread, runs the action on the calling thread, then blocks
 * until the reader has a match or an error, or the time limit passes. Both threads share one Wait
 * record under its mutex, and an eventfd tells the reader to end, so the thread is joined before
 * the wait returns. Waits on one monitor must not overlap, since each would take events from the
 * same source.
 */
#include "core/pkg/utils/udev/udev.h"

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/pkg/log/log.h"
#include "lib/fs/fd.h"
#include "lib/lazylib/udev.h"

namespace tolvo::udev {
namespace {

using lib::gofmt::Sprintf;

const log::Logger& Logger() {
  static const auto logger = log::New("udev");
  return logger;
}

// Bounds the discarding of events queued before a wait (a socket buffer holds far fewer).
constexpr int kMaxDrained = 100000;
// The kernel socket's receive buffer: room for a burst of events while the reader is busy.
constexpr int kReceiveBufferBytes = 4 << 20;

// The cast to unsigned char matters: toupper is undefined for negative values, which a plain char
// above 0x7f can be.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// An absent property and an empty one both give ""; only Env tells them apart.
std::string Lookup(const std::map<std::string, std::string>& env, const char* key) {
  auto it = env.find(key);
  return it == env.end() ? "" : it->second;
}

using lib::lazylib::UdevDevicePtr;
using lib::lazylib::UdevMonitorPtr;
using lib::lazylib::UdevPtr;

// The kernel's uevent socket through libudev, which drops messages not sent by the kernel.
class KernelSource final : public EventSource {
 public:
  static Result<std::unique_ptr<KernelSource>> Open() {
    UdevPtr u(udev_new());
    if (!u) return Fail(Error::FromErrno(errno, "udev_new"));
    UdevMonitorPtr m(udev_monitor_new_from_netlink(u.get(), "kernel"));
    if (!m) return Fail(Error::FromErrno(errno, "udev_monitor_new_from_netlink"));
    // A smaller buffer than asked for still works (the size needs CAP_NET_ADMIN to exceed the
    // system's maximum): not an error.
    (void)udev_monitor_set_receive_buffer_size(m.get(), kReceiveBufferBytes);
    // libudev returns the negative errno here, hence -r instead of errno.
    if (int r = udev_monitor_enable_receiving(m.get()); r < 0) {
      return Fail(Error::FromErrno(-r, "udev_monitor_enable_receiving"));
    }
    return std::unique_ptr<KernelSource>(new KernelSource(std::move(u), std::move(m)));
  }

  int Fd() const override { return udev_monitor_get_fd(monitor_.get()); }

  // Never blocks, as libudev's socket is non-blocking. An empty result means no event was
  // delivered, which covers a message libudev filtered out as well as an empty queue.
  std::optional<Event> Receive() override {
    UdevDevicePtr dev(udev_monitor_receive_device(monitor_.get()));
    if (!dev) return std::nullopt;
    std::map<std::string, std::string> props;
    for (auto* e = udev_device_get_properties_list_entry(dev.get()); e != nullptr;
         e = udev_list_entry_get_next(e)) {
      const char* name = udev_list_entry_get_name(e);
      const char* value = udev_list_entry_get_value(e);
      if (name != nullptr) props[name] = value != nullptr ? value : "";
    }
    // libudev makes the kernel's DEVNAME absolute; the event keeps the kernel's form ("sdb").
    if (auto it = props.find("DEVNAME"); it != props.end() && it->second.rfind("/dev/", 0) == 0) {
      // Drops the five bytes of "/dev/", so "/dev/sdb" becomes "sdb" and "/dev/bus/usb/001"
      // becomes "bus/usb/001".
      it->second.erase(0, 5);
    }
    return MakeEvent(props);
  }

 private:
  KernelSource(UdevPtr u, UdevMonitorPtr m) : udev_(std::move(u)), monitor_(std::move(m)) {}

  // Declared before monitor_, so it is destroyed after the monitor that was made from it.
  UdevPtr udev_;
  UdevMonitorPtr monitor_;
};

// A zero timeout makes this a pure query. The drain loop needs it because an empty Receive may be
// just one filtered message with more behind it.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

class monitorImpl final : public Monitor {
 public:
  explicit monitorImpl(std::unique_ptr<EventSource> source) : m(std::move(source)) {}

  Result<Event> WaitForEvent(ActionFunc action, EventPredicate predicate,
                             std::chrono::milliseconds timeout) override;

 private:
  // The wait's shared state: the first match, or why the reader stopped.
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Event> found;
    bool stopped = false;
    Error failure;
  };
  void Read(Wait& wait, const EventPredicate& predicate, int cancel_fd) const;

  std::unique_ptr<EventSource> m;
};

// Runs on the reader thread and ends through stop(), which publishes the result and the flag
// together under the mutex.
void monitorImpl::Read(Wait& wait, const EventPredicate& predicate, int cancel_fd) const {
  auto stop = [&](std::optional<Event> match, Error failure) {
    std::lock_guard lock(wait.mu);
    wait.found = std::move(match);
    wait.failure = std::move(failure);
    wait.stopped = true;
    wait.cv.notify_all();
  };
  pollfd fds[2] = {{m->Fd(), POLLIN, 0}, {cancel_fd, POLLIN, 0}};
  for (;;) {
    fds[0].revents = fds[1].revents = 0;
    // There is no timeout here: without a match or an error, only cancel_fd ends the loop.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return stop(std::nullopt, Error::FromErrno(errno, "poll udev monitor"));
    }
    if (fds[1].revents != 0) return stop(std::nullopt, {});
    // poll reports a closed descriptor at once, every time, so going on would spin.
    if ((fds[0].revents & POLLNVAL) != 0)
      return stop(std::nullopt, Error::New("udev monitor socket closed"));
    // A receive also clears an overflow (POLLERR): the lost events are gone either way.
    while (auto event = m->Receive()) {
      Logger().Debugf("Received event: %#v", *event);
      // The predicate runs on this thread, perhaps while the action is still running, so state
      // they share needs synchronising.
      if (predicate(*event)) return stop(std::move(event), {});
    }
  }
}

Result<Event> monitorImpl::WaitForEvent(ActionFunc action, EventPredicate predicate,
                                        std::chrono::milliseconds timeout) {
  // The subscription starts now: what the socket holds from before is not this wait's.
  for (int i = 0; i < kMaxDrained && (m->Receive() || Readable(m->Fd())); ++i) {
  }
  lib::fs::UniqueFd cancel(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!cancel)
    return Fail(
        Error::Wrap(Error::FromErrno(errno, "eventfd"), "cannot subscribe to udev monitor"));
  // Declared before the reader and join, so it outlives the thread that holds a reference to it.
  Wait wait;
  std::thread reader([&] { Read(wait, predicate, cancel.Get()); });
  // Raised and joined on every way out.
  struct Join {
    std::thread& t;
    int fd;
    ~Join() {
      const uint64_t one = 1;
      // An interrupted write must be retried, or the reader would sleep on and the join would
      // hang.
      while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
      }
      t.join();
    }
  } join{reader, cancel.Get()};

  if (action) {
    // An action's error wins even if the reader has already found a match.
    if (Error err = action()) return Fail(err);
  }
  // Declared after join, so the mutex is released before the thread is joined; the reader's stop()
  // may still need it.
  std::unique_lock lock(wait.mu);
  // The flag is tested before sleeping, so a match made during the action returns at once: with a
  // 50 ms limit and a 100 ms action, an event at 10 ms still counts.
  if (!wait.cv.wait_for(lock, timeout, [&] { return wait.stopped; })) {
    return Fail(Error::WithStack("Timed out while waiting for udev event"));
  }
  if (wait.found) return std::move(*wait.found);
  return Fail(wait.failure ? wait.failure : Error::New("udev monitor stopped"));
}

}  // namespace

std::string Event::GoFormat(char verb, bool plus, bool sharp) const {
  if (verb == 'v' && sharp) {
    return Sprintf(
        "udev.Event{Action:%#v, SubSystem:%#v, DevType:%#v, DevPath:%#v, DevName:%#v, Env:%#v}",
        Action, SubSystem, DevType, DevPath, DevName, Env);
  }
  if (verb == 'v' && plus) {
    return Sprintf("{Action:%s SubSystem:%s DevType:%s DevPath:%s DevName:%s Env:%v}", Action,
                   SubSystem, DevType, DevPath, DevName, Env);
  }
  return Sprintf("{%s %s %s %s %s %v}", Action, SubSystem, DevType, DevPath, DevName, Env);
}

// Names differing only in case merge, and the last in map order wins: "ACTION"=add with
// "action"=remove gives remove, since capitals sort first.
Event MakeEvent(const std::map<std::string, std::string>& properties) {
  Event e;
  for (const auto& [name, value] : properties) e.Env[Upper(name)] = value;
  e.Action = Lookup(e.Env, "ACTION");
  e.SubSystem = Lookup(e.Env, "SUBSYSTEM");
  e.DevType = Lookup(e.Env, "DEVTYPE");
  e.DevName = Lookup(e.Env, "DEVNAME");
  e.DevPath = Lookup(e.Env, "DEVPATH");
  return e;
}

Result<MonitorPtr> NewMonitor() {
  auto source = KernelSource::Open();
  if (!source) return Fail(Error::Wrap(source.error(), "cannot create udev monitor"));
  return NewMonitorFromSource(std::move(*source));
}

// Takes ownership of the source, which must not be null: the first wait calls it unchecked.
MonitorPtr NewMonitorFromSource(std::unique_ptr<EventSource> source) {
  return std::make_shared<monitorImpl>(std::move(source));
}

}  // namespace tolvo::udev
