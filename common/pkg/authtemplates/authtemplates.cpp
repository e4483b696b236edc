/*
 * Looks up embedded gzip templates by name and inflates them on request. Names pass through
 * Slashed before Find searches the generated table, and Asset hands the entry found to Gunzip.
 * MustAsset turns a failure of Asset into the end of the process. Nothing is cached, so repeated
 * reads decompress again.
 */
#include "common/pkg/authtemplates/authtemplates.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/pkg/authtemplates/entries.h"
#include "lib/gofmt/gofmt.h"

namespace tolvo::authtemplates {

using lib::gofmt::Errorf;

namespace {

// The templates are a few hundred bytes each; anything larger is a damaged table.
constexpr size_t kMaxTemplateBytes = 1u << 20;

std::string Slashed(std::string_view name) {
  std::string s(name);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Exact, case-sensitive match; callers normalise the name with Slashed first. The pointer refers
// to the static table, so nobody frees it.
const detail::Entry* Find(const std::string& name) {
  for (size_t i = 0; i < detail::kEntryCount; ++i) {
    if (name == detail::kEntries[i].name) return &detail::kEntries[i];
  }
  return nullptr;
}

}  // namespace

namespace detail {

Result<std::string> Gunzip(const unsigned char* data, size_t size, size_t limit) {
  z_stream z{};
  // 15 selects the largest window, and adding 16 makes zlib accept only a gzip wrapper and check
  // its trailer.
  if (inflateInit2(&z, 15 + 16) != Z_OK)
    return Fail(Error::New("gzip: cannot initialise the decompressor"));
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(buf, sizeof buf - z.avail_out);
    // Checked after each append, so out never holds more than the limit plus one 4096-byte buffer.
    if (out.size() > limit) {
      rc = Z_BUF_ERROR;
      break;
    }
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) {
      rc = Z_BUF_ERROR;  // the stream ends before its trailer
      break;
    }
  }
  // All exits from the loop come through here, so the zlib state is released on failure too.
  inflateEnd(&z);
  if (rc != Z_STREAM_END)
    return Fail(Error::New(rc == Z_DATA_ERROR ? "gzip: invalid data" : "unexpected EOF"));
  return out;
}

}  // namespace detail

Result<std::string> Asset(std::string_view name) {
  const std::string n = Slashed(name);
  const detail::Entry* e = Find(n);
  if (e == nullptr) return Fail(Errorf("Asset %s not found", n));
  auto text = detail::Gunzip(e->gz, e->gz_size, kMaxTemplateBytes);
  if (!text)
    return Fail(
        Errorf("Asset %s can't read by error: %v", n, Errorf("read %q: %v", n, text.error())));
  return text;
}

std::string MustAsset(std::string_view name) {
  auto r = Asset(name);
  if (!r) {
    // std::_Exit runs no exit handlers and need not flush stdio, so pending standard output is
    // pushed out first.
    std::fflush(stdout);
    const std::string text =
        "panic: asset: Asset(" + std::string(name) + "): " + r.error().Text() + "\n";
    (void)!::write(2, text.data(), text.size());
    std::_Exit(2);
  }
  return std::move(*r);
}

std::string MustAssetString(std::string_view name) { return MustAsset(name); }

Result<std::vector<std::string>> AssetDir(std::string_view name) {
  // The table is flat: the empty name is the only directory, and even a template's own name is
  // refused here.
  if (!name.empty()) return Fail(Errorf("Asset %s not found", Slashed(name)));
  std::vector<std::string> names;
  for (size_t i = 0; i < detail::kEntryCount; ++i) names.emplace_back(detail::kEntries[i].name);
  return names;
}

Result<FileInfo> AssetInfo(std::string_view name) {
  const std::string n = Slashed(name);
  if (Find(n) == nullptr) return Fail(Errorf("AssetInfo %s not found", n));
  return FileInfo{n};
}

}  // namespace tolvo::authtemplates
