// Manifest retrieval and content download.
//
// URL content is streamed: the plain case writes the response body straight into the file; a
// packed body goes from the transfer thread through a socket pair into the bounded tar.gz
// reader (lib/tgz), and the first regular file (type flag '0') is unpacked into the file.
// Nothing of the body is held whole in memory.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/cmd/update/update.h"
#include "core/pkg/log/log.h"
#include "core/pkg/utils/digest.h"
#include "core/pkg/utils/files.h"
#include "lib/base64/base64.h"
#include "lib/digest/sha256.h"
#include "lib/fs/fd.h"
#include "lib/gofmt/gofmt.h"
#include "lib/http/http.h"
#include "lib/tgz/tgz.h"

namespace tolvo::cmd {

namespace {

using communication::ContentDescriptorPtr;
using lib::gofmt::Errorf;

const log::Logger& L() {
  static const auto logger = log::New("cmd");
  return logger;
}

std::mutex g_mu;
std::chrono::milliseconds g_time_limit{30 * 60 * 1000};
std::string g_roots;

lib::http::ClientOptions BaseOptions() {
  lib::http::ClientOptions o;
  o.connect_timeout = std::chrono::seconds(30);
  o.total_timeout = std::chrono::seconds(3600);
  return o;
}

// The shared client of verified downloads (rebuilt when the roots change).
std::shared_ptr<lib::http::Client> SharedClient() {
  static std::shared_ptr<lib::http::Client> client;
  static std::string roots_of_client = "\x01";
  std::lock_guard<std::mutex> lock(g_mu);
  if (!client || roots_of_client != g_roots) {
    auto o = BaseOptions();
    o.tls.root_ca_pem = g_roots;
    client = std::make_shared<lib::http::Client>(o);
    roots_of_client = g_roots;
  }
  return client;
}

// A client of its own that accepts any server certificate and uses no proxy.
std::shared_ptr<lib::http::Client> InsecureClient() {
  auto o = BaseOptions();
  o.tls.verify = lib::http::Verify::kNone;
  o.proxy_from_environment = false;
  return std::make_shared<lib::http::Client>(o);
}

class StringReader final : public utils::Reader {
 public:
  explicit StringReader(std::string_view s) : s_(s) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, s_.size() - off_);
    std::memcpy(buf, s_.data() + off_, k);
    off_ += k;
    return k;
  }

 private:
  std::string_view s_;
  size_t off_ = 0;
};

// The data of the current archive entry, bounded.
class ArchiveDataReader final : public utils::Reader {
 public:
  ArchiveDataReader(lib::tgz::Reader& r, int64_t limit) : r_(r), limit_(limit) {}
  Result<size_t> Read(char* buf, size_t n) override {
    auto got = r_.Read(buf, n);
    if (!got) return got;
    total_ += static_cast<int64_t>(*got);
    if (total_ > limit_) {
      return Fail(Error::New("the unpacked file exceeds " + std::to_string(limit_) + " bytes"));
    }
    return got;
  }

 private:
  lib::tgz::Reader& r_;
  int64_t limit_;
  int64_t total_ = 0;
};

// What a packed download may hold besides its file: the tar headers, directories and long
// names before it, and their number.
constexpr uint64_t kPackedOverhead = 1 << 20;
constexpr uint64_t kPackedEntries = 1024;

// Unpacks the first regular file (type flag '0', or '\0' of old writers) of a gzip+tar stream
// into dst. Directories before it are passed by; any other entry (a link, a device, a fifo, a
// type flag that libarchive would take for a regular file's) is refused with its name, so that
// nothing but a regular file's own content ever becomes the file.
//
// The archive is bounded like every other: what it inflates (the file's content, up to the
// limit, and the headers and directories before it, up to kPackedOverhead more) and its
// entries (kPackedEntries), so that a body of endless directories or padding ends at once.
Error UnpackFirstFile(lib::tgz::RawReader raw, const std::string& dst, mode_t mode, int64_t limit) {
  lib::tgz::Reader r(std::move(raw),
                     {.max_inflated = static_cast<uint64_t>(limit) + kPackedOverhead,
                      .max_entries = kPackedEntries});
  if (Error e = r.Open()) return Errorf("Cannot process stream as gzip encoded: %v", e);
  L().Debug("Starting processing a tar.gz stream");
  for (;;) {
    auto entry = r.Next();
    if (!entry) return Errorf("Cannot process stream as tar.gz encoded: %v", entry.error());
    if (!*entry) {
      L().Debug("Tar stream EOF");
      return Error::New("Cannot process stream as tar.gz encoded, file not found in the archive");
    }
    const auto& [name, flag] = **entry;
    L().Debugf("A tar entry found: %v, %v", static_cast<int>(flag), name);
    if (flag == '5') continue;
    if (flag != '0') {
      return Errorf(
          "Cannot process stream as tar.gz encoded: the entry %q has the type flag %q, "
          "not a regular file",
          name, std::string(1, flag));
    }
    ArchiveDataReader reader(r, limit);
    auto res = utils::CopyReaderToFile(reader, dst, mode);
    if (res.err) return Errorf("Cannot copy object to file: %v", res.err);
    return {};
  }
}

Error WriteContent(std::string_view content, bool packed, const std::string& dst, mode_t mode,
                   int64_t limit) {
  if (!packed) {
    StringReader reader(content);
    auto res = utils::CopyReaderToFile(reader, dst, mode);
    if (res.err) return Errorf("Cannot copy object to file: %v", res.err);
    return {};
  }
  return UnpackFirstFile(lib::tgz::MemoryReader(content), dst, mode, limit);
}

Error DownloadURL(const communication::TolvoManifestContentDescriptor& d, bool packed,
                  const std::string& dst, mode_t mode, int64_t limit) {
  const std::string& url = *d.URL;
  const std::string shown = RedactURL(url);
  // The request is made from the URL as the client parses it; one it cannot take is refused
  // before anything is opened or sent.
  if (auto dest = lib::http::DestinationOf(url); !dest) {
    return Errorf("Cannot create HTTP request for URL %v: %v", shown, dest.error());
  }
  lib::http::Request req;
  req.url = url;
  req.max_redirects = 10;
  req.total_timeout = DownloadTimeLimit();
  req.max_body_bytes = limit;
  if (d.URLUsername && d.URLPassword) {
    req.headers.Add("Authorization",
                    "Basic " + lib::base64::Encode(*d.URLUsername + ":" + *d.URLPassword));
  }
  auto client = d.URLSkipTLSVerify.value_or(false) ? InsecureClient() : SharedClient();
  auto fail = [&](const Error& e) {
    std::string text = e.Text();
    if (d.URLPassword && !d.URLPassword->empty()) {
      for (size_t p; (p = text.find(*d.URLPassword)) != std::string::npos;)
        text.replace(p, d.URLPassword->size(), "***");
    }
    return Errorf("Cannot get object from URL %v: %v", shown, Error::New(text));
  };

  if (!packed) {
    lib::fs::UniqueFd fd(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd) {
      return Errorf(
          "Cannot copy object to file: %v",
          Errorf("Cannot open file %q for writing: %v", dst, Error::FromErrno(errno, "open", dst)));
    }
    req.sink_fd = fd.Get();
    auto res = client->Do(req);
    const Error close_err = fd.Close(dst);
    if (!res) return fail(res.error());
    if (close_err) return Errorf("Cannot copy object to file: %v", close_err);
    return {};
  }

  // Packed: the transfer runs on its own thread and writes into one end of a socket pair;
  // libarchive reads the other end.
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return fail(Error::FromErrno(errno, "socketpair"));
  }
  // Closed once the transfer thread has ended.
  const lib::fs::UniqueFd read_end(sv[0]), write_end(sv[1]);
  Error transfer_err;
  std::thread transfer([&, wfd = sv[1]] {
    lib::http::Request r = req;
    r.sink = [wfd](std::string_view chunk) -> Error {
      while (!chunk.empty()) {
        ssize_t n = ::send(wfd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EINTR) continue;
          return Error::FromErrno(errno, "write");
        }
        chunk.remove_prefix(static_cast<size_t>(n));
      }
      return {};
    };
    auto res = client->Do(r);
    if (!res) transfer_err = res.error();
    ::shutdown(wfd, SHUT_WR);
  });
  // Whether the unpacker read up to the end of what the transfer wrote (or could read no more).
  bool reached_end = false;
  lib::tgz::RawReader raw = [read = lib::tgz::FdReader(sv[0]), &reached_end](
                                char* buf, size_t n) -> Result<size_t> {
    auto got = read(buf, n);
    if (!got || *got == 0) reached_end = true;
    return got;
  };
  const Error unpack_err = UnpackFirstFile(std::move(raw), dst, mode, limit);
  // Stop the transfer when the unpacker is done before the end of the body (the file found,
  // or the archive refused).
  ::shutdown(sv[0], SHUT_RDWR);
  transfer.join();
  // A transfer that failed cut the stream short, and its error is the cause; one that failed
  // only because the unpacker stopped reading (a write to the closed end) is not.
  if (unpack_err && transfer_err && reached_end) return fail(transfer_err);
  return unpack_err;
}

}  // namespace

std::chrono::milliseconds DownloadTimeLimit() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_time_limit;
}

std::chrono::milliseconds SetDownloadTimeLimit(std::chrono::milliseconds limit) {
  std::lock_guard<std::mutex> lock(g_mu);
  return std::exchange(g_time_limit, limit);
}

std::string SetDownloadRootCAs(std::string pem) {
  std::lock_guard<std::mutex> lock(g_mu);
  return std::exchange(g_roots, std::move(pem));
}

std::string RedactURL(std::string_view url) {
  std::string_view rest = url;
  std::string out;
  if (auto h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
  bool had_query = false;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    had_query = true;
    rest = rest.substr(0, q);
  }
  if (auto s = rest.find("://"); s != std::string_view::npos) {
    out.append(rest.substr(0, s + 3));
    rest = rest.substr(s + 3);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
      authority = authority.substr(at + 1);
    out.append(authority);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  out.append(rest);
  if (had_query) out += "?REDACTED";
  return out;
}

Error dehydrateToFileAndVerify(const ContentDescriptorPtr& desc, objectstore::ObjectStore* store,
                               int64_t limit, const std::string& sha256, const std::string& dst,
                               mode_t mode) {
  if (!desc) return {};
  L().Debugf("Rehydrating value to %q", dst);
  desc->EnsureEncoding();
  const bool packed = desc->Encoding.value_or("plain") != "plain";
  if (limit <= 0) limit = kDefaultDownloadLimit;

  Error err;
  if (desc->Value) {
    err = WriteContent(*desc->Value, packed, dst, mode, limit);
  } else if (desc->SecretStorePath) {
    const std::string& name = *desc->SecretStorePath;
    if (store == nullptr) return Error::New("Secret store is not initialized");
    auto info = store->GetObjectInfo(name);
    if (info.err || !info.info) {
      return Errorf("Cannot get secret store object %v info: %v", name,
                    info.err ? info.err : objectstore::ErrNotExist());
    }
    if (info.info->Size > kMaxSecretStoreObjectSize) {
      return Errorf("The file %q is too large to be loaded from the secret store (%v > 65576)",
                    name, info.info->Size);
    }
    if (!packed && !info.info->SHA256hash.empty() && !sha256.empty() &&
        info.info->SHA256hash != sha256) {
      return Errorf(
          "The file %q hash in the secret store %q is different from the expected hash %q", name,
          info.info->SHA256hash, sha256);
    }
    auto got = store->GetObject(name);
    if (got.err) return Errorf("Cannot get secret store object %v: %v", name, got.err);
    if (static_cast<int64_t>(got.content.size()) > kMaxSecretStoreObjectSize) {
      return Errorf("The file %q is too large to be loaded from the secret store (%v > 65576)",
                    name, static_cast<int64_t>(got.content.size()));
    }
    err = WriteContent(got.content, packed, dst, mode, limit);
  } else if (desc->URL) {
    err = DownloadURL(*desc, packed, dst, mode, limit);
  } else {
    return Error::New("Content is not specified in the manifest");
  }
  if (!err && !sha256.empty()) {
    auto digest = utils::Sha256SumFile(dst);
    if (digest.err) {
      err = Errorf("Cannot calculate downloaded file %v hash: %v", dst, digest.err);
    } else if (digest.digest != sha256) {
      err =
          Errorf("Downloaded file %v hash %v not equal to expected %v", dst, digest.digest, sha256);
    }
  }
  // A partial or unverified file is not left for anyone to take (up to the limit it may be
  // large).
  if (err) (void)::unlink(dst.c_str());
  return err;
}

ManifestResult retrieveManifest(const config::Config& cfg,
                                const std::optional<objectstore::ObjectInfo>& prev,
                                objectstore::ObjectStore* store) {
  if (store == nullptr)
    return {nullptr, std::nullopt, Error::New("Secret store is not initialized")};
  const bool master = cfg.IsMaster();
  const std::string master_name(kMasterManifestName), node_name(kNodeManifestName);
  auto fail = [](const std::string& name, const Error& e) {
    return ManifestResult{nullptr, std::nullopt,
                          Errorf("Cannot get a %v file from the secret store: %v", name, e)};
  };

  std::string name;
  std::string content;
  objectstore::ObjectInfo info;
  if (prev) {
    std::optional<objectstore::ObjectInfo> found;
    if (master) {
      auto r = store->GetObjectInfo(master_name);
      if (r.err && !objectstore::IsNotExist(r.err)) return fail(master_name, r.err);
      if (!r.err) found = r.info;
    }
    if (!found) {
      // A master reads its own area first: a manifest missing from both names both.
      const std::string names = master ? master_name + " or " + node_name : node_name;
      auto r = store->GetObjectInfo(node_name);
      if (r.err) return fail(objectstore::IsNotExist(r.err) ? names : node_name, r.err);
      if (!r.info) return fail(names, objectstore::ErrNotExist());
      found = r.info;
    }
    const auto& f = *found;
    bool unchanged = f.SHA256hash.empty() ? (f.Name == prev->Name && f.Size == prev->Size &&
                                             f.ModTime == prev->ModTime)
                                          : f.SHA256hash == prev->SHA256hash;
    if (unchanged) return {};
    auto got = store->GetObject(f.Name);
    if (got.err) return fail(f.Name, got.err);
    name = f.Name;
    info = got.info.value_or(f);
    content = std::move(got.content);
  } else {
    bool have = false;
    for (const std::string* n : {&master_name, &node_name}) {
      if (n == &master_name && !master) continue;
      auto got = store->GetObject(*n);
      if (got.err) {
        if (objectstore::IsNotExist(got.err)) continue;
        return fail(*n, got.err);
      }
      if (!got.info) continue;
      name = *n;
      info = *got.info;
      content = std::move(got.content);
      have = true;
      break;
    }
    if (!have) return {};
  }
  if (info.Name.empty()) info.Name = name;
  if (info.SHA256hash.empty()) info.SHA256hash = lib::digest::Sha256Hex(content);
  auto manifest = communication::ParseManifest(content);
  if (!manifest) {
    return {nullptr, std::nullopt,
            Errorf("Cannot parse a %v file retrieved from the secret store: %v", name,
                   manifest.error())};
  }
  return {*manifest, info, {}};
}

}  // namespace tolvo::cmd
