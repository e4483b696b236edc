#include "core/pkg/node/system/kernel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "core/pkg/node/system/host.h"
#include "core/pkg/node/system/platform.h"
#include "core/pkg/node/system/test/shims.h"
#include "testing/capture/fd_capture.h"

namespace tolvo::system {
namespace {

using ::testing::ElementsAre;
using testing::Shims;
using testing::TempDir;
using Calls = std::vector<std::vector<std::string>>;

// Configuration texts and lists from maps; everything else as the defaults.
class Config {
 public:
  Config() {
    Host h;
    h.root = root_.path();
    h.config_string = [this](std::string_view k) {
      auto it = strings_.find(std::string(k));
      return it == strings_.end() ? std::string() : it->second;
    };
    h.config_strings = [this](std::string_view k) {
      auto it = lists_.find(std::string(k));
      return it == lists_.end() ? std::vector<std::string>() : it->second;
    };
    SetHost(std::move(h));
    ResetNvidiaStatus();
    ResetHostPlatform();
  }
  ~Config() {
    ResetHost();
    ResetNvidiaStatus();
    ResetHostPlatform();
  }
  std::map<std::string, std::string> strings_;
  std::map<std::string, std::vector<std::string>> lists_;
  TempDir root_;
};

// modprobe fails for the names given, writing "<name>: not found" to standard error.
std::string FailingModprobe(const std::vector<std::string>& failing) {
  std::string body = "case \"$1\" in\n";
  for (const auto& n : failing)
    body += n + ") echo \"modprobe: FATAL: Module $1 not found\" >&2; exit 1;;\n";
  return body + "esac\nexit 0";
}

TEST(KernelModules, AllLoad) {
  Config cfg;
  Shims s;
  s.Add("modprobe");
  s.Add("sysctl");
  EXPECT_FALSE(LoadKernelModules(exe::NewContext()));
  EXPECT_EQ(s.Calls(), (Calls{{"modprobe", "br_netfilter"},
                              {"modprobe", "rbd"},
                              {"modprobe", "overlay"},
                              {"sysctl", "net.bridge.bridge-nf-call-iptables=1"},
                              {"modprobe", "ip_vs"},
                              {"modprobe", "ip_vs_rr"},
                              {"modprobe", "ip_vs_wrr"},
                              {"modprobe", "ip_vs_sh"}}));
}

TEST(KernelModules, FailuresChainNewestFirstAndOptionalOnlyWarn) {
  Config cfg;
  Shims s;
  s.Add("modprobe", FailingModprobe({"br_netfilter", "overlay", "ip_vs_rr"}));
  s.Add("sysctl");
  Error err = LoadKernelModules(exe::NewContext());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            "modprobe: FATAL: Module overlay not found: exit status 1\n"
            ": modprobe: FATAL: Module br_netfilter not found: exit status 1");
}

TEST(KernelModules, SysctlAndCustomModulesChainOntoTheRequired) {
  Config cfg;
  cfg.lists_["tolvo.setup.kernel_modules"] = {"nf_conntrack", "it's; touch x"};
  Shims s;
  s.Add("modprobe", FailingModprobe({"rbd", "nf_conntrack"}));
  s.Add("sysctl", "echo 'sysctl: cannot stat /proc/sys/net/bridge' >&2; exit 255");
  Error err = LoadKernelModules(exe::NewContext());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            "modprobe: FATAL: Module nf_conntrack not found: exit status 1\n"
            ": sysctl: cannot stat /proc/sys/net/bridge\n"
            ": modprobe: FATAL: Module rbd not found: exit status 1");
  auto calls = s.Calls();
  ASSERT_EQ(calls.size(), 10u);
  EXPECT_EQ(calls[8], (std::vector<std::string>{"modprobe", "nf_conntrack"}));
  EXPECT_EQ(calls[9], (std::vector<std::string>{"modprobe", "it's; touch x"}));

  // Only the sysctl failing: its standard error and the runner's error.
  s.Add("modprobe");
  err = LoadKernelModules(exe::NewContext());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "sysctl: cannot stat /proc/sys/net/bridge: exit status 255");
}

// Without modprobe (the shell's status 127) it is tried once: one failure names every required
// and custom module it would have loaded and what to do, one WARN the optional ones; the other
// failures chain as before.
TEST(KernelModules, MissingModprobeIsOneFailureNamingTheModules) {
  Config cfg;
  cfg.lists_["tolvo.setup.kernel_modules"] = {"nf_conntrack", "-r"};
  Shims s;
  s.Add("sysctl", "echo 'sysctl: cannot stat /proc/sys/net/bridge' >&2; exit 255");
  testcapture::StderrCapture log;
  Error err = LoadKernelModules(exe::NewContext());
  const std::string text = log.Stop();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            "the kernel modules br_netfilter, rbd, overlay, nf_conntrack were not loaded: modprobe "
            "was not found; install it (the kmod package provides it) or put it on PATH: bash: "
            "line 1: modprobe: command not found: exit status 127\n"
            ": invalid kernel module name \"-r\": a name must not begin with \"-\"\n"
            ": sysctl: cannot stat /proc/sys/net/bridge: exit status 255");
  EXPECT_EQ(text.find("command not found"), text.rfind("command not found")) << text;
  EXPECT_NE(text.find("WARN: Cannot load optional kernel modules: the kernel modules ip_vs, "
                      "ip_vs_rr, ip_vs_wrr, ip_vs_sh were not loaded: modprobe was not found; "),
            std::string::npos)
      << text;

  // A modprobe that the shell reports missing is not run for the modules after it.
  s.Add("modprobe", "echo 'modprobe: not found' >&2; exit 127");
  s.Add("sysctl");
  err = LoadKernelModules(exe::NewContext());
  EXPECT_EQ(err.Text(),
            "the kernel modules br_netfilter, rbd, overlay, nf_conntrack were not loaded: modprobe "
            "was not found; install it (the kmod package provides it) or put it on PATH: "
            "modprobe: not found: exit status 127\n"
            ": invalid kernel module name \"-r\": a name must not begin with \"-\"");
  size_t runs = 0;
  for (const auto& call : s.Calls()) runs += call[0] == "modprobe" ? 1 : 0;
  EXPECT_EQ(runs, 1u);

  // One module: the singular.
  cfg.lists_.clear();
  err = modprobeList(exe::NewContext(), {"rbd"}, Error());
  EXPECT_EQ(err.Text(),
            "the kernel module rbd was not loaded: modprobe was not found; install it (the kmod "
            "package provides it) or put it on PATH: modprobe: not found: exit status 127");
}

// A configured module name that modprobe would read as an option ("-r" unloads) is refused and
// chained like any failing module; the others still load.
TEST(KernelModules, OptionLikeCustomNamesAreRefused) {
  Config cfg;
  cfg.lists_["tolvo.setup.kernel_modules"] = {"-r", "nf_conntrack", "--remove-dependencies"};
  Shims s;
  s.Add("modprobe");
  s.Add("sysctl");
  Error err = LoadKernelModules(exe::NewContext());
  ASSERT_TRUE(err);
  EXPECT_EQ(
      err.Text(),
      "invalid kernel module name \"--remove-dependencies\": a name must not begin with \"-\"\n"
      ": invalid kernel module name \"-r\": a name must not begin with \"-\"");
  auto calls = s.Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"modprobe", "nf_conntrack"}));
  for (const auto& c : calls) {
    ASSERT_GE(c.size(), 2u);
    EXPECT_NE(c[1].front(), '-') << c[1];
  }
}

// ---- PCI ----

const char kVGA[] =
    "01:00.0 \"VGA compatible controller [0300]\" \"NVIDIA Corporation [10de]\" \"GP107 [GeForce "
    "GTX 1050 Ti] "
    "[1c82]\" -ra1 \"ASUSTeK Computer Inc. [1043]\" \"Device [8613]\"";
const char k3D[] =
    "00:1e.0 \"3D controller [0302]\" \"NVIDIA Corporation [10de]\" \"TU104GL [Tesla T4] [1eb8]\" "
    "-ra1 \"NVIDIA "
    "Corporation [10de]\" \"Device [12a2]\"";
const char kAudio[] =
    "01:00.1 \"Audio device [0403]\" \"NVIDIA Corporation [10de]\" \"GP107GL High Definition Audio "
    "Controller "
    "[0fb9]\" -ra1 \"ASUSTeK Computer Inc. [1043]\" \"Device [8613]\"";

TEST(PCI, ExtractQuotedStrings) {
  EXPECT_THAT(extractQuotedStrings(k3D),
              ElementsAre("00:1e.0", "\"3D controller [0302]\"", "\"NVIDIA Corporation [10de]\"",
                          "\"TU104GL [Tesla T4] [1eb8]\"", "-ra1", "\"NVIDIA Corporation [10de]\"",
                          "\"Device [12a2]\""));
  EXPECT_THAT(extractQuotedStrings("  a  \"b c\"d \"\" "),
              ElementsAre("a", "\"b c\"", "d", "\"\""));
  EXPECT_TRUE(extractQuotedStrings("").empty());
}

TEST(PCI, FindKeepsDisplayAnd3DControllers) {
  Config cfg;
  Shims s;
  s.Add("lspci", std::string("cat <<'EOF'\n") + kVGA + "\n" + kAudio + "\n" + k3D + "\nEOF");
  auto devices = FindPCIDevices(exe::NewContext(), "10de", "*", "*");
  ASSERT_TRUE(devices) << devices.error().Text();
  EXPECT_THAT(
      *devices,
      ElementsAre(PCIDevice{"\"NVIDIA Corporation [10de]\"", "\"VGA compatible controller [0300]\"",
                            "\"GP107 [GeForce GTX 1050 Ti] [1c82]\""},
                  PCIDevice{"\"NVIDIA Corporation [10de]\"", "\"3D controller [0302]\"",
                            "\"TU104GL [Tesla T4] [1eb8]\""}));
  // The filter reaches lspci as one word, "*" unexpanded.
  EXPECT_EQ(s.Calls(), (Calls{{"lspci", "-nn", "-m", "-d", "10de:*:*"}}));
}

TEST(PCI, EmptyOutputTooFewFieldsAndFailure) {
  Config cfg;
  Shims s;
  s.Add("lspci", "exit 0");
  auto none = FindPCIDevices(exe::NewContext(), "10de", "*", "*");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  s.Add("lspci",
        std::string("echo '") + kVGA + "'; echo '02:00.0 \"VGA compatible controller [0300]\" x'");
  auto bad = FindPCIDevices(exe::NewContext(), "10de", "*", "*");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "Parse lspci output failed: too few values in the string '02:00.0 \"VGA compatible "
            "controller [0300]\" x'");

  s.Add("lspci", "echo out; echo 'lspci: broken' >&2; exit 2");
  auto failed = FindPCIDevices(exe::NewContext(), "10de", "*", "*");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(),
            "Could not execute 'lspci': 'exit status 2' (stdout: 'out', stderr: 'lspci: broken')");
}

TEST(Nvidia, DeviceProbeIsRememberedEvenWhenItFails) {
  Config cfg;
  Shims s;
  EXPECT_FALSE(NvidiaDevicesAvailable(exe::NewContext()));  // no lspci at all
  s.Add("lspci", std::string("echo '") + k3D + "'");
  EXPECT_FALSE(NvidiaDevicesAvailable(exe::NewContext()));  // not asked again
  EXPECT_TRUE(s.Calls().empty());

  ResetNvidiaStatus();
  EXPECT_TRUE(NvidiaDevicesAvailable(exe::NewContext()));
  EXPECT_TRUE(NvidiaDevicesAvailable(exe::NewContext()));
  EXPECT_EQ(s.Calls().size(), 1u);
}

TEST(Nvidia, SoftwareNeedsTheRuntimeAndTheModule) {
  Config cfg;
  Shims s;
  s.Add("modprobe", "[ \"$1 $2\" = '--resolve-alias nvidia' ] && echo nvidia_535");
  s.Add("modinfo", "[ \"$1\" = nvidia_535 ]");
  EXPECT_FALSE(NvidiaSoftwareAvailable(exe::NewContext()));
  EXPECT_TRUE(s.Calls().empty());
  testing::WriteText(cfg.root_.path() + "/usr/bin/nvidia-container-runtime", "", 0755);
  EXPECT_TRUE(NvidiaSoftwareAvailable(exe::NewContext()));
  s.Add("modinfo", "exit 1");
  EXPECT_FALSE(NvidiaSoftwareAvailable(exe::NewContext()));
}

Platform Distro(std::string name, std::string revision) {
  Platform p;
  p.Os = "linux";
  p.OsDistro = std::move(name);
  p.OsRevision = std::move(revision);
  return p;
}

TEST(Nvidia, SetupDecision) {
  struct Case {
    std::string setting;
    Platform platform;
    bool preparing_image;
    bool has_device;
    bool want;
  };
  const std::vector<Case> cases = {
      {"true", Distro("Debian", "12"), false, false, true},
      {"false", Distro("CentOS", "7.6"), true, true, false},
      {"", Distro("CentOS", "7.6"), true, true, false},
      {"Auto", Distro("CentOS", "7.6"), true, true, false},
      {"auto", Distro("CentOS Linux", "7.6.1810"), true, false, true},
      {"auto", Distro("CentOS", "7.6"), false, false, false},
      {"auto", Distro("CentOS", "7.6"), false, true, true},
      {"auto", Distro("Red Hat Enterprise Linux Server", "7.9"), true, false, true},
      {"auto", Distro("RedHatEnterpriseServer", "7.4"), true, false, true},
      {"auto", Distro("RHEL", "7"), true, false, true},
      {"auto", Distro("CentOS", "8.1"), true, true, false},
      {"auto", Distro("Ubuntu", "18.04"), false, true, true},
      {"auto", Distro("Ubuntu", "14.04"), true, false, true},
      {"auto", Distro("Ubuntu", "20.04"), true, true, false},
      {"auto", Distro("Debian", "9"), true, true, false},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.strings_["tolvo.features.nvidia_devices.enable"] = c.setting;
    SetHostPlatform(c.platform);
    Shims s;
    s.Add("lspci", c.has_device ? std::string("echo '") + k3D + "'" : "exit 0");
    EXPECT_EQ(NvidiaCheckSoftwareSetupNeeded(exe::NewContext(), c.preparing_image), c.want)
        << c.setting << " " << c.platform.OsDistro << " " << c.platform.OsRevision
        << " image=" << c.preparing_image;
  }
}

TEST(Nvidia, RuntimeDecision) {
  for (auto [setting, device, software, want] :
       std::vector<std::tuple<std::string, bool, bool, bool>>{{"true", false, false, true},
                                                              {"false", true, true, false},
                                                              {"auto", true, true, true},
                                                              {"auto", true, false, false},
                                                              {"auto", false, true, false}}) {
    Config cfg;
    cfg.strings_["tolvo.features.nvidia_devices.enable"] = setting;
    if (software)
      testing::WriteText(cfg.root_.path() + "/usr/bin/nvidia-container-runtime", "", 0755);
    Shims s;
    s.Add("lspci", device ? std::string("echo '") + kVGA + "'" : "exit 0");
    s.Add("modprobe", "echo nvidia");
    s.Add("modinfo");
    EXPECT_EQ(NvidiaCheckEnableInRuntime(exe::NewContext()), want) << setting << device << software;
    if (setting == "auto" && !device) {
      for (const auto& call : s.Calls())
        EXPECT_NE(call[0], "modinfo");  // the software is not asked
    }
  }
}

// ---- fstab text ----

TEST(Fstab, SwitchEntry) {
  struct Case {
    std::string name, text, dir;
    bool add;
    std::string want;
  };
  const std::string e = "tmpfs /etc/tolvo/safe tmpfs defaults,mode=0755";
  const std::vector<Case> cases = {
      {"AddToEmpty", "", "/etc/tolvo/safe", true, "\n" + e + "\n"},
      {"AddStripsTrailingLineEnds", "/dev/sda1 / ext4 defaults 0 1\n\n\n", "/etc/tolvo/safe", true,
       "/dev/sda1 / ext4 defaults 0 1\n" + e + "\n"},
      {"AddTwiceKeepsText", "a\n" + e + "\nb\n", "/etc/tolvo/safe", true, "a\n" + e + "\nb\n"},
      {"AddEscapesBlankAndTab", "x", "/srv/my dir\tx", true,
       "x\ntmpfs /srv/my\\040dir\\011x tmpfs defaults,mode=0755\n"},
      {"AddEscapesLineEndAndBackslash", "x", "/srv/a\nb\\c", true,
       "x\ntmpfs /srv/a\\012b\\134c tmpfs defaults,mode=0755\n"},
      {"BlankEntryPresent", "tmpfs /srv/my\\040dir tmpfs defaults,mode=0755\n", "/srv/my dir", true,
       "tmpfs /srv/my\\040dir tmpfs defaults,mode=0755\n"},
      // Entries without a mode get it; other options and fields stay; a mode of their own stays.
      {"OlderEntryGetsTheMode", "a\n  tmpfs\t/etc/tolvo/safe  tmpfs defaults 0 0\nb\n",
       "/etc/tolvo/safe", true, "a\n  tmpfs\t/etc/tolvo/safe  tmpfs defaults,mode=0755 0 0\nb\n"},
      {"EntryWithOtherOptions", "tmpfs /etc/tolvo/safe tmpfs size=64m,noexec", "/etc/tolvo/safe",
       true, "tmpfs /etc/tolvo/safe tmpfs size=64m,noexec,mode=0755"},
      {"EntryWithoutOptions", "tmpfs /etc/tolvo/safe tmpfs\n", "/etc/tolvo/safe", true, e + "\n"},
      {"EntryWithItsOwnMode", "tmpfs /etc/tolvo/safe tmpfs size=1m,mode=0700\n", "/etc/tolvo/safe",
       true, "tmpfs /etc/tolvo/safe tmpfs size=1m,mode=0700\n"},
      {"ModeLikeOptionIsNoMode", "tmpfs /etc/tolvo/safe tmpfs xmode=1\n", "/etc/tolvo/safe", true,
       "tmpfs /etc/tolvo/safe tmpfs xmode=1,mode=0755\n"},
      {"PrefixDirIsNoEntry", "tmpfs /etc/tolvo/safe-old tmpfs defaults\n", "/etc/tolvo/safe", true,
       "tmpfs /etc/tolvo/safe-old tmpfs defaults\n" + e + "\n"},
      {"CommentedEntryIsNoEntry", "# " + e + "\n", "/etc/tolvo/safe", true,
       "# " + e + "\n" + e + "\n"},
      {"OtherDeviceIsNoEntry", "none /etc/tolvo/safe tmpfs defaults\n", "/etc/tolvo/safe", true,
       "none /etc/tolvo/safe tmpfs defaults\n" + e + "\n"},
      {"EmptyDirChangesNothing", "a\n", "", true, "a\n"},
      {"RemoveMiddle", "a\n" + e + "\nb\n", "/etc/tolvo/safe", false, "a\nb\n"},
      {"RemoveLast", "a\n  " + e + "  \n", "/etc/tolvo/safe", false, "a\n"},
      {"RemoveFirstLeavesEmptyLine", e + "\nb\n", "/etc/tolvo/safe", false, "\nb\n"},
      {"RemoveOnlyLine", e + "\n", "/etc/tolvo/safe", false, "\n"},
      {"RemoveRepeated", "a\n" + e + "\n\t" + e + "\nb\n" + e, "/etc/tolvo/safe", false, "a\nb"},
      {"RemoveKeepsBlankLinesAndOthers",
       "a\n\n" + e + "\n# " + e + "\ntmpfs /etc/tolvo/safe2 tmpfs defaults\n", "/etc/tolvo/safe",
       false, "a\n\n# " + e + "\ntmpfs /etc/tolvo/safe2 tmpfs defaults\n"},
      {"RemoveWithoutEntryIsUnchanged", "a\n\nb", "/etc/tolvo/safe", false, "a\n\nb"},
      {"RemoveFromEmpty", "", "/etc/tolvo/safe", false, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(switchTmpfsFstabEntry(c.text, c.dir, c.add), c.want) << c.name;
}

}  // namespace
}  // namespace tolvo::system
