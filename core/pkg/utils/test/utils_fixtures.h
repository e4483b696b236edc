// Helpers shared by the utils tests: a scratch directory and a scripted command runner.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/pkg/exe/exe.h"
#include "lib/fs/tempdir.h"

namespace tolvo::utils::testing {

using lib::fs::TempDir;

using lib::fs::ModeOf;
using lib::fs::Slurp;

// A runner that records every command and answers through a function of the command's
// arguments (by default: success with empty output).
class ScriptedRunner : public exe::Runner {
 public:
  struct Call {
    std::vector<std::string> args;
    std::string input;
    std::string message;
  };
  using Answer = std::function<exe::Output(const std::vector<std::string>& args)>;

  explicit ScriptedRunner(Answer answer = nullptr) : answer_(std::move(answer)) {}

  exe::Output Run(const exe::ICmd& cmd, std::optional<exe::Duration>) override {
    Call c{cmd.args(), std::string(cmd.input()), cmd.message()};
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(c);
    }
    return answer_ ? answer_(c.args) : exe::Output{};
  }

  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  Answer answer_;
  std::vector<Call> calls_;
};

}  // namespace tolvo::utils::testing
