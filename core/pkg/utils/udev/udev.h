// A bounded wait for one kernel device event, while the caller does what should cause it.
//
//   auto monitor = udev::NewMonitor();                 // the kernel's uevent socket, bound
//   auto event = (*monitor)->WaitForEvent(
//       [&] { return AttachTheDisk(); },                // runs after the subscription started
//       [](const udev::Event& e) { return e.Action == "add" && e.SubSystem == "block"; },
//       std::chrono::seconds(300));                     // counted from the action's return
//
// Only events the kernel itself sent are seen (libudev's "kernel" source: multicast group 1,
// sender port 0 and credentials of uid 0; anything else is dropped), never the device
// manager's processed ones. Events queued on the socket before a wait starts are discarded, so
// a wait sees only what happens from its own start.
//
// Threads: each wait runs one reader thread beside the caller. The thread polls the socket and
// an eventfd; the wait raises the eventfd and joins the thread on every way out (match, time
// limit, failing action), so no thread outlives its wait. One wait at a time per monitor.
//
// Log lines carry the tag "udev"; every event received is logged at DEBUG ("Received event:
// %#v"), formatted only when DEBUG lines are written.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "lib/errors/errors.h"
#include "lib/gofmt/gofmt.h"

namespace tolvo::udev {

// One kernel device event. Fields hold the properties of the same (upper-case) names; a
// property the event lacks is "".
struct Event final : lib::gofmt::Formattable {
  std::string Action;                      // ACTION
  std::string SubSystem;                   // SUBSYSTEM
  std::string DevType;                     // DEVTYPE
  std::string DevPath;                     // DEVPATH
  std::string DevName;                     // DEVNAME
  std::map<std::string, std::string> Env;  // every property

  // %#v: udev.Event{Action:"add", ..., Env:map[string]string{"ACTION":"add", ...}}.
  std::string GoFormat(char verb, bool plus, bool sharp) const override;
  std::string_view GoTypeName() const override { return "udev.Event"; }
};

// The event of a property list: the names upper-cased, the fields looked up.
Event MakeEvent(const std::map<std::string, std::string>& properties);

using ActionFunc = std::function<Error()>;
using EventPredicate = std::function<bool(const Event&)>;

class Monitor {
 public:
  virtual ~Monitor() = default;
  // Subscribes, runs the action (may be empty; its error is returned unchanged), then waits up
  // to `timeout` for the first event the predicate accepts: "Timed out while waiting for udev
  // event" when none comes.
  virtual Result<Event> WaitForEvent(ActionFunc action, EventPredicate predicate,
                                     std::chrono::milliseconds timeout) = 0;
};

using MonitorPtr = std::shared_ptr<Monitor>;

// Where events come from: a pollable descriptor and a non-blocking receive. The kernel's
// socket in production; tests give their own.
class EventSource {
 public:
  virtual ~EventSource() = default;
  virtual int Fd() const = 0;
  // The next event, or none when nothing (more) is queued or the message was dropped.
  virtual std::optional<Event> Receive() = 0;
};

// A monitor over the kernel's uevent socket ("cannot create udev monitor" wrapping the cause).
Result<MonitorPtr> NewMonitor();
// A monitor over the given source (tests).
MonitorPtr NewMonitorFromSource(std::unique_ptr<EventSource> source);

}  // namespace tolvo::udev
