// A crowd of hostile clients of the agent store server, run by the hostile tests as a process of
// its own, so that what the tests time is the server and not the crowd's own threads.
//
//   secretprovider_crowd --port P --sources 127.0.0.2[,127.0.0.3...] --members N
//       [--tls] [--narrow] [--send FILE] [--read-pace MS] [--rounds R] [--retry MS]
//       [--dialers K] [--rate HZ | --on-demand M] [--seconds S]
//
// Members: N threads, the sources in turn, each connecting (with a TLS handshake when asked,
// a 4 KiB window and a 1400-byte segment with --narrow), sending the bytes of FILE (none when
// not given), then either reading nothing until the server ends the connection, or with
// --read-pace reading 4 KiB every MS milliseconds until it does; each then connects again, at
// most R times (10,000 by default). One that could not connect (or send) tries again after
// --retry MS milliseconds (2 by default), which counts as one of its R. With --dialers, at most
// K members connect (up to the end of their handshake and their send) at once, the others
// waiting for their turn. With --rate, one thread instead opens a connection from the sources
// in turn HZ times a second, sends the bytes and holds it, at most 10,000 of them. With
// --on-demand, beside the members, one thread does the same each time a "+" comes on the
// standard input (those that came while it connected count as one), at most M times: the test
// refills the crowd as the server's counters tell it to.
// It prints "ready" once every member has made its first connection (or tried to), and ends
// when its standard input closes or after S seconds (120 by default), whichever comes first.
// It leads a session of its own, as clients on other machines take nothing of the server's part
// of the processors.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/rawhttp/raw_conn.h"
#include "testing/session/session.h"

namespace {

using tolvo::rawhttp::RawConn;

struct Options {
  int port = 0;
  std::vector<std::string> sources;
  int members = 1;
  bool tls = false;
  bool narrow = false;
  std::string bytes;
  int read_pace_ms = 0;
  int rounds = 10000;
  int retry_ms = 2;
  int dialers = 0;  // 0: no bound
  int rate = 0;
  int on_demand = 0;
  int seconds = 120;
};

std::atomic<bool> stop{false};
// The connections asked for on the standard input (--on-demand), not yet made.
std::mutex asked_mu;
std::condition_variable asked_cv;
int asked = 0;

bool Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--port") {
      o.port = std::atoi(value().c_str());
    } else if (a == "--sources") {
      std::stringstream in(value());
      for (std::string s; std::getline(in, s, ',');) o.sources.push_back(s);
    } else if (a == "--members") {
      o.members = std::atoi(value().c_str());
    } else if (a == "--tls") {
      o.tls = true;
    } else if (a == "--narrow") {
      o.narrow = true;
    } else if (a == "--send") {
      std::ifstream f(value(), std::ios::binary);
      if (!f) return false;
      o.bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    } else if (a == "--read-pace") {
      o.read_pace_ms = std::atoi(value().c_str());
    } else if (a == "--rounds") {
      o.rounds = std::atoi(value().c_str());
    } else if (a == "--retry") {
      o.retry_ms = std::atoi(value().c_str());
    } else if (a == "--dialers") {
      o.dialers = std::atoi(value().c_str());
    } else if (a == "--rate") {
      o.rate = std::atoi(value().c_str());
    } else if (a == "--on-demand") {
      o.on_demand = std::atoi(value().c_str());
    } else if (a == "--seconds") {
      o.seconds = std::atoi(value().c_str());
    } else {
      return false;
    }
  }
  return o.port > 0 && !o.sources.empty() && o.members > 0;
}

// The members connecting at once, with --dialers.
std::mutex dialing_mu;
std::condition_variable dialing_cv;
int dialing = 0;

std::unique_ptr<RawConn> Connect(const Options& o, const std::string& source) {
  if (o.dialers > 0) {
    std::unique_lock lk(dialing_mu);
    dialing_cv.wait(lk, [&] { return dialing < o.dialers; });
    ++dialing;
  }
  struct Done {
    const Options& o;
    ~Done() {
      if (o.dialers <= 0) return;
      {
        std::lock_guard lk(dialing_mu);
        --dialing;
      }
      dialing_cv.notify_one();
    }
  } done{o};
  auto c = RawConn::Dial(source, o.port, 60, o.narrow ? RawConn::kNarrow : RawConn::Path{});
  if (!c || (o.tls && !c->Handshake())) return nullptr;
  if (!o.bytes.empty() && !c->Send(o.bytes)) return nullptr;
  return c;
}

// Waits, reading nothing, until the server ends the connection (or the crowd stops).
void AwaitEnd(RawConn& c) {
  while (!stop.load()) {
    pollfd p{c.fd(), POLLRDHUP, 0};
    if (::poll(&p, 1, 200) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return;
  }
}

// One more member has made its first connection: said to whoever waits for the count.
void Started(std::atomic<int>& started) {
  {
    std::lock_guard lk(asked_mu);
    ++started;
  }
  asked_cv.notify_all();
}

void Member(const Options& o, int index, std::atomic<int>& started) {
  bool first = true;
  for (int round = 0; round < o.rounds && !stop.load(); ++round) {
    auto c = Connect(o, o.sources[static_cast<size_t>(index) % o.sources.size()]);
    if (first) {
      first = false;
      Started(started);
    }
    if (!c) {
      // Refused: again soon, but not in a spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::max(1, o.retry_ms)));
      continue;
    }
    if (o.read_pace_ms <= 0) {
      AwaitEnd(*c);
      continue;
    }
    while (!stop.load()) {
      if (c->Read([](std::string_view d) { return d.size() >= 4096; }).empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(o.read_pace_ms));
    }
  }
}

// One connection after another, each held: at the rate asked, or one each time some are asked.
void Connects(const Options& o, std::atomic<int>& started) {
  std::vector<std::unique_ptr<RawConn>> held;
  const bool demand = o.on_demand > 0;
  const auto pace = std::chrono::microseconds(demand ? 0 : 1000000 / o.rate);
  auto next = std::chrono::steady_clock::now();
  for (size_t i = 0; i < (demand ? static_cast<size_t>(o.on_demand) : 10000) && !stop.load(); ++i) {
    if (demand) {
      std::unique_lock lk(asked_mu);
      asked_cv.wait(lk, [] { return asked > 0 || stop.load(); });
      if (stop.load()) break;
      asked = 0;
    }
    if (auto c = Connect(o, o.sources[i % o.sources.size()])) held.push_back(std::move(c));
    if (i == 0 && !demand) Started(started);
    if (!demand) {
      next += pace;
      std::this_thread::sleep_until(next);
    }
  }
  std::unique_lock lk(asked_mu);
  asked_cv.wait(lk, [] { return stop.load(); });
}

}  // namespace

int main(int argc, char** argv) {
  // Clients on other machines: the processors' part of a session of its own, not the server's.
  tolvo::testing::LeadOwnSession();
  ::signal(SIGPIPE, SIG_IGN);
  Options o;
  if (!Parse(argc, argv, o)) {
    std::printf("usage: see the head of crowd.cpp\n");
    return 2;
  }
  rlimit fds{};
  if (::getrlimit(RLIMIT_NOFILE, &fds) == 0 && fds.rlim_cur < fds.rlim_max) {
    fds.rlim_cur = fds.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &fds);
  }
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  const int expected = o.rate > 0 ? 1 : o.members;
  if (o.rate > 0) {
    threads.emplace_back([&] { Connects(o, started); });
  } else {
    for (int i = 0; i < o.members; ++i) threads.emplace_back([&, i] { Member(o, i, started); });
    if (o.on_demand > 0) threads.emplace_back([&] { Connects(o, started); });
  }
  // Bounded in time, and ends when the test closes the pipe; a "+" there asks for a connection.
  std::thread watch([&] {
    char buf[256];
    for (ssize_t n; (n = ::read(0, buf, sizeof buf)) > 0;) {
      if (std::find(buf, buf + n, '+') == buf + n) continue;
      {
        std::lock_guard lk(asked_mu);
        ++asked;
      }
      asked_cv.notify_all();
    }
    {
      std::lock_guard lk(asked_mu);
      stop = true;
    }
    asked_cv.notify_all();
  });
  watch.detach();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(o.seconds);
  {
    std::unique_lock lk(asked_mu);
    asked_cv.wait_until(lk, end, [&] { return started.load() >= expected || stop.load(); });
  }
  std::printf("ready\n");
  std::fflush(stdout);
  {
    std::unique_lock lk(asked_mu);
    asked_cv.wait_until(lk, end, [] { return stop.load(); });
  }
  stop = true;
  // Members blocked in a read or a handshake end with the process: its sockets close with it.
  std::fflush(stdout);
  ::_exit(0);
}
