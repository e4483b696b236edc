#include "lib/base64/base64.h"

#include <array>
#include <cstdint>

namespace tolvo::lib::base64 {
namespace {

constexpr std::string_view kStandardChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The value of each byte in the alphabet; -1 for a byte outside it.
constexpr std::array<int8_t, 256> Values(std::string_view chars) {
  std::array<int8_t, 256> v{};
  for (auto& x : v) x = -1;
  for (size_t i = 0; i < chars.size(); ++i)
    v[static_cast<unsigned char>(chars[i])] = static_cast<int8_t>(i);
  return v;
}
constexpr std::array<int8_t, 256> kStandardValues = Values(kStandardChars);
constexpr std::array<int8_t, 256> kURLValues = Values(kURLChars);

bool Skipped(char c, Skip skip) {
  switch (skip) {
    case Skip::kNothing: return false;
    case Skip::kLineBreaks: return c == '\r' || c == '\n';
    case Skip::kWhitespace: return c == '\r' || c == '\n' || c == ' ' || c == '\t';
  }
  return false;
}

Error Illegal(size_t at) {
  return Error::New("illegal base64 data at input byte " + std::to_string(at));
}

}  // namespace

std::string Encode(std::string_view bytes, const EncodeOptions& options) {
  const std::string_view chars = options.alphabet == Alphabet::kURL ? kURLChars : kStandardChars;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (n > 1) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (n > 2) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += chars[(v >> 18) & 63];
    out += chars[(v >> 12) & 63];
    if (n > 1) {
      out += chars[(v >> 6) & 63];
    } else if (options.pad) {
      out += '=';
    }
    if (n > 2) {
      out += chars[v & 63];
    } else if (options.pad) {
      out += '=';
    }
  }
  return out;
}

Result<std::string> Decode(std::string_view text, const DecodeOptions& options) {
  const auto& values = options.alphabet == Alphabet::kURL ? kURLValues : kStandardValues;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t group = 0;  // the characters of the group so far, six bits each
  int have = 0;        // how many
  int pad = 0;         // "=" read at the end of the last group
  size_t last = 0;     // where the last character other than a skipped one stands
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (Skipped(c, options.skip)) continue;
    last = i;
    if (c == '=') {
      // Only after two or three characters of a group, and only up to four in all.
      if (options.padding == Padding::kNone || have < 2 || have + pad >= 4) return Fail(Illegal(i));
      ++pad;
      continue;
    }
    const int v = values[static_cast<unsigned char>(c)];
    if (v < 0 || pad > 0) return Fail(Illegal(i));
    group = (group << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      out += static_cast<char>((group >> 16) & 0xff);
      out += static_cast<char>((group >> 8) & 0xff);
      out += static_cast<char>(group & 0xff);
      group = 0;
      have = 0;
    }
  }
  if (have == 0) return out;
  // A short last group: two characters give one byte, three give two.
  if (have == 1) return Fail(Illegal(last));
  if (pad > 0 ? have + pad != 4 : options.padding == Padding::kRequired)
    return Fail(Illegal(text.size()));
  const int unused = have == 2 ? 4 : 2;
  if (options.strict && (group & ((1u << unused) - 1)) != 0) return Fail(Illegal(last - pad));
  group >>= unused;
  if (have == 3) out += static_cast<char>((group >> 8) & 0xff);
  out += static_cast<char>(group & 0xff);
  return out;
}

}  // namespace tolvo::lib::base64
