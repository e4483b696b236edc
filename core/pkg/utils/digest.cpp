#include "core/pkg/utils/digest.h"

#include "lib/digest/sha256.h"

namespace tolvo::utils {

namespace {

struct RawFileDigest {
  lib::digest::Sha256Digest raw;
  Error err;
};

// The file's digest; a failure gives the empty-input digest with the error.
RawFileDigest HashFile(const std::string& path) {
  auto d = lib::digest::Sha256RawFile(path);
  if (!d) return {lib::digest::EmptySha256Raw(), d.error()};
  return {*d, {}};
}

}  // namespace

std::string DoubleSha256SumSlice(const std::vector<std::string>& items) {
  lib::digest::Sha256 outer;
  for (const auto& item : items) outer.Update(lib::digest::Sha256Raw(item));
  return lib::digest::HexEncode(outer.Final());
}

std::string DoubleSha256SumSliceStr(const std::vector<std::string>& items) {
  return DoubleSha256SumSlice(items);
}

std::string DoubleSha256SumMapStr(const std::map<std::string, std::string>& items) {
  lib::digest::Sha256 outer;
  for (const auto& [key, value] : items) {
    outer.Update(lib::digest::HexEncode(key));
    outer.Update(lib::digest::Sha256Hex(value));
    outer.Update("\0", 1);
  }
  return lib::digest::HexEncode(outer.Final());
}

FileDigest Sha256SumFile(const std::string& path) {
  RawFileDigest d = HashFile(path);
  return {lib::digest::HexEncode(d.raw), d.err};
}

FileSliceDigest DoubleSha256SumFileSlice(bool ignore_errors,
                                         const std::vector<std::string>& paths) {
  FileSliceDigest r;
  lib::digest::Sha256 outer;
  r.digests.reserve(paths.size());
  for (const auto& p : paths) {
    RawFileDigest d = HashFile(p);
    if (d.err && !ignore_errors) return {{}, {}, d.err};
    outer.Update(d.raw);
    r.digests.push_back(lib::digest::HexEncode(d.raw));
  }
  r.digest = lib::digest::HexEncode(outer.Final());
  return r;
}

FileMapDigest DoubleSha256SumFileMap(bool ignore_errors,
                                     const std::map<std::string, std::string>& paths) {
  FileMapDigest r;
  lib::digest::Sha256 outer;
  for (const auto& [name, path] : paths) {
    RawFileDigest d = HashFile(path);
    if (d.err && !ignore_errors) return {{}, {}, d.err};
    const std::string hex = lib::digest::HexEncode(d.raw);
    outer.Update(lib::digest::HexEncode(name));
    outer.Update(hex);
    outer.Update("\0", 1);
    r.digests.emplace(name, hex);
  }
  r.digest = lib::digest::HexEncode(outer.Final());
  return r;
}

}  // namespace tolvo::utils
