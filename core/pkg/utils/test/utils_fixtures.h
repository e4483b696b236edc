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
#include "lib/fs/fs.h"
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

// Records every sync while it lives, each with whether the watched path existed at that moment:
// "file <path> (before)", "directory <path> (after)". Tells that content reached the disk
// before a name pointed at it, and the name after.
class SyncLog {
 public:
  explicit SyncLog(std::string watched) : watched_(std::move(watched)) {
    previous_ = lib::fs::SetSyncObserver([this](std::string_view path, bool directory) {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(std::string(directory ? "directory " : "file ") + std::string(path) +
                        (std::filesystem::exists(watched_) ? " (after)" : " (before)"));
    });
  }
  ~SyncLog() { lib::fs::SetSyncObserver(std::move(previous_)); }
  SyncLog(const SyncLog&) = delete;
  SyncLog& operator=(const SyncLog&) = delete;

  std::vector<std::string> Events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

 private:
  std::string watched_;
  lib::fs::SyncObserver previous_;
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

}  // namespace tolvo::utils::testing
