// The provider choice and registry, the shared package filter, version pattern and NVIDIA
// source list, and the failed-command error text.
#include "core/pkg/node/setup/provider.h"

#include <gtest/gtest.h>

#include "core/pkg/node/setup/generic.h"
#include "core/pkg/node/setup/test/fixture.h"

namespace tolvo::setup {
namespace {

using testing::DebianPlatform;

TEST(GetPlatformProvider, ChoosesByExactOsAndFamily) {
  struct Row {
    std::string os, family;
    bool accepted;
  } rows[] = {
      {"linux", "debian", true},    {"linux", "fedora", true},         {"linux", "suse", true},
      {"windows", "debian", false}, {"Linux", "debian", false},        {"linux", "Debian", false},
      {"linux", "rhel", false},     {"linux", "suse opensuse", false}, {"linux", "", false},
  };
  for (const auto& row : rows) {
    system::Platform p = DebianPlatform();
    p.Os = row.os;
    p.OsDistroBasedOn = row.family;
    system::SetHostPlatform(p);
    auto provider = GetPlatformProvider(exe::Context());
    EXPECT_EQ(provider.has_value(), row.accepted) << row.os << "/" << row.family;
    if (provider) {
      EXPECT_EQ(*(*provider)->GetPlatform(), p);
    } else {
      EXPECT_EQ(provider.error().Text(), "Unsupported platform: " + PlatformFields(p));
      EXPECT_NE(provider.error().Verbose(), provider.error().Text())
          << "the error carries its stack";
    }
  }
  system::ResetHostPlatform();
}

TEST(GetPlatformProvider, FieldsPrintAsGoPrintsTheRecord) {
  system::Platform p = DebianPlatform();
  p.OsPseudoname = "";
  EXPECT_EQ(PlatformFields(p), "{linux 6.1.0 x86_64 amd64 debian Debian  12 systemd false}");
  p.OsRHeL8 = true;
  EXPECT_EQ(PlatformFields(p), "{linux 6.1.0 x86_64 amd64 debian Debian  12 systemd true}");
}

TEST(GetPlatformProvider, EachCallHasItsOwnRecord) {
  system::SetHostPlatform(DebianPlatform());
  auto a = GetPlatformProvider(exe::Context());
  auto b = GetPlatformProvider(exe::Context());
  ASSERT_TRUE(a && b);
  (*a)->GetPlatform()->OsRHeL8 = true;
  EXPECT_FALSE((*b)->GetPlatform()->OsRHeL8);
  EXPECT_FALSE(system::GetHostPlatform(exe::Context()).OsRHeL8);
  system::ResetHostPlatform();
}

TEST(GetPlatformProvider, RegisteredFamiliesReplaceTheGenericProvider) {
  class Marked final : public GenericLinuxProvider {
   public:
    using GenericLinuxProvider::GenericLinuxProvider;
    Error SetupNetwork() override { return Error::New("marked"); }
  };
  system::SetHostPlatform(DebianPlatform());
  ASSERT_FALSE(RegisterPlatformProvider("debian", [](exe::Context ctx, system::Platform p) {
    return std::unique_ptr<PlatformProvider>(new Marked(std::move(ctx), std::move(p)));
  }));
  auto provider = GetPlatformProvider(exe::Context());
  ASSERT_TRUE(provider);
  EXPECT_EQ((*provider)->SetupNetwork().Text(), "marked");
  EXPECT_EQ(RegisterPlatformProvider("rhel", nullptr).Text(),
            "no platform provider can be registered for the family \"rhel\"");

  ASSERT_FALSE(RegisterPlatformProvider("debian", nullptr));
  provider = GetPlatformProvider(exe::Context());
  ASSERT_TRUE(provider);
  EXPECT_FALSE((*provider)->SetupNetwork());
  EXPECT_EQ((*provider)->UpdatePackages().Text(),
            "UpdatePackages: no debian package support in this build");
  EXPECT_EQ((*provider)->InstallPackages(true).Text(),
            "InstallPackages: no debian package support in this build");
  system::ResetHostPlatform();
}

TEST(AugmentPackages, FiltersBySearchThenAppendsUnfiltered) {
  struct Row {
    std::vector<std::string> packages, patterns, additional, want;
  } rows[] = {
      {{"curl", "docker", "docker-ce"},
       {},
       {"jq", "curl"},
       {"curl", "docker", "docker-ce", "jq", "curl"}},
      {{"apt", "curl", "bash", "awk"}, {"^a", "("}, {"apt"}, {"curl", "bash", "apt"}},
      {{"docker", "docker-ce", "nodocker"}, {"docker"}, {}, {}},
      {{"a", "b"}, {"x$"}, {}, {"a", "b"}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(AugmentPackages(row.packages, row.patterns, row.additional), row.want);
  }
}

TEST(LeadingMajorMinor, Pattern) {
  const std::pair<std::string, std::string> rows[] = {
      {"18.04", "18.04"},
      {"18.04.3", "18.04"},
      {"10.3-beta", "10.3"},
      {"18.045", "18.045"},
      {"7", ""},
      {"v18.04", ""},
      {"", ""},
      {"1.2x", "1.2"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(LeadingMajorMinor(in), want) << in;
}

TEST(NvidiaDockerList, ThreeLinesAndEscapedValues) {
  auto text = RenderNvidiaDockerList("ubuntu18.04");
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text,
            "deb https://nvidia.github.io/libnvidia-container/ubuntu18.04/$(ARCH) /\n"
            "deb https://nvidia.github.io/nvidia-container-runtime/ubuntu18.04/$(ARCH) /\n"
            "deb https://nvidia.github.io/nvidia-docker/ubuntu18.04/$(ARCH) /");
  text = RenderNvidiaDockerList("a&'<>\"+");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("/a&amp;&#39;&lt;&gt;&#34;&#43;/$(ARCH)"), std::string::npos) << *text;
}

TEST(CommandError, NamesTheCommandAndTheEndOfItsOutput) {
  exe::Cmd cmd{.Args = {"docker", "pull", "x:1"}};
  EXPECT_EQ(
      CommandError(cmd,
                   {.Stdout = "out", .Stderr = "  not found\n", .Err = Error::New("exit status 1")})
          .Text(),
      "command \"docker pull x:1\" failed: exit status 1: not found");
  EXPECT_EQ(CommandError(cmd, {.Stdout = "only out", .Err = Error::New("exit status 1")}).Text(),
            "command \"docker pull x:1\" failed: exit status 1: only out");
  exe::Bash bash{.Script = "echo s3cr3t; false", .Secrets = {"s3cr3t"}};
  const std::string big(10000, 'e');
  Error e = CommandError(bash, {.Stderr = big + "s3cr3t end", .Err = Error::New("exit status 1")});
  EXPECT_EQ(e.Text().find("s3cr3t"), std::string::npos);
  EXPECT_LT(e.Text().size(), kOutputTail + 100);
  EXPECT_TRUE(e.Text().starts_with("command \"echo ***; false\" failed: exit status 1: e"))
      << e.Text().substr(0, 80);
  EXPECT_TRUE(e.Text().ends_with("*** end"));
}

TEST(ProgramPath, AbsoluteAndClean) {
  SetProgramArgument("/opt/tolvo/bin/../bin//tolvo");
  EXPECT_EQ(ProgramPath().value_or("?"), "/opt/tolvo/bin/tolvo");
  SetProgramArgument("bin/./tolvo");
  EXPECT_EQ(ProgramPath().value_or("?"), std::filesystem::current_path().string() + "/bin/tolvo");
  SetProgramArgument("");
  EXPECT_FALSE(ProgramPath());
}

// Started by its bare name, a program has only "tolvo" as its first argument; the file that
// runs is the one the process link names. A link whose file has been replaced or removed since
// (the kernel then shows "... (deleted)") and a relative link leave the argument as it is.
TEST(RunningExecutable, TheFileThatRuns) {
  testing::TempDir dir;
  const std::string exe = dir.Write("bin/tolvo", "program", 0755);
  std::filesystem::create_symlink(exe, dir.Path("self-exe"));
  EXPECT_EQ(RunningExecutable("tolvo", dir.Path("self-exe")), exe);
  std::filesystem::create_symlink(dir.Path("bin/gone"), dir.Path("deleted-exe"));
  EXPECT_EQ(RunningExecutable("tolvo", dir.Path("deleted-exe")), "tolvo");
  std::filesystem::create_symlink("bin/tolvo", dir.Path("relative-exe"));
  EXPECT_EQ(RunningExecutable("tolvo", dir.Path("relative-exe")), "tolvo");
  EXPECT_EQ(RunningExecutable("tolvo", dir.Path("missing")), "tolvo");
  // This process: the test binary itself, whatever its first argument said.
  EXPECT_EQ(RunningExecutable("no-such-name"),
            std::filesystem::canonical("/proc/self/exe").string());
}

}  // namespace
}  // namespace tolvo::setup
