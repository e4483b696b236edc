#include "core/pkg/utils/vmware/vmware.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include "core/pkg/log/log.h"
#include "lib/fs/fd.h"
#include "lib/fs/fs.h"

namespace tolvo::vmware {
namespace {

const log::Logger& Logger() {
  static const auto logger = log::New("vmwareutil");
  return logger;
}

constexpr const char* kNotAGuest =
    "cannot connect to hypervisor... are you running on virtualized hardware?";
constexpr const char* kDmiVendor = "/sys/class/dmi/id/sys_vendor";
constexpr const char* kVMwareVendor = "VMware, Inc.";

std::string Trim(std::string s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

#if defined(__x86_64__)
// The hypervisor's port: a magic value in eax, the command in ecx, the port in dx.
constexpr uint32_t kMagic = 0x564D5868;
constexpr uint16_t kPort = 0x5658;
constexpr uint32_t kCmdGetVersion = 10;
constexpr uint32_t kCmdMessage = 30;
constexpr uint32_t kRpciProtocol = 0x49435052;  // "RPCI"
constexpr uint32_t kFlagCookie = 0x80000000;
constexpr uint32_t kStatusSuccess = 0x0001;
constexpr uint32_t kStatusDoRecv = 0x0002;
enum MessageOp : uint32_t {
  kOpen = 0,
  kSendSize = 1,
  kSendPayload = 2,
  kRecvSize = 3,
  kRecvPayload = 4,
  kRecvStatus = 5,
  kClose = 6
};

struct Regs {
  uint32_t ax = kMagic, bx = 0, cx = 0, dx = kPort, si = 0, di = 0;
};

void Backdoor(Regs& r) {
  asm volatile("inl %%dx, %%eax"
               : "+a"(r.ax), "+b"(r.bx), "+c"(r.cx), "+d"(r.dx), "+S"(r.si), "+D"(r.di)
               :
               : "memory");
}

bool CpuSaysVMware() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d) || (c & (1u << 31)) == 0) return false;  // no hypervisor
  __cpuid(0x40000000, a, b, c, d);
  char vendor[13] = {};
  std::memcpy(vendor, &b, 4);
  std::memcpy(vendor + 4, &c, 4);
  std::memcpy(vendor + 8, &d, 4);
  return std::strcmp(vendor, "VMwareVMware") == 0;
}

// What port work leaves in the child for the parent: a code (0 success, else one of
// kPortFailures) and a number (the reply's length, or the size of a refused reply).
struct PortOutcome {
  uint32_t code = 0;
  uint32_t value = 0;
};
constexpr const char* kPortFailures[] = {
    "",
    "cannot open the guest RPC channel",
    "guest RPC: sending the request size failed",
    "guest RPC: sending the request failed",
    "guest RPC: receiving the reply size failed",
    "guest RPC: reply over the limit",
    "guest RPC: receiving the reply failed",
    "guest RPC: ending the reply failed",
};
enum PortFailure : uint32_t {
  kOpenFailed = 1,
  kSendSizeFailed,
  kSendFailed,
  kRecvSizeFailed,
  kReplyTooLarge,
  kRecvFailed,
  kRecvStatusFailed
};

// One guest RPC over the low-bandwidth message channel, four bytes per call. Runs in the
// child of RunGuarded: no allocation, no locks; the reply goes into `out` (kMaxReplyBytes).
class Rpci {
 public:
  PortOutcome Call(std::string_view request, char* out) {
    Regs r;
    r.bx = kRpciProtocol | kFlagCookie;
    r.cx = kCmdMessage | (kOpen << 16);
    Backdoor(r);
    if (((r.cx >> 16) & kStatusSuccess) == 0) return {kOpenFailed, 0};
    id_ = r.dx & 0xffff0000u;
    si_ = r.si;
    di_ = r.di;
    const PortOutcome reply = Exchange(request, out);
    Regs close = Message(kClose, 0);
    (void)close;
    return reply;
  }

 private:
  Regs Message(uint32_t op, uint32_t bx) {
    Regs r;
    r.bx = bx;
    r.cx = kCmdMessage | (op << 16);
    r.dx = id_ | kPort;
    r.si = si_;
    r.di = di_;
    Backdoor(r);
    return r;
  }
  static bool Ok(const Regs& r) { return ((r.cx >> 16) & kStatusSuccess) != 0; }

  PortOutcome Exchange(std::string_view request, char* out) {
    if (!Ok(Message(kSendSize, static_cast<uint32_t>(request.size())))) return {kSendSizeFailed, 0};
    for (size_t at = 0; at < request.size(); at += 4) {
      uint32_t chunk = 0;
      std::memcpy(&chunk, request.data() + at, std::min<size_t>(4, request.size() - at));
      if (!Ok(Message(kSendPayload, chunk))) return {kSendFailed, 0};
    }
    Regs size = Message(kRecvSize, 0);
    if (!Ok(size)) return {kRecvSizeFailed, 0};
    if (((size.cx >> 16) & kStatusDoRecv) == 0) return {0, 0};
    if (size.bx > kMaxReplyBytes) return {kReplyTooLarge, size.bx};
    uint32_t got = 0;
    while (got < size.bx) {
      Regs part = Message(kRecvPayload, kStatusSuccess);
      if (!Ok(part)) return {kRecvFailed, 0};
      const uint32_t n = std::min<uint32_t>(4, size.bx - got);
      std::memcpy(out + got, &part.bx, n);
      got += n;
    }
    if (!Ok(Message(kRecvStatus, kStatusSuccess))) return {kRecvStatusFailed, 0};
    return {0, got};
  }

  uint32_t id_ = 0, si_ = 0, di_ = 0;
};

// Writes all of the bytes to a descriptor (in the child: a plain system call loop).
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// What RunGuarded brings back: the work's outcome and bytes, or the signal that ended it.
struct Guarded {
  int signal = 0;  // the signal that ended the work (SIGSEGV for a refused port), 0 when none
  PortOutcome outcome;
  std::string bytes;
};

// Runs port work in a short-lived child process, where a fault of the port (a machine that is
// no VMware guest, or a guest whose backdoor is restricted to the kernel: the `in` raises a
// general-protection fault) ends the child and not the agent. The child only runs `work`,
// writes the outcome and `value` bytes of its buffer to a pipe, and ends with _exit; the parent
// waits for the pipe's end, at most kGuardLimit, then reaps it.
template <class Work>
Result<Guarded> RunGuarded(Work work, size_t capacity) {
  std::vector<char> buffer(capacity);  // allocated before the fork: the child allocates nothing
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return Fail(Error::New(std::string("guest channel: pipe: ") + std::strerror(errno)));
  lib::fs::UniqueFd read_end(fds[0]);
  lib::fs::UniqueFd write_end(fds[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return Fail(Error::New(std::string("guest channel: fork: ") + std::strerror(errno)));
  if (pid == 0) {
    // A fault must end the child plainly: no handler of the parent's (a sanitizer's) reports
    // it, and no core file is written for it.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGSEGV, &dfl, nullptr);
    ::sigaction(SIGBUS, &dfl, nullptr);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const PortOutcome outcome = work(buffer.data());
    const uint32_t length = outcome.code == 0 ? std::min<uint32_t>(outcome.value, capacity) : 0;
    const bool ok =
        WriteAll(write_end.Get(), reinterpret_cast<const char*>(&outcome), sizeof outcome) &&
        WriteAll(write_end.Get(), buffer.data(), length);
    ::_exit(ok ? 0 : 1);
  }
  write_end.Reset();

  std::string data;
  const size_t most = sizeof(PortOutcome) + capacity;
  const auto deadline = std::chrono::steady_clock::now() + kGuardLimit;
  bool late = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      late = true;
      break;
    }
    pollfd p = {read_end.Get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;  // the deadline decides on the next turn
    char chunk[65536];
    const ssize_t n = ::read(read_end.Get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(chunk, static_cast<size_t>(n));
    if (data.size() > most) break;  // more than the work can write: the child is killed below
  }
  if (late || data.size() > most) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (late)
    return Fail(
        Error::New("guest channel: no answer within " + std::to_string(kGuardLimit.count()) + "s"));
  Guarded g;
  if (WIFSIGNALED(status)) {
    g.signal = WTERMSIG(status);
    return g;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || data.size() < sizeof(PortOutcome))
    return Fail(Error::New("guest channel: the port reader ended without an answer"));
  std::memcpy(&g.outcome, data.data(), sizeof g.outcome);
  if (g.outcome.code >= std::size(kPortFailures) ||
      (g.outcome.code == 0 && data.size() != sizeof(PortOutcome) + g.outcome.value))
    return Fail(Error::New("guest channel: the port reader's answer is malformed"));
  g.bytes = data.substr(sizeof(PortOutcome));
  return g;
}

std::string FaultText(int signal) {
  return "the hypervisor port faulted (" + std::string(::strsignal(signal)) + ")";
}
#endif

class BackdoorChannel final : public GuestChannel {
 public:
  explicit BackdoorChannel(BackdoorOptions options) : options_(std::move(options)) {}

  Result<bool> IsVMwareGuest() override {
    auto vendor = lib::fs::ReadFile(options_.host_root + kDmiVendor);
    const std::string shown = vendor ? Trim(*vendor) : "";
    if (shown != kVMwareVendor) {
      Logger().Debugf("not a VMware guest: DMI system vendor %q", shown);
      return false;
    }
#if defined(__x86_64__)
    if (!options_.skip_processor_check && !CpuSaysVMware()) {
      Logger().Debugf("not a VMware guest: the processor reports no VMware hypervisor");
      return false;
    }
    auto probe = RunGuarded(
        [](char* out) {
          Regs r;
          r.bx = ~kMagic;
          r.cx = kCmdGetVersion;
          Backdoor(r);
          out[0] = r.bx == kMagic ? 1 : 0;
          return PortOutcome{0, 1};
        },
        1);
    if (!probe) return Fail(probe.error());
    if (probe->signal != 0) {
      Logger().Debugf("not a VMware guest: %s", FaultText(probe->signal));
      return false;
    }
    if (probe->bytes != std::string(1, '\1')) {
      Logger().Debugf("not a VMware guest: the hypervisor port does not answer");
      return false;
    }
    return true;
#else
    Logger().Debugf("not a VMware guest: the guest channel exists on x86-64 only");
    return false;
#endif
  }

  Result<std::string> Call(std::string_view request) override {
#if defined(__x86_64__)
    auto reply =
        RunGuarded([request](char* out) { return Rpci().Call(request, out); }, kMaxReplyBytes);
    if (!reply) return Fail(reply.error());
    if (reply->signal != 0) return Fail(Error::New(FaultText(reply->signal)));
    if (reply->outcome.code == kReplyTooLarge) {
      return Fail(Error::New("guest RPC: reply of " + std::to_string(reply->outcome.value) +
                             " bytes is over the limit"));
    }
    if (reply->outcome.code != 0) return Fail(Error::New(kPortFailures[reply->outcome.code]));
    return std::move(reply->bytes);
#else
    (void)request;
    return Fail(Error::New("the guest channel exists on x86-64 only"));
#endif
  }

 private:
  BackdoorOptions options_;
};

}  // namespace

std::unique_ptr<GuestChannel> NewBackdoorChannel(BackdoorOptions options) {
  return std::make_unique<BackdoorChannel>(std::move(options));
}

Result<std::string> GetGuestInfo(GuestChannel& channel, std::string_view key) {
  Logger().Debugf("readConfig: key=%s", key);
  auto guest = channel.IsVMwareGuest();
  if (!guest) return Fail(Error::Wrap(guest.error(), kNotAGuest));
  if (!*guest) return Fail(Error::New(kNotAGuest));
  const std::string name =
      key.rfind("guestinfo", 0) == 0 ? std::string(key) : "guestinfo." + std::string(key);
  auto reply = channel.Call("info-get " + name);
  const std::string wrap = "cannot get guestInfo." + std::string(key);
  if (!reply) return Fail(Error::Wrap(reply.error(), wrap));
  if (reply->rfind("1 ", 0) == 0) return reply->substr(2);
  if (*reply == "1") return std::string();
  // The hypervisor's answer for a variable that is not set.
  if (reply->rfind("0 No value found", 0) == 0) return std::string();
  return Fail(Error::Wrap(Error::New("guest RPC refused: " + *reply), wrap));
}

Result<OvfEnv> GetOvfEnv(GuestChannel& channel) {
  Logger().Debug("GetOvfEnv");
  auto doc = GetGuestInfo(channel, "ovfEnv");
  if (!doc) return Fail(doc.error());
  Logger().Debugf("OvfEnv Data:\n%s", *doc);
  auto env = ParseOvfEnv(*doc);
  if (!env) return Fail(Error::Wrap(env.error(), "cannot unmarshal ovfEnv data"));
  return env;
}

Result<OvfEnv> GetOvfEnv() {
  auto channel = NewBackdoorChannel();
  return GetOvfEnv(*channel);
}

}  // namespace tolvo::vmware
