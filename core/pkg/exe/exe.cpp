/*
 * Runs a described command as a child process in its own process group and hands back its captured
 * output and an error for a start failure, a bad exit or a passed deadline. A Context picks a
 * runner, its own or one from the replaceable factory, and the default runner goes through Start,
 * Collect and ExitError in that order. ICmd supplies the argument list, environment and standard
 * input, and masks secrets in messages and debug logs. A lock-free table of child pids is the
 * state shared between running calls and SignalRunningChildren, so a pid has to leave it before
 * the child is reaped.
 */
#include "core/pkg/exe/exe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "core/pkg/log/log.h"
#include "lib/errors/fatal.h"
#include "lib/fs/fd.h"
#include "lib/gofmt/gofmt.h"
#include "lib/strconv/strconv.h"

extern char** environ;

namespace tolvo::exe {

namespace {

const log::Logger& Logger() {
  static const log::Logger logger = log::New("cmd");
  return logger;
}

// After a kill at the deadline, how long the call still collects output from processes that
// left the group (a daemonised grandchild) before it closes the pipes and returns.
constexpr std::chrono::milliseconds kKillGrace{1000};

using Clock = std::chrono::steady_clock;

// Joins with single spaces and no quoting, so the result is for people to read and not for a
// shell: {"a b", "c"} and {"a", "b c"} give the same text.
std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  return out;
}

// The accessors that return references need something that outlives the call when a command kind
// has no such field; a temporary would leave the caller with a dangling reference.
const std::string& EmptyString() {
  static const std::string empty;
  return empty;
}

const std::optional<std::vector<std::string>>& NoEnv() {
  static const std::optional<std::vector<std::string>> none;
  return none;
}

// Go's syscall signal names.
std::string SignalName(int sig) {
  static const char* const kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  // Index 0 has no name and numbers past the table fall through: 9 gives "killed", 34 gives
  // "signal 34".
  if (sig > 0 && sig < static_cast<int>(std::size(kNames))) return kNames[sig];
  return "signal " + std::to_string(sig);
}

// Turns a wait status into an error. An exit with 3 gives "exit status 3" with code 3; death by
// SIGKILL gives "signal: killed" with code -1, which no real exit status can equal; exit 0 gives
// the empty error.
Error ExitError(int status) {
  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    if (code == 0) return {};
    return Error::New("exit status " + std::to_string(code)).WithCode(code);
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + SignalName(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Error::New(std::move(text)).WithCode(-1);
  }
  return Error::New("exit status unknown (" + std::to_string(status) + ")").WithCode(-1);
}

// Lowers the first letter only when no second capital follows, so "No such file" becomes "no such
// file" while a leading acronym keeps its case. Strings of one character or none come back
// unchanged.
std::string LowerFirst(std::string s) {
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string ErrnoText(int e) {
  char buf[256];
  // This is the GNU strerror_r, which returns the text's address; that may be a static string
  // rather than buf, so the return value has to be used.
  return LowerFirst(::strerror_r(e, buf, sizeof buf));
}

// Go's os/exec dedupEnv: for a repeated NAME the last entry wins (glibc's getenv would see the
// first one), at the position of that last entry.
std::vector<std::string> DedupEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  // Walking backwards makes the first sighting of a name its last entry, and the final reverse
  // restores the order: {"A=1", "B=2", "A=3"} becomes {"B=2", "A=3"}. Entries without '=' are
  // kept, repeats included. The views in the set point into env, which does not change meanwhile.
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    const size_t eq = it->find('=');
    if (eq == std::string::npos) {
      out.push_back(*it);
      continue;
    }
    if (seen.insert(std::string_view(*it).substr(0, eq)).second) out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// A zero or negative limit gives a deadline that has already passed. The comparison with the room
// left before the clock's maximum comes before the addition, since a huge limit would otherwise
// overflow into the past.
Clock::time_point SaturatingDeadline(Clock::time_point now, Duration limit) {
  if (limit <= Duration::zero()) return now;
  const auto room = Clock::time_point::max() - now;
  if (limit >= room) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(limit);
}

int MillisUntil(Clock::time_point now, Clock::time_point until) {
  if (until <= now) return 0;
  // Rounded up, because 0.4 ms rounded down would make poll return at once and the caller spin
  // until the deadline. Values beyond INT_MAX are capped to fit poll's argument.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Continues after short writes and interrupts, and gives up without a report on another error.
// When Collect copies output to our own streams, a failed copy therefore does not cost the caller
// the captured text.
void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// The children running now, by pid (which is also their process group's id); 0 marks a free
// slot. A child leaves the table before it is reaped, so its pid cannot have been reused while
// it is listed.
constexpr size_t kTrackedChildren = 256;
std::atomic<pid_t> g_running[kTrackedChildren];
// SignalRunningChildren may read the table inside a signal handler, where an atomic built on a
// lock could deadlock against the thread it interrupted.
static_assert(std::atomic<pid_t>::is_always_lock_free);
// Starts in progress: from before posix_spawn until the child is tracked. A signal passed on
// meanwhile waits for them (a child may already run before its pid is known here).
std::atomic<int> g_spawning{0};
constexpr std::chrono::milliseconds kSpawnWait{2000};

void Track(pid_t pid) {
  for (auto& slot : g_running) {
    // Set afresh for each slot: a failed exchange writes the slot's current value into this
    // variable, and the next attempt would then compare against another child's pid.
    pid_t free = 0;
    if (slot.compare_exchange_strong(free, pid)) return;
  }
}

void Untrack(pid_t pid) {
  for (auto& slot : g_running) {
    pid_t listed = pid;
    if (slot.compare_exchange_strong(listed, 0)) return;
  }
}

// The descriptors of one started child.
struct Child {
  pid_t pid = -1;
  lib::fs::UniqueFd out;  // read ends of the output pipes
  lib::fs::UniqueFd err;
};

class SpawnAttrs {
 public:
  SpawnAttrs() {
    ::posix_spawnattr_init(&attr);
    ::posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttrs() {
    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&actions);
  }
  // A copy would destroy the same attribute and action objects twice.
  SpawnAttrs(const SpawnAttrs&) = delete;
  SpawnAttrs& operator=(const SpawnAttrs&) = delete;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
};

// A sealed in-memory file holding the child's standard input.
Result<lib::fs::UniqueFd> InputFile(std::string_view data) {
  // A file rather than a pipe, so the whole input is in place before the child starts and nobody
  // has to feed it while its output is being read.
  lib::fs::UniqueFd fd(::memfd_create("tolvo-stdin", MFD_CLOEXEC));
  if (!fd) return Fail(Error::FromErrno(errno, "memfd_create"));
  WriteAll(fd.Get(), data.data(), data.size());
  // The child's duplicated descriptor shares this file offset; without the rewind it would start
  // reading at the end and see no input.
  if (::lseek(fd.Get(), 0, SEEK_SET) != 0) return Fail(Error::FromErrno(errno, "lseek"));
  return fd;
}

// A pipe whose both ends close on exec; a failed pipe2 leaves both ends empty.
Error Pipe(lib::fs::UniqueFd* read_end, lib::fs::UniqueFd* write_end) {
  int p[2] = {-1, -1};
  if (::pipe2(p, O_CLOEXEC) != 0) return Error::FromErrno(errno, "pipe");
  read_end->Reset(p[0]);
  write_end->Reset(p[1]);
  return {};
}

// Fills child only on success; on an error no process is left behind and the caller has nothing to
// collect or reap. The checks for NUL bytes come first because the C strings passed to exec would
// end silently at the first one.
Error Start(const ICmd& cmd, const std::vector<std::string>& args, Child* child) {
  if (args.empty()) return Error::New("exec: no command");
  for (const auto& a : args) {
    if (HasNul(a)) return Error::New("exec: an argument contains a NUL byte");
  }
  std::vector<std::string> env;
  const auto& cmd_env = cmd.env();
  if (cmd_env) {
    for (const auto& e : *cmd_env) {
      if (HasNul(e)) return Error::New("exec: an environment entry contains a NUL byte");
    }
    env = DedupEnv(*cmd_env);
  }
  const std::string& dir = cmd.dir();
  if (!dir.empty()) {
    if (HasNul(dir)) return Error::New("exec: the working directory contains a NUL byte");
    // Checked here so that a bad directory is reported as a chdir error with its path. Left to the
    // spawn, it would come back as a bare error number that reads like a missing program.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return Error::FromErrno(errno, "chdir", dir);
    if (!S_ISDIR(st.st_mode)) return Error::FromErrno(ENOTDIR, "chdir", dir);
  }

  SpawnAttrs sa;
  sigset_t none, all;
  sigemptyset(&none);
  // Every signal back to its default, including the two that glibc reserves for itself
  // (sigfillset leaves them out, and posix_spawn would then start the child ignoring them).
  std::memset(&all, 0xff, sizeof all);
  ::posix_spawnattr_setflags(
      &sa.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  ::posix_spawnattr_setpgroup(&sa.attr, 0);
  ::posix_spawnattr_setsigmask(&sa.attr, &none);
  ::posix_spawnattr_setsigdefault(&sa.attr, &all);

  // Every descriptor below closes on each return; only the read ends are kept on success.
  lib::fs::UniqueFd out_r, out_w, err_r, err_w, in;
  if (Error e = Pipe(&out_r, &out_w)) return e;
  if (Error e = Pipe(&err_r, &err_w)) return e;
  const std::string_view input = cmd.input();
  if (!input.empty()) {
    auto file = InputFile(input);
    if (!file) return file.error();
    in = std::move(*file);
    ::posix_spawn_file_actions_adddup2(&sa.actions, in.Get(), STDIN_FILENO);
  } else {
    ::posix_spawn_file_actions_addopen(&sa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  ::posix_spawn_file_actions_adddup2(&sa.actions, out_w.Get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&sa.actions, err_w.Get(), STDERR_FILENO);
  ::posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);
  // File actions run in the order they were added, and before the exec, so a program named by a
  // relative path with a slash is resolved from this directory.
  if (!dir.empty()) ::posix_spawn_file_actions_addchdir_np(&sa.actions, dir.c_str());

  // The pointers lead into the strings of args and env, which therefore must stay unchanged until
  // posix_spawnp has returned.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // An unset environment means the child inherits ours; one that is set but empty yields just the
  // closing null pointer, and the child starts with no variables.
  if (cmd_env) {
    envp.reserve(env.size() + 1);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  // posix_spawnp looks the program up on our own PATH, also when the child gets another
  // environment.
  g_spawning.fetch_add(1);
  const int rc = ::posix_spawnp(&pid, argv[0], &sa.actions, &sa.attr, argv.data(),
                                cmd_env ? envp.data() : environ);
  if (rc == 0) Track(pid);
  // Lowered only after Track: a signaller that sees zero must be able to find the new pid in the
  // table.
  g_spawning.fetch_sub(1);
  if (rc != 0) {
    // Only a bare name was searched for on PATH, so only then does the message speak of PATH. A
    // missing "./tool" gets the fork/exec text instead, with the same not-exist kind.
    if (rc == ENOENT && args[0].find('/') == std::string::npos) {
      return Error::New("exec: \"" + args[0] + "\": executable file not found in $PATH")
          .WithKind(lib::errors::kNotExist);
    }
    return Error::New("fork/exec " + args[0] + ": " + ErrnoText(rc))
        .WithKind(rc == ENOENT ? lib::errors::kNotExist : lib::errors::kNone);
  }
  // Our copies of the write ends must go, or the pipes would never report end of file and Collect
  // would wait on them after the child is gone. The read ends become non-blocking because Collect
  // reads until a pipe is empty.
  out_w.Reset();
  err_w.Reset();
  in.Reset();
  ::fcntl(out_r.Get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err_r.Get(), F_SETFL, O_NONBLOCK);
  child->pid = pid;
  child->out = std::move(out_r);
  child->err = std::move(err_r);
  return {};
}

// True when the child has ended; it stays a zombie (not reaped) so that its pid, which is also
// its process group's id, cannot be reused before we are done with it.
bool HasExited(pid_t pid) {
  // Zeroed because waitid with WNOHANG also returns 0 when the child is still running; si_pid then
  // stays 0 and the comparison below is false.
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
      return info.si_pid == pid;
    if (errno != EINTR) return true;  // not our child any more: nothing to wait for
  }
}

int Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return status;
}

// Waits for the child and its pipes, copying output into the buffers; kills the group at the
// deadline. Takes over the child's pipes; returns the wait status.
int Collect(Child& child, bool copy, std::optional<Clock::time_point> deadline, std::string* out,
            std::string* err) {
  lib::fs::UniqueFd fds[2] = {std::move(child.out), std::move(child.err)};
  std::string* bufs[2] = {out, err};
  const int tee[2] = {STDOUT_FILENO, STDERR_FILENO};
  // Makes the child's exit something poll can wait for. Where the call fails the descriptor is
  // empty, and the loop asks HasExited at least about every 10 ms instead.
  lib::fs::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
  bool exited = false;
  bool killed = false;
  Clock::time_point grace_end{};
  char buf[65536];

  for (;;) {
    // Both conditions are needed: a child may close its output and run on, or exit while a
    // grandchild still holds the pipes. Without a deadline the call lasts as long as such a holder
    // keeps them open.
    if (!fds[0] && !fds[1] && exited) break;
    const auto now = Clock::now();
    if (deadline && !killed && now >= *deadline) {
      ::kill(-child.pid, SIGKILL);
      ::kill(child.pid, SIGKILL);  // also when it has moved to another group
      killed = true;
      grace_end = now + kKillGrace;
    }
    if (killed && now >= grace_end) break;
    // Minus one waits without limit. With a deadline 2500 ms away the wait is 2500, or 10 when
    // there is no pidfd; after the kill it is whatever remains of the grace time.
    int timeout = -1;
    if (killed) {
      timeout = MillisUntil(now, grace_end);
    } else if (deadline) {
      timeout = MillisUntil(now, *deadline);
    }
    if (!pidfd && !exited && (timeout < 0 || timeout > 10)) timeout = 10;

    struct pollfd pfd[3];
    // Maps a poll slot back to its source, 0 for stdout, 1 for stderr and 2 for the pidfd, as
    // closed sources take no slot. Once stdout has ended, slot 0 is stderr and slot 1 the pidfd.
    int index[3];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
      if (fds[i]) {
        pfd[n] = {fds[i].Get(), POLLIN, 0};
        index[n++] = i;
      }
    }
    if (pidfd && !exited) {
      pfd[n] = {pidfd.Get(), POLLIN, 0};
      index[n++] = 2;
    }
    const int r = ::poll(pfd, n, timeout);
    if (r < 0 && errno != EINTR) break;
    for (nfds_t k = 0; r > 0 && k < n; ++k) {
      // Tests for any event and not just POLLIN: a pipe whose writers are gone may report only
      // POLLHUP, and it takes a read to see the end of file and close it.
      if (pfd[k].revents == 0) continue;
      const int i = index[k];
      if (i == 2) {
        exited = HasExited(child.pid);
        continue;
      }
      // A few reads per wake-up, so that a flood of output cannot starve the deadline.
      for (int round = 0; round < 4; ++round) {
        const ssize_t got = ::read(fds[i].Get(), buf, sizeof buf);
        if (got > 0) {
          if (copy) WriteAll(tee[i], buf, static_cast<size_t>(got));
          bufs[i]->append(buf, static_cast<size_t>(got));
          continue;
        }
        // An empty pipe or an interrupt leaves the descriptor open for the next poll; a repeated
        // read here would gain nothing.
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) break;
        fds[i].Reset();  // end of file or a read error
        break;
      }
    }
    if (!pidfd && !exited) exited = HasExited(child.pid);
  }
  // Closed before the blocking wait in Reap, so that a process still writing gets a broken pipe
  // instead of hanging on a full one.
  fds[0].Reset();
  fds[1].Reset();
  pidfd.Reset();
  Untrack(child.pid);
  return Reap(child.pid);
}

// Keeps no state of its own between runs, which lets ProcessRunner share one instance among
// callers.
class ProcessRunnerImpl final : public Runner {
 public:
  Output Run(const ICmd& cmd, std::optional<Duration> limit) override {
    std::optional<Clock::time_point> deadline;
    // Fixed before the start, so the time spent on spawning counts against the limit too.
    if (limit) deadline = SaturatingDeadline(Clock::now(), *limit);
    Output result = RunAndCapture(cmd, deadline);
    // Judged by the clock and not by whether a kill took place: a command that succeeded but
    // finished late is also a timeout, with '<nil>' as its cause. The captured output stays in the
    // result.
    if (deadline && Clock::now() >= *deadline) {
      const std::string cause = result.Err ? result.Err.Verbose() : "<nil>";
      result.Err =
          Error::New("command timed out: err '" + cause + "'").WithKind(lib::errors::kTimeout);
    }
    return result;
  }

 private:
  static Output RunAndCapture(const ICmd& cmd, std::optional<Clock::time_point> deadline) {
    const log::Logger& logger = Logger();
    const bool debug = log::Logger::DebugEnabled();
    if (debug) logger.Debugf("Running: %q", cmd.message());
    Output result;
    // With a limit of zero or less the deadline is already over here and no process is started;
    // Run then wraps this error as the cause of its timeout.
    if (deadline && Clock::now() >= *deadline) {
      result.Err = Error::New(std::string(kDeadlineExceeded)).WithKind(lib::errors::kTimeout);
    } else {
      Child child;
      result.Err = Start(cmd, cmd.args(), &child);
      if (!result.Err) {
        const int status =
            Collect(child, cmd.copyStreams(), deadline, &result.Stdout, &result.Stderr);
        result.Err = ExitError(status);
      }
    }
    if (!cmd.noTrimOut()) {
      result.Stdout = std::string(lib::strconv::TrimSpace(result.Stdout));
      result.Stderr = std::string(lib::strconv::TrimSpace(result.Stderr));
    }
    if (debug) {
      if (!result.Stdout.empty()) logger.Debugf("stdout: %q", cmd.Mask(result.Stdout));
      if (!result.Stderr.empty()) logger.Debugf("stderr: %q", cmd.Mask(result.Stderr));
      if (result.Err) logger.Debugf("error: %v", cmd.Mask(result.Err.Text()));
    }
    return result;
  }
};

std::mutex& FactoryMutex() {
  static std::mutex mu;
  return mu;
}

RunnerFactory& Factory() {
  static RunnerFactory factory;
  return factory;
}

// The error's text once, then the call stack as source frames (never addresses).
[[noreturn]] void Fatal(const Error& err) {
  std::string text = "fatal error: " + lib::errors::FatalText(err) + "\n";
  // Written straight to the descriptor because _Exit flushes no stdio buffers; it also skips exit
  // handlers and static destructors.
  WriteAll(STDERR_FILENO, text.data(), text.size());
  std::_Exit(2);
}

}  // namespace

Bash NewBash(std::string script) { return Bash{.Script = std::move(script)}; }

std::vector<std::string> ICmd::args() const {
  switch (kind_) {
    case Kind::kBash: return {"bash", "-c", bash()->Script};
    case Kind::kCmd: return cmd()->Args;
    case Kind::kDockerLogin: {
      const DockerLogin& c = *docker_login();
      std::vector<std::string> a = {"docker"};
      if (!c.Config.empty()) a.insert(a.end(), {"--config", c.Config});
      a.push_back("login");
      if (!c.Username.empty()) a.insert(a.end(), {"--username", c.Username});
      // The password goes to standard input: on the command line every local user could read it.
      if (!c.Password.empty()) a.push_back("--password-stdin");
      a.push_back(c.Registry);
      return a;
    }
    case Kind::kDockerRun: {
      const DockerRun& c = *docker_run();
      std::vector<std::string> a = {"docker"};
      if (!c.Config.empty()) a.insert(a.end(), {"--config", c.Config});
      a.push_back("run");
      if (c.AutoRm) a.push_back("--rm");
      for (const auto& v : c.Volume) a.insert(a.end(), {"--volume", v});
      if (!c.Network.empty()) a.insert(a.end(), {"--network", c.Network});
      if (!c.Pid.empty()) a.insert(a.end(), {"--pid", c.Pid});
      if (c.Privileged) a.push_back("--privileged");
      if (!c.Name.empty()) a.insert(a.end(), {"--name", c.Name});
      if (c.Daemon) a.push_back("--detach");
      // Free-form options have to precede the image, since docker takes everything after the image
      // as the container's command. With AutoRm, one volume "/a:/b", image "img" and RunCmd {"ls"}
      // the result is docker run --rm --volume /a:/b img ls.
      a.insert(a.end(), c.Options.begin(), c.Options.end());
      a.push_back(c.Image);
      a.insert(a.end(), c.RunCmd.begin(), c.RunCmd.end());
      return a;
    }
  }
  return {};
}

bool ICmd::copyStreams() const {
  switch (kind_) {
    case Kind::kBash: return bash()->CopyStreams;
    case Kind::kCmd: return cmd()->CopyStreams;
    default: return false;
  }
}

const std::string& ICmd::dir() const {
  switch (kind_) {
    case Kind::kBash: return bash()->Dir;
    case Kind::kCmd: return cmd()->Dir;
    default: return EmptyString();
  }
}

const std::optional<std::vector<std::string>>& ICmd::env() const {
  switch (kind_) {
    case Kind::kBash: return bash()->Env;
    case Kind::kCmd: return cmd()->Env;
    default: return NoEnv();
  }
}

// Builds a one-line reason from the last line of stderr, or of stdout when stderr is blank. Stderr
// "start\ndenied \n" adds: with "denied". The text wraps the original error, and a run without an
// error gives an empty one.
Error FailedCommand(const ICmd& cmd, const Output& out) {
  if (!out.Err) return {};
  constexpr std::string_view kSpace = " \t\r\n";
  std::string_view output = out.Stderr.find_first_not_of(kSpace) == std::string::npos
                                ? std::string_view(out.Stdout)
                                : std::string_view(out.Stderr);
  while (!output.empty() && kSpace.find(output.back()) != std::string_view::npos)
    output.remove_suffix(1);
  const auto nl = output.find_last_of('\n');
  std::string_view last = nl == std::string_view::npos ? output : output.substr(nl + 1);
  while (!last.empty() && kSpace.find(last.front()) != std::string_view::npos)
    last.remove_prefix(1);
  // Masked before it is cut: a secret across the cut would otherwise show its tail.
  std::string shown = cmd.Mask(last);
  // Cut from the front, so the end of a long line is what remains.
  if (shown.size() > kFailedLineLimit) shown.erase(0, shown.size() - kFailedLineLimit);
  std::string text = lib::gofmt::Sprintf("command %q failed", cmd.message());
  if (!shown.empty()) text += lib::gofmt::Sprintf(" with %q", shown);
  return Error::WrapNoStack(out.Err, std::move(text));
}

std::string ICmd::message() const {
  switch (kind_) {
    case Kind::kBash: return Mask("/bin/bash: " + bash()->Script);
    case Kind::kCmd: {
      const Cmd& c = *cmd();
      return Mask(c.Message.empty() ? "command: " + Join(c.Args) : c.Message);
    }
    case Kind::kDockerLogin: {
      // The command line as it would read with the password as an argument, the password masked.
      const DockerLogin& c = *docker_login();
      std::vector<std::string> a = {"docker"};
      if (!c.Config.empty()) a.insert(a.end(), {"--config", c.Config});
      a.push_back("login");
      if (!c.Username.empty()) a.insert(a.end(), {"--username", c.Username});
      if (!c.Password.empty()) a.insert(a.end(), {"--password", "***"});
      a.push_back(c.Registry);
      return Mask(Join(a));
    }
    case Kind::kDockerRun: return Mask(Join(args()));
  }
  return {};
}

bool ICmd::noTrimOut() const { return kind_ == Kind::kCmd && cmd()->NoTrimOut; }

// Only a login has input. An empty view, as from a login without a password, makes Start connect
// standard input to /dev/null.
std::string_view ICmd::input() const {
  if (kind_ == Kind::kDockerLogin) return docker_login()->Password;
  return {};
}

// The views point into the command's own strings and are valid only as long as it is.
std::vector<std::string_view> ICmd::secrets() const {
  std::vector<std::string_view> out;
  const std::vector<std::string>* list = nullptr;
  if (kind_ == Kind::kBash) list = &bash()->Secrets;
  if (kind_ == Kind::kCmd) list = &cmd()->Secrets;
  if (kind_ == Kind::kDockerRun) list = &docker_run()->Secrets;
  if (list != nullptr) out.assign(list->begin(), list->end());
  if (kind_ == Kind::kDockerLogin && !docker_login()->Password.empty())
    out.push_back(docker_login()->Password);
  return out;
}

// Replaces each secret with "***", one pass per secret over the previous pass's result. With
// secrets "abc" and "abcdef", the text "key abcdef" becomes "key ***"; taking the shorter one
// first would leave "key ***def".
std::string ICmd::Mask(std::string_view text) const {
  std::vector<std::string_view> list = secrets();
  std::string out(text);
  if (list.empty()) return out;
  // Longer secrets first, so that one that contains another is masked whole.
  std::sort(list.begin(), list.end(),
            [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  for (std::string_view s : list) {
    // An empty string is found at every position and would never move pos forward, so the loop
    // below would not end.
    if (s.empty()) continue;
    std::string next;
    size_t pos = 0;
    for (size_t hit; (hit = out.find(s, pos)) != std::string::npos; pos = hit + s.size()) {
      next.append(out, pos, hit - pos);
      next += "***";
    }
    next.append(out, pos, std::string::npos);
    out = std::move(next);
  }
  return out;
}

std::shared_ptr<Runner> ProcessRunner() {
  static const std::shared_ptr<Runner> runner = std::make_shared<ProcessRunnerImpl>();
  return runner;
}

std::shared_ptr<Runner> NewRunner() {
  RunnerFactory factory;
  {
    std::lock_guard<std::mutex> lock(FactoryMutex());
    // Copied under the lock and called after its release, so a factory may itself call
    // SetRunnerFactory or NewRunner without deadlocking. A factory that returns null falls back to
    // the process runner.
    factory = Factory();
  }
  if (factory) {
    if (auto runner = factory()) return runner;
  }
  return ProcessRunner();
}

// Hands back the factory that was in force so the caller can put it back later; setting an empty
// one brings back the process runner.
RunnerFactory SetRunnerFactory(RunnerFactory factory) {
  std::lock_guard<std::mutex> lock(FactoryMutex());
  RunnerFactory previous = std::move(Factory());
  Factory() = std::move(factory);
  return previous;
}

Output Context::Run(const ICmd& cmd, std::optional<Duration> limit) const {
  if (runner_) return runner_->Run(cmd, limit);
  // Looked up on each run, so a context without its own runner follows later changes of the
  // factory.
  return NewRunner()->Run(cmd, limit);
}

Output Context::Execute(const ICmd& cmd) const { return Run(cmd, executeTimeout_); }

Output Context::ExecuteWithTimeout(const ICmd& cmd, Duration limit) const {
  return Run(cmd, limit);
}

Output Context::ExecuteWithoutTimeout(const ICmd& cmd) const { return Run(cmd, std::nullopt); }

// Two durations have a special meaning here: zero selects the context's default limit and kNoLimit
// none at all. ExecuteWithTimeout does not translate them, and a zero passed to it directly
// expires at once.
Output Context::Exec(const ICmd& cmd, Duration limit) const {
  if (limit == Duration::zero()) return Execute(cmd);
  if (limit == kNoLimit) return ExecuteWithoutTimeout(cmd);
  return ExecuteWithTimeout(cmd, limit);
}

// Returns only on success; on an error Fatal ends the whole process with status 2. The move is
// written out because a member of a local object is not moved implicitly on return.
std::string Context::MustExecute(const ICmd& cmd) const {
  Output r = Execute(cmd);
  if (r.Err) Fatal(r.Err);
  return std::move(r.Stdout);
}

std::string Context::MustExecuteWithTimeout(const ICmd& cmd, Duration limit) const {
  Output r = ExecuteWithTimeout(cmd, limit);
  if (r.Err) Fatal(r.Err);
  return std::move(r.Stdout);
}

std::string Context::MustExecuteWithoutTimeout(const ICmd& cmd) const {
  Output r = ExecuteWithoutTimeout(cmd);
  if (r.Err) Fatal(r.Err);
  return std::move(r.Stdout);
}

Context NewContext() { return Context(); }

void SignalRunningChildren(int sig) {
  // nanosleep only: this may run in a signal handler.
  const timespec tick{0, 1000000};
  // The wait is bounded because the handler may have interrupted the very thread that is spawning;
  // the count could then not fall until the handler returns.
  for (auto waited = std::chrono::milliseconds(0); g_spawning.load() > 0 && waited < kSpawnWait;
       waited += std::chrono::milliseconds(1)) {
    ::nanosleep(&tick, nullptr);
  }
  for (auto& slot : g_running) {
    // Loaded once, so the value tested is the value used. A free slot has to be skipped: kill with
    // 0 would signal our own process group.
    const pid_t pid = slot.load();
    if (pid > 0) ::kill(-pid, sig);
  }
}

// Slots are read one after another without a lock, so while children start or end the count is
// only a snapshot.
int RunningChildCount() {
  int n = 0;
  for (const auto& slot : g_running) n += slot.load() > 0 ? 1 : 0;
  return n;
}

}  // namespace tolvo::exe
