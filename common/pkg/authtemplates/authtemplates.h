// The built-in templates of the four authentication files of a master package:
// "basic_auth.csv", "known_tokens.csv", "abac-authz-policy.jsonl" and "config" (the
// administrator's kubeconfig). They are embedded gzip-compressed at build time (the texts are
// the files under files/) and decompressed whenever they are read.
//
// Names: a backslash in a name reads as "/". Each template's file information carries its name
// only (size 0, mode 0, the Unix epoch, not a directory). Thread-safe: nothing here changes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace tolvo::authtemplates {

// The template's text; "Asset NAME not found" for an unknown name, and "Asset NAME can't read
// by error: read \"NAME\": CAUSE" when the embedded stream does not decompress.
Result<std::string> Asset(std::string_view name);
// As Asset; a failure ends the process (status 2) after printing "panic: asset: Asset(NAME):
// ERROR" on standard error. Only a damaged executable fails here.
std::string MustAsset(std::string_view name);
std::string MustAssetString(std::string_view name);
// The names inside a directory: "" lists the four templates (no defined order); any other
// path gives "Asset PATH not found".
Result<std::vector<std::string>> AssetDir(std::string_view name);

struct FileInfo {
  std::string name;
  int64_t size = 0;
  uint32_t mode = 0;
  bool is_dir = false;
};
Result<FileInfo> AssetInfo(std::string_view name);

namespace detail {
// Decompresses one gzip member; the limit bounds the output.
Result<std::string> Gunzip(const unsigned char* data, size_t size, size_t limit);
}  // namespace detail

}  // namespace tolvo::authtemplates
