/*
 * Forks a child over two pipes: Start keeps the write end of its input and reads one line of its
 * output, Send writes to the kept end, and the destructor reaps the child.
 */
#include "testing/peerproc/peer_process.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

namespace tolvo::testing {

PeerProcess::~PeerProcess() {
  // Comes before waitpid, which would otherwise block on a peer that reads until its input ends.
  stdin_.Reset();
  if (pid_ > 0) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

bool PeerProcess::Start(const std::vector<std::string>& argv, std::string& line) {
  line.clear();
  if (argv.empty() || pid_ > 0) {
    line = "no program to start";
    return false;
  }
  // Built before fork: the child only calls what is safe between fork and exec.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    line = "pipe failed";
    return false;
  }
  lib::fs::UniqueFd in_read(in[0]), in_write(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) {
    line = "pipe failed";
    return false;
  }
  lib::fs::UniqueFd out_read(out[0]), out_write(out[1]);
  const pid_t pid = ::fork();
  if (pid < 0) {
    line = "fork failed";
    return false;
  }
  // When exec fails the child exits with 127, so Start sees end of file and returns true with an
  // empty line.
  if (pid == 0) {
    ::dup2(in_read.Get(), 0);
    ::dup2(out_write.Get(), 1);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  pid_ = pid;
  stdin_ = std::move(in_write);
  in_read.Reset();
  // While this copy stayed open, the read below would never see end of file.
  out_write.Reset();
  // Ends at the first newline, or when the peer ends (or closes its output) first.
  char c;
  while (::read(out_read.Get(), &c, 1) == 1 && c != '\n') line += c;
  return true;
}

bool PeerProcess::Send(std::string_view bytes) {
  if (pid_ <= 0 || !stdin_) return false;
  while (!bytes.empty()) {
    const ssize_t n = ::write(stdin_.Get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A pipe may take only part of the bytes.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace tolvo::testing
