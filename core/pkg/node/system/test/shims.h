// Test helpers: a temporary directory, PATH stand-ins that record their arguments, and a search
// path made only of those stand-ins and a few real tools, so that the host's own systemctl,
// lsb_release or modprobe are never found.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/fs/tempdir.h"

namespace tolvo::system::testing {

using lib::fs::TempDir;

inline void WriteText(const std::string& path, std::string_view text, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  ::chmod(path.c_str(), mode);
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A directory of stand-in programs. Every stand-in appends its name and arguments to one shared
// log, then runs its body (bash). PATH is set to the stand-ins, then a directory of links to
// the real tools the scripts need, and restored by the destructor.
class Shims {
 public:
  explicit Shims(std::vector<std::string> tools = DefaultTools()) {
    std::filesystem::create_directories(dir_.path() + "/bin");
    std::filesystem::create_directories(dir_.path() + "/tools");
    for (const auto& t : tools) {
      for (const char* d : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
        std::string real = std::string(d) + t;
        if (::access(real.c_str(), X_OK) == 0) {
          std::filesystem::create_symlink(real, dir_.path() + "/tools/" + t);
          break;
        }
      }
    }
    const char* old = ::getenv("PATH");
    old_path_ = old != nullptr ? old : "";
    ::setenv("PATH", (dir_.path() + "/bin:" + dir_.path() + "/tools").c_str(), 1);
  }
  ~Shims() { ::setenv("PATH", old_path_.c_str(), 1); }
  Shims(const Shims&) = delete;
  Shims& operator=(const Shims&) = delete;

  static std::vector<std::string> DefaultTools() {
    return {"bash", "sh",  "which",  "grep", "awk", "sed",  "cat",
            "tail", "env", "printf", "head", "tr",  "mkdir"};
  }

  // Adds (or replaces) the stand-in `name` running `body` after it has logged its arguments.
  void Add(const std::string& name, const std::string& body = "exit 0") {
    WriteText(dir_.path() + "/bin/" + name,
              "#!/bin/bash\n"
              "{ printf '%s' \"${0##*/}\"; for a in \"$@\"; do printf '\\037%s' \"$a\"; done; "
              "printf '\\036'; } >> " +
                  Log() + "\n" + body + "\n",
              0755);
  }
  void Remove(const std::string& name) { ::unlink((dir_.path() + "/bin/" + name).c_str()); }

  // Every recorded call: the program name, then its arguments.
  std::vector<std::vector<std::string>> Calls() const {
    std::vector<std::vector<std::string>> calls;
    std::string text = ReadText(Log());
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\036', start);
      if (end == std::string::npos) end = text.size();
      std::vector<std::string> call;
      std::string rec = text.substr(start, end - start);
      size_t s = 0;
      for (;;) {
        size_t u = rec.find('\037', s);
        call.push_back(rec.substr(s, u == std::string::npos ? std::string::npos : u - s));
        if (u == std::string::npos) break;
        s = u + 1;
      }
      calls.push_back(std::move(call));
      start = end + 1;
    }
    return calls;
  }
  void ClearCalls() const { ::unlink(Log().c_str()); }

  std::string dir() const { return dir_.path(); }
  std::string Log() const { return dir_.path() + "/calls.log"; }

 private:
  TempDir dir_;
  std::string old_path_;
};

}  // namespace tolvo::system::testing
