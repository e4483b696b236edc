#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "common/pkg/object-store/stores.h"
#include "core/cmd/update/update.h"
#include "core/pkg/utils/digest.h"
#include "lib/digest/sha256.h"
#include "lib/fs/fs.h"
#include "lib/fs/tempdir.h"
#include "lib/http/http.h"
#include "lib/http/test/testcerts.h"
#include "lib/lazylib/archive.h"
#include "testing/hostiletgz/hostile_tgz.h"
#include "testing/wait/wait.h"

namespace tolvo::cmd {
namespace {

namespace fs = std::filesystem;
using communication::TolvoManifestContentDescriptor;
using lib::http::ServerRequest;
using lib::http::ServerResponse;

using lib::fs::TempDir;

struct Entry {
  std::string name;
  std::string content;
  bool dir = false;
};

// A gzip-compressed tar archive of the entries, in order.
std::string TarGz(const std::vector<Entry>& entries, bool gzip = true) {
  lib::lazylib::ArchiveWriterPtr a(archive_write_new());
  if (gzip) archive_write_add_filter_gzip(a.get());
  archive_write_set_format_ustar(a.get());
  size_t total = 1 << 16;
  for (const auto& e : entries) total += e.content.size() + 1024;
  std::vector<char> buf(total);
  size_t used = 0;
  archive_write_open_memory(a.get(), buf.data(), buf.size(), &used);
  for (const auto& e : entries) {
    lib::lazylib::ArchiveEntryPtr en(archive_entry_new());
    archive_entry_set_pathname(en.get(), e.name.c_str());
    archive_entry_set_filetype(en.get(), e.dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(en.get(), 0644);
    archive_entry_set_size(en.get(), e.dir ? 0 : static_cast<la_int64_t>(e.content.size()));
    archive_write_header(a.get(), en.get());
    if (!e.dir) archive_write_data(a.get(), e.content.data(), e.content.size());
  }
  archive_write_close(a.get());
  return std::string(buf.data(), used);
}

std::shared_ptr<TolvoManifestContentDescriptor> Desc() {
  return std::make_shared<TolvoManifestContentDescriptor>();
}

std::string Read(const std::string& path) { return lib::fs::ReadFile(path).value_or("<missing>"); }

// A loopback server serving a few paths; it stops when the test ends.
struct Fixture {
  using Handler = std::function<void(const ServerRequest&, ServerResponse&)>;
  lib::http::ServerPtr server;
  std::thread thread;
  std::mutex mu;
  std::vector<ServerRequest> requests;

  explicit Fixture(Handler h, lib::http::ServerOptions opts = {.bind_address = "127.0.0.1"}) {
    auto s =
        lib::http::Server::Listen(opts, [this, h](const ServerRequest& req, ServerResponse& res) {
          {
            std::lock_guard<std::mutex> lock(mu);
            requests.push_back(req);
          }
          h(req, res);
        });
    EXPECT_TRUE(s.has_value());
    server = *s;
    thread = std::thread([this] { (void)server->Serve(); });
  }
  ~Fixture() {
    server->Stop();
    thread.join();
  }
  std::string URL(const std::string& path, const std::string& host = "127.0.0.1") const {
    return std::string(server->TLS() ? "https://" : "http://") + host + ":" +
           std::to_string(server->Port()) + path;
  }
  std::vector<ServerRequest> Requests() {
    std::lock_guard<std::mutex> lock(mu);
    return requests;
  }
};

TEST(Download, InlineValues) {
  TempDir tmp;
  auto d = Desc();
  d->Value = "";
  EXPECT_FALSE(
      dehydrateToFileAndVerify(d, nullptr, 0, lib::digest::Sha256Hex(""), tmp / "empty", 0600));
  EXPECT_EQ(Read(tmp / "empty"), "");
  EXPECT_EQ(fs::status(tmp / "empty").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A tgz value: the first regular file, after a directory entry, is the content.
  auto t = Desc();
  t->Value = TarGz({{"dir/", "", true}, {"dir/agent", "binary-bytes"}, {"other", "no"}});
  t->Encoding = "tgz";
  EXPECT_FALSE(dehydrateToFileAndVerify(t, nullptr, 0, lib::digest::Sha256Hex("binary-bytes"),
                                        tmp / "bin", 0700));
  EXPECT_EQ(Read(tmp / "bin"), "binary-bytes");

  auto none = Desc();
  none->Value = TarGz({{"only-a-dir/", "", true}});
  none->Encoding = "tar.gz";
  EXPECT_EQ(dehydrateToFileAndVerify(none, nullptr, 0, "", tmp / "x", 0600).Text(),
            "Cannot process stream as tar.gz encoded, file not found in the archive");
  auto notgz = Desc();
  notgz->Value = "plain text";
  notgz->Encoding = "tgz";
  EXPECT_NE(dehydrateToFileAndVerify(notgz, nullptr, 0, "", tmp / "x", 0600)
                .Text()
                .find("Cannot process stream as gzip encoded"),
            std::string::npos);
  // A tar archive that is not compressed is no gzip stream either.
  auto plain_tar = Desc();
  plain_tar->Value = TarGz({{"agent", "binary-bytes"}}, /*gzip=*/false);
  plain_tar->Encoding = "tgz";
  EXPECT_EQ(dehydrateToFileAndVerify(plain_tar, nullptr, 0, "", tmp / "tar", 0600).Text(),
            "Cannot process stream as gzip encoded: gzip: invalid header");
  EXPECT_FALSE(fs::exists(tmp / "tar"));

  EXPECT_FALSE(dehydrateToFileAndVerify(nullptr, nullptr, 0, "", tmp / "nothing", 0600));
  EXPECT_FALSE(fs::exists(tmp / "nothing"));
  EXPECT_EQ(dehydrateToFileAndVerify(Desc(), nullptr, 0, "", tmp / "x", 0600).Text(),
            "Content is not specified in the manifest");
}

TEST(Download, WrongDigestRefusedAndFileRemoved) {
  TempDir tmp;
  auto d = Desc();
  d->Value = "content";
  std::string want(64, 'a');
  auto err = dehydrateToFileAndVerify(d, nullptr, 0, want, tmp / "f", 0600);
  EXPECT_EQ(err.Text(), "Downloaded file " + (tmp / "f") + " hash " +
                            lib::digest::Sha256Hex("content") + " not equal to expected " + want);
  EXPECT_FALSE(fs::exists(tmp / "f"));
  // Also a piece left by an earlier failed download goes.
  tmp.Write("g", "left over");
  EXPECT_TRUE(dehydrateToFileAndVerify(d, nullptr, 0, want, tmp / "g", 0600));
  EXPECT_FALSE(fs::exists(tmp / "g"));
}

TEST(Download, StoreObjectSizeLimitAndDigest) {
  TempDir tmp;
  objectstore::InMemStore store;
  std::string at_limit(static_cast<size_t>(kMaxSecretStoreObjectSize), 'x');
  ASSERT_FALSE(store.PutObject("data/at-limit", at_limit, {}));
  ASSERT_FALSE(store.PutObject("data/over", at_limit + "y", {}));
  ASSERT_FALSE(store.PutObject("data/agent.tgz", TarGz({{"d/", "", true}, {"d/f", "packed"}}), {}));

  auto d = Desc();
  d->SecretStorePath = "data/at-limit";
  EXPECT_FALSE(
      dehydrateToFileAndVerify(d, &store, 0, lib::digest::Sha256Hex(at_limit), tmp / "a", 0600));
  EXPECT_EQ(fs::file_size(tmp / "a"), 65576u);

  d->SecretStorePath = "data/over";
  EXPECT_EQ(
      dehydrateToFileAndVerify(d, &store, 0, "", tmp / "b", 0600).Text(),
      "The file \"data/over\" is too large to be loaded from the secret store (65577 > 65576)");
  EXPECT_FALSE(fs::exists(tmp / "b"));

  // A plain object whose stored digest differs from the expected one is refused before reading.
  d->SecretStorePath = "data/at-limit";
  auto err = dehydrateToFileAndVerify(d, &store, 0, std::string(64, '0'), tmp / "c", 0600);
  EXPECT_NE(err.Text().find("hash in the secret store"), std::string::npos) << err.Text();
  EXPECT_FALSE(fs::exists(tmp / "c"));

  // ".tgz" without an encoding is unpacked.
  auto t = Desc();
  t->SecretStorePath = "data/agent.tgz";
  EXPECT_FALSE(
      dehydrateToFileAndVerify(t, &store, 0, lib::digest::Sha256Hex("packed"), tmp / "t", 0600));
  EXPECT_EQ(Read(tmp / "t"), "packed");

  d->SecretStorePath = "data/missing";
  EXPECT_NE(dehydrateToFileAndVerify(d, &store, 0, "", tmp / "m", 0600)
                .Text()
                .find("Cannot get secret store object data/missing info: "),
            std::string::npos);
}

TEST(Download, URLWithAndWithoutAuthentication) {
  Fixture srv([](const ServerRequest& req, ServerResponse& res) {
    if (req.path == "/open") {
      res.body = "open-content";
    } else if (req.path == "/private") {
      // "user:s3cret"
      if (req.headers.Get("Authorization") != "Basic dXNlcjpzM2NyZXQ=") {
        res.status = 401;
        res.body = "unauthorized";
        return;
      }
      res.body = "private-content";
    }
  });
  TempDir tmp;
  auto d = Desc();
  d->URL = srv.URL("/open?token=abc");
  EXPECT_FALSE(dehydrateToFileAndVerify(d, nullptr, 0, lib::digest::Sha256Hex("open-content"),
                                        tmp / "o", 0600));
  EXPECT_EQ(Read(tmp / "o"), "open-content");
  EXPECT_FALSE(srv.Requests().back().headers.Has("Authorization"));

  d = Desc();
  d->URL = srv.URL("/private");
  d->URLUsername = "user";
  d->URLPassword = "s3cret";
  EXPECT_FALSE(dehydrateToFileAndVerify(d, nullptr, 0, lib::digest::Sha256Hex("private-content"),
                                        tmp / "p", 0600));
  EXPECT_EQ(Read(tmp / "p"), "private-content");

  // Without the password the 401 page is the content, and the digest refuses it (and the
  // file goes).
  d->URLPassword.reset();
  auto err = dehydrateToFileAndVerify(d, nullptr, 0, lib::digest::Sha256Hex("private-content"),
                                      tmp / "p2", 0600);
  EXPECT_NE(err.Text().find("Downloaded file " + (tmp / "p2") + " hash " +
                            lib::digest::Sha256Hex("unauthorized") + " not equal to expected"),
            std::string::npos)
      << err.Text();
  EXPECT_FALSE(fs::exists(tmp / "p2"));
}

TEST(Download, NotFoundPageFailsTheDigest) {
  Fixture srv([](const ServerRequest&, ServerResponse& res) {
    res.status = 404;
    res.body = "404 page not found";
  });
  TempDir tmp;
  auto d = Desc();
  d->URL = srv.URL("/missing");
  auto err =
      dehydrateToFileAndVerify(d, nullptr, 0, lib::digest::Sha256Hex("wanted"), tmp / "f", 0600);
  EXPECT_EQ(err.Text(), "Downloaded file " + (tmp / "f") + " hash " +
                            lib::digest::Sha256Hex("404 page not found") +
                            " not equal to expected " + lib::digest::Sha256Hex("wanted"));
}

TEST(Download, RedirectToAnotherHostCarriesNoCredentials) {
  Fixture target([](const ServerRequest&, ServerResponse& res) { res.body = "moved-content"; });
  const std::string to = target.URL("/final", "localhost");
  Fixture origin([to](const ServerRequest&, ServerResponse& res) {
    res.status = 302;
    res.headers.Set("Location", to);
  });
  TempDir tmp;
  auto d = Desc();
  d->URL = origin.URL("/start");
  d->URLUsername = "user";
  d->URLPassword = "s3cret";
  EXPECT_FALSE(dehydrateToFileAndVerify(d, nullptr, 0, lib::digest::Sha256Hex("moved-content"),
                                        tmp / "f", 0600));
  EXPECT_EQ(Read(tmp / "f"), "moved-content");
  ASSERT_EQ(origin.Requests().size(), 1u);
  EXPECT_TRUE(origin.Requests()[0].headers.Has("Authorization"));
  ASSERT_EQ(target.Requests().size(), 1u);
  EXPECT_FALSE(target.Requests()[0].headers.Has("Authorization"));
}

TEST(Download, SelfSignedServer) {
  testcerts::CertSpec spec;
  spec.common_name = "127.0.0.1";
  spec.sans = {"IP:127.0.0.1"};
  spec.eku = "serverAuth";
  auto leaf = testcerts::Make(spec);
  lib::http::ServerOptions opts{.bind_address = "127.0.0.1"};
  opts.cert_chain_pem = leaf.CertPEM();
  opts.key_pem = leaf.KeyPEM();
  Fixture srv([](const ServerRequest&, ServerResponse& res) { res.body = "tls-content"; }, opts);
  TempDir tmp;
  auto d = Desc();
  d->URL = srv.URL("/a");
  const std::string want = lib::digest::Sha256Hex("tls-content");
  // The system's trust store does not know the certificate.
  auto err = dehydrateToFileAndVerify(d, nullptr, 0, want, tmp / "f", 0600);
  EXPECT_TRUE(err.Text().starts_with("Cannot get object from URL " + srv.URL("/a") + ": "))
      << err.Text();
  // Trusted roots given, or any certificate accepted on request; the digest still checks.
  auto old = SetDownloadRootCAs(leaf.CertPEM());
  EXPECT_FALSE(dehydrateToFileAndVerify(d, nullptr, 0, want, tmp / "g", 0600));
  SetDownloadRootCAs(old);
  d->URLSkipTLSVerify = true;
  EXPECT_FALSE(dehydrateToFileAndVerify(d, nullptr, 0, want, tmp / "h", 0600));
  EXPECT_EQ(Read(tmp / "h"), "tls-content");
  EXPECT_TRUE(dehydrateToFileAndVerify(d, nullptr, 0, std::string(64, 'b'), tmp / "i", 0600));
}

TEST(Download, CredentialsNeverInErrors) {
  TempDir tmp;
  // A port that nobody listens on: bind one and close it.
  int port = 0;
  {
    auto s = lib::http::Server::Listen({.bind_address = "127.0.0.1"},
                                       [](const ServerRequest&, ServerResponse&) {});
    ASSERT_TRUE(s.has_value());
    port = (*s)->Port();
  }
  auto d = Desc();
  d->URL = "http://admin:pa55word@127.0.0.1:" + std::to_string(port) +
           "/a.bin?X-Signature=presigned-secret#frag";
  d->URLUsername = "user";
  d->URLPassword = "other-secret";
  auto err = dehydrateToFileAndVerify(d, nullptr, 0, std::string(64, 'a'), tmp / "f", 0600);
  ASSERT_TRUE(err);
  const std::string text = err.Text();
  EXPECT_TRUE(text.starts_with(
      "Cannot get object from URL http://127.0.0.1:" + std::to_string(port) + "/a.bin?REDACTED: "))
      << text;
  for (const char* secret : {"pa55word", "admin", "presigned-secret", "other-secret"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  EXPECT_EQ(RedactURL("https://u:p@h:1/x?y=z"), "https://h:1/x?REDACTED");
  EXPECT_EQ(RedactURL("relative/path"), "relative/path");
}

// A URL the client cannot take is refused before a request is made: nothing is written, and the
// error names the URL without its credentials.
TEST(Download, URLTheClientCannotTakeMakesNoRequest) {
  TempDir tmp;
  for (const char* url : {"http://admin:pa55word@127.0.0.1:1/a b", "http://[::1/a", "no url"}) {
    SCOPED_TRACE(url);
    auto d = Desc();
    d->URL = url;
    auto err = dehydrateToFileAndVerify(d, nullptr, 0, "", tmp / "f", 0600);
    EXPECT_TRUE(err.Text().starts_with("Cannot create HTTP request for URL ")) << err.Text();
    EXPECT_EQ(err.Text().find("pa55word"), std::string::npos) << err.Text();
    EXPECT_FALSE(fs::exists(tmp / "f"));
  }
}

// Only an entry of type flag '0' (or old writers' '\0') is a regular file; libarchive takes
// any unknown type, contiguous files and hard links for one. Such entries are refused with
// their names and leave no file; directories before the file are passed by.
TEST(Download, OnlyTypeZeroEntriesBecomeTheContent) {
  namespace h = testing::hostiletgz;
  auto archive = [](std::vector<std::string> blocks) {
    return h::Gzip([&](const h::Sink& out) {
      for (const auto& b : blocks) {
        out(b);
        out(std::string((512 - b.size() % 512) % 512, '\0'));
      }
      out(std::string(1024, '\0'));
    });
  };
  const std::string file = h::Header("./agent", 12, '0') + "binary-bytes";
  const std::string refused =
      "Cannot process stream as tar.gz encoded: the entry \"./x\" has the "
      "type flag ";
  const std::string sparse = h::Fixture(TOLVO_SOURCE_DIR, "sparse-gnu.tgz");
  std::string split_first = h::Header("./dir/", 0, '5');
  const std::string split = h::GzipOfSize(split_first, 65535) + archive({file});
  struct Case {
    std::string name;
    std::string value;
    std::string want;  // the error, or "" when the content is "binary-bytes"
  };
  const Case cases[] = {
      {"unknown type", archive({h::Header("./x", 4, 'Z') + "evil", file}),
       refused + "\"Z\", not a regular file"},
      {"contiguous file", archive({h::Header("./x", 4, '7') + "evil", file}),
       refused + "\"7\", not a regular file"},
      {"hard link to no name", archive({h::Header("./x", 0, '1'), file}),
       refused + "\"1\", not a regular file"},
      {"symbolic link", archive({h::Header("./x", 0, '2', "agent"), file}),
       refused + "\"2\", not a regular file"},
      {"sparse file", sparse,
       "Cannot process stream as tar.gz encoded: the archive's entry \"./big.crt\" is a sparse "
       "file; sparse files are not read"},
      {"old regular file",
       archive({h::Header("./dir/", 0, '5'), h::Header("./agent", 12, '\0') + "binary-bytes"}), ""},
      {"directory, then the file in the next gzip member", split, ""},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    auto d = Desc();
    d->Value = c.value;
    d->Encoding = "tgz";
    const Error err = dehydrateToFileAndVerify(d, nullptr, 0, "", tmp / "out", 0600);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
      EXPECT_EQ(Read(tmp / "out"), "binary-bytes") << c.name;
    } else {
      EXPECT_EQ(err.Text(), c.want) << c.name;
      EXPECT_FALSE(fs::exists(tmp / "out")) << c.name;
    }
  }
}

// A packed download is bounded in what it inflates and in its entries, not only in the file it
// hands out: a crowd of directories, or directories padded with data that is skipped, ends at
// the bound (inline and streamed from a URL alike) and leaves no file.
TEST(Download, PackedArchiveBoundedInBytesAndEntries) {
  namespace h = testing::hostiletgz;
  const std::string file =
      h::Header("./d/agent", 12, '0') + "binary-bytes" + std::string(500, '\0');
  // Directories, each after a pax header of `padding` bytes (one comment record), then the file.
  auto archive = [&](size_t dirs, size_t padding) {
    std::string pax;
    if (padding > 0) {
      const std::string len = std::to_string(padding);
      pax = len + " comment=" + std::string(padding - len.size() - 10, 'c') + "\n";
      pax.resize((padding + 511) / 512 * 512, '\0');
    }
    return h::Gzip([&](const h::Sink& out) {
      for (size_t i = 0; i < dirs; ++i) {
        if (padding > 0) out(h::Header("./PaxHeaders/d", padding, 'x') + pax);
        out(h::Header("./d" + std::to_string(i) + "/", 0, '5'));
      }
      out(file);
      out(std::string(1024, '\0'));
    });
  };
  constexpr int64_t kLimit = 1 << 20;
  struct Case {
    std::string name;
    std::string body;
    std::string want;  // a part of the error; empty: the file is unpacked
  };
  const Case cases[] = {
      {"a few directories", archive(3, 0), ""},
      {"a few padded directories", archive(3, 60000), ""},
      {"directories without end", archive(5000, 0), "the archive holds more than 1024 entries"},
      // Each fits in what is left; together they pass the limit and its overhead.
      {"padded directories", archive(40, 60000),
       "the archive unpacks to more than " + std::to_string(kLimit + (1 << 20)) + " bytes"},
  };
  Fixture srv([&](const ServerRequest& req, ServerResponse& res) {
    for (const auto& c : cases)
      if (req.path == "/" + std::to_string(&c - cases) + ".tar.gz") res.body = c.body;
  });
  for (const auto& c : cases) {
    for (bool url : {false, true}) {
      SCOPED_TRACE(c.name + (url ? ", from a URL" : ", inline"));
      TempDir tmp;
      auto d = Desc();
      if (url) {
        d->URL = srv.URL("/" + std::to_string(&c - cases) + ".tar.gz");
      } else {
        d->Value = c.body;
        d->Encoding = "tgz";
      }
      const Error err = dehydrateToFileAndVerify(d, nullptr, kLimit, "", tmp / "out", 0600);
      if (c.want.empty()) {
        EXPECT_FALSE(err) << err.Text();
        EXPECT_EQ(Read(tmp / "out"), "binary-bytes");
      } else {
        EXPECT_NE(err.Text().find(c.want), std::string::npos) << err.Text();
        EXPECT_FALSE(fs::exists(tmp / "out"));
      }
    }
  }
}

// A packed download refused while its body still flows (megabytes after the point of refusal,
// more than the pipe to the unpacker holds) reports the refusal, not the write that its end
// cut short.
TEST(Download, PackedRefusalWhileTheBodyFlowsIsReported) {
  namespace h = testing::hostiletgz;
  // Bytes that do not compress, so the body stays as long as the entry.
  std::mt19937_64 rng(71);
  std::string noise(6u << 20, '\0');
  for (size_t i = 0; i + 8 <= noise.size(); i += 8) {
    const uint64_t v = rng();
    std::memcpy(noise.data() + i, &v, 8);
  }
  const std::string pax = [] {
    const size_t padding = 60000;
    const std::string len = std::to_string(padding);
    std::string p = len + " comment=" + std::string(padding - len.size() - 10, 'c') + "\n";
    p.resize((padding + 511) / 512 * 512, '\0');
    return p;
  }();
  auto archive = [&](size_t dirs, bool padded) {
    return h::Gzip([&](const h::Sink& out) {
      for (size_t i = 0; i < dirs; ++i) {
        if (padded) out(h::Header("./PaxHeaders/d", 60000, 'x') + pax);
        out(h::Header("./d" + std::to_string(i) + "/", 0, '5'));
      }
      out(h::Header("./noise", noise.size(), '0') + noise);
      out(std::string(1024, '\0'));
    });
  };
  constexpr int64_t kLimit = 8 << 20;
  const std::pair<std::string, std::string> cases[] = {
      {archive(2000, false), "the archive holds more than 1024 entries"},
      {archive(200, true),
       "the archive unpacks to more than " + std::to_string(kLimit + (1 << 20)) + " bytes"},
  };
  Fixture srv([&](const ServerRequest& req, ServerResponse& res) {
    for (const auto& c : cases)
      if (req.path == "/" + std::to_string(&c - cases) + ".tar.gz") res.body = c.first;
  });
  for (const auto& c : cases) {
    const auto& [body, want] = c;
    SCOPED_TRACE(want);
    ASSERT_GT(body.size(), 6u << 20);
    TempDir tmp;
    auto d = Desc();
    d->URL = srv.URL("/" + std::to_string(&c - cases) + ".tar.gz");
    const Error err = dehydrateToFileAndVerify(d, nullptr, kLimit, "", tmp / "out", 0600);
    EXPECT_NE(err.Text().find(want), std::string::npos) << err.Text();
    EXPECT_EQ(err.Text().find("broken pipe"), std::string::npos) << err.Text();
    EXPECT_FALSE(fs::exists(tmp / "out"));
  }
}

TEST(Download, StreamedArchiveWithSizeAndTimeLimits) {
  // 32 MiB of a repeating pattern compress to little; the unpacked file must not pass through
  // memory whole.
  const std::string big(32u << 20, 'z');
  const std::string archive = TarGz({{"dir/", "", true}, {"dir/tolvo", big}});
  const std::string big_digest = lib::digest::Sha256Hex(big);
  // /slow answers only once the test lets it, so only the request's own limit can end it.
  std::mutex slow_mu;
  std::condition_variable slow_cv;
  bool slow_released = false;
  auto release_slow = [&] {
    std::lock_guard<std::mutex> lock(slow_mu);
    slow_released = true;
    slow_cv.notify_all();
  };
  Fixture srv([&](const ServerRequest& req, ServerResponse& res) {
    if (req.path == "/slow") {
      std::unique_lock<std::mutex> lock(slow_mu);
      slow_cv.wait_for(lock, testwait::kPatience, [&] { return slow_released; });
    }
    res.body = archive;
  });
  TempDir tmp;
  auto d = Desc();
  d->URL = srv.URL("/agent.tar.gz?sig=1");

  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  EXPECT_FALSE(dehydrateToFileAndVerify(d, nullptr, 0, big_digest, tmp / "tolvo", 0700));
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  EXPECT_EQ(fs::file_size(tmp / "tolvo"), big.size());
  // ru_maxrss is in KiB; the fixture itself holds the text already.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024);

  // The size limit bounds the unpacked file (and the body); one byte below the size fails.
  auto err = dehydrateToFileAndVerify(d, nullptr, static_cast<int64_t>(big.size()) - 1, "",
                                      tmp / "t2", 0700);
  EXPECT_TRUE(err);
  EXPECT_FALSE(fs::exists(tmp / "t2")) << "a cut download stays";
  EXPECT_FALSE(dehydrateToFileAndVerify(d, nullptr, static_cast<int64_t>(big.size()) + 1,
                                        big_digest, tmp / "t3", 0700));

  // A plain body over the limit is refused.
  auto p = Desc();
  p->URL = srv.URL("/plain");
  p->Encoding = "plain";
  err = dehydrateToFileAndVerify(p, nullptr, 1000, "", tmp / "p", 0600);
  EXPECT_NE(err.Text().find("exceeds 1000 bytes"), std::string::npos) << err.Text();
  EXPECT_FALSE(fs::exists(tmp / "p"));

  // A server slower than the time limit.
  auto old = SetDownloadTimeLimit(std::chrono::milliseconds(200));
  p->URL = srv.URL("/slow");
  auto start = std::chrono::steady_clock::now();
  err = dehydrateToFileAndVerify(p, nullptr, 0, "", tmp / "s", 0600);
  const auto took = std::chrono::steady_clock::now() - start;
  release_slow();
  SetDownloadTimeLimit(old);
  EXPECT_TRUE(err);
  EXPECT_LT(took, testwait::kPatience / 2);  // the server would have held it for kPatience
  EXPECT_FALSE(fs::exists(tmp / "s"));
}

// ---- manifest retrieval ----

// A store that reports no digests (only name, size and time).
class NoDigestStore : public objectstore::InMemStore {
 public:
  objectstore::GetResult GetObjectIfModified(std::string_view name,
                                             std::string_view etag) override {
    auto r = InMemStore::GetObjectIfModified(name, etag);
    if (r.info) r.info->SHA256hash.clear();
    return r;
  }
  objectstore::InfoResult GetObjectInfo(std::string_view name) override {
    auto r = InMemStore::GetObjectInfo(name);
    if (r.info) r.info->SHA256hash.clear();
    return r;
  }
};

const char* kManifest =
    "files:\n- agent: {binary: {source: {value: b}}, config: {source: {value: c}}}\n";

TEST(RetrieveManifest, FirstAndLaterReads) {
  config::Config worker;
  config::Config master;
  master.SetMerge("is_master", true);
  objectstore::InMemStore store;
  using T = objectstore::TimePoint;

  EXPECT_EQ(retrieveManifest(worker, std::nullopt, nullptr).err.Text(),
            "Secret store is not initialized");
  // First read, nothing stored: three empty results.
  auto r = retrieveManifest(worker, std::nullopt, &store);
  EXPECT_FALSE(r.manifest || r.info || r.err);

  ASSERT_FALSE(store.PutObject("data/node/manifest.yaml", kManifest, T(std::chrono::seconds(100))));
  r = retrieveManifest(master, std::nullopt, &store);  // falls back to the node manifest
  ASSERT_TRUE(r.manifest) << r.err.Text();
  EXPECT_EQ(r.info->Name, "data/node/manifest.yaml");
  auto info = r.info;

  // Same digest, new time: unchanged.
  ASSERT_FALSE(store.PutObject("data/node/manifest.yaml", kManifest, T(std::chrono::seconds(200))));
  r = retrieveManifest(worker, info, &store);
  EXPECT_FALSE(r.manifest || r.info || r.err);

  // A master manifest appears: a master reads it, a worker does not.
  ASSERT_FALSE(
      store.PutObject("data/master/manifest.yaml", std::string(kManifest) + "# master\n", {}));
  r = retrieveManifest(master, info, &store);
  ASSERT_TRUE(r.manifest);
  EXPECT_EQ(r.info->Name, "data/master/manifest.yaml");
  r = retrieveManifest(worker, info, &store);
  EXPECT_FALSE(r.manifest || r.err);

  // A deleted node manifest is an error on a later pass.
  ASSERT_FALSE(store.DeleteObject("data/node/manifest.yaml"));
  r = retrieveManifest(worker, info, &store);
  EXPECT_TRUE(
      r.err.Text().starts_with("Cannot get a data/node/manifest.yaml file from the secret store: "))
      << r.err.Text();
  r = retrieveManifest(worker, std::nullopt, &store);
  EXPECT_FALSE(r.manifest || r.info || r.err);
  // On a master, missing from both areas: both are named, its own first.
  ASSERT_FALSE(store.DeleteObject("data/master/manifest.yaml"));
  r = retrieveManifest(master, info, &store);
  EXPECT_TRUE(
      r.err.Text().starts_with("Cannot get a data/master/manifest.yaml or "
                               "data/node/manifest.yaml file from the secret store: "))
      << r.err.Text();

  ASSERT_FALSE(store.PutObject("data/node/manifest.yaml", "files: {bad: 1}\n", {}));
  r = retrieveManifest(worker, std::nullopt, &store);
  EXPECT_TRUE(r.err.Text().starts_with(
      "Cannot parse a data/node/manifest.yaml file retrieved from the secret store: "))
      << r.err.Text();
}

TEST(RetrieveManifest, StoreWithoutDigests) {
  config::Config worker;
  NoDigestStore store;
  using T = objectstore::TimePoint;
  const std::string name = "data/node/manifest.yaml";
  ASSERT_FALSE(store.PutObject(name, kManifest, T(std::chrono::seconds(100))));
  auto first = retrieveManifest(worker, std::nullopt, &store);
  ASSERT_TRUE(first.manifest);
  // The missing digest is filled from the content.
  EXPECT_EQ(first.info->SHA256hash, lib::digest::Sha256Hex(kManifest));

  struct Case {
    const char* what;
    std::string content;
    T time;
    bool changed;
  };
  const Case cases[] = {
      {"same name, size and time", kManifest, T(std::chrono::seconds(100)), false},
      {"new time", kManifest, T(std::chrono::seconds(101)), true},
      {"new size", std::string(kManifest) + "#", T(std::chrono::seconds(100)), true},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(store.PutObject(name, c.content, c.time));
    auto r = retrieveManifest(worker, first.info, &store);
    EXPECT_EQ(r.manifest != nullptr, c.changed) << c.what;
    EXPECT_FALSE(r.err) << c.what;
  }
}

}  // namespace
}  // namespace tolvo::cmd
