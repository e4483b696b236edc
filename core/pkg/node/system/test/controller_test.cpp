#include "core/pkg/node/system/controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/pkg/node/system/test/shims.h"
#include "core/pkg/exe/exe.h"

namespace tolvo::system {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Shims;
using Calls = std::vector<std::vector<std::string>>;

// The two Upstart kinds differ in whether initctl knows the job; for an unknown one the controller
// is expected to turn to "service".
enum class Init { kSystemd, kUpstartKnown, kUpstartUnknown, kSysV };

// Installs the stand-ins of one kind of host. `fail` makes the service manager's own command fail.
void SetUpHost(Shims& s, Init init, int status_code = 0) {
  // The code goes to the command expected to perform the action, so a nonzero value makes that
  // action fail while the Upstart status probe keeps its own answer.
  const std::string code = "exit " + std::to_string(status_code);
  switch (init) {
    case Init::kSystemd:
      s.Add("systemctl", code);
      s.Add("initctl");  // present too: systemd wins
      s.Add("service");
      break;
    case Init::kUpstartKnown:
      s.Add(
          "initctl",
          "if [ \"$1\" = status ]; then echo \"$2 start/running, process 7\"; exit 0; fi\n" + code);
      s.Add("service");
      break;
    case Init::kUpstartUnknown:
      // The status probe fails, which sends the action on to "service"; that is why the exit code
      // is attached there.
      s.Add("initctl",
            "if [ \"$1\" = status ]; then echo 'initctl: Unknown job' >&2; exit 1; fi\nexit 0");
      s.Add("service", code);
      break;
    case Init::kSysV: s.Add("service", code); break;
  }
}

// The call of the service manager that performs `action` on `name` on that kind of host.
std::vector<std::string> ExpectedCall(Init init, const std::string& action,
                                      const std::string& name) {
  // "service" takes the name before the action, unlike the other two. The default covers both an
  // unknown Upstart job and plain SysV.
  switch (init) {
    case Init::kSystemd: return {"systemctl", action, name};
    case Init::kUpstartKnown: return {"initctl", action, name};
    default: return {"service", name, action};
  }
}

// The calls without the "initctl status" probes.
Calls Actions(const Calls& calls) {
  // Probes occur on some kinds of host and not on others; dropping them lets one expectation serve
  // all four.
  Calls out;
  for (const auto& c : calls)
    if (!(c.size() == 3 && c[0] == "initctl" && c[1] == "status")) out.push_back(c);
  return out;
}

class ControllerTest : public ::testing::TestWithParam<Init> {
 protected:
  Shims shims_;
  Controller ctl_ = NewServiceController(exe::NewContext());
};

TEST_P(ControllerTest, StartStopRestartUseTheManagerThatIsPresent) {
  SetUpHost(shims_, GetParam());
  for (std::string action : {"start", "stop", "restart"}) {
    // Without this, the exact comparison below would also see the calls of earlier actions.
    shims_.ClearCalls();
    Error err = action == "start"  ? ctl_.ServiceStart("tolvo-kubelet")
                : action == "stop" ? ctl_.ServiceStop("tolvo-kubelet")
                                   : ctl_.ServiceRestart("tolvo-kubelet");
    EXPECT_FALSE(err) << action << ": " << err.Text();
    EXPECT_EQ(Actions(shims_.Calls()), Calls{ExpectedCall(GetParam(), action, "tolvo-kubelet")})
        << action;
  }
}

TEST_P(ControllerTest, FailingActionReturnsTheRunnerErrorUnwrapped) {
  SetUpHost(shims_, GetParam(), 5);
  Error err = ctl_.ServiceStart("docker");
  ASSERT_TRUE(err);
  // The exit status 5 must come through as the error code, and the text must not gain the service
  // name, unlike the errors of status, enable and disable.
  EXPECT_EQ(err.Code(), 5);
  EXPECT_THAT(err.Text(), ::testing::Not(HasSubstr("docker")));
}

// Names that a shell would split, unquote, expand or run.
std::vector<std::string> HostileNames(const testing::TempDir& scratch) {
  // The touch commands would leave a marker file if a shell evaluated the name. The other entries
  // cover splitting at blanks, unbalanced quotes and wildcard expansion.
  return {"a b",
          "it''s'",
          "$(touch " + scratch / "pwned1" + ")",
          "`touch " + scratch / "pwned2" + "`",
          "*",
          "v -x; touch " + scratch / "pwned3" + " \"q\" \\ $HOME"};
}

void ExpectNothingRan(const testing::TempDir& scratch) {
  for (const char* f : {"pwned1", "pwned2", "pwned3"})
    EXPECT_FALSE(std::filesystem::exists(scratch / f)) << f;
}

TEST_P(ControllerTest, HostileNamesReachTheManagerLiterallyAndRunNothing) {
  SetUpHost(shims_, GetParam());
  testing::TempDir scratch;
  for (const auto& name : HostileNames(scratch)) {
    shims_.ClearCalls();
    EXPECT_FALSE(ctl_.ServiceRestart(name)) << name;
    // The whole name must arrive as a single argument, blanks and quotes included, in exactly one
    // action call.
    EXPECT_EQ(Actions(shims_.Calls()), Calls{ExpectedCall(GetParam(), "restart", name)}) << name;
  }
  // One check after the loop is enough, because a marker file made in any round would still be
  // there.
  ExpectNothingRan(scratch);
}

// A name the tools would read as an option ("systemctl stop --all" stops every unit) is refused
// by every operation before anything runs.
TEST_P(ControllerTest, OptionLikeNamesAreRefused) {
  SetUpHost(shims_, GetParam());
  for (std::string name : {"-r", "--all", "-", "--now"}) {
    shims_.ClearCalls();
    const std::string want =
        "invalid service name \"" + name + "\": a name must not begin with \"-\"";
    // Start, stop and the two restarts return the refusal as it is; the remaining operations put
    // their own prefix before it.
    EXPECT_EQ(ctl_.ServiceStart(name).Text(), want);
    EXPECT_EQ(ctl_.ServiceStop(name).Text(), want);
    EXPECT_EQ(ctl_.ServiceRestart(name).Text(), want);
    EXPECT_EQ(ctl_.ServiceForceRestart(name).Text(), want);
    EXPECT_EQ(ctl_.ServiceStatus(name).Text(),
              "Error checking service \"" + name + "\" status: " + want);
    EXPECT_EQ(ctl_.ServiceEnable(name).Text(), "Error enabling service \"" + name + "\": " + want);
    EXPECT_EQ(ctl_.ServiceDisable(name).Text(),
              "Error disabling service \"" + name + "\": " + want);
    auto installed = ctl_.IsServiceInstalled(name);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().Text(),
              "Error checking if service \"" + name + "\" is installed: " + want);
    // Not even a status probe may run, so the name has to be refused before the manager is looked
    // for.
    EXPECT_TRUE(shims_.Calls().empty()) << name;
  }
  // A "-" inside a name is an ordinary character.
  EXPECT_FALSE(ctl_.ServiceStart("tolvo-kubelet"));
}

TEST(ControllerSystemd, HostileNamesInStatusEnableAndInstalled) {
  Shims s;
  // The listing has one line, "a b.service enabled", whose first column is "a". A search over the
  // whole line could wrongly find the name "a b".
  s.Add("systemctl",
        "[ \"$1\" = list-unit-files ] && echo \"$(printf '%s' 'a b.service') enabled\"; exit 0");
  Controller ctl(exe::NewContext());
  testing::TempDir scratch;
  for (const auto& name : HostileNames(scratch)) {
    s.ClearCalls();
    EXPECT_FALSE(ctl.ServiceStatus(name));
    EXPECT_FALSE(ctl.ServiceDisable(name));
    auto installed = ctl.IsServiceInstalled(name);
    ASSERT_TRUE(installed);
    EXPECT_EQ(*installed, false) << name;  // "a b.service" is listed as "a" in the first column
    // The listing call carries no name: the controller filters the output itself, so an odd name
    // never becomes an argument there.
    EXPECT_EQ(s.Calls(), (Calls{{"systemctl", "status", name},
                                {"systemctl", "disable", name},
                                {"systemctl", "list-unit-files"}}));
  }
  ExpectNothingRan(scratch);
}

TEST_P(ControllerTest, ForceRestartStopsThenStartsAndReturnsTheStart) {
  SetUpHost(shims_, GetParam());
  EXPECT_FALSE(ctl_.ServiceForceRestart("docker"));
  // The comparison is ordered, so a start before the stop would fail.
  EXPECT_EQ(Actions(shims_.Calls()), (Calls{ExpectedCall(GetParam(), "stop", "docker"),
                                            ExpectedCall(GetParam(), "start", "docker")}));
}

INSTANTIATE_TEST_SUITE_P(Hosts, ControllerTest,
                         ::testing::Values(Init::kSystemd, Init::kUpstartKnown,
                                           Init::kUpstartUnknown, Init::kSysV),
                         [](const auto& param_info) {
                           // Gives the instances readable names in place of numbers. GoogleTest
                           // requires these suffixes to be unique and free of blanks.
                           switch (param_info.param) {
                             case Init::kSystemd: return std::string("Systemd");
                             case Init::kUpstartKnown: return std::string("UpstartKnownJob");
                             case Init::kUpstartUnknown: return std::string("UpstartUnknownJob");
                             default: return std::string("SysV");
                           }
                         });

TEST(ControllerScripts, ReloadAndResetTextsAreExact) {
  // The texts are compared character by character, so a change of indentation or line ends in a
  // script fails here too.
  EXPECT_EQ(
      Controller::DaemonReloadScript(),
      "#!/bin/bash\nif which systemctl &>/dev/null; then\n\tsystemctl daemon-reload || true\nfi\n"
      "if which initctl &>/dev/null; then\n\tinitctl reload-configuration || true\nfi");
  EXPECT_EQ(
      Controller::ResetFailedStatesScript(),
      "\n    if which systemctl 2>/dev/null; then\n      systemctl reset-failed || true\n    fi");
}

TEST(ControllerSystemd, DaemonReloadAndResetCallWhatIsPresentAndIgnoreFailures) {
  Shims s;
  Controller ctl(exe::NewContext());
  EXPECT_FALSE(ctl.DaemonReload());  // neither manager present
  EXPECT_FALSE(ctl.ResetFailedStates());
  EXPECT_TRUE(s.Calls().empty());

  // Both commands fail, yet success is expected, as the scripts end these calls with "|| true".
  s.Add("systemctl", "exit 1");
  s.Add("initctl", "exit 1");
  EXPECT_FALSE(ctl.DaemonReload());
  EXPECT_FALSE(ctl.ResetFailedStates());
  // A daemon reload reaches both managers when both are present, whereas a service action goes to
  // systemctl alone. The reset asks systemctl only.
  EXPECT_EQ(s.Calls(), (Calls{{"systemctl", "daemon-reload"},
                              {"initctl", "reload-configuration"},
                              {"systemctl", "reset-failed"}}));
}

TEST(ControllerSystemd, StatusOfStoppedAndRunningUnits) {
  Shims s;
  Controller ctl(exe::NewContext());
  s.Add("systemctl", "[ \"$2\" = running ] && exit 0; echo inactive; exit 3");
  EXPECT_FALSE(ctl.ServiceStatus("running"));
  Error err = ctl.ServiceStatus("docker");
  ASSERT_TRUE(err);
  // The message carries the exit status, not the "inactive" that the command printed.
  EXPECT_EQ(err.Text(), "Error checking service \"docker\" status: exit status 3");
}

TEST(ControllerUpstart, StatusLooksForRunning) {
  Shims s;
  Controller ctl(exe::NewContext());
  // Both answers exit with 0, so the controller can tell them apart only by the printed state:
  // "start/running" passes and "stop/waiting" is an error.
  s.Add("initctl",
        "[ \"$2\" = up ] && echo 'up start/running, process 9' || echo \"$2 stop/waiting\"");
  EXPECT_FALSE(ctl.ServiceStatus("up"));
  EXPECT_TRUE(ctl.ServiceStatus("down"));
}

TEST(ControllerSysV, StatusAsksTheInitScript) {
  Shims s;
  Controller ctl(exe::NewContext());
  s.Add("service", "exit 3");
  Error err = ctl.ServiceStatus("ntpd");
  ASSERT_TRUE(err);
  EXPECT_EQ(s.Calls(), (Calls{{"service", "ntpd", "status"}}));
}

TEST(ControllerEnable, OnlyUnderSystemd) {
  Shims s;
  Controller ctl(exe::NewContext());
  s.Add("service");
  // Without systemctl both calls succeed and run nothing, so callers need not check the kind of
  // host first.
  EXPECT_FALSE(ctl.ServiceEnable("tolvo"));
  EXPECT_FALSE(ctl.ServiceDisable("tolvo"));
  EXPECT_TRUE(s.Calls().empty());

  // Added while the same controller is in use: the next call must notice it, so an earlier absence
  // may not be remembered.
  s.Add("systemctl", "[ \"$1\" = disable ] && exit 1; exit 0");
  EXPECT_FALSE(ctl.ServiceEnable("tolvo"));
  Error err = ctl.ServiceDisable("tolvo");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "Error disabling service \"tolvo\": exit status 1");
  EXPECT_EQ(s.Calls(),
            (Calls{{"systemctl", "enable", "tolvo"}, {"systemctl", "disable", "tolvo"}}));
}

TEST(ControllerInstalled, SystemdCountsTheUnitFileLine) {
  Shims s;
  Controller ctl(exe::NewContext());
  // The header and the closing count line are part of the listing and must not be taken for units.
  // containerd is disabled but still expected as installed, so the state column does not matter.
  s.Add("systemctl",
        "cat <<'EOF'\nUNIT FILE                 STATE    VENDOR PRESET\ndocker.service            "
        "enabled  enabled\n"
        "docker.socket             enabled  enabled\ncontainerd.service        disabled enabled\n\n"
        "3 unit files listed.\nEOF");
  struct Case {
    std::string name;
    bool installed;
  };
  // The name is read as a basic regular expression matched with the whole first column,
  // ignoring case, as grep -i -x reads it.
  for (const Case& c : std::vector<Case>{{"docker", true},
                                         {"docker.service", true},
                                         {"DOCKER", true},
                                         {"dock.r", true},
                                         {"docker.*", true},
                                         {"dock", false},
                                         {"ocker", false},
                                         {"tolvo-kubelet", false},
                                         {"containerd", true}}) {
    auto r = ctl.IsServiceInstalled(c.name);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(*r, c.installed) << c.name;
  }
  for (const auto& call : s.Calls()) EXPECT_THAT(call, ElementsAre("systemctl", "list-unit-files"));
}

// The count is that of the lines listed: a listing that fails lists none, and the service
// counts as not installed (the question itself succeeds).
TEST(ControllerInstalled, AFailingListingCountsNoLine) {
  Shims s;
  Controller ctl(exe::NewContext());
  s.Add("systemctl", "echo 'Failed to connect to bus' >&2; exit 1");
  auto r = ctl.IsServiceInstalled("docker");
  // The result must hold a value, false, rather than an error; the two are checked separately.
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(*r);
}

TEST(ControllerInstalled, UpstartAndSysV) {
  Shims s;
  Controller ctl(exe::NewContext());
  // Knows the job "known" and fails for others, so "network" can be found only through the
  // chkconfig listing.
  s.Add("initctl", "[ \"$2\" = known ] && exit 0; exit 1");
  s.Add("chkconfig", "printf 'network        0:off 1:off 2:on\\nntpd   0:off\\n'");
  EXPECT_EQ(ctl.IsServiceInstalled("known").value(), true);
  EXPECT_EQ(ctl.IsServiceInstalled("network").value(), true);
  // "net" is a prefix of the listed "network"; a match on part of the name would wrongly report it
  // as installed.
  EXPECT_EQ(ctl.IsServiceInstalled("net").value(), false);
}

}  // namespace
}  // namespace tolvo::system
