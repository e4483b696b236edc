// One hostile input per run, for bench/hostile/run.sh, which times each run and takes its peak
// memory (the archives of testing/hostiletgz/archives are read the same way):
//   hostile_input make CASE FILE   writes the case's input (an archive) to FILE
//   hostile_input read CASE FILE   reads it as the secret distribution does; prints the result
//   hostile_input puts N DIR       one batch of N puts into a directory store under DIR
// A read prints "refused: <error>" or "read: <n> entries" and ends with status 0 either way.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/pkg/gencert/secrets_archive.h"
#include "common/pkg/object-store/fs_local_store.h"
#include "lib/fs/fs.h"
#include "testing/hostiletgz/hostile_tgz.h"

namespace {

namespace h = tolvo::testing::hostiletgz;

std::string Make(const std::string& c) {
  constexpr uint64_t kBig = 64u << 20;
  if (c == "secret-huge-entry") return h::HugeEntry("./ca.crt", '0', kBig, '\0');
  if (c == "secret-long-name") return h::HugeEntry("././@LongLink", 'L', kBig, 'n');
  if (c == "secret-pax-record") return h::HugeEntry("./PaxHeaders/ca.crt", 'x', kBig, '9');
  if (c == "secret-many-entries") return h::ManyEmptyEntries(60000);
  // Two gzip members, the first ending just before, at or just after the first 64 KiB.
  for (size_t end : {65534u, 65535u, 65536u})
    if (c == "members-split-at-" + std::to_string(end)) return h::MembersSplitAt(end);
  // Headers that libarchive takes for regular files' but that are none.
  if (c == "type-unknown-Z") return h::Typed('Z');
  if (c == "type-contiguous-7") return h::Typed('7');
  if (c == "hard-link-to-no-name") return h::Typed('1');
  if (c == "declared-1TiB") return h::Declared(uint64_t{1} << 40);
  std::fprintf(stderr, "hostile_input: unknown case %s\n", c.c_str());
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: hostile_input make|read CASE FILE | puts N DIR\n");
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "make") {
    return tolvo::lib::fs::WriteFile(argv[3], Make(argv[2]), 0644) ? 1 : 0;
  }
  if (mode == "read") {
    auto bytes = tolvo::lib::fs::ReadFile(argv[3]);
    if (!bytes) return 1;
    // As a master package: every entry must be a regular file.
    auto unpacked = tolvo::gencert::ExtractMasterSecretsTgzArchive(*bytes);
    if (!unpacked) {
      std::printf("refused: %s\n", unpacked.error().Text().c_str());
      return 0;
    }
    std::printf("read: %zu entries\n", tolvo::gencert::ReadTgzEntries(*bytes)->size());
    return 0;
  }
  if (mode == "puts") {
    const int n = std::atoi(argv[2]);
    tolvo::objectstore::FSLocalStore store(argv[3]);
    std::vector<tolvo::objectstore::PutRequest> puts;
    for (int i = 0; i < n; ++i)
      puts.push_back({"data/d" + std::to_string(i % 10) + "/o" + std::to_string(i), "content", {}});
    int failed = 0;
    std::string first;
    for (const auto& e : store.PutObjects(std::move(puts))) {
      if (!e) continue;
      if (failed++ == 0) first = e.Text();
    }
    std::printf("%d of %d puts failed%s%s\n", failed, n, failed ? ": " : "", first.c_str());
    return failed ? 1 : 0;
  }
  return 2;
}
