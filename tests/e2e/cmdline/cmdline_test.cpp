// The built executable run as a process: exit statuses, standard output and standard error for
// a table of argument vectors, the root chosen by the name it is started under (symlinks in a
// temporary directory), and SIGTERM/SIGINT ending it at once with status 0.
//
// Nothing here touches files outside the test's temporary directory: the commands run are
// version, help texts, parse errors, validate of the example configuration (written with every
// host path of the node in the temporary directory, where validate keeps the node identifier)
// and the platform detection of validate, whose actions write nothing. The executable is the
// one the build made, or the one TOLVO_BINARY names.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/pkg/version/version.h"
#include "lib/fs/tempdir.h"
#include "testing/nodeconfig/nodeconfig.h"
#include "testing/wait/wait.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

std::string Binary() {
  const char* b = std::getenv("TOLVO_BINARY");
  return b != nullptr && *b != '\0' ? b : TOLVO_BUILT_BINARY;
}

struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

// Starts path with argv (argv[0] included) and pipes on standard output and error.
Child Start(const std::string& path, const Args& argv, int out_pipe_size = 0) {
  int out[2], err[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  if (out_pipe_size > 0) {
    EXPECT_GE(fcntl(out[1], F_SETPIPE_SZ, out_pipe_size), out_pipe_size);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  Child c;
  int rc = posix_spawn(&c.pid, path.c_str(), &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  EXPECT_EQ(rc, 0) << path;
  close(out[1]);
  close(err[1]);
  c.out = out[0];
  c.err = err[0];
  return c;
}

struct Result {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

// Reads both pipes to their end and reaps the child (a child still writing after the tests'
// patience is killed).
Result Finish(Child c) {
  Result r;
  auto deadline = std::chrono::steady_clock::now() + tolvo::testwait::kPatience;
  pollfd fds[2] = {{c.out, POLLIN, 0}, {c.err, POLLIN, 0}};
  int open_fds = 2;
  char buf[4096];
  while (open_fds > 0 && std::chrono::steady_clock::now() < deadline) {
    if (poll(fds, 2, 100) <= 0) continue;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      ssize_t n = read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        (k == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      } else {
        close(fds[k].fd);
        fds[k].fd = -1;
        --open_fds;
      }
    }
  }
  if (open_fds > 0) kill(c.pid, SIGKILL);
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int st = 0;
  waitpid(c.pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

Result RunAs(const std::string& path, Args argv) { return Finish(Start(path, argv)); }

std::string Join(const Args& a) {
  std::string s;
  for (const auto& w : a) s += (s.empty() ? "" : " ") + w;
  return s;
}

class Cmdline : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = Binary();
    ASSERT_TRUE(fs::exists(bin_)) << bin_;
  }
  // A symlink to the executable under the given name.
  std::string Link(const std::string& name) {
    fs::path p = fs::path(dir_) / name;
    fs::create_symlink(bin_, p);
    return p.string();
  }
  std::string bin_;
  tolvo::lib::fs::TempDir tmp_{"cmdline_test"};
  const std::string dir_ = tmp_.path();
};

struct Case {
  std::string name;  // program name: "" for the executable itself, else a symlink of that name
  Args args;
  int status;
  std::string out_prefix;  // standard output starts with this
  std::string out_has;     // and contains this
  std::string out_lacks;   // and does not contain this
  bool err_empty;
};

TEST_F(Cmdline, Table) {
  const std::string version = tolvo::version::Get().String() + "\n";
  const Case cases[] = {
      {"", {"version"}, 0, version, "", "", true},
      {"", {"version", "extra"}, 0, version, "", "", true},
      {"", {"--nope"}, 255, "unknown flag: --nope\n", "", "", false},
      {"", {"bogus"}, 255, "unknown command \"bogus\" for \"tolvo\"\n", "", "", false},
      {"", {"--read-only-port", "-1"}, 255, "", "read-only-port", "", false},
      {"", {"--read-only-port=-1", "version"}, 255, "", "read-only-port", "", false},
      {"", {"--read-only-port", "0", "version"}, 0, version, "", "", true},
      {"", {"--help"}, 0, "tolvo is a Tolvo agent binary\n", "Available Commands:", "", true},
      {"", {"help"}, 0, "tolvo is a Tolvo agent binary\n", "Available Commands:", "", true},
      {"",
       {"setup", "--help"},
       0,
       "Examples:\n\n    tolvo setup\n",
       "--skip-package-upgrade",
       "--start-seeder",
       true},
      {"",
       {"seeder", "setup", "--help"},
       0,
       "Examples:\n\n    tolvo seeder setup\n",
       "--start-seeder",
       "--bootstrap",
       true},
      {"", {"etcd"}, 0, "Issue command to etcd pod\n", "  restore ", "", true},
      // A command with sub-commands refuses a word that names none of them: the seeder loop
      // never starts, the etcd group's help is no success.
      {"",
       {"seeder", "setpu"},
       255,
       "unknown command \"setpu\" for \"tolvo seeder\"\n",
       "",
       "",
       false},
      {"",
       {"seeder", "anything", "--config", "/nonexistent/seeder.yaml"},
       255,
       "unknown command \"anything\" for \"tolvo seeder\"\n",
       "",
       "",
       false},
      {"",
       {"etcd", "bakcup"},
       255,
       "unknown command \"bakcup\" for \"tolvo etcd\"\n",
       "",
       "",
       false},
      {"seeder", {"setpu"}, 255, "unknown command \"setpu\" for \"seeder\"\n", "", "", false},
      // Started as the seeder, the seeder tree is the root.
      {"seeder",
       {"setup", "--help"},
       0,
       "Examples:\n\n    tolvo seeder setup\n",
       "Usage:\n  seeder setup [flags]\n",
       "--bootstrap",
       true},
      {"seeder",
       {"--help"},
       0,
       "Examples:\n\n    tolvo seeder\n",
       "Usage:\n  seeder [flags]\n  seeder [command]\n",
       "deactivate",
       true},
      {"seeder", {"version"}, 255, "unknown command \"version\" for \"seeder\"\n", "", "", false},
      {"seeder.exe", {"setup", "--help"}, 0, "", "Usage:\n  seeder setup [flags]\n", "", true},
      {"seeder.exe",
       {"uninstall", "--help"},
       0,
       "",
       "Usage:\n  seeder uninstall [flags]\n",
       "",
       true},
      // Other names start the root tolvo.
      {"Seeder", {"setup", "--help"}, 0, "", "Usage:\n  tolvo setup [flags]\n", "", true},
      {"seeder2",
       {"setup", "--help"},
       0,
       "Examples:\n\n    tolvo setup\n",
       "--bootstrap",
       "--start-seeder",
       true},
      {"seeder2", {"version"}, 0, version, "", "", true},
  };
  // All cases run at once (their outputs are far below a pipe's capacity), then each is read.
  std::vector<Child> children;
  for (const Case& c : cases) {
    std::string path = bin_;
    if (!c.name.empty()) {
      fs::path p = fs::path(dir_) / c.name;
      path = fs::exists(p) ? p.string() : Link(c.name);
    }
    Args argv{path};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    children.push_back(Start(path, argv));
  }
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE((c.name.empty() ? std::string("tolvo") : c.name) + " " + Join(c.args));
    Result r = Finish(children[k]);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(r.out.rfind(c.out_prefix, 0), 0u) << r.out;
    if (!c.out_has.empty()) {
      EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    }
    if (!c.out_lacks.empty()) {
      EXPECT_EQ(r.out.find(c.out_lacks), std::string::npos) << r.out;
    }
    if (c.err_empty) {
      EXPECT_EQ(r.err, "");
    }
    if (c.status == 255) {
      // The error is one line on standard output.
      ASSERT_FALSE(r.out.empty());
      EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    }
  }
}

TEST_F(Cmdline, VersionPrintsNineLines) {
  Result r = RunAs(bin_, {bin_, "version"});
  ASSERT_EQ(r.status, 0);
  const char* keys[] = {
      "version: ",      "buildNumber: ", "buildDate: ", "gitCommit: ", "gitBranch: ",
      "gitTreeState: ", "goVersion: ",   "compiler: ",  "platform: "};
  size_t at = 0;
  for (const char* key : keys) {
    ASSERT_EQ(r.out.compare(at, std::string(key).size(), key), 0) << key << "\n" << r.out;
    at = r.out.find('\n', at);
    ASSERT_NE(at, std::string::npos);
    ++at;
  }
  EXPECT_EQ(at, r.out.size());
  EXPECT_NE(r.out.find("\nplatform: linux/"), std::string::npos);
}

// The one-shot commands start with the C library, the math library and OpenSSL only: the
// C++ runtime, yaml-cpp, RE2 and zlib are linked in, and libcurl, libarchive and libsystemd
// (with the forty libraries they bring) load on first use, which these commands never reach.
TEST_F(Cmdline, OneShotCommandsLoadFewSharedLibraries) {
  std::string example;
  {
    std::ifstream in(TOLVO_SOURCE_DIR "/examples/daemon.yaml");
    example.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto confined = tolvo::nodeconfig::Confine(example, dir_);
  ASSERT_TRUE(confined.has_value()) << confined.error().Text();
  const std::string config = dir_ + "/daemon.yaml";
  std::ofstream(config) << *confined;
  const Args commands[] = {{bin_, "version"}, {bin_, "validate", "--config", config}};
  for (const auto& argv : commands) {
    ASSERT_EQ(::setenv("LD_DEBUG", "files", 1), 0);
    Result r = RunAs(bin_, argv);
    ::unsetenv("LD_DEBUG");
    EXPECT_EQ(r.status, 0) << Join(argv) << "\n" << r.err;
    // The loader's lines read "<pid>: file=<name> [0];  needed by ..." (or "dynamically loaded").
    std::vector<std::string> loaded;
    for (size_t at = r.err.find("file="); at != std::string::npos;
         at = r.err.find("file=", at + 1)) {
      const size_t end = r.err.find_first_of(" \n", at);
      std::string name = r.err.substr(at + 5, end - at - 5);
      if (std::find(loaded.begin(), loaded.end(), name) == loaded.end()) loaded.push_back(name);
    }
    EXPECT_FALSE(loaded.empty()) << r.err;
    for (const auto& name : loaded) {
      for (const char* never : {"libcurl", "libarchive", "libsystemd", "libyaml-cpp", "libre2",
                                "libgnutls", "libkrb5"}) {
        EXPECT_EQ(name.find(never), std::string::npos) << Join(argv) << " loads " << name;
      }
    }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (A sanitizer build adds its run-time library and the C++ run-time it needs.)
    const std::vector<std::string> want{"libssl.so.3", "libcrypto.so.3", "libm.so.6", "libc.so.6"};
    EXPECT_EQ(loaded, want) << Join(argv);
#endif
  }
  // validate kept the node identifier in the test's directory.
  EXPECT_TRUE(fs::exists(dir_ + "/var/lib/tolvo/tolvo-node-identifier"));
}

TEST_F(Cmdline, ArgumentZeroPicksTheRoot) {
  // The name comes from the first process argument, not from the file that runs.
  // (Help only: the actions themselves would act on the host.)
  Result r = RunAs(bin_, {"/some/where/seeder", "setup", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Usage:\n  seeder setup [flags]\n"), std::string::npos) << r.out;
  r = RunAs(bin_, {"", "setup", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Usage:\n  tolvo setup [flags]\n"), std::string::npos) << r.out;
}

// A command kept waiting: the help of setup is longer than a one-page pipe that nobody reads,
// so the process blocks in its write. The signal must end it at once with status 0.
TEST_F(Cmdline, TermAndIntEndAtOnceWithZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    Child c = Start(bin_, {bin_, "setup", "--help"}, 4096);
    // Wait (bounded) until the pipe is full: the process is then past its start-up and blocked.
    int queued = 0;
    tolvo::testwait::WaitUntil(
        [&] { return ioctl(c.out, FIONREAD, &queued) != 0 || queued >= 4096; });
    ASSERT_GE(queued, 4096) << "the command did not fill its output pipe";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int st = 0;
    ASSERT_EQ(waitpid(c.pid, &st, WNOHANG), 0)
        << "the help text fit into the pipe; the command did not wait";
    auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(c.pid, sig), 0);
    // Nobody reads the pipe: without the signal the command would wait forever. "At once" is
    // checked with a margin a loaded machine keeps.
    pid_t got = 0;
    tolvo::testwait::WaitUntil([&] { return (got = waitpid(c.pid, &st, WNOHANG)) != 0; });
    auto took = std::chrono::steady_clock::now() - sent;
    if (got == 0) {
      kill(c.pid, SIGKILL);
      waitpid(c.pid, &st, 0);
      FAIL() << "still running long after the signal";
    }
    EXPECT_TRUE(WIFEXITED(st)) << "ended by signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_LT(took, std::chrono::seconds(5));
    close(c.out);
    close(c.err);
  }
}

// A one-shot command's children end with it: each child runs in a process group of its own,
// which a terminal's Ctrl-C does not reach, so the signal is passed on to those groups before the
// process ends. The platform detection of validate runs lsb_release first; a stand-in on PATH
// records its pid and waits.
TEST_F(Cmdline, SignalReachesTheChildrenOfAOneShotCommand) {
  const fs::path bin_dir = fs::path(dir_) / "bin";
  fs::create_directories(bin_dir);
  const std::string pid_file = (fs::path(dir_) / "pid").string();
  {
    std::ofstream f(bin_dir / "lsb_release");
    f << "#!/bin/sh\necho $$ > '" << pid_file << ".tmp' && mv '" << pid_file << ".tmp' '"
      << pid_file << "'\nexec sleep 1000\n";
  }
  fs::permissions(bin_dir / "lsb_release", fs::perms::owner_all);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("PATH=", 0) != 0) env.emplace_back(*e);
  }
  const char* path = std::getenv("PATH");
  env.push_back("PATH=" + bin_dir.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Orphans become children of this process, so the test can see how the stand-in ended.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Unreap {
    ~Unreap() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } unreap;

  // Waits (bounded, wide margin) until the child has ended; -1 when it did not, kGone when it
  // ended but was reaped by its own parent (tolvo reaps a child that dies before it exits).
  constexpr int kGone = -2;
  constexpr auto kBound = std::chrono::seconds(30);  // both turns within the test's timeout
  auto wait_end = [kBound](pid_t pid) {
    int st = 0;
    int ended = -1;
    tolvo::testwait::WaitUntil(
        [&] {
          const pid_t r = waitpid(pid, &st, WNOHANG);
          if (r == pid) ended = st;
          if (r < 0 && errno == ECHILD && kill(pid, 0) != 0 && errno == ESRCH) ended = kGone;
          return ended != -1;
        },
        kBound);
    if (ended == -1) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
    }
    return ended;
  };
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    fs::remove(pid_file);
    Args argv{bin_, "validate", "--print-platform"};
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t tolvo = -1;
    ASSERT_EQ(posix_spawn(&tolvo, bin_.c_str(), &fa, nullptr, cargv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);

    // The stand-in writes its pid, then its shell becomes sleep: the signal is sent once it
    // runs sleep, not while the shell replaces itself.
    pid_t stand_in = 0;
    auto is_sleep = [&] {
      std::ifstream comm("/proc/" + std::to_string(stand_in) + "/comm");
      std::string name;
      return static_cast<bool>(comm >> name) && name == "sleep";
    };
    const bool running = tolvo::testwait::WaitUntil(
        [&] {
          if (stand_in <= 0) {
            std::ifstream in(pid_file);
            if (!(in >> stand_in)) stand_in = 0;
          }
          return stand_in > 0 && is_sleep();
        },
        kBound);
    if (!running) {
      kill(tolvo, SIGKILL);
      wait_end(tolvo);
      FAIL() << "the stand-in never ran";
    }
    ASSERT_EQ(kill(tolvo, sig), 0);
    int st = wait_end(tolvo);
    ASSERT_NE(st, -1) << "still running after the signal";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    // Only the signal ends `sleep 1000`: a stand-in reaped by tolvo before it exited was ended
    // by it too.
    st = wait_end(stand_in);
    ASSERT_NE(st, -1) << "the child went on running after the command ended";
    if (st != kGone) {
      EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == sig) << st;
    }
  }
}

}  // namespace
