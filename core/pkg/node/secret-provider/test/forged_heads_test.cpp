// The agent store server against a crowd of clients whose request heads, up to the 32 KiB the
// server reads, carry Authorization values forged to cost the most before the signature is
// compared: a SignedHeaders list naming the date field hundreds of times over as many Date
// fields, or naming it once over thousands of them. The crowd runs in a process of its own (this
// test binary run again, its crowd case alone), so this process holds the server and the master
// that probes it: the probe's bound and the memory measured are the server's.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "core/pkg/node/secret-provider/test/agent_store_fixture.h"
#include "lib/fs/tempdir.h"
#include "testing/peerproc/peer_process.h"
#include "testing/rawhttp/raw_conn.h"
#include "testing/session/session.h"

namespace tolvo::secretprovider {
namespace {

using Clock = std::chrono::steady_clock;
using rawhttp::RawConn;

#if defined(__SANITIZE_THREAD__)
constexpr int kSlowdown = 5;
#elif defined(__SANITIZE_ADDRESS__)
constexpr int kSlowdown = 3;
#else
constexpr int kSlowdown = 1;
#endif
// The server and its crowd each in a session of their own, as a master's service and clients
// on other machines are (the crowd, this binary run again, makes its own).
[[maybe_unused]] const bool kOwnSession = testing::LeadOwnSession();
constexpr long long kMiB = 1 << 20;
constexpr int kClients = 16;
constexpr const char* kTwice = "Authorization error: SignedHeaders lists a name twice\n";
constexpr const char* kMismatch = "Authorization error: signature does not match\n";

// The value after "--crowd-NAME=" among this process's arguments ("" when absent).
std::string CrowdArgument(const std::string& name) {
  std::ifstream f("/proc/self/cmdline");
  const std::string key = "--crowd-" + name + "=";
  std::string arg;
  while (std::getline(f, arg, '\0')) {
    if (arg.rfind(key, 0) == 0) return arg.substr(key.size());
  }
  return "";
}

// A node's GET whose Authorization is forged, of about 31 KiB (the server reads 32): every
// client of an even number lists "date" over and over with as many Date fields (refused from
// the list's form), every other lists it once over thousands of empty Date fields (gathered
// once, hashed, and refused for its signature).
std::string ForgedHead(int client) {
  const std::string date = os::FormatHTTPDateUTC(std::chrono::system_clock::now());
  std::string list = "date;x-tolvo-content-sha256";
  std::string fields;
  const size_t count = client % 2 == 0 ? 2300 : 3700;
  for (size_t i = 0; i < count; ++i) {
    if (client % 2 == 0) list += ";date";
    fields += "Date:\r\n";
  }
  return "GET /secret-store/data/node/a HTTP/1.1\r\nHost: 127.0.0.1\r\nDate: " + date +
         "\r\nx-tolvo-content-sha256: " + std::string(lib::digest::kEmptySha256Hex) +
         "\r\nAuthorization: TOLVO-HMAC-SHA256 Credential=NODEKEY/" +
         "20200310/tolvo/secret-store/tolvo_request01,SignedHeaders=" + list +
         ",Signature=" + std::string(64, 'f') + "\r\n" + fields + "\r\n";
}

// The crowd, when this binary runs as one (--crowd-port=...): 16 clients, each from an address
// of its own, sending forged heads on new TLS connections one after another until this
// process's input closes (or a minute has passed). Writes the file --crowd-ready once each has
// sent its first head, and the counts of its answers into --crowd-result at the end (its standard
// output is the test runner's).
TEST(ForgedHeadsCrowd, DISABLED_Crowd) {
  const int port = std::atoi(CrowdArgument("port").c_str());
  const std::string result = CrowdArgument("result");
  const std::string ready = CrowdArgument("ready");
  ASSERT_GT(port, 0);
  ::signal(SIGPIPE, SIG_IGN);
  std::atomic<bool> stop{false};
  std::thread watcher([&] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    stop = true;
  });
  const auto until = Clock::now() + std::chrono::minutes(1);
  std::atomic<int> sending_clients{0}, refused_form{0}, refused_signature{0}, other{0}, failed{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      const std::string source = "127.0.0." + std::to_string(2 + i);
      bool sent = false;
      while (!stop && Clock::now() < until) {
        auto c = RawConn::Dial(source, port);
        if (!c || !c->Handshake() || !c->Send(ForgedHead(i))) {
          ++failed;
          continue;
        }
        if (!sent && ++sending_clients == kClients) std::ofstream(ready) << "ready\n";
        sent = true;
        const auto replies = c->ReadResponses(1);
        if (replies.empty()) {
          ++failed;
          continue;
        }
        const bool twice = replies[0].status == 401 && replies[0].body == kTwice;
        const bool mismatch = replies[0].status == 401 && replies[0].body == kMismatch;
        if (i % 2 == 0 ? twice : mismatch) {
          ++(twice ? refused_form : refused_signature);
        } else {
          ++other;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  stop = true;
  std::ofstream(result) << refused_form << " " << refused_signature << " " << other << " " << failed
                        << "\n";
  // The watcher ends with this process's input, which the test closes.
  watcher.detach();
}

class ForgedHeadsTest : public ProtocolTest {};

// While the crowd runs, a master's GETs on new connections are answered within a second, 9 in
// 10 at least, and the server's memory stays under 64 MiB.
TEST_F(ForgedHeadsTest, MastersAreServedBesideACrowdOfForgedHeads) {
  const auto t = os::TimePoint(std::chrono::seconds(1600000000));
  ASSERT_FALSE(store_->PutObject("data/node/a", "first object", t));
  lib::fs::TempDir dir("forged-heads");
  const std::string result = dir.Path("counts");
  const std::string ready = dir.Path("ready");
  const long long start_memory = rawhttp::ResidentBytes();

  // This binary, its output dropped by a shell that announces it (a write to the pipe the peer
  // process stops reading would end it), its input the crowd's.
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  ASSERT_FALSE(ec) << ec.message();
  std::optional<tolvo::testing::PeerProcess> crowd(std::in_place);
  std::string line;
  ASSERT_TRUE(
      crowd->Start({"/bin/sh", "-c", "echo started; exec \"$0\" \"$@\" >/dev/null", self,
                    "--gtest_filter=ForgedHeadsCrowd.DISABLED_Crowd",
                    "--gtest_also_run_disabled_tests", "--crowd-port=" + std::to_string(port_),
                    "--crowd-result=" + result, "--crowd-ready=" + ready},
                   line))
      << line;
  ASSERT_EQ(line, "started");
  // Every client of the crowd has sent a head: the crowd is at work.
  ASSERT_TRUE(testwait::WaitUntil([&] { return std::ifstream(ready).good(); }));

  std::atomic<bool> sampling{true};
  std::atomic<long long> peak{rawhttp::ResidentBytes()};
  std::thread sampler([&] {
    // A measurement, not a wait: the resident memory every few milliseconds.
    while (sampling) {
      peak = std::max(peak.load(), rawhttp::ResidentBytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  constexpr int kProbes = 20;
  int within = 0;
  std::string slow;
  for (int i = 0; i < kProbes; ++i) {
    auto master = Open("MASTERKEY", "m-secret", pki_->ca);
    ASSERT_TRUE(master);
    const auto begin = Clock::now();
    auto got = master->GetObject("data/node/a");
    const auto took = Clock::now() - begin;
    EXPECT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(got.content, "first object");
    if (!got.err && took < std::chrono::seconds(1) * kSlowdown) {
      ++within;
    } else {
      slow += " " +
              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
              " ms";
    }
  }
  sampling = false;
  sampler.join();
  EXPECT_GE(within, kProbes * 9 / 10) << "slow probes:" << slow;
  // Under a sanitizer the memory is the sanitizer's (freed blocks are held back for a while).
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(peak - start_memory, 48 * kMiB) << "from " << start_memory << " to " << peak;
  EXPECT_LT(peak.load(), 64 * kMiB) << "from " << start_memory;
#endif

  // The crowd ends with its input; each shape was answered as it should be, and nothing else.
  crowd.reset();
  std::ifstream counts(result);
  long long refused_form = -1, refused_signature = -1, other = -1, failed = -1;
  counts >> refused_form >> refused_signature >> other >> failed;
  EXPECT_GT(refused_form, 0);
  EXPECT_GT(refused_signature, 0);
  EXPECT_EQ(other, 0);
  std::cout << "crowd: " << refused_form << " refused from the list, " << refused_signature
            << " for the signature, " << failed << " connections failed; master probes within "
            << "1 s: " << within << " of " << kProbes << "; memory from " << start_memory / kMiB
            << " to " << peak / kMiB << " MiB\n";
}

}  // namespace
}  // namespace tolvo::secretprovider
