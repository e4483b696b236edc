// The Linux base provider: the root check, swap (the sed scripts run by real bash and GNU sed
// on fixture files), the installed files and their modes, the services, and the container
// engine's configuration step.
#include "core/pkg/node/setup/linux.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "core/pkg/node/setup/generic.h"
#include "core/pkg/node/setup/test/fixture.h"
#include "core/pkg/utils/shell.h"
#include "lib/digest/sha256.h"

namespace tolvo::setup {
namespace {

using testing::Described;
using testing::InstalledServices;
using testing::Node;
using testing::TempDir;

// Each call builds a new provider on a new execution context. What carries over between calls in a
// test sits outside the provider: the commands recorded by the Node's fake, the files in its
// directory and the program argument.
GenericLinuxProvider Provider() {
  return GenericLinuxProvider(exe::NewContext(), testing::DebianPlatform());
}

// std::system hands its text to sh first, so the script is quoted into one word and reaches bash
// unchanged. The result is the exit status, or -1 when the shell was ended by a signal or could
// not be started.
int RunBash(const std::string& script) {
  int st = std::system(("bash -c " + utils::QuoteArgumentForShell(script)).c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(AssertRootUser, RootPassesOthersEndWithStatus2) {
  // EXPECT_EXIT runs the call in a child process, so the exit with status 2 does not end the test
  // program. GTEST_SKIP then returns, and the root part below is not reached.
  if (::getuid() != 0) {
    EXPECT_EXIT(Provider().AssertRootUser(), ::testing::ExitedWithCode(2), "Please run as root");
    GTEST_SKIP() << "the root case needs root";
  }
  Provider().AssertRootUser();
  // The child gives up root, so the test process keeps it for later tests. Status 9 marks a failed
  // setuid and 0 a check that let the user pass. Neither is 2, so both fail the expectation.
  EXPECT_EXIT(
      {
        if (::setuid(65534) != 0) std::_Exit(9);
        Provider().AssertRootUser();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(2), "Please run as root");
}

// The exact scripts of DisableSwap, run by bash and GNU sed on fixture files.
TEST(DisableSwap, SedScriptsOnFixtures) {
  TempDir dir;
  // Two of the six lines are to change: those with "swap" as both second and third field, whether
  // blanks or tabs part them. The others cover a root file system, a swap file mounted on "none",
  // a line already commented out, and "swapfs", which merely starts with "swap".
  const std::string fstab = dir.Write("fstab",
                                      "UUID=1 / ext4 defaults 0 1\n"
                                      "/swapfile none swap sw 0 0\n"
                                      "/dev/sdb2 swap swap defaults 0 0\n"
                                      "  /dev/sdc1\tswap\tswap\tdefaults 0 0\n"
                                      "#/dev/sdd1 swap swap defaults 0 0\n"
                                      "/dev/sde1 swap swapfs defaults 0 0\n");
  // The setting appears plain, with blanks around it, and already off. ResourceDisk.Format=y shows
  // that another key with the value y is left alone.
  const std::string waagent = dir.Write("waagent.conf",
                                        "ResourceDisk.Format=y\n"
                                        "ResourceDisk.EnableSwap=y\n"
                                        "  ResourceDisk.EnableSwap = y  \n"
                                        "ResourceDisk.EnableSwap=n\n");
  ASSERT_EQ(RunBash(DisableSwapFstabScript(fstab)), 0);
  ASSERT_EQ(RunBash(DisableSwapWaagentScript(waagent)), 0);
  // The "#" goes before the leading blanks and the tabs survive, so the old entry can be restored
  // by deleting one character. The line that already began with "#" does not get a second one.
  EXPECT_EQ(dir.Read("fstab"),
            "UUID=1 / ext4 defaults 0 1\n"
            "/swapfile none swap sw 0 0\n"
            "#/dev/sdb2 swap swap defaults 0 0\n"
            "#  /dev/sdc1\tswap\tswap\tdefaults 0 0\n"
            "#/dev/sdd1 swap swap defaults 0 0\n"
            "/dev/sde1 swap swapfs defaults 0 0\n");
  // The spaced line is replaced as a whole: its leading blanks, those around "=" and those at its
  // end are gone.
  EXPECT_EQ(dir.Read("waagent.conf"),
            "ResourceDisk.Format=y\n"
            "ResourceDisk.EnableSwap=n\n"
            "ResourceDisk.EnableSwap=n\n"
            "ResourceDisk.EnableSwap=n\n");
  // A missing file and a path with a quote: "|| true" ends well, the path stays one word.
  EXPECT_EQ(RunBash(DisableSwapFstabScript(dir.Path("no such")) + " 2>/dev/null"), 0);
  // The name passes through two shells, sh and then bash, so its quote and its blank need quoting
  // at both levels.
  const std::string odd = dir.Write("it's fstab", "/dev/sdb2 swap swap defaults 0 0\n");
  ASSERT_EQ(RunBash(DisableSwapFstabScript(odd)), 0);
  EXPECT_EQ(dir.Read("it's fstab"), "#/dev/sdb2 swap swap defaults 0 0\n");
}

// Here the fake records the commands and nothing is really switched off. Both files are edited
// before swapoff runs, so a refused swapoff still leaves the edits in place. The error text is a
// line end followed by stderr; the "exit status 255" is not part of it.
TEST(DisableSwap, CommandsAndTheSwapoffError) {
  Node node;
  const std::string root = node.dir.Path("root");
  node.fake->OnScript("swapoff -a", {.Stderr = "swapoff: /swap: Operation not permitted",
                                     .Err = Error::New("exit status 255")});
  Error err = Provider().DisableSwap();
  EXPECT_EQ(err.Text(), "\nswapoff: /swap: Operation not permitted");
  EXPECT_EQ(Described(*node.fake),
            (std::vector<std::string>{
                "bash: " + DisableSwapWaagentScript(root + "/etc/waagent.conf"),
                "bash: " + DisableSwapFstabScript(root + "/etc/fstab"), "bash: swapoff -a"}));
  for (const auto& c : node.fake->Commands()) EXPECT_EQ(c.timeout, exe::kDefaultTimeout);
}

// Paths are relative to the Node's directory and modes are compared exactly. The two files under
// opt/bin are executable, the others 0644. A file added to the installed tree needs a row here to
// be covered.
const std::vector<std::pair<std::string, mode_t>> kInstalled = {
    {"opt/bin/tolvo", 0755},
    {"opt/bin/safe-format-and-mount.sh", 0755},
    {"root/etc/systemd/system/tolvo.service", 0644},
    {"config/daemon.sample.yaml", 0644},
    {"root/etc/systemd/system/tolvo-kubelet.service", 0644},
    {"root/etc/init/tolvo.conf", 0644},
    {"root/etc/init/tolvo-kubelet.conf", 0644},
    {"root/etc/systemd/system/iscsid.service.d/70-tolvo-override.conf", 0644},
    {"root/etc/logrotate.d/allvarlogs", 0644},
    {"root/etc/network/if-pre-up.d/tolvo", 0644},
    {"root/etc/sysctl.d/70-tolvo-settings.conf", 0644},
    {"root/etc/NetworkManager/conf.d/70-tolvo.conf", 0644},
};

TEST(SetupFiles, InstallsTheTreeAndTakesServicesOutOfBoot) {
  Node node;
  // The source has mode 0700 while the table wants 0755 for opt/bin/tolvo, so the expected mode
  // cannot come from the source file.
  const std::string exe = node.dir.Write("build/tolvo", "#!/bin/true\n", 0700);
  SetProgramArgument(exe);
  node.dir.Write("root/etc/logrotate.d/docker-containers", "old");
  // Old content and mode 0600 are planted so that the checks below prove both are replaced: the
  // text by the rendered template, the mode by 0644.
  node.dir.Write("root/etc/sysctl.d/70-tolvo-settings.conf", "stale", 0600);
  // An extension's sysctl file replaces the built-in one; its digest is of the text used.
  const std::string sysctl = "# {{ .templateSha256 }}\nvm.max_map_count = 262144\n";
  ASSERT_FALSE(node.cfg->TemplatesFs()->WriteFile(
      "templates/setup/etc/sysctl.d/70-tolvo-settings.conf", sysctl, 0644));
  // The first list names the installed services, the second the running ones. So firewalld and
  // tolvo-kubelet are present but stopped, docker is running, and SuSEfirewall2 is absent.
  InstalledServices(*node.fake, {"firewalld", "docker", "tolvo-kubelet"}, {"docker"});
  testing::CopyingCp(*node.fake);

  ASSERT_FALSE(Provider().SetupFiles());

  for (const auto& [rel, mode] : kInstalled) {
    EXPECT_TRUE(testing::Exists(node.dir, rel)) << rel;
    EXPECT_EQ(lib::fs::ModeOf(node.dir.Path(rel)), mode) << rel;
  }
  EXPECT_FALSE(testing::Exists(node.dir, "root/etc/logrotate.d/docker-containers"));
  // The digest is taken over the template before rendering, with the placeholder still in it. A
  // digest of the rendered text could not work, as that text contains the digest.
  EXPECT_EQ(node.dir.Read("root/etc/sysctl.d/70-tolvo-settings.conf"),
            "# " + lib::digest::Sha256Hex(sysctl) + "\nvm.max_map_count = 262144\n");
  EXPECT_NE(node.dir.Read("root/etc/systemd/system/tolvo.service")
                .find(node.dir.Path("opt") + "/bin/tolvo"),
            std::string::npos);
  const std::string sysctl_path = node.dir.Path("root/etc/sysctl.d/70-tolvo-settings.conf");
  // The whole order is fixed here. The copy comes first, then the sysctl calls, whose "|| true"
  // hides their failure, then daemon-reload and the services. An absent service is only asked
  // about (SuSEfirewall2), a stopped one is disabled without a stop (firewalld), a running one is
  // stopped and then disabled (docker). Enabling tolvo comes last.
  EXPECT_EQ(Described(*node.fake), (std::vector<std::string>{
                                       "cp -rf " + exe + " " + node.dir.Path("opt/bin/tolvo"),
                                       "bash: sysctl --system || true",
                                       "bash: sysctl -p '" + sysctl_path + "' || true",
                                       "daemon-reload",
                                       "installed? firewalld",
                                       "status firewalld",
                                       "disable firewalld",
                                       "installed? SuSEfirewall2",
                                       "installed? tolvo-kubelet",
                                       "status tolvo-kubelet",
                                       "disable tolvo-kubelet",
                                       "installed? docker",
                                       "status docker",
                                       "stop docker",
                                       "disable docker",
                                       "enable tolvo",
                                   }));
  EXPECT_TRUE(node.fake->Commands()[0].copyStreams);

  // Run from the installed executable itself: no copy, its mode untouched.
  ::chmod(node.dir.Path("opt/bin/tolvo").c_str(), 0700);
  // The ".." makes this path differ as text from the installed one though it names the same file,
  // so a plain string comparison would wrongly copy. The mode 0700 set just before would show a
  // reset to 0755.
  SetProgramArgument(node.dir.Path("opt/bin/../bin/tolvo"));
  // Without this the count below would include the cp of the first run. Clearing drops the records
  // but keeps the prepared answers, which is why the later cp still copies real content.
  node.fake->ClearCommands();
  ASSERT_FALSE(Provider().SetupFiles());
  EXPECT_EQ(node.fake->Count(fakes::ArgsStartWith({"cp"})), 0u);
  EXPECT_EQ(lib::fs::ModeOf(node.dir.Path("opt/bin/tolvo")), 0700u);
  // Another name in the bin directory is copied over bin/tolvo.
  SetProgramArgument(node.dir.Write("opt/bin/tolvo-new", "new", 0755));
  node.fake->ClearCommands();
  ASSERT_FALSE(Provider().SetupFiles());
  EXPECT_EQ(node.fake->Count(fakes::ArgsStartWith({"cp"})), 1u);
  EXPECT_EQ(node.dir.Read("opt/bin/tolvo"), "new");
}

TEST(SetupFiles, ServiceFailuresAreCollectedAndTolvoIsStillEnabled) {
  Node node;
  // The program already stands at its installed place, so no cp is needed and the errors below
  // come from the services alone.
  SetProgramArgument(node.dir.Write("opt/bin/tolvo", "x", 0755));
  node.fake->On(
      [](const fakes::RecordedCommand& c) {
        return c.script == system::Controller::ActionScript("stop", "firewalld");
      },
      {.Err = Error::New("exit status 5")});
  node.fake->On(
      [](const fakes::RecordedCommand& c) {
        return c.script == system::Controller::InstalledScript("SuSEfirewall2");
      },
      {.Err = Error::New("exit status 1")}, 1);
  InstalledServices(*node.fake, {"firewalld", "docker"}, {"firewalld", "docker"});
  Error err = Provider().SetupFiles();
  // The failures are joined in the order they occurred, as a list of quoted strings, hence the
  // escaped quotes around SuSEfirewall2.
  EXPECT_EQ(err.Text(),
            "[\"Cannot stop 'firewalld' service: exit status 5\","
            "\"could not check service for it installed: Error checking if service "
            "\\\"SuSEfirewall2\\\" is installed: "
            "exit status 1\"]");
  auto lines = Described(*node.fake);
  // A failed stop does not prevent the disable of the same service, and a failed installed check
  // does not keep docker, which comes later, from being stopped.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "disable firewalld"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "stop docker"), 1);
  EXPECT_EQ(lines.back(), "enable tolvo");
}

// Unlike a service failure, a failed cp ends the setup at once. The error holds the command, its
// exit status and its stderr, and the absent unit file shows that the installation went no
// further.
TEST(SetupFiles, AFailedCopyStopsBeforeAnyFile) {
  Node node;
  SetProgramArgument(node.dir.Write("build/tolvo", "x", 0755));
  node.fake->On(fakes::ArgsStartWith({"cp"}),
                {.Stderr = "cp: cannot create regular file: Read-only file system",
                 .Err = Error::New("exit status 1")});
  Error err = Provider().SetupFiles();
  EXPECT_EQ(err.Text(),
            "command \"cp -rf " + node.dir.Path("build/tolvo") + " " +
                node.dir.Path("opt/bin/tolvo") +
                "\" failed: exit status 1: cp: cannot create regular file: Read-only file system");
  EXPECT_FALSE(testing::Exists(node.dir, "root/etc/systemd/system/tolvo.service"));
}

// Docker is stopped before the engine's configuration is updated, and started only after
// daemon-reload. "docker info" comes last, and its failure fails the whole step.
TEST(DockerServiceConfiguration, StepsAndFailures) {
  Node node;
  ASSERT_FALSE(Provider().InstallDockerExisting());
  EXPECT_EQ(node.engine.calls, (std::vector<std::string>{"update configs systemd overlay2"}));
  EXPECT_EQ(Described(*node.fake),
            (std::vector<std::string>{"stop docker", "engine update configs", "daemon-reload",
                                      "stop docker", "start docker", "bash: docker info"}));

  node.fake->ClearCommands();
  node.engine.calls.clear();
  node.fake->OnScript("docker info", {.Stderr = "Cannot connect to the Docker daemon",
                                      .Err = Error::New("exit status 1")});
  EXPECT_EQ(Provider().SetupTolvoDockerServiceConfiguration().Text(),
            "command \"docker info\" failed: exit status 1: Cannot connect to the Docker daemon");

  // The failing "docker info" answer is still registered, so getting the update error instead
  // shows that the step returns before it reaches that command.
  node.engine.update_error = Error::New("read-only");
  EXPECT_EQ(Provider().SetupTolvoDockerServiceConfiguration().Text(),
            "Cannot update docker configuration: read-only");
}

TEST(DockerServiceConfiguration, CleanupAndMajorVersion) {
  Node node;
  node.dir.Write("root/etc/systemd/system/docker.service.d/70-tolvo-override.conf", "x");
  node.dir.Write("root/etc/default/tolvo-docker", "x");
  // Both files must be gone before daemon-reload, or systemd would load the drop-in again.
  Provider().CleanupTolvoDockerServiceConfiguration();
  EXPECT_FALSE(
      testing::Exists(node.dir, "root/etc/systemd/system/docker.service.d/70-tolvo-override.conf"));
  EXPECT_FALSE(testing::Exists(node.dir, "root/etc/default/tolvo-docker"));
  EXPECT_EQ(Described(*node.fake), (std::vector<std::string>{"daemon-reload"}));

  // The fake answers for the whole pipeline, so this text is what awk would have printed. The
  // first call gets it; the next one gets the failure registered below.
  node.fake->OnScript("docker version", {.Stdout = "docker19.03"}, 1);
  EXPECT_EQ(Provider().GetDockerMajorVersion().value_or("?"), "docker19.03");
  node.fake->OnScript("docker version",
                      {.Stdout = "", .Stderr = "no daemon", .Err = Error::New("exit status 1")});
  auto v = Provider().GetDockerMajorVersion();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(),
            "getDockerMajorVersion() failed: command 'docker version --format "
            "'{{.Server.Version}}' | awk -F. "
            "'{print \"docker\"$1\".\"$2}'' exited with error 'exit status 1'. stdout: ''. stderr: "
            "'no daemon'");
  // The awk program itself, on a version text.
  auto r = std::system(
      ("test \"$(echo 19.03.8 | awk -F. '{print \"docker\"$1\".\"$2}')\" = docker19.03"));
  // With "." as separator 19.03.8 splits into 19, 03 and 8, and the first two give docker19.03.
  // The raw status from std::system is 0 only when the comparison succeeded.
  EXPECT_EQ(r, 0);
}

}  // namespace
}  // namespace tolvo::setup
