// For tests that time a server against a crowd: the process leads a session of its own.
//
// The scheduler shares the processors between sessions first (autogroups) and only then among
// the threads of one. A server runs as a service, which its service manager starts in a
// session of its own, and a crowd's clients run on other machines; a test binary left in the
// runner's session would instead share one part of the processors with every other test and
// busy loop started there, so that what it timed would be the runner's load, not the server.
// Called once, before any thread is made (a static initialiser). The process no longer gets
// the terminal's signals, so it ends (SIGTERM) when the process that started it ends.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace tolvo::testing {

// True when the process now leads a session of its own (false: it led a process group
// already, and stays where it was).
inline bool LeadOwnSession() {
  const pid_t parent = ::getppid();
  if (::setsid() < 0) return false;
  (void)::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The parent may have ended before the request above: nobody would send the signal.
  if (::getppid() != parent) ::raise(SIGTERM);
  return true;
}

}  // namespace tolvo::testing
