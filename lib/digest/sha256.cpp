#include "lib/digest/sha256.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "lib/fs/fd.h"

namespace tolvo::lib::digest {

namespace {

// Large pieces: far fewer system calls than small ones, and the same digest.
constexpr size_t kFilePiece = 64 * 1024;

const EVP_MD* Sha256Md() {
  static const EVP_MD* md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return m != nullptr ? m : EVP_sha256();
  }();
  return md;
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr ||
      EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), Sha256Md(), nullptr) != 1) {
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::Update(const void* data, size_t n) {
  if (n > 0) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, n);
}

Sha256Digest Sha256::Final() {
  Sha256Digest d{};
  unsigned int len = 0;
  auto* c = static_cast<EVP_MD_CTX*>(ctx_);
  EVP_DigestFinal_ex(c, d.data(), &len);
  EVP_DigestInit_ex(c, Sha256Md(), nullptr);
  return d;
}

Sha256Digest Sha256Raw(std::string_view data) {
  // One hasher per thread: a context made and freed per call cost more than a short digest.
  thread_local Sha256 h;
  h.Update(data);
  return h.Final();
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256Raw(data)); }

// Written over the digest rather than OpenSSL's HMAC(): that looks its algorithm up by name on
// every call, which cost three times the two digests themselves.
Sha256Digest HmacSha256(std::string_view key, std::string_view message) {
  constexpr size_t kBlock = 64;
  std::array<unsigned char, kBlock> pad{};
  if (key.size() > kBlock) {
    const Sha256Digest short_key = Sha256Raw(key);
    std::copy(short_key.begin(), short_key.end(), pad.begin());
  } else {
    std::copy(key.begin(), key.end(), pad.begin());
  }
  thread_local Sha256 h;
  for (auto& b : pad) b ^= 0x36;
  h.Update(pad.data(), pad.size());
  h.Update(message);
  const Sha256Digest inner = h.Final();
  for (auto& b : pad) b ^= 0x36 ^ 0x5c;
  h.Update(pad.data(), pad.size());
  h.Update(inner);
  Sha256Digest out = h.Final();
  OPENSSL_cleanse(pad.data(), pad.size());
  return out;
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
