#include "core/pkg/utils/docker.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include "testing/capture/fd_capture.h"

#include <cstdio>

#include "core/pkg/utils/test/utils_fixtures.h"

namespace tolvo::utils {
namespace {

using testing::ScriptedRunner;

DockerLoginParams ThreeRegistries() {
  return {"/var/lib/tolvo/kubelet",
          {{"r1.example", "u1", "secret-one"},
           {"r2.example", "u2", "secret-two"},
           {"r3.example", "u3", "secret-three"}}};
}

exe::Output FailedRun(const std::string& out, const std::string& err, const std::string& text) {
  return {out, err, Error::New(text)};
}

using testcapture::StderrCapture;

TEST(DockerLogin, EveryRegistryTriedFailuresJoinedInOrder) {
  auto runner = std::make_shared<ScriptedRunner>([](const std::vector<std::string>& args) {
    if (args.back() == "r2.example") return FailedRun("o2", "e2", "exit status 1");
    return exe::Output{};
  });
  exe::Context ctx(runner);
  StderrCapture cap;
  Error err = DockerLogin(ctx, ThreeRegistries(), exe::Duration(0));
  const std::string log = cap.Stop();
  ASSERT_FALSE(err.ok());
  EXPECT_FALSE(err.IsList());
  EXPECT_EQ(err.Text(),
            "Cannot execute 'docker login' command for registry: 'r2.example'; stdout 'o2', stderr "
            "'e2': exit status 1");
  auto calls = runner->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].args,
            (std::vector<std::string>{"docker", "--config", "/var/lib/tolvo/kubelet", "login",
                                      "--username", "u2", "--password-stdin", "r2.example"}));
  EXPECT_EQ(calls[1].input, "secret-two");
  EXPECT_NE(
      log.find("<systemdutils> INFO: Performing 'docker login' command for registry: r1.example"),
      std::string::npos)
      << log;
  EXPECT_NE(
      log.find(
          "WARN: Cannot execute 'docker login' command for registry r2.example: exit status 1"),
      std::string::npos)
      << log;
  for (const char* secret : {"secret-one", "secret-two", "secret-three"}) {
    EXPECT_EQ(log.find(secret), std::string::npos);
    EXPECT_EQ(err.Verbose().find(secret), std::string::npos);
  }
}

TEST(DockerLogin, TwoFailuresJoinedNoneIsOk) {
  auto runner = std::make_shared<ScriptedRunner>([](const std::vector<std::string>& args) {
    if (args.back() != "r1.example") return FailedRun("", "denied " + args.back(), "exit status 1");
    return exe::Output{};
  });
  exe::Context ctx(runner);
  Error err = DockerLogin(ctx, ThreeRegistries(), exe::Duration(0));
  ASSERT_TRUE(err.IsList());
  ASSERT_EQ(err.Members().size(), 2u);
  EXPECT_NE(err.Members()[0].Text().find("'r2.example'"), std::string::npos);
  EXPECT_NE(err.Members()[1].Text().find("'r3.example'"), std::string::npos);
  EXPECT_EQ(runner->Calls().size(), 3u);

  EXPECT_TRUE(DockerLogin(ctx, DockerLoginParams{}, exe::Duration(0)).ok());
  // The wrap keeps the place where it was made.
  EXPECT_NE(err.Members()[0].Verbose(), err.Members()[0].Text());
}

TEST(DockerRunWithLogin, SucceedsFirstOrAfterLoginWhateverTheLoginGave) {
  int runs = 0;
  auto runner = std::make_shared<ScriptedRunner>([&](const std::vector<std::string>& args) {
    if (args.at(1) == "--config" && args.at(3) == "login") return FailedRun("", "", "login failed");
    if (args.at(1) == "login") return FailedRun("", "", "login failed");
    return ++runs == 1 ? FailedRun("out1", "err1", "exit status 125")
                       : exe::Output{"out2", "err2", {}};
  });
  exe::Context ctx(runner);
  exe::DockerRun run{.Image = "registry/image:1", .RunCmd = {"true"}};
  exe::Output out = DockerRunWithLogin(ctx, run, ThreeRegistries(), exe::Duration(0));
  EXPECT_TRUE(out.Err.ok()) << out.Err.Text();
  EXPECT_EQ(out.Stdout, "out2");
  EXPECT_EQ(out.Stderr, "err2");
  EXPECT_EQ(runner->Calls().size(), 5u);  // run, three logins, run

  runs = 1;  // the next run succeeds at once: no login
  out = DockerRunWithLogin(ctx, run, ThreeRegistries(), exe::Duration(0));
  EXPECT_TRUE(out.Err.ok());
  EXPECT_EQ(runner->Calls().size(), 6u);
}

TEST(DockerRunWithLogin, TwoFailuresJoinFirstRunLoginAndRetry) {
  int runs = 0;
  auto runner = std::make_shared<ScriptedRunner>([&](const std::vector<std::string>& args) {
    if (std::find(args.begin(), args.end(), "login") != args.end())
      return FailedRun("", "", "bad credentials");
    ++runs;
    return FailedRun("out" + std::to_string(runs), "err" + std::to_string(runs), "exit status 125");
  });
  exe::Context ctx(runner);
  exe::DockerRun run{.Image = "img", .RunCmd = {"x"}};
  DockerLoginParams one{"", {{"r", "u", "p"}}};
  exe::Output out = DockerRunWithLogin(ctx, run, one, exe::Duration(0));
  EXPECT_EQ(out.Stdout, "out2");
  EXPECT_EQ(out.Stderr, "err2");
  ASSERT_TRUE(out.Err.IsList());
  const auto& m = out.Err.Members();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].Text(),
            "Cannot execute 'docker run' command for image: 'img'; stdout 'out1', stderr 'err1': "
            "exit status 125");
  EXPECT_EQ(m[1].Text(),
            "Docker loggin error: Cannot execute 'docker login' command for registry: 'r'; stdout "
            "'', stderr '': bad "
            "credentials");
  EXPECT_EQ(m[2].Text(),
            "Cannot execute 'docker run' command for image: 'img'; stdout 'out2', stderr 'err2': "
            "exit status 125");

  // Without registries the login succeeds trivially and the joined error has two members.
  runs = 0;
  out = DockerRunWithLogin(ctx, run, DockerLoginParams{}, exe::Duration(0));
  ASSERT_TRUE(out.Err.IsList());
  EXPECT_EQ(out.Err.Members().size(), 2u);
}

}  // namespace
}  // namespace tolvo::utils
