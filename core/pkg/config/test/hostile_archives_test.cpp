// Hostile archives read by both of their readers: as a secret package from the secret store
// (the master package, whose reader the worker's node package shares) and as an archive in the
// extension directory of a configuration load. Each row gives the exact outcome of each.
#include <algorithm>
#include <set>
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

std::string Fixture(const std::string& name) { return h::Fixture(TOLVO_SOURCE_DIR, name); }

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

TEST(HostileArchives, EachReadAsSecretPackageAndAsExtension) {
  const std::string ext = "Error loading templates from extension tarballs in \"{ext}\": ";
  const std::string tar_error =
      ext + "Cannot process file \"{file}\" as tar.gz encoded while loading template overrides: ";
  // The two outcomes of a sparse file of the name.
  auto sparse = [&](const std::string& name) {
    const std::string why =
        "the archive's entry \"" + name + "\" is a sparse file; sparse files are not read";
    return std::pair{"Failed to extract header from master secrets archive: '" + why + "'",
                     tar_error + why};
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::string secret;     // the secret package's outcome
    std::string extension;  // the extension archive's outcome
  };
  const Case cases[] = {
      // 1 TiB with one byte set, in each form GNU tar writes: refused at the header.
      {"sparse GNU 'S'", Fixture("sparse-gnu.tgz"), sparse("./big.crt").first,
       sparse("./big.crt").second},
      {"sparse old GNU, extension headers", Fixture("sparse-oldgnu.tgz"),
       sparse("./regions.crt").first, sparse("./regions.crt").second},
      {"sparse pax GNU.sparse 0.0", Fixture("sparse-pax-0.0.tgz"), sparse("./big.crt").first,
       sparse("./big.crt").second},
      {"sparse pax GNU.sparse 0.1", Fixture("sparse-pax-0.1.tgz"), sparse("./big.crt").first,
       sparse("./big.crt").second},
      {"sparse pax GNU.sparse 1.0", Fixture("sparse-pax-1.0.tgz"), sparse("./big.crt").first,
       sparse("./big.crt").second},
      // A regular file that claims 1 TiB in a stream of a few hundred bytes.
      {"declared 1 TiB", h::Declared(uint64_t{1} << 40),
       "Failed to extract master secret archive: 'the archive unpacks to more than 16777216 "
       "bytes: the entry \"./ca.crt\" declares 1099511627776 bytes'",
       ext + "Extension archive \"{file}\" unpacks to more than the 67108864 bytes allowed for "
             "all extension archives"},
      // Gzip members ending just before, at and just after the first 64 KiB of input.
      {"members split at 65534", h::MembersSplitAt(65534), "read: ./ca.crt ./kubelet.key",
       "read: ca.crt kubelet.key"},
      {"members split at 65535", h::MembersSplitAt(65535), "read: ./ca.crt ./kubelet.key",
       "read: ca.crt kubelet.key"},
      {"members split at 65536", h::MembersSplitAt(65536), "read: ./ca.crt ./kubelet.key",
       "read: ca.crt kubelet.key"},
      {"two members of GNU tar", Fixture("two-members.tgz"), "read: ./ca.crt ./kubelet.key",
       "read: ca.crt kubelet.key"},
      // After the end of the archive bytes that are no gzip are only digested; where the archive
      // goes on they fail it.
      {"trailing garbage", Fixture("trailing-garbage.tgz"), "read: ./ca.crt ./kubelet.key",
       "read: ca.crt kubelet.key"},
      {"garbage in the archive", h::MembersSplitAt(200).substr(0, 200) + "garbage",
       "Failed to extract header from master secrets archive: 'gzip: invalid header'",
       tar_error + "gzip: invalid header"},
      {"cut stream", Fixture("cut.tgz"),
       "Failed to extract header from master secrets archive: 'unexpected EOF'",
       tar_error + "unexpected EOF"},
      // Only type '0' (and old writers' '\0') is a regular file: the secret package refuses the
      // rest, an extension archive passes them by.
      {"unknown type 'Z'", h::Typed('Z'), "Unexpected file type in master secrets archive: '90'",
       "read:"},
      {"contiguous file '7'", h::Typed('7'), "Unexpected file type in master secrets archive: '55'",
       "read:"},
      {"hard link to no name", h::Typed('1'),
       "Unexpected file type in master secrets archive: '49'", "read:"},
      {"old regular file '\\0'", h::Typed('\0'), "read: ./ca.crt", "read: ca.crt"},
  };
  for (const auto& c : cases) {
    EXPECT_LT(c.bytes.size(), 128u << 10) << c.name;
    EXPECT_EQ(c.secret, AsSecretPackage(c.bytes)) << c.name;
    EXPECT_EQ(c.extension, AsExtension(c.bytes)) << c.name;
  }
}

}  // namespace
}  // namespace tolvo::config
