// Base64 (RFC 4648) in the standard and the URL-safe alphabet.
//
//   base64::Encode(bytes)                                  "aGk="  (standard, padded)
//   base64::Encode(bytes, {.alphabet = Alphabet::kURL, .pad = false})   base64url without "="
//   base64::Decode(text)                                   Go's base64.StdEncoding.DecodeString
//   base64::Decode(text, {.skip = Skip::kWhitespace, .padding = Padding::kOptional})
//
// Decoding reads groups of four characters, each giving three bytes; the last group may be
// short (two or three characters, one or two bytes) and is then padded with "=" up to four.
// The options say which of the forms found in the wild a caller takes:
//   padding  kRequired: a short last group must be padded (Go's StdEncoding); kOptional: it may
//            be padded or not; kNone: "=" is an error (Go's RawURLEncoding).
//   skip     characters passed over wherever they stand: none, CR and LF (as Go's decoders
//            do), or also space and tab.
//   strict   a short last group must leave its unused low bits zero (Go's Strict()); without it,
//            "QR==" decodes as "QQ==" does.
// Anything else (a character outside the alphabet, "=" other than at the end of the last
// group, a lone last character, text after the padding) is an error "illegal base64 data at
// input byte N", N counting from 0 in the text as given. Decoding takes time and memory in
// proportion to the text; callers bound the text of outside input.
//
// Stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace tolvo::lib::base64 {

enum class Alphabet {
  kStandard,  // A-Z a-z 0-9 + /
  kURL,       // A-Z a-z 0-9 - _
};

struct EncodeOptions {
  Alphabet alphabet = Alphabet::kStandard;
  bool pad = true;  // "=" up to a multiple of four characters
};

std::string Encode(std::string_view bytes, const EncodeOptions& options = {});

enum class Padding { kRequired, kOptional, kNone };
enum class Skip { kNothing, kLineBreaks, kWhitespace };

struct DecodeOptions {
  Alphabet alphabet = Alphabet::kStandard;
  Padding padding = Padding::kRequired;
  Skip skip = Skip::kNothing;
  bool strict = false;
};

Result<std::string> Decode(std::string_view text, const DecodeOptions& options = {});

}  // namespace tolvo::lib::base64
