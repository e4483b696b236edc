#include "core/pkg/utils/udev/udev.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "lib/fs/fd.h"
#include "lib/fs/fs.h"
#include "testing/fakeudev/fake_source.h"
#include "testing/wait/wait.h"

namespace tolvo::udev {
namespace {

using namespace std::chrono_literals;

int ThreadCount() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

// Whether the process is back to `baseline` threads. A joined thread can still show in
// /proc/self/task for a moment: the kernel wakes the joiner when the thread's stack is free, a
// little before it removes the task. So the count is waited for; a thread left running never
// gets there.
bool ThreadsBackTo(int baseline) {
  return testwait::WaitUntil([&] { return ThreadCount() == baseline; });
}

// The threads before a wait. One thread is started and joined first, so that a thread the
// runtime adds along with the first one (a sanitizer's) is counted in the baseline too; the
// count is taken once that thread has left /proc/self/task, where a joined thread lingers for a
// moment (as the last test's may).
int BaselineThreads() {
  std::atomic<pid_t> tid{0};
  std::thread([&] { tid = ::gettid(); }).join();
  const std::string entry = "/proc/self/task/" + std::to_string(tid.load());
  testwait::WaitUntil([&] { return !std::filesystem::exists(entry); });
  return ThreadCount();
}

Event Ev(std::string action, std::string subsystem, std::string devtype, std::string name) {
  std::map<std::string, std::string> p{{"ACTION", action},
                                       {"SUBSYSTEM", subsystem},
                                       {"DEVNAME", name},
                                       {"DEVPATH", "/devices/virtual/block/" + name}};
  if (!devtype.empty()) p["DEVTYPE"] = devtype;
  return MakeEvent(p);
}

bool IsDiskAdd(const Event& e) {
  return e.Action == "add" && e.SubSystem == "block" && e.DevType == "disk";
}

using testing::fakeudev::FakeSource;

struct Fixture {
  Fixture() {
    auto s = std::make_unique<FakeSource>();
    source = s.get();
    monitor = NewMonitorFromSource(std::move(s));
  }
  FakeSource* source;
  MonitorPtr monitor;
};

TEST(UdevEvent, FieldsFromUpperCasedPropertiesAndGoSyntax) {
  Event e = MakeEvent({{"action", "add"},
                       {"SUBSYSTEM", "block"},
                       {"DevName", "sdb"},
                       {"DEVPATH", "/devices/x/sdb"}});
  EXPECT_EQ(e.Action, "add");
  EXPECT_EQ(e.SubSystem, "block");
  EXPECT_EQ(e.DevType, "");  // absent property
  EXPECT_EQ(e.DevName, "sdb");
  EXPECT_EQ(e.DevPath, "/devices/x/sdb");
  EXPECT_EQ(
      lib::gofmt::Sprintf("%#v", e),
      "udev.Event{Action:\"add\", SubSystem:\"block\", DevType:\"\", DevPath:\"/devices/x/sdb\", "
      "DevName:\"sdb\", Env:map[string]string{\"ACTION\":\"add\", \"DEVNAME\":\"sdb\", "
      "\"DEVPATH\":\"/devices/x/sdb\", \"SUBSYSTEM\":\"block\"}}");
  EXPECT_FALSE(IsDiskAdd(e));
}

TEST(UdevMonitor, MatchDuringTheActionIsReturnedAfterIt) {
  Fixture f;
  const int baseline = BaselineThreads();
  std::atomic<bool> seen{false};
  auto start = std::chrono::steady_clock::now();
  // The action outlasts the time limit twice over: the limit counts only from its return.
  auto got = f.monitor->WaitForEvent(
      [&]() -> Error {
        f.source->Push(Ev("add", "block", "disk", "sdb"));
        testwait::WaitUntil([&] { return seen.load(); });
        while (std::chrono::steady_clock::now() < start + 100ms) std::this_thread::sleep_for(5ms);
        return {};
      },
      [&](const Event& e) {
        seen = true;
        return IsDiskAdd(e);
      },
      50ms);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->DevName, "sdb");
  EXPECT_TRUE(ThreadsBackTo(baseline)) << ThreadCount() << " threads, " << baseline << " before";
}

TEST(UdevMonitor, FailingActionReturnsItsErrorUnchanged) {
  Fixture f;
  const int baseline = BaselineThreads();
  Error failure = Error::New("attach refused");
  auto got = f.monitor->WaitForEvent(
      [&]() -> Error {
        f.source->Push(Ev("add", "block", "disk", "sdb"));
        return failure;
      },
      IsDiskAdd, 60s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "attach refused");
  EXPECT_TRUE(ThreadsBackTo(baseline)) << ThreadCount() << " threads, " << baseline << " before";
}

TEST(UdevMonitor, FirstMatchWinsAndOthersAreSkipped) {
  Fixture f;
  auto got = f.monitor->WaitForEvent(
      [&]() -> Error {
        f.source->Push(Ev("add", "block", "partition", "sdb1"));  // not a whole disk
        f.source->Push(std::nullopt);                             // dropped by the reader
        f.source->Push(Ev("add", "block", "", "sdc"));            // no DEVTYPE
        f.source->Push(Ev("remove", "block", "disk", "sdd"));
        for (const char* n : {"sde", "sdf", "sdg"}) f.source->Push(Ev("add", "block", "disk", n));
        return {};
      },
      IsDiskAdd, 60s);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->DevName, "sde");
}

TEST(UdevMonitor, EventsQueuedBeforeTheWaitAreNotItsOwn) {
  Fixture f;
  f.source->Push(Ev("add", "block", "disk", "stale"));
  std::thread later([&] {
    // Once the wait has discarded what was queued, the awaited event comes (no action given).
    testwait::WaitUntil([&] { return f.source->EmptyReceives() > 0; });
    f.source->Push(Ev("add", "block", "disk", "fresh"));
  });
  auto got = f.monitor->WaitForEvent(nullptr, IsDiskAdd, 60s);
  later.join();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->DevName, "fresh");
}

TEST(UdevMonitor, TimesOutWithoutMatchAndLeavesNoThread) {
  Fixture f;
  const int baseline = BaselineThreads();
  const auto start = std::chrono::steady_clock::now();
  auto got = f.monitor->WaitForEvent(
      [&]() -> Error {
        f.source->Push(Ev("add", "block", "", "sdc"));
        return {};
      },
      IsDiskAdd, 100ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "Timed out while waiting for udev event");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_TRUE(ThreadsBackTo(baseline)) << ThreadCount() << " threads, " << baseline << " before";
  // The monitor serves the next wait.
  auto next = f.monitor->WaitForEvent(
      [&]() -> Error {
        f.source->Push(Ev("add", "block", "disk", "sdh"));
        return {};
      },
      IsDiskAdd, 60s);
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(next->DevName, "sdh");
}

// The kernel's own events, on this machine: a loop device made by the test. Skipped where
// loop devices cannot be made or the kernel's events do not reach this process.
class KernelEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = NewMonitor();
    if (!made) GTEST_SKIP() << "no kernel uevent socket here: " << made.error().Text();
    monitor = *made;
    control = lib::fs::UniqueFd(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!control) GTEST_SKIP() << "no /dev/loop-control here (not root, or no loop driver)";
    // A probe: a "change" of /dev/null, synthesised through sysfs, must come back.
    auto probe = monitor->WaitForEvent(
        []() -> Error { return lib::fs::WriteFile("/sys/class/mem/null/uevent", "change", 0644); },
        [](const Event& e) { return e.Action == "change" && e.DevName == "null"; }, 10s);
    if (!probe) GTEST_SKIP() << "kernel events do not reach this process: " << probe.error().Text();
  }
  void TearDown() override {
    if (index >= 0) (void)::ioctl(control.Get(), LOOP_CTL_REMOVE, index.load());
  }

  MonitorPtr monitor;
  lib::fs::UniqueFd control;
  std::atomic<int> index{-1};  // written by the action, read by the reader thread
};

TEST_F(KernelEvents, AddOfANewLoopDevice) {
  const int baseline = BaselineThreads();
  // A loop device of an index none has yet, then its "add" through sysfs (recent kernels
  // keep a new, unbound loop device quiet): a kernel "add" of a whole disk.
  auto got = monitor->WaitForEvent(
      [&]() -> Error {
        for (int i = 400; i < 1000; ++i) {
          if (::ioctl(control.Get(), LOOP_CTL_ADD, i) >= 0) {
            index.store(i);
            return lib::fs::WriteFile("/sys/block/loop" + std::to_string(i) + "/uevent", "add",
                                      0644);
          }
          if (errno != EEXIST) return Error::FromErrno(errno, "LOOP_CTL_ADD");
        }
        return Error::New("no free loop index");
      },
      [&](const Event& e) { return IsDiskAdd(e) && e.DevName == "loop" + std::to_string(index); },
      60s);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->DevPath, "/devices/virtual/block/loop" + std::to_string(index.load()));
  EXPECT_EQ(got->Env.at("MAJOR"), "7");
  EXPECT_FALSE(got->Env.at("SEQNUM").empty());
  EXPECT_TRUE(ThreadsBackTo(baseline)) << ThreadCount() << " threads, " << baseline << " before";
}

TEST_F(KernelEvents, TimeOutOnTheKernelSocketLeavesNoThread) {
  const int baseline = BaselineThreads();
  auto got = monitor->WaitForEvent(
      nullptr, [](const Event& e) { return e.Action == "never"; }, 200ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "Timed out while waiting for udev event");
  EXPECT_TRUE(ThreadsBackTo(baseline)) << ThreadCount() << " threads, " << baseline << " before";
}

}  // namespace
}  // namespace tolvo::udev
