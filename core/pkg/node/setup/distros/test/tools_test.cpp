// The providers against real tools: this machine's apt-get simulating an install of a present
// and a missing package (apt-get -s changes nothing), and the runtime query pipelines run by
// real bash, awk, sort and grep over documented apt-cache madison and yum search outputs given
// by PATH stand-ins in a temporary directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "core/pkg/node/setup/distros/common.h"
#include "core/pkg/node/setup/distros/debian.h"
#include "core/pkg/node/setup/distros/fedora.h"
#include "core/pkg/node/setup/distros/test/table.h"

namespace tolvo::setup::distros {
namespace {

using testing::TempDir;

bool AptListsPresent() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/var/lib/apt/lists", ec)) {
    if (e.path().filename().string().find("_Packages") != std::string::npos) return true;
  }
  return false;
}

// Runs the simulations for real; every other command is only recorded.
class SimulationOnlyRunner : public exe::Runner {
 public:
  exe::Output Run(const exe::ICmd& cmd, std::optional<exe::Duration> limit) override {
    const std::string script = cmd.bash() != nullptr ? cmd.bash()->Script : "";
    {
      std::lock_guard<std::mutex> lock(mu);
      scripts.push_back(script);
    }
    if (script.find("--no-install-recommends -s ") != std::string::npos)
      return exe::ProcessRunner()->Run(cmd, limit);
    return {};
  }
  std::mutex mu;
  std::vector<std::string> scripts;
};

TEST(RealApt, SimulationDropsTheMissingPackage) {
  if (!std::filesystem::exists("/usr/bin/apt-get") || !AptListsPresent()) {
    GTEST_SKIP() << "no apt-get or no apt package lists here (run apt-get update first)";
  }
  auto runner = std::make_shared<SimulationOnlyRunner>();
  DebianPlatformProvider p(exe::Context(runner), testing::DebianPlatform());
  ASSERT_FALSE(p.InstallPackage(false, {"curl", "no-such-pkg-xyz"}));
  const std::string install =
      "DEBIAN_FRONTEND=noninteractive apt-get install -o Dpkg::Options::=\"--force-overwrite\" -y "
      "--no-install-recommends ";
  EXPECT_EQ(runner->scripts, (std::vector<std::string>{install + "-s 'curl' 'no-such-pkg-xyz'",
                                                       install + "'curl'"}));

  // The real standard error, parsed as the provider does.
  exe::Output out = exe::ProcessRunner()->Run(exe::NewBash(install + "-s 'curl' 'no-such-pkg-xyz'"),
                                              std::chrono::minutes(5));
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(MissingPackages(out.Stderr, R"(Unable to locate package\s+(\S+)(\s|$))"),
            (std::vector<std::string>{"no-such-pkg-xyz"}))
      << out.Stderr;
  // Only present names: the simulation succeeds and nothing is dropped.
  runner->scripts.clear();
  ASSERT_FALSE(p.InstallPackage(false, {"curl"}));
  EXPECT_EQ(runner->scripts, (std::vector<std::string>{install + "-s 'curl'", install + "'curl'"}));
}

// PATH stand-ins for docker and the package tools, for the life of one test.
class StandIns {
 public:
  StandIns() : old_path_(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "") {
    ::setenv("PATH", (dir_.Path("bin") + ":" + old_path_).c_str(), 1);
  }
  ~StandIns() { ::setenv("PATH", old_path_.c_str(), 1); }
  void Add(const std::string& name, const std::string& output) {
    dir_.Write("out/" + name, output);
    dir_.Write("bin/" + name, "#!/bin/sh\ncat '" + dir_.Path("out/" + name) + "'\n", 0755);
  }

 private:
  TempDir dir_;
  std::string old_path_;
};

TEST(RealPipelines, RuntimeVersionFromMadisonAndYumSearch) {
  StandIns tools;
  tools.Add("docker", "18.09.7\n");
  // apt-cache madison: "package | version | source" lines.
  tools.Add("apt-cache",
            "nvidia-container-runtime | 3.1.0-1 | "
            "https://nvidia.github.io/nvidia-container-runtime/ubuntu18.04/amd64  "
            "Packages\n"
            "nvidia-container-runtime | 2.0.0+docker18.09.7-3 | "
            "https://nvidia.github.io/nvidia-container-runtime/"
            "ubuntu18.04/amd64  Packages\n"
            "nvidia-container-runtime | 2.0.0+docker18.09.2-1 | "
            "https://nvidia.github.io/nvidia-container-runtime/"
            "ubuntu18.04/amd64  Packages\n"
            "nvidia-container-runtime | 2.0.0+docker18.06.1-1 | "
            "https://nvidia.github.io/nvidia-container-runtime/"
            "ubuntu18.04/amd64  Packages\n");
  // yum search --showduplicates: a header, then "name-version-release.arch : summary" lines.
  tools.Add("yum",
            "Loaded plugins: fastestmirror\n"
            "=================== N/S matched: nvidia-container-runtime ===================\n"
            "nvidia-container-runtime-2.0.0-1.docker18.09.2.x86_64 : NVIDIA container runtime\n"
            "nvidia-container-runtime-2.0.0-1.docker18.09.7.x86_64 : NVIDIA container runtime\n"
            "nvidia-container-runtime-2.0.0-1.docker18.06.1.x86_64 : NVIDIA container runtime\n"
            "\n  Name and summary matches only, use \"search all\" for everything.\n");
  const exe::Context real(exe::ProcessRunner());
  EXPECT_EQ(DebianPlatformProvider(real, testing::DebianPlatform()).NvidiaContainerRuntime(),
            "nvidia-container-runtime=2.0.0+docker18.09.7-3");
  EXPECT_EQ(FedoraPlatformProvider(real, testing::DebianPlatform()).NvidiaContainerRuntime(),
            "nvidia-container-runtime-2.0.0-1.docker18.09.7.x86_64");
  // No build for this docker release: grep finds nothing and the plain name is used.
  tools.Add("docker", "20.10.1\n");
  EXPECT_EQ(DebianPlatformProvider(real, testing::DebianPlatform()).NvidiaContainerRuntime(),
            "nvidia-container-runtime");
}

}  // namespace
}  // namespace tolvo::setup::distros
