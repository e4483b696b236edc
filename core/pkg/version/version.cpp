#include "core/pkg/version/version.h"

// The build values arrive in a header generated for this file alone (see CMakeLists.txt and
// cmake/GitStamp.cmake): the cache values of the build, else those of the git checkout.
#include "version_stamp.h"

namespace tolvo::version {
namespace {

std::string DefaultVal(const char* value, const char* fallback) {
  return *value != '\0' ? std::string(value) : std::string(fallback);
}

constexpr const char* kToolchain =
#if defined(__clang__)
    "clang++ " __clang_version__;
#elif defined(__GNUC__)
    "g++ " __VERSION__;
#else
    "unknown";
#endif

constexpr const char* kCompiler =
#if defined(__clang__)
    "clang";
#elif defined(__GNUC__)
    "gcc";
#else
    "unknown";
#endif

constexpr const char* kPlatform =
#if defined(__x86_64__)
    "linux/amd64";
#elif defined(__aarch64__)
    "linux/arm64";
#elif defined(__i386__)
    "linux/386";
#elif defined(__arm__)
            "linux/arm";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
            "linux/ppc64le";
#elif defined(__s390x__)
            "linux/s390x";
#elif defined(__riscv) && __riscv_xlen == 64
            "linux/riscv64";
#else
            "linux/unknown";
#endif

}  // namespace

Info Get() {
  return Info{
      .Version = DefaultVal(TOLVO_STAMP_VERSION, "0.0.0"),
      .BuildNumber = DefaultVal(TOLVO_STAMP_BUILD_NUMBER, "manual"),
      .BuildDate = DefaultVal(TOLVO_STAMP_BUILD_DATE, "1970-01-01T00:00:00Z"),
      .GitCommit = TOLVO_STAMP_GIT_COMMIT,
      .GitBranch = TOLVO_STAMP_GIT_BRANCH,
      .GitTreeState = TOLVO_STAMP_GIT_TREE_STATE,
      .GoVersion = kToolchain,
      .Compiler = kCompiler,
      .Platform = kPlatform,
  };
}

std::string Info::String() const {
  std::string out;
  out.reserve(160);
  const std::pair<const char*, const std::string*> lines[] = {
      {"version: ", &Version},       {"\nbuildNumber: ", &BuildNumber},
      {"\nbuildDate: ", &BuildDate}, {"\ngitCommit: ", &GitCommit},
      {"\ngitBranch: ", &GitBranch}, {"\ngitTreeState: ", &GitTreeState},
      {"\ngoVersion: ", &GoVersion}, {"\ncompiler: ", &Compiler},
      {"\nplatform: ", &Platform},
  };
  for (const auto& [key, value] : lines) {
    out += key;
    out += *value;
  }
  return out;
}

std::string String() { return Get().String(); }

}  // namespace tolvo::version
