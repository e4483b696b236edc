// OpenSSL's low-level SHA-256 functions are deprecated in OpenSSL 3 (the header says why they
// are used); the mark must stand before any OpenSSL header.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "lib/digest/sha256.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "lib/fs/fd.h"

namespace tolvo::lib::digest {

namespace {

// Large pieces: far fewer system calls than small ones, and the same digest.
constexpr size_t kFilePiece = 64 * 1024;

// HMAC's block: the SHA-256 block size.
constexpr size_t kBlock = 64;
constexpr unsigned char kInnerPad = 0x36;
constexpr unsigned char kOuterPad = 0x5c;

SHA256_CTX* State(void* ctx) { return static_cast<SHA256_CTX*>(ctx); }

// The hash states after the key's inner and outer padded blocks (RFC 2104: a key longer than
// the block is hashed first, a shorter one padded with zeros).
void PrepareKey(std::string_view key, SHA256_CTX& inner, SHA256_CTX& outer) {
  std::array<unsigned char, kBlock> pad{};
  if (key.size() > kBlock) {
    Sha256Digest short_key = Sha256Raw(key);
    std::copy(short_key.begin(), short_key.end(), pad.begin());
    OPENSSL_cleanse(short_key.data(), short_key.size());
  } else {
    std::copy(key.begin(), key.end(), pad.begin());
  }
  for (auto& b : pad) b ^= kInnerPad;
  SHA256_Init(&inner);
  SHA256_Update(&inner, pad.data(), pad.size());
  for (auto& b : pad) b ^= kInnerPad ^ kOuterPad;
  SHA256_Init(&outer);
  SHA256_Update(&outer, pad.data(), pad.size());
  OPENSSL_cleanse(pad.data(), pad.size());
}

// The MAC of the message from the prepared states, which it leaves as they are.
Sha256Digest MacFrom(const SHA256_CTX& inner, const SHA256_CTX& outer, std::string_view message) {
  SHA256_CTX c = inner;
  SHA256_Update(&c, message.data(), message.size());
  Sha256Digest mac;
  SHA256_Final(mac.data(), &c);
  c = outer;
  SHA256_Update(&c, mac.data(), mac.size());
  SHA256_Final(mac.data(), &c);
  // The working copy has held the key's states.
  OPENSSL_cleanse(&c, sizeof c);
  return mac;
}

}  // namespace

Sha256::Sha256() : ctx_(new SHA256_CTX) { SHA256_Init(State(ctx_)); }

Sha256::~Sha256() {
  OPENSSL_cleanse(ctx_, sizeof(SHA256_CTX));
  delete State(ctx_);
}

void Sha256::Update(const void* data, size_t n) {
  if (n > 0) SHA256_Update(State(ctx_), data, n);
}

Sha256Digest Sha256::Final() {
  Sha256Digest d;
  SHA256_Final(d.data(), State(ctx_));
  SHA256_Init(State(ctx_));
  return d;
}

Sha256Digest Sha256Raw(std::string_view data) {
  SHA256_CTX c;
  SHA256_Init(&c);
  SHA256_Update(&c, data.data(), data.size());
  Sha256Digest d;
  SHA256_Final(d.data(), &c);
  return d;
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256Raw(data)); }

// Written over the digest rather than OpenSSL's HMAC(): that looks its algorithm up by name on
// every call, which cost three times the two digests themselves.
Sha256Digest HmacSha256(std::string_view key, std::string_view message) {
  SHA256_CTX inner, outer;
  PrepareKey(key, inner, outer);
  const Sha256Digest mac = MacFrom(inner, outer, message);
  OPENSSL_cleanse(&inner, sizeof inner);
  OPENSSL_cleanse(&outer, sizeof outer);
  return mac;
}

struct HmacSha256Key::States {
  SHA256_CTX inner;
  SHA256_CTX outer;
};

void HmacSha256Key::Erase::operator()(States* s) const {
  OPENSSL_cleanse(s, sizeof *s);
  delete s;
}

HmacSha256Key::HmacSha256Key(std::string_view key) : states_(new States) {
  PrepareKey(key, states_->inner, states_->outer);
}

Sha256Digest HmacSha256Key::Mac(std::string_view message) const {
  return MacFrom(states_->inner, states_->outer, message);
}

const Sha256Digest& EmptySha256Raw() {
  static const Sha256Digest d = Sha256Raw({});
  return d;
}

Result<Sha256Digest> Sha256RawFile(const std::string& path) {
  if (path.empty()) return Fail(Error::FromErrno(ENOENT, "open", path));
  lib::fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(Error::FromErrno(errno, "open", path));
  Sha256 h;
  static thread_local std::string buf(kFilePiece, '\0');
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "read", path));
    }
    if (n == 0) break;
    h.Update(buf.data(), static_cast<size_t>(n));
  }
  return h.Final();
}

void AppendHex(std::string& out, const unsigned char* data, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t at = out.size();
  out.resize(at + n * 2);
  char* p = out.data() + at;
  for (size_t i = 0; i < n; ++i) {
    *p++ = kHex[data[i] >> 4];
    *p++ = kHex[data[i] & 0xf];
  }
}

std::string HexEncode(const unsigned char* data, size_t n) {
  std::string out;
  AppendHex(out, data, n);
  return out;
}

}  // namespace tolvo::lib::digest
