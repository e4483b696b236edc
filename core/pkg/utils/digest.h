// SHA-256 digests of data, lists, maps and files in the system's fixed constructions. Other
// nodes and tools compute the same digests, so each construction is part of the contract:
//
//   hex(sha256(b))               lib::digest::Sha256Hex(b)
//   DoubleSha256SumSlice(l)      hex(sha256(raw(l[0]) || raw(l[1]) || ...)); the empty list
//                                gives hex(sha256(""))
//   DoubleSha256SumMapStr(m)     hex(sha256(for each key k in byte order:
//                                  hex(k) || hex(sha256(m[k])) || "\0"))
//   file digests                 the same constructions over file contents
//
// All texts are 64 lower-case hexadecimal characters.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace tolvo::utils {

std::string DoubleSha256SumSlice(const std::vector<std::string>& items);
std::string DoubleSha256SumSliceStr(const std::vector<std::string>& items);
std::string DoubleSha256SumMapStr(const std::map<std::string, std::string>& items);

struct FileDigest {
  std::string digest;  // the digest, or the empty-input digest when err is set
  Error err;
};

// The digest of the file's content. On failure (an empty path gives a not-exist error) the
// digest is the empty-input digest: look at err first.
FileDigest Sha256SumFile(const std::string& path);

struct FileSliceDigest {
  std::string digest;                // outer digest over the raw per-file digests
  std::vector<std::string> digests;  // per file, in list order
  Error err;
};

// Per-file digests and the digest over their raw forms. An unreadable file fails the call at
// once (nothing else returned) unless ignore_errors is set; then it counts as empty.
FileSliceDigest DoubleSha256SumFileSlice(bool ignore_errors, const std::vector<std::string>& paths);

struct FileMapDigest {
  std::string digest;                          // outer digest as DoubleSha256SumMapStr builds it
  std::map<std::string, std::string> digests;  // per name
  Error err;
};

// Like DoubleSha256SumMapStr over the contents of the files named by the map's values.
FileMapDigest DoubleSha256SumFileMap(bool ignore_errors,
                                     const std::map<std::string, std::string>& paths);

}  // namespace tolvo::utils
