// Passing a signal on to the process groups of the running children.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/pkg/exe/exe.h"
#include "lib/fs/tempdir.h"

namespace tolvo::exe {
namespace {

using namespace std::chrono_literals;

// Waits (bounded, wide margin) until the condition holds; false when it never did.
bool WaitUntil(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The pid a script wrote into the file; 0 while there is none.
pid_t PidIn(const std::string& path) {
  std::ifstream in(path);
  pid_t pid = 0;
  return in >> pid ? pid : 0;
}

// What /proc/<pid>/stat says of a process: when it started (clock ticks after boot, field 22)
// and its state (field 3); start 0 when there is none. The start tells a process from a later
// one that was given its pid, as a busy machine soon does.
struct ProcessStat {
  unsigned long long start = 0;
  char state = 0;
};
ProcessStat StatOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return {};
  std::istringstream fields(stat.substr(name_end + 1));
  ProcessStat st;
  fields >> st.state;
  std::string skipped;
  for (int field = 4; field < 22; ++field) fields >> skipped;  // ppid .. itrealvalue
  fields >> st.start;
  return st;
}

TEST(SignalRunningChildren, ReachesTheWholeGroupOfEveryRunningChild) {
  lib::fs::TempDir tmp("exesignal");
  const std::string dir = tmp.path();
  // Two children at once, each with a grandchild in its group (in the foreground: a shell
  // without job control starts background commands ignoring SIGINT). A limit bounds the test
  // should the signal not arrive.
  Output first, second;
  auto run = [](const std::string& pidfile, Output* out) {
    *out = NewContext().ExecuteWithTimeout(
        NewBash("sh -c 'echo $$ > " + pidfile + "; exec sleep 1000'; echo not interrupted"), 60s);
  };
  std::thread a(run, dir + "/a", &first);
  std::thread b(run, dir + "/b", &second);
  // Both children are listed and their grandchildren have started.
  ASSERT_TRUE(WaitUntil(
      [&] { return RunningChildCount() == 2 && PidIn(dir + "/a") > 0 && PidIn(dir + "/b") > 0; }));
  const pid_t grandchild_a = PidIn(dir + "/a");
  const pid_t grandchild_b = PidIn(dir + "/b");
  const unsigned long long started_a = StatOf(grandchild_a).start;
  const unsigned long long started_b = StatOf(grandchild_b).start;
  ASSERT_NE(started_a, 0u);
  ASSERT_NE(started_b, 0u);

  SignalRunningChildren(SIGINT);
  a.join();
  b.join();
  EXPECT_EQ(first.Err.Text(), "signal: interrupt");
  EXPECT_EQ(second.Err.Text(), "signal: interrupt");
  // Neither grandchild runs: it is gone, a process by the same pid is a later one, or it has
  // ended and waits to be reaped (a shell interrupted too may end before it reaps its child,
  // which then passes to whoever reaps orphans, in its own time).
  for (auto [pid, started] :
       {std::pair{grandchild_a, started_a}, std::pair{grandchild_b, started_b}}) {
    const ProcessStat now = StatOf(pid);
    EXPECT_TRUE(now.start != started || now.state == 'Z' || now.state == 'X')
        << pid << " still runs (state " << now.state << ")";
  }

  // Children that have ended are no longer listed.
  EXPECT_EQ(RunningChildCount(), 0);
}

}  // namespace
}  // namespace tolvo::exe
