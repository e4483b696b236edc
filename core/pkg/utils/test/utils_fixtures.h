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

namespace tolvo::utils::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "utils-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
  std::string Put(const std::string& rel, const std::string& content = "") const {
    const std::filesystem::path p = std::filesystem::path(path_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

 private:
  std::string path_;
};

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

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
