// Device events for the tests of udev::Monitor users.
//
// FakeSource: events handed out in order, its descriptor readable while any is queued. A queued
// empty entry stands for a message that the reader drops. Thread-safe: tests push from their
// own thread while the monitor's reader takes.
//
// AfterActionMonitor: the module's monitor over a FakeSource that is given the test's events
// once the wait's action has succeeded, as the kernel announces what an attach caused. The
// optional after_test hook runs on the wait's thread once the caller's test has seen an event
// and before the next one is tested: there a test changes what the device reports (a size that
// grows between the "add" and a later "change"), in step with the events.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/pkg/utils/udev/udev.h"
#include "lib/fs/fd.h"

namespace tolvo::testing::fakeudev {

class FakeSource final : public udev::EventSource {
 public:
  FakeSource() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  int Fd() const override { return fd_.Get(); }
  std::optional<udev::Event> Receive() override {
    std::lock_guard lock(mu_);
    if (queue_.empty()) {
      ++empty_receives_;
      return std::nullopt;
    }
    auto e = std::move(queue_.front());
    queue_.pop_front();
    if (queue_.empty()) {
      uint64_t v;
      (void)!::read(fd_.Get(), &v, sizeof v);
    }
    return e;
  }
  void Push(std::optional<udev::Event> e) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(e));
    const uint64_t one = 1;
    (void)!::write(fd_.Get(), &one, sizeof one);
  }
  int EmptyReceives() {
    std::lock_guard lock(mu_);
    return empty_receives_;
  }

 private:
  lib::fs::UniqueFd fd_;
  std::mutex mu_;
  std::deque<std::optional<udev::Event>> queue_;
  int empty_receives_ = 0;
};

class AfterActionMonitor final : public udev::Monitor {
 public:
  explicit AfterActionMonitor(std::vector<std::optional<udev::Event>> events)
      : events_(std::move(events)) {
    auto source = std::make_unique<FakeSource>();
    source_ = source.get();
    inner_ = udev::NewMonitorFromSource(std::move(source));
  }
  Result<udev::Event> WaitForEvent(udev::ActionFunc action, udev::EventPredicate predicate,
                                   std::chrono::milliseconds timeout) override {
    ++waits;
    auto wrapped = [&]() -> Error {
      if (Error err = action ? action() : Error()) return err;
      for (auto& e : events_) source_->Push(e);
      return {};
    };
    if (!after_test) return inner_->WaitForEvent(wrapped, predicate, timeout);
    auto tested = [&](const udev::Event& e) {
      const bool matched = predicate(e);
      after_test(e, matched);
      return matched;
    };
    return inner_->WaitForEvent(wrapped, tested, timeout);
  }
  int waits = 0;
  std::function<void(const udev::Event&, bool matched)> after_test;

 private:
  std::vector<std::optional<udev::Event>> events_;
  FakeSource* source_;
  udev::MonitorPtr inner_;
};

// A whole-disk event ("add", "change", "remove") of the block device with that name and
// kernel path.
inline udev::Event DiskEvent(const std::string& action, const std::string& name,
                             const std::string& devpath) {
  return udev::MakeEvent({{"ACTION", action},
                          {"SUBSYSTEM", "block"},
                          {"DEVTYPE", "disk"},
                          {"DEVNAME", name},
                          {"DEVPATH", devpath},
                          {"SEQNUM", "4711"}});
}
inline udev::Event DiskAdd(const std::string& name, const std::string& devpath) {
  return DiskEvent("add", name, devpath);
}

}  // namespace tolvo::testing::fakeudev
