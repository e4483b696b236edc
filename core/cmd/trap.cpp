#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "core/cmd/cmd.h"
#include "core/pkg/exe/exe.h"

namespace tolvo::cmd {
namespace {

sigset_t TrappedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

std::atomic<bool> g_forward{false};

// Ends the process at once with status 0, after passing the signal on to the groups of the
// running children when that is asked for.
[[noreturn]] void EndOnSignal(int sig) {
  if (g_forward.load()) exe::SignalRunningChildren(sig);
  std::_Exit(0);
}

extern "C" void ExitAtOnce(int sig) { EndOnSignal(sig); }

}  // namespace

void ForwardSignalsToChildren(bool forward) { g_forward.store(forward); }

void InstallSignalTrap() {
  const sigset_t set = TrappedSignals();
  // Blocked here, the signals stay blocked in every thread started later, so only the waiting
  // thread takes them. The command runner gives children an empty mask.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  try {
    std::thread([set] {
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) == 0) EndOnSignal(sig);
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread: take the signals with a handler instead, with the same effect.
    struct sigaction sa = {};
    sa.sa_handler = ExitAtOnce;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

}  // namespace tolvo::cmd
