// A test peer (a node or Go program) run as a child process for one test. Its standard input
// is a pipe held by this object; the peer stops when the pipe is closed: by the destructor, or
// by the kernel when the test process dies. It announces where it listens on the first line of
// its standard output, which Start() returns.
//
//   testing::PeerProcess proc;
//   std::string line;
//   if (!proc.Start({"node", script, data}, line)) ... line says why ...
//   ... parse line for the address ...
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "lib/fs/fd.h"

namespace tolvo::testing {

class PeerProcess {
 public:
  PeerProcess() = default;
  // Closes the peer's input and waits for it to end.
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Runs argv[0] (looked up on PATH when it has no '/') with argv. True with `line` set to the
  // first line the peer printed (without its newline; what it printed before ending when it
  // ends first); false with `line` saying why when it could not be started. Called once.
  bool Start(const std::vector<std::string>& argv, std::string& line);
  // Writes the bytes to the peer's standard input (for peers that take commands there); false
  // when the peer has not started or no longer reads it.
  bool Send(std::string_view bytes);

 private:
  pid_t pid_ = -1;
  lib::fs::UniqueFd stdin_;
};

}  // namespace tolvo::testing
