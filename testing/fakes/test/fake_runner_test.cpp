/*
 * These tests check the recording fake by running commands through real contexts and then
 * comparing what was recorded or answered. They cover the recorded fields, the order in which
 * rules answer, strict mode and the nesting of scoped fakes. The last test also runs bash for real
 * once both scopes have ended, so it needs a working shell on the machine.
 */
#include "testing/fakes/fake_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolvo::fakes {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

TEST(FakeRunner, RecordsEveryCommand) {
  ScopedFakeRunner fake;
  const exe::Context ctx = exe::NewContext();
  ctx.ExecuteWithTimeout(exe::Bash{.Script = "echo $A", .Dir = "/tmp", .Env = Strings{"A=1"}}, 3s);
  ctx.ExecuteWithoutTimeout(exe::DockerLogin{.Registry = "r", .Username = "u", .Password = "pw"});
  ctx.Execute(exe::Cmd{.Args = {"ls", "-l"}, .NoTrimOut = true});

  const auto cmds = fake->Commands();
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_EQ(cmds[0].kind, exe::Kind::kBash);
  EXPECT_EQ(cmds[0].script, "echo $A");
  EXPECT_EQ(cmds[0].dir, "/tmp");
  EXPECT_EQ(cmds[0].env, Strings{"A=1"});
  EXPECT_EQ(cmds[0].timeout, exe::Duration(3s));
  EXPECT_EQ(cmds[1].kind, exe::Kind::kDockerLogin);
  // The password travels on standard input, so it shows neither in the logged message nor in the
  // argument vector that Lines joins below.
  EXPECT_EQ(cmds[1].input, "pw");
  EXPECT_EQ(cmds[1].message, "docker login --username u --password *** r");
  EXPECT_EQ(cmds[1].timeout, std::nullopt);
  EXPECT_TRUE(cmds[2].noTrimOut);
  EXPECT_EQ(cmds[2].timeout, exe::kDefaultTimeout);
  EXPECT_EQ(fake->Lines(),
            (Strings{"bash -c echo $A", "docker login --username u --password-stdin r", "ls -l"}));
}

TEST(FakeRunner, AnswersFromRulesInOrder) {
  ScopedFakeRunner fake;
  // The first rule has a single use. The first status query takes it and gets inactive, and the
  // second falls through to the unlimited rule and gets active.
  fake->OnScript("is-active", {.Stdout = "inactive"}, 1)
      .OnScript("is-active", {.Stdout = "active"})
      .On(ArgsStartWith({"docker", "login"}), {.Err = Error::New("exit status 1")})
      .Otherwise({.Stdout = "default"});
  const exe::Context ctx = exe::NewContext();
  EXPECT_EQ(ctx.Execute(exe::NewBash("systemctl is-active docker")).Stdout, "inactive");
  EXPECT_EQ(ctx.Execute(exe::NewBash("systemctl is-active docker")).Stdout, "active");
  EXPECT_EQ(ctx.Execute(exe::DockerLogin{.Registry = "r"}).Err.Text(), "exit status 1");
  EXPECT_EQ(ctx.Execute(exe::Cmd{.Args = {"other"}}).Stdout, "default");
  EXPECT_EQ(fake->Count(ScriptContains("is-active")), 2u);

  // This rule is added after Otherwise and still answers, because the default counts only when no
  // rule matches.
  fake->OnCall(ArgsAre({"echo", "x"}),
               [](const RecordedCommand& c) { return exe::Output{.Stdout = c.Line()}; });
  EXPECT_EQ(ctx.Execute(exe::Cmd{.Args = {"echo", "x"}}).Stdout, "echo x");
}

TEST(FakeRunner, StrictFailsUnmatchedCommands) {
  FakeRunner fake;
  fake.Strict();
  // The fake lives on the stack, so the shared_ptr gets a deleter that does nothing. The fake is
  // declared first and therefore outlives the context.
  const exe::Context ctx(std::shared_ptr<exe::Runner>(&fake, [](exe::Runner*) {}));
  EXPECT_EQ(ctx.Execute(exe::Cmd{.Args = {"rm", "-rf", "/x"}}).Err.Text(),
            "fake runner: no answer for rm -rf /x");
}

TEST(FakeRunner, ScopeRestoresTheFactory) {
  {
    ScopedFakeRunner outer;
    {
      ScopedFakeRunner inner;
      exe::NewContext().Execute(exe::NewBash("a"));
      EXPECT_EQ(inner->Commands().size(), 1u);
    }
    exe::NewContext().Execute(exe::NewBash("b"));
    // Command a went to the inner fake alone, so the outer one has recorded just b.
    EXPECT_EQ(outer->Lines(), Strings{"bash -c b"});
  }
  // The real runner again.
  EXPECT_EQ(exe::NewContext().Execute(exe::NewBash("echo real")).Stdout, "real");
}

}  // namespace
}  // namespace tolvo::fakes
