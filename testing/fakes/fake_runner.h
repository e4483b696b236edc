// A recording fake of the command runner for tests.
//
//   fakes::ScopedFakeRunner fake;  // every exe::Context in the process now runs through it
//   fake->OnScript("systemctl is-active", {.Stdout = "active"});
//   fake->On(fakes::ArgsStartWith({"docker", "login"}), {.Err = Error::New("exit status 1")}, 1);
//   ... code under test ...
//   EXPECT_EQ(fake->Lines(), (std::vector<std::string>{"bash -c systemctl is-active docker",
//   ...}));
//
// Each command is recorded with its kind, argument vector, script, environment, directory,
// time limit, logged message and standard input. Answers come from rules in the order they were
// added: the first rule that matches and has uses left answers; without one, the default answer
// (empty output, no error, unless set by Otherwise or Strict).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/pkg/exe/exe.h"

namespace tolvo::fakes {

struct RecordedCommand {
  exe::Kind kind = exe::Kind::kCmd;
  std::vector<std::string> args;
  std::string script;  // the script of a Bash, else empty
  std::optional<std::vector<std::string>> env;
  std::string dir;
  std::optional<exe::Duration> timeout;  // none: run without a limit
  std::string message;                   // as the runner logs it (secrets masked)
  std::string input;                     // standard input (a login's password)
  bool copyStreams = false;
  bool noTrimOut = false;

  // The argument vector joined by blanks.
  std::string Line() const;
};

using Matcher = std::function<bool(const RecordedCommand&)>;
Matcher Any();
// A Bash whose script contains the text.
Matcher ScriptContains(std::string text);
// The argument vector joined by blanks contains the text (a script is part of it).
Matcher LineContains(std::string text);
Matcher ArgsAre(std::vector<std::string> args);
Matcher ArgsStartWith(std::vector<std::string> prefix);

class FakeRunner : public exe::Runner {
 public:
  using Responder = std::function<exe::Output(const RecordedCommand&)>;

  // Answers matching commands with the output; times < 0: any number of times.
  FakeRunner& On(Matcher matcher, exe::Output answer, int times = -1);
  FakeRunner& OnScript(std::string text, exe::Output answer, int times = -1);
  // Answers matching commands with what the responder returns.
  FakeRunner& OnCall(Matcher matcher, Responder responder, int times = -1);
  // The answer when no rule matches.
  FakeRunner& Otherwise(exe::Output answer);
  // Unmatched commands fail with "fake runner: no answer for <line>".
  FakeRunner& Strict();

  exe::Output Run(const exe::ICmd& cmd, std::optional<exe::Duration> limit) override;

  std::vector<RecordedCommand> Commands() const;
  // The Line() of every recorded command, in order.
  std::vector<std::string> Lines() const;
  size_t Count(const Matcher& matcher) const;
  // Forgets the recorded commands (the rules stay).
  void ClearCommands();

 private:
  struct Rule {
    Matcher matcher;
    Responder responder;
    int remaining;
  };
  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  std::vector<RecordedCommand> commands_;
  std::optional<exe::Output> otherwise_;
  bool strict_ = false;
};

// Records cmd as the fake does (for tests that check what a command kind would run).
RecordedCommand Record(const exe::ICmd& cmd, std::optional<exe::Duration> limit);

// Installs a fake as the process-wide runner factory for its lifetime and restores the previous
// factory afterwards.
class ScopedFakeRunner {
 public:
  ScopedFakeRunner();
  ~ScopedFakeRunner();
  ScopedFakeRunner(const ScopedFakeRunner&) = delete;
  ScopedFakeRunner& operator=(const ScopedFakeRunner&) = delete;

  FakeRunner& operator*() const { return *runner_; }
  FakeRunner* operator->() const { return runner_.get(); }
  const std::shared_ptr<FakeRunner>& runner() const { return runner_; }
  // A Context bound to this fake (for code that takes a runner explicitly).
  exe::Context Context(exe::Duration timeout = exe::kDefaultTimeout) const {
    return exe::Context(runner_, timeout);
  }

 private:
  std::shared_ptr<FakeRunner> runner_;
  exe::RunnerFactory previous_;
};

}  // namespace tolvo::fakes
