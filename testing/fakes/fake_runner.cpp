/*
 * Stands in for the real command runner: it records commands and answers them from scripted rules
 * instead of executing anything. ScopedFakeRunner installs one FakeRunner as the factory's
 * product, so code that asks for a runner reaches Run. Run turns the command into a
 * RecordedCommand, stores it and gives it to the first rule that matches. The same matchers serve
 * for scripting answers and for counting afterwards. Rules and records are guarded by mu_, which
 * is free while a responder runs.
 */
#include "testing/fakes/fake_runner.h"

#include <utility>

namespace tolvo::fakes {

// Arguments are joined without quoting, so {"a b"} and {"a", "b"} give the same line; ArgsAre
// tells them apart.
std::string RecordedCommand::Line() const {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i];
  }
  return out;
}

Matcher Any() {
  return [](const RecordedCommand&) { return true; };
}

Matcher ScriptContains(std::string text) {
  return [text = std::move(text)](const RecordedCommand& c) {
    return c.kind == exe::Kind::kBash && c.script.find(text) != std::string::npos;
  };
}

Matcher LineContains(std::string text) {
  return [text = std::move(text)](const RecordedCommand& c) {
    return c.Line().find(text) != std::string::npos;
  };
}

Matcher ArgsAre(std::vector<std::string> args) {
  return [args = std::move(args)](const RecordedCommand& c) { return c.args == args; };
}

Matcher ArgsStartWith(std::vector<std::string> prefix) {
  return [prefix = std::move(prefix)](const RecordedCommand& c) {
    // The size test must come first, as std::equal would read past the end of shorter arguments.
    // An empty prefix matches every command.
    return c.args.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), c.args.begin());
  };
}

RecordedCommand Record(const exe::ICmd& cmd, std::optional<exe::Duration> limit) {
  RecordedCommand rec;
  rec.kind = cmd.kind();
  rec.args = cmd.args();
  // Other kinds of command leave script empty.
  if (const exe::Bash* b = cmd.bash()) rec.script = b->Script;
  rec.env = cmd.env();
  rec.dir = cmd.dir();
  rec.timeout = limit;
  rec.message = cmd.message();
  rec.input = std::string(cmd.input());
  rec.copyStreams = cmd.copyStreams();
  rec.noTrimOut = cmd.noTrimOut();
  return rec;
}

FakeRunner& FakeRunner::On(Matcher matcher, exe::Output answer, int times) {
  return OnCall(
      std::move(matcher), [answer = std::move(answer)](const RecordedCommand&) { return answer; },
      times);
}

FakeRunner& FakeRunner::OnScript(std::string text, exe::Output answer, int times) {
  return On(ScriptContains(std::move(text)), std::move(answer), times);
}

// Rules are tried in the order they were added, so a specific one must precede a general one. A
// negative times never runs out, and 0 never answers.
FakeRunner& FakeRunner::OnCall(Matcher matcher, Responder responder, int times) {
  std::lock_guard<std::mutex> lock(mu_);
  rules_.push_back(Rule{std::move(matcher), std::move(responder), times});
  return *this;
}

FakeRunner& FakeRunner::Otherwise(exe::Output answer) {
  std::lock_guard<std::mutex> lock(mu_);
  otherwise_ = std::move(answer);
  return *this;
}

FakeRunner& FakeRunner::Strict() {
  std::lock_guard<std::mutex> lock(mu_);
  strict_ = true;
  return *this;
}

exe::Output FakeRunner::Run(const exe::ICmd& cmd, std::optional<exe::Duration> limit) {
  RecordedCommand rec = Record(cmd, limit);
  Responder responder;
  {
    std::lock_guard<std::mutex> lock(mu_);
    commands_.push_back(rec);
    for (Rule& rule : rules_) {
      // A used-up rule is passed over, so later ones get their turn: with a rule of times 1
      // followed by an unlimited one for the same command, the first call gets the first answer
      // and later calls the second. Matchers run under mu_ and must not call this runner.
      if (rule.remaining == 0 || !rule.matcher(rec)) continue;
      if (rule.remaining > 0) --rule.remaining;
      // A copy, because a responder that adds rules may make rules_ move its elements while it
      // runs.
      responder = rule.responder;
      break;
    }
    if (!responder) {
      // An answer set with Otherwise wins over Strict. With neither, an unmatched command gets a
      // default Output.
      if (otherwise_) return *otherwise_;
      if (strict_)
        return exe::Output{.Err = Error::New("fake runner: no answer for " + rec.Line())};
      return {};
    }
  }
  // Outside the lock, so that a responder may run further commands.
  return responder(rec);
}

std::vector<RecordedCommand> FakeRunner::Commands() const {
  std::lock_guard<std::mutex> lock(mu_);
  return commands_;
}

std::vector<std::string> FakeRunner::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  out.reserve(commands_.size());
  for (const auto& c : commands_) out.push_back(c.Line());
  return out;
}

size_t FakeRunner::Count(const Matcher& matcher) const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  // The matcher is called with mu_ held, so it must not call back into this runner.
  for (const auto& c : commands_) n += matcher(c) ? 1 : 0;
  return n;
}

void FakeRunner::ClearCommands() {
  std::lock_guard<std::mutex> lock(mu_);
  commands_.clear();
}

ScopedFakeRunner::ScopedFakeRunner() : runner_(std::make_shared<FakeRunner>()) {
  std::shared_ptr<FakeRunner> runner = runner_;
  // The factory shares ownership and returns the same object each time, so commands from all
  // runners it gives out land in one record.
  previous_ =
      exe::SetRunnerFactory([runner] { return std::static_pointer_cast<exe::Runner>(runner); });
}

// Puts back the factory that was in place at construction, so nested scopes must end in reverse
// order.
ScopedFakeRunner::~ScopedFakeRunner() { exe::SetRunnerFactory(std::move(previous_)); }

}  // namespace tolvo::fakes
