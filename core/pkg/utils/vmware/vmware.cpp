#include "core/pkg/utils/vmware/vmware.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include "core/pkg/log/log.h"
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

// One guest RPC over the low-bandwidth message channel, four bytes per call.
class Rpci {
 public:
  Result<std::string> Call(std::string_view request) {
    Regs r;
    r.bx = kRpciProtocol | kFlagCookie;
    r.cx = kCmdMessage | (kOpen << 16);
    Backdoor(r);
    if (((r.cx >> 16) & kStatusSuccess) == 0)
      return Fail(Error::New("cannot open the guest RPC channel"));
    id_ = r.dx & 0xffff0000u;
    si_ = r.si;
    di_ = r.di;
    auto reply = Exchange(request);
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

  Result<std::string> Exchange(std::string_view request) {
    if (!Ok(Message(kSendSize, static_cast<uint32_t>(request.size())))) {
      return Fail(Error::New("guest RPC: sending the request size failed"));
    }
    for (size_t at = 0; at < request.size(); at += 4) {
      uint32_t chunk = 0;
      std::memcpy(&chunk, request.data() + at, std::min<size_t>(4, request.size() - at));
      if (!Ok(Message(kSendPayload, chunk)))
        return Fail(Error::New("guest RPC: sending the request failed"));
    }
    Regs size = Message(kRecvSize, 0);
    if (!Ok(size)) return Fail(Error::New("guest RPC: receiving the reply size failed"));
    if (((size.cx >> 16) & kStatusDoRecv) == 0) return std::string();
    if (size.bx > kMaxReplyBytes) {
      return Fail(Error::New("guest RPC: reply of " + std::to_string(size.bx) +
                             " bytes is over the limit"));
    }
    std::string reply;
    reply.reserve(size.bx);
    while (reply.size() < size.bx) {
      Regs part = Message(kRecvPayload, kStatusSuccess);
      if (!Ok(part)) return Fail(Error::New("guest RPC: receiving the reply failed"));
      char bytes[4];
      std::memcpy(bytes, &part.bx, 4);
      reply.append(bytes, std::min<size_t>(4, size.bx - reply.size()));
    }
    if (!Ok(Message(kRecvStatus, kStatusSuccess)))
      return Fail(Error::New("guest RPC: ending the reply failed"));
    return reply;
  }

  uint32_t id_ = 0, si_ = 0, di_ = 0;
};
#endif

class BackdoorChannel final : public GuestChannel {
 public:
  explicit BackdoorChannel(std::string host_root) : host_root_(std::move(host_root)) {}

  Result<bool> IsVMwareGuest() override {
    auto vendor = lib::fs::ReadFile(host_root_ + kDmiVendor);
    const std::string shown = vendor ? Trim(*vendor) : "";
    if (shown != kVMwareVendor) {
      Logger().Debugf("not a VMware guest: DMI system vendor %q", shown);
      return false;
    }
#if defined(__x86_64__)
    if (!CpuSaysVMware()) {
      Logger().Debugf("not a VMware guest: the processor reports no VMware hypervisor");
      return false;
    }
    Regs r;
    r.bx = ~kMagic;
    r.cx = kCmdGetVersion;
    Backdoor(r);
    if (r.bx != kMagic) {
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
    return Rpci().Call(request);
#else
    (void)request;
    return Fail(Error::New("the guest channel exists on x86-64 only"));
#endif
  }

 private:
  std::string host_root_;
};

}  // namespace

std::unique_ptr<GuestChannel> NewBackdoorChannel(std::string host_root) {
  return std::make_unique<BackdoorChannel>(std::move(host_root));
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
