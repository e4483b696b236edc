// Hostile archives read by both of their readers: as a secret package from the secret store
// (the master package, whose reader the worker's node package shares) and as an archive in the
// extension directory of a configuration load. Each row gives the exact outcome of each.
#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/pkg/gencert/secrets_archive.h"
#include "core/gen/templates/templates.h"
#include "core/pkg/config/config.h"
#include "core/pkg/config/test/testing.h"
#include "testing/hostiletgz/hostile_tgz.h"

namespace tolvo::config {
namespace {

namespace h = ::tolvo::testing::hostiletgz;

std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(TOLVO_SOURCE_DIR) + "/testing/hostiletgz/archives/" + name,
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "read: <entry names>" or the error of the secret package's reader.
std::string AsSecretPackage(const std::string& bytes) {
  auto unpacked = gencert::ExtractMasterSecretsTgzArchive(bytes);
  if (!unpacked) return unpacked.error().Text();
  auto entries = gencert::ReadTgzEntries(bytes);
  std::string out = "read:";
  for (const auto& e : *entries) out += " " + e.name;
  return out;
}

// "read: <files the archive added to the overlay>" or the error of the load.
std::string AsExtension(const std::string& bytes) {
  testing::TempDir dir;
  const std::string file = dir.Write("extensions/x.tgz", bytes);
  dir.Write("daemon.yaml", "{}\n");
  auto c = testing::NewConfig(dir);
  if (Error err = c->LoadConfig(false, false, "daemon", nullptr, {})) {
    std::string text = err.Text();
    for (auto [from, to] : {std::pair{file, std::string("{file}")},
                            std::pair{dir.path() + "/extensions", std::string("{ext}")}}) {
      for (size_t p; (p = text.find(from)) != std::string::npos;) text.replace(p, from.size(), to);
    }
    return text;
  }
  const auto builtin = templates::AssetNames();
  const std::set<std::string> known(builtin.begin(), builtin.end());
  std::string out = "read:";
  for (const auto& n : c->AssetNames())
    if (!known.count(n)) out += " " + n;
  return out;
}

// Entries whose header libarchive takes for a regular file's but that are none.
std::string Typed(char type, const std::string& link = {}) {
  return h::Gzip([&](const h::Sink& out) {
    out(h::Header("./ca.crt", type == '1' ? 0 : 5, type, link));
    if (type != '1') out(std::string("CERT\n").append(507, '\0'));
    out(std::string(1024, '\0'));
  });
}

// Two gzip members, the first (one entry, no trailer) ending at the offset.
std::string SplitAt(size_t end) {
  std::string first = h::Header("./ca.crt", 5, '0') + "CERT\n";
  first.resize(1024, '\0');
  return h::GzipOfSize(first, end) + h::Tgz({{"./kubelet.key", "KEY\n"}});
}

TEST(HostileArchives, EachReadAsSecretPackageAndAsExtension) {
  const std::string ext = "Error loading templates from extension tarballs in \"{ext}\": ";
  const std::string tar_error =
      ext + "Cannot process file \"{file}\" as tar.gz encoded while loading template overrides: ";
  auto sparse = [](const std::string& name) {
    return "the archive's entry \"" + name + "\" is a sparse file; sparse files are not read";
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::string secret;     // the secret package's outcome
    std::string extension;  // the extension archive's outcome
  };
  const Case cases[] = {
      // 1 TiB with one byte set, in each form GNU tar writes: refused at the header.
      {"sparse GNU 'S'", Fixture("sparse-gnu.tgz"),
       "Failed to extract header from master secrets archive: '" + sparse("./big.crt") + "'",
       tar_error + sparse("./big.crt")},
      {"sparse old GNU, extension headers", Fixture("sparse-oldgnu.tgz"),
       "Failed to extract header from master secrets archive: '" + sparse("./regions.crt") + "'",
       tar_error + sparse("./regions.crt")},
      {"sparse pax GNU.sparse 0.0", Fixture("sparse-pax-0.0.tgz"),
       "Failed to extract header from master secrets archive: '" + sparse("./big.crt") + "'",
       tar_error + sparse("./big.crt")},
      {"sparse pax GNU.sparse 0.1", Fixture("sparse-pax-0.1.tgz"),
       "Failed to extract header from master secrets archive: '" + sparse("./big.crt") + "'",
       tar_error + sparse("./big.crt")},
      {"sparse pax GNU.sparse 1.0", Fixture("sparse-pax-1.0.tgz"),
       "Failed to extract header from master secrets archive: '" + sparse("./big.crt") + "'",
       tar_error + sparse("./big.crt")},
      // A regular file that claims 1 TiB in a stream of a few hundred bytes.
      {"declared 1 TiB", h::Gzip([](const h::Sink& out) {
         out(h::Header("./ca.crt", uint64_t{1} << 40, '0'));
         out(std::string(4096, 'x'));
       }),
       "Failed to extract master secret archive: 'the archive unpacks to more than 16777216 "
       "bytes: the entry \"./ca.crt\" declares 1099511627776 bytes'",
       ext + "Extension archive \"{file}\" unpacks to more than the 67108864 bytes allowed for "
             "all extension archives"},
      // Gzip members ending just before, at and just after the first 64 KiB of input.
      {"members split at 65534", SplitAt(65534), "read: ./ca.crt ./kubelet.key",
       "read: ca.crt kubelet.key"},
      {"members split at 65535", SplitAt(65535), "read: ./ca.crt ./kubelet.key",
       "read: ca.crt kubelet.key"},
      {"members split at 65536", SplitAt(65536), "read: ./ca.crt ./kubelet.key",
       "read: ca.crt kubelet.key"},
      {"two members of GNU tar", Fixture("two-members.tgz"), "read: ./ca.crt ./kubelet.key",
       "read: ca.crt kubelet.key"},
      // After the end of the archive bytes that are no gzip are only digested; where the archive
      // goes on they fail it.
      {"trailing garbage", Fixture("trailing-garbage.tgz"), "read: ./ca.crt ./kubelet.key",
       "read: ca.crt kubelet.key"},
      {"garbage in the archive", SplitAt(200).substr(0, 200) + "garbage",
       "Failed to extract header from master secrets archive: 'gzip: invalid header'",
       tar_error + "gzip: invalid header"},
      {"cut stream", Fixture("cut.tgz"),
       "Failed to extract header from master secrets archive: 'unexpected EOF'",
       tar_error + "unexpected EOF"},
      // Only type '0' (and old writers' '\0') is a regular file: the secret package refuses the
      // rest, an extension archive passes them by.
      {"unknown type 'Z'", Typed('Z'), "Unexpected file type in master secrets archive: '90'",
       "read:"},
      {"contiguous file '7'", Typed('7'), "Unexpected file type in master secrets archive: '55'",
       "read:"},
      {"hard link to no name", Typed('1'), "Unexpected file type in master secrets archive: '49'",
       "read:"},
      {"old regular file '\\0'", Typed('\0'), "read: ./ca.crt", "read: ca.crt"},
  };
  for (const auto& c : cases) {
    EXPECT_LT(c.bytes.size(), 128u << 10) << c.name;
    EXPECT_EQ(c.secret, AsSecretPackage(c.bytes)) << c.name;
    EXPECT_EQ(c.extension, AsExtension(c.bytes)) << c.name;
  }
}

}  // namespace
}  // namespace tolvo::config
