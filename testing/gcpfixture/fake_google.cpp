#include "testing/gcpfixture/fake_google.h"

#include "testing/awsfixture/fake_aws.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "lib/base64/base64.h"
#include "lib/ossl/ossl.h"

namespace tolvo::testing {
namespace {

using nlohmann::json;

// A query string or form body, as the EC2 stand-in reads its forms.
std::map<std::string, std::string> Query(const std::string& text) { return ParseForm(text); }

// base64url without padding, decoded (empty on any fault).
std::string FromBase64URL(std::string_view s) {
  // A failed decode becomes an empty string, which then fails as JSON or as a signature, so
  // HandleToken refuses a malformed token without a separate error path.
  return lib::base64::Decode(s, {.alphabet = lib::base64::Alphabet::kURL,
                                 .padding = lib::base64::Padding::kOptional})
      .value_or("");
}

// The raw 16-byte digest, not hex; ObjectMeta encodes it as base64 for md5Hash.
std::string Md5(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

// The input is the signed text itself, "header.claims" still in its base64url form. A PEM that
// does not parse gives false, so with no usable key registered every assertion is refused.
bool VerifyRS256(const std::string& public_pem, const std::string& input, const std::string& sig) {
  lib::ossl::BioPtr bio(BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size())));
  lib::ossl::PkeyPtr key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return false;
  lib::ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
  // OpenSSL returns 1 only for success; a mismatch is 0 and other failures may be negative, so the
  // results must be compared with 1 and not used as booleans.
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
}

// UTC time with milliseconds: 1700000000.007 seconds since the epoch gives
// "2023-11-14T22:13:20.007Z". strftime has no field for milliseconds, so they are appended
// separately, padded to three digits.
std::string Now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  char out[80];
  std::snprintf(out, sizeof out, "%s.%03lldZ", buf, static_cast<long long>(ms));
  return out;
}

void Json(lib::http::ServerResponse& resp, int status, const json& body) {
  resp.status = status;
  resp.content_type = "application/json; charset=UTF-8";
  resp.body = body.dump();
}

// The status goes both into the HTTP reply and into error.code, so the two always agree.
void ApiError(lib::http::ServerResponse& resp, int status, const std::string& message) {
  Json(resp, status,
       {{"error",
         {{"code", status},
          {"message", message},
          {"errors", json::array({{{"message", message}}})}}}});
}

}  // namespace

// The server's callback keeps a pointer to this object, so the object must stay at its address
// while the server runs. With two server threads, handlers can overlap, which is why shared fields
// are touched only under mu_.
FakeGoogle::FakeGoogle() {
  lib::http::ServerOptions opts;
  opts.threads = 2;
  auto server =
      LoopbackServer::Start(opts, [this](const auto& req, auto& resp) { Handle(req, resp); });
  // A constructor has no result to return, and no test could go on without the server, so a failed
  // start ends the process.
  if (!server) std::abort();
  server_ = std::move(*server);
}

// The server is stopped before the members its handlers use are destroyed.
FakeGoogle::~FakeGoogle() { server_->Stop(); }

std::string FakeGoogle::Url() const { return "http://" + HostPort(); }
std::string FakeGoogle::HostPort() const { return "127.0.0.1:" + std::to_string(server_->Port()); }

// The returned lookup holds copies of the address and the key file path, so it does not refer back
// to this object. Names other than the two known ones give nullopt, which keeps the machine's real
// environment out of a test. An empty key_file is still answered, as an empty string.
std::function<std::optional<std::string>(const char*)> FakeGoogle::Environment(
    std::string key_file) const {
  return [host = HostPort(),
          key_file = std::move(key_file)](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "GCE_METADATA_HOST") return host;
    if (std::string(name) == "GOOGLE_APPLICATION_CREDENTIALS") return key_file;
    return std::nullopt;
  };
}

// The path is what follows "/computeMetadata/v1/" and must match exactly: a value set for
// "instance/name" answers GET /computeMetadata/v1/instance/name. Paths that were not set get 404.
void FakeGoogle::SetMetadata(const std::string& path, const std::string& value) {
  std::lock_guard lock(mu_);
  metadata_[path] = value;
}
void FakeGoogle::SetMetadataFlavorReply(bool on) {
  std::lock_guard lock(mu_);
  metadata_flavor_ = on;
}
// HandleToken reads the key anew for each request, so a change applies to the next exchange.
void FakeGoogle::SetPublicKey(const std::string& pem) {
  std::lock_guard lock(mu_);
  public_key_ = pem;
}
// Makes a new RSA key pair with the openssl command and leaves sa.key, sa.pub and sa.json in dir,
// which must already exist. Returns the path of sa.json, or "" when the command fails.
std::string FakeGoogle::WriteServiceAccountFile(const std::string& dir) {
  const std::string cmd =
      "cd '" + dir +
      "' && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out sa.key "
      "2>/dev/null && openssl pkey -in sa.key -pubout -out sa.pub 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return "";
  auto read = [](const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  // Registering the public half makes assertions signed with sa.key pass HandleToken; it replaces
  // a key set earlier.
  SetPublicKey(read(dir + "/sa.pub"));
  // token_uri points at this server, and HandleToken demands the same address as the "aud" claim,
  // so the two must be built alike.
  const json key = {{"type", "service_account"},
                    {"project_id", "p1"},
                    {"private_key_id", "kid-1"},
                    {"private_key", read(dir + "/sa.key")},
                    {"client_email", "node@p1.iam.gserviceaccount.com"},
                    {"token_uri", Url() + "/token"}};
  const std::string path = dir + "/sa.json";
  // The temporary stream is closed at the end of this statement, so the file is written out before
  // its path is returned.
  std::ofstream(path) << key.dump();
  return path;
}

// Counts granted tokens only; a refused assertion changes neither this count nor LastClaims.
int FakeGoogle::TokensIssued() const {
  std::lock_guard lock(mu_);
  return tokens_;
}
std::string FakeGoogle::LastClaims() const {
  std::lock_guard lock(mu_);
  return last_claims_;
}
// The text is parsed on each GET, and its "name" must equal the name in the request path, or the
// reply is 404.
void FakeGoogle::SetInstance(const std::string& j) {
  std::lock_guard lock(mu_);
  instance_ = j;
}
void FakeGoogle::SetDisk(const std::string& name, const std::string& j) {
  std::lock_guard lock(mu_);
  disks_[name] = j;
}
// The first status answers the attachDisk POST and the later ones answer the operation's GETs, the
// last one repeating. An empty list means DONE at once. error_json must be valid JSON and appears
// only together with DONE. The GET counter restarts here so that the new list is walked from its
// beginning.
void FakeGoogle::SetOperationStatuses(std::vector<std::string> statuses, std::string error_json) {
  std::lock_guard lock(mu_);
  statuses_ = std::move(statuses);
  op_error_ = std::move(error_json);
  op_gets_ = 0;
}
std::vector<std::string> FakeGoogle::AttachBodies() const {
  std::lock_guard lock(mu_);
  return attach_bodies_;
}
// A nonzero status answers each operation GET until it is set back to 0; those GETs do not advance
// the walk through the statuses.
void FakeGoogle::FailOperationGets(int status) {
  std::lock_guard lock(mu_);
  fail_op_gets_ = status;
}
// 0 keeps whole chunks; another value cuts what each PUT stores, so that a client has to resume
// from the Range it is given.
void FakeGoogle::SetResumableKeepAtMost(size_t bytes) {
  std::lock_guard lock(mu_);
  keep_at_most_ = bytes;
}
// An empty location means the session's real address on this server.
void FakeGoogle::SetResumableLocation(std::string location) {
  std::lock_guard lock(mu_);
  session_location_ = std::move(location);
}
// Each media read of the object uses up one entry, in order; once they are gone, reads leave the
// object alone.
void FakeGoogle::ReplaceBeforeMediaReads(const std::string& bucket, const std::string& name,
                                         std::vector<std::string> contents) {
  std::lock_guard lock(mu_);
  replace_before_read_[bucket + "/" + name] = std::move(contents);
}

// Stays in force until set to 0, so repeated attempts at the last chunk fail as well.
void FakeGoogle::SetFinalChunkStatus(int status) {
  std::lock_guard lock(mu_);
  final_chunk_status_ = status;
}

// Counts each PUT to a known session, including those refused for their range or by
// SetFinalChunkStatus.
int FakeGoogle::ResumableChunks() const {
  std::lock_guard lock(mu_);
  return chunks_;
}
void FakeGoogle::SetPageSize(size_t n) {
  std::lock_guard lock(mu_);
  page_size_ = n;
}
int FakeGoogle::ListPagesServed() const {
  std::lock_guard lock(mu_);
  return pages_;
}
std::vector<FakeGoogle::Recorded> FakeGoogle::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeGoogle::Handle(const lib::http::ServerRequest& req, lib::http::ServerResponse& resp) {
  {
    // The lock covers only the recording and is released at the end of this block: the code below
    // takes mu_ again, and a std::mutex locked twice by one thread would deadlock.
    std::lock_guard lock(mu_);
    // Bodies are kept up to 1 MiB: uploads of many MiB are checked through the stored objects.
    requests_.push_back({req.method, req.target, req.headers, req.body.substr(0, 1 << 20)});
  }
  const std::string& path = req.path;
  // Set before any of the returns below, so the 403 and 404 metadata replies carry the header too.
  if (path == "/" || path.rfind("/computeMetadata/", 0) == 0) {
    std::lock_guard lock(mu_);
    if (metadata_flavor_) resp.headers.Set("Metadata-Flavor", "Google");
  }
  if (path == "/") {
    resp.body = "computeMetadata/\n";
    return;
  }
  if (path.rfind("/computeMetadata/v1/", 0) == 0) {
    if (req.headers.Get("Metadata-Flavor") != "Google") {
      resp.status = 403;
      resp.body = "Missing Metadata-Flavor:Google header.";
      return;
    }
    std::lock_guard lock(mu_);
    auto it = metadata_.find(path.substr(std::string("/computeMetadata/v1/").size()));
    if (it == metadata_.end()) {
      resp.status = 404;
      resp.body = "not found";
      return;
    }
    resp.content_type = "application/text";
    resp.body = it->second;
    return;
  }
  if (path == "/token") return HandleToken(req, resp);
  // This check comes after the metadata and token routes because a client has no token yet when it
  // calls them.
  if (req.headers.Get("Authorization") != std::string("Bearer ") + kAccessToken) {
    return ApiError(resp, 401, "Request had invalid authentication credentials.");
  }
  if (path.rfind("/compute/v1/", 0) == 0) return HandleCompute(req, resp);
  if (path.rfind("/storage/v1/b/", 0) == 0 || path.rfind("/upload/storage/v1/b/", 0) == 0)
    return HandleStorage(req, resp);
  ApiError(resp, 404, "Not Found");
}

// Checks the grant type, the token's three-part shape, its header, its signature and then its
// claims; the first failure answers 400 invalid_grant with the reason. The counter and the saved
// claims change only once all have passed.
void FakeGoogle::HandleToken(const lib::http::ServerRequest& req, lib::http::ServerResponse& resp) {
  auto form = Query(req.body);
  auto refuse = [&](const std::string& why) {
    Json(resp, 400, {{"error", "invalid_grant"}, {"error_description", why}});
  };
  if (req.method != "POST" || form["grant_type"] != "urn:ietf:params:oauth:grant-type:jwt-bearer") {
    return refuse("unsupported grant");
  }
  const std::string& jwt = form["assertion"];
  // For "aa.bb.cc" a is 2 and b is 5: the header is "aa", the claims are "bb", the signed text is
  // "aa.bb" and the signature starts at 6. Without a first dot, npos is passed on as it is,
  // because npos + 1 would wrap to 0 and search from the start.
  const size_t a = jwt.find('.'), b = jwt.find('.', a == std::string::npos ? a : a + 1);
  if (a == std::string::npos || b == std::string::npos) return refuse("not a JWT");
  // With exceptions turned off, malformed text parses to a discarded value, which the is_object
  // checks below turn into a refusal.
  const json header = json::parse(FromBase64URL(jwt.substr(0, a)), nullptr, false);
  const std::string claims_text = FromBase64URL(jwt.substr(a + 1, b - a - 1));
  const json claims = json::parse(claims_text, nullptr, false);
  std::string key;
  {
    // The key is copied out so that the RSA check runs without the lock, which is taken again only
    // to record success.
    std::lock_guard lock(mu_);
    key = public_key_;
  }
  if (!header.is_object() || header.value("alg", "") != "RS256" ||
      header.value("typ", "") != "JWT") {
    return refuse("bad header");
  }
  if (!VerifyRS256(key, jwt.substr(0, b), FromBase64URL(jwt.substr(b + 1))))
    return refuse("Invalid JWT Signature.");
  // The lifetime must be exactly 3600 seconds, for example iat 1000 with exp 4600. Neither time is
  // compared with the clock.
  if (!claims.is_object() || claims.value("aud", "") != Url() + "/token" ||
      !claims["iat"].is_number_integer() || !claims["exp"].is_number_integer() ||
      claims["exp"].get<int64_t>() - claims["iat"].get<int64_t>() != 3600) {
    return refuse("bad claims");
  }
  std::lock_guard lock(mu_);
  ++tokens_;
  last_claims_ = claims_text;
  Json(resp, 200, {{"access_token", kAccessToken}, {"expires_in", 3599}, {"token_type", "Bearer"}});
}

void FakeGoogle::HandleCompute(const lib::http::ServerRequest& req,
                               lib::http::ServerResponse& resp) {
  // /compute/v1/projects/<p>/zones/<z>/<kind>/<name>[/attachDisk]
  std::vector<std::string> parts;
  // Splits what follows the fixed prefix at each slash: "projects/p1/zones/z1/disks/d1" gives 6
  // parts, and an instance path ending in "/attachDisk" gives 7. The routes below tell the two
  // forms apart by that count.
  size_t start = std::string("/compute/v1/").size();
  while (start <= req.path.size()) {
    size_t end = req.path.find('/', start);
    if (end == std::string::npos) end = req.path.size();
    parts.push_back(req.path.substr(start, end - start));
    start = end + 1;
  }
  if (parts.size() < 6 || parts[0] != "projects" || parts[2] != "zones")
    return ApiError(resp, 404, "Not Found");
  const std::string& kind = parts[4];
  const std::string& name = parts[5];
  std::lock_guard lock(mu_);
  // Builds the one operation this fake knows. The lambda reads op_error_, so it must be called
  // with mu_ held, as it is below.
  auto op = [&](const std::string& status) {
    json o = {{"kind", "compute#operation"},
              {"id", "8123456789012345678"},
              {"name", "operation-1"},
              {"operationType", "attachDisk"},
              {"status", status},
              {"progress", status == "DONE" ? 100 : 0}};
    if (status == "DONE" && !op_error_.empty()) {
      o["error"] = json::parse(op_error_);
      o["httpErrorStatusCode"] = 400;
    }
    return o;
  };
  if (kind == "instances" && parts.size() == 7 && parts[6] == "attachDisk" &&
      req.method == "POST") {
    // The body is only recorded; the instance's JSON does not change, so a test that expects the
    // disk there must call SetInstance itself.
    attach_bodies_.push_back(req.body);
    return Json(resp, 200, op(statuses_.empty() ? "DONE" : statuses_[0]));
  }
  if (kind == "instances" && parts.size() == 6 && req.method == "GET") {
    json inst = json::parse(instance_, nullptr, false);
    if (!inst.is_object() || inst.value("name", "") != name) {
      return ApiError(resp, 404,
                      "The resource 'projects/" + parts[1] + "/zones/" + parts[3] + "/instances/" +
                          name + "' was not found");
    }
    return Json(resp, 200, inst);
  }
  if (kind == "disks" && parts.size() == 6 && req.method == "GET") {
    auto it = disks_.find(name);
    if (it == disks_.end()) {
      return ApiError(resp, 404,
                      "The resource 'projects/" + parts[1] + "/zones/" + parts[3] + "/disks/" +
                          name + "' was not found");
    }
    return Json(resp, 200, json::parse(it->second));
  }
  if (kind == "operations" && parts.size() == 6 && req.method == "GET") {
    if (fail_op_gets_) return ApiError(resp, fail_op_gets_, "Internal error");
    // Index 0 was already used by the attachDisk reply, so GETs start at 1 and stop at the last
    // entry. With PENDING, RUNNING, DONE the POST answers PENDING, the first GET RUNNING, and the
    // second and later ones DONE.
    const size_t i = std::min(op_gets_ + 1, statuses_.empty() ? size_t(0) : statuses_.size() - 1);
    ++op_gets_;
    return Json(resp, 200, op(statuses_.empty() ? "DONE" : statuses_[i]));
  }
  ApiError(resp, 404, "Not Found");
}

// Generation and size are written as decimal strings, as the storage API does for 64-bit numbers.
// Both times are those of the latest store, since an overwrite keeps nothing of the earlier
// object.
nlohmann::json FakeGoogle::ObjectMeta(const std::string& bucket, const std::string& name,
                                      const Object& o) {
  return json{{"kind", "storage#object"},
              {"id", bucket + "/" + name + "/" + std::to_string(o.generation)},
              {"name", name},
              {"bucket", bucket},
              {"generation", std::to_string(o.generation)},
              {"size", std::to_string(o.content.size())},
              {"md5Hash", lib::base64::Encode(Md5(o.content))},
              {"updated", o.updated},
              {"timeCreated", o.updated}};
}

// Creates or overwrites the object; mu_ must be held. One counter serves all objects, so a
// generation is not reused even when a name is deleted and stored again.
nlohmann::json FakeGoogle::StoreObject(const std::string& bucket, const std::string& name,
                                       std::string content) {
  Object& o = objects_[bucket + "/" + name];
  o.content = std::move(content);
  o.updated = Now();
  o.generation = ++generation_;
  return ObjectMeta(bucket, name, o);
}

// The resumable protocol: POST opens a session (its address in Location), each PUT carries
// "Content-Range: bytes first-last/total" starting where the session's bytes end; a chunk
// that is not the last must be a multiple of 256 KiB. 308 with "Range: bytes=0-N" until the
// last byte arrives, then 200 with the object. Called with mu_ held.
void FakeGoogle::HandleResumable(const lib::http::ServerRequest& req,
                                 lib::http::ServerResponse& resp, const std::string& bucket,
                                 std::map<std::string, std::string>& query) {
  if (req.method == "POST") {
    const json m = json::parse(req.body, nullptr, false);
    if (!m.is_object() || m.value("name", "").empty()) return ApiError(resp, 400, "Required");
    // The name comes from the JSON body, not the query. The total announced in
    // X-Upload-Content-Length is fixed here, and each PUT must repeat it in its Content-Range.
    const std::string id = "session-" + std::to_string(++sessions_opened_);
    sessions_[id] = {bucket, m.value("name", ""),
                     std::strtoll(req.headers.Get("X-Upload-Content-Length").c_str(), nullptr, 10),
                     ""};
    resp.status = 200;
    resp.headers.Set("Location", session_location_.empty()
                                     ? Url() + "/upload/storage/v1/b/" + bucket +
                                           "/o?uploadType=resumable&upload_id=" + id
                                     : session_location_);
    return;
  }
  auto it = sessions_.find(query["upload_id"]);
  if (req.method != "PUT" || it == sessions_.end())
    return ApiError(resp, 404, "No such upload session");
  Session& s = it->second;
  ++chunks_;
  long long first = 0, last = 0, total = 0;
  const std::string range = req.headers.Get("Content-Range");
  // With 262144 bytes stored of 300000, the next valid chunk is "bytes 262144-299999/300000" with
  // a body of 37856 bytes; as the last chunk it need not be a multiple of 256 KiB. A chunk that
  // leaves a gap or repeats stored bytes is refused.
  if (std::sscanf(range.c_str(), "bytes %lld-%lld/%lld", &first, &last, &total) != 3 ||
      total != s.total || first != static_cast<long long>(s.data.size()) || last < first ||
      last - first + 1 != static_cast<long long>(req.body.size()) ||
      (last + 1 < total && req.body.size() % (256 << 10) != 0)) {
    return ApiError(resp, 400, "Invalid request: Content-Range " + range);
  }
  // Answered before anything is stored, so the session stays as it was and the client can send the
  // same chunk again.
  if (final_chunk_status_ != 0 && last + 1 == total)
    return ApiError(resp, final_chunk_status_, "Backend Error");
  // With a limit of 100000, a chunk of 262144 bytes leaves "Range: bytes=0-99999", and the next
  // PUT must start at 100000. A last chunk that is cut short gets 308 too, because completion is
  // judged by the bytes stored.
  size_t keep = req.body.size();
  if (keep_at_most_ > 0 && keep > keep_at_most_) keep = keep_at_most_;
  s.data.append(req.body, 0, keep);
  if (static_cast<long long>(s.data.size()) == s.total) {
    // The session is moved out first because s refers to the map entry that erase destroys.
    Session done = std::move(s);
    sessions_.erase(it);
    return Json(resp, 200, StoreObject(done.bucket, done.name, std::move(done.data)));
  }
  resp.status = 308;
  resp.content_type = "";
  if (!s.data.empty()) resp.headers.Set("Range", "bytes=0-" + std::to_string(s.data.size() - 1));
}

void FakeGoogle::HandleStorage(const lib::http::ServerRequest& req,
                               lib::http::ServerResponse& resp) {
  const bool upload = req.path.rfind("/upload/", 0) == 0;
  // Leaves "bucket/o" or "bucket/o/object". For "b1/o/dir/x.txt" the slash is at 2 and the object
  // starts at 5, so object names may contain slashes themselves; it is empty for uploads and
  // listings.
  const std::string rest = req.path.substr(upload ? std::string("/upload/storage/v1/b/").size()
                                                  : std::string("/storage/v1/b/").size());
  const size_t slash = rest.find('/');
  if (slash == std::string::npos || rest.compare(slash, 2, "/o") != 0)
    return ApiError(resp, 404, "Not Found");
  const std::string bucket = rest.substr(0, slash);
  const std::string object = rest.size() > slash + 3 ? rest.substr(slash + 3) : "";
  const size_t q = req.target.find('?');
  auto query = Query(q == std::string::npos ? "" : req.target.substr(q + 1));
  // Held until the reply is complete; HandleResumable and StoreObject rely on it and do not lock
  // for themselves.
  std::lock_guard lock(mu_);
  auto meta = [&](const std::string& name, const Object& o) { return ObjectMeta(bucket, name, o); };
  if (upload && query["uploadType"] == "resumable")
    return HandleResumable(req, resp, bucket, query);
  if (upload && req.method == "POST") {
    std::string name, content;
    if (query["uploadType"] == "media") {
      name = query["name"];
      content = req.body;
    } else if (query["uploadType"] == "multipart") {
      const std::string ct = req.headers.Get("Content-Type");
      const size_t bpos = ct.find("boundary=");
      if (bpos == std::string::npos) return ApiError(resp, 400, "no boundary");
      // Everything after "boundary=" counts as the boundary, so it has to be the last parameter of
      // the header.
      const std::string delim = "--" + ct.substr(bpos + 9);
      // Part 1: metadata JSON; part 2: media.
      const size_t p1 = req.body.find(delim);
      const size_t h1 = req.body.find("\r\n\r\n", p1);
      const size_t p2 = req.body.find("\r\n" + delim, h1);
      const size_t h2 = req.body.find("\r\n\r\n", p2 + 2);
      const size_t end = req.body.rfind("\r\n" + delim + "--");
      // The last condition keeps the media length, end - h2 - 4, from wrapping below zero. When
      // end equals h2 + 4 the media part is empty, which is accepted.
      if (p1 == std::string::npos || h1 == std::string::npos || p2 == std::string::npos ||
          h2 == std::string::npos || end == std::string::npos || end < h2 + 4) {
        return ApiError(resp, 400, "bad multipart body");
      }
      const json m = json::parse(req.body.substr(h1 + 4, p2 - h1 - 4), nullptr, false);
      if (!m.is_object()) return ApiError(resp, 400, "bad metadata part");
      name = m.value("name", "");
      content = req.body.substr(h2 + 4, end - h2 - 4);
    } else {
      return ApiError(resp, 400, "unsupported uploadType");
    }
    if (name.empty()) return ApiError(resp, 400, "Required");
    return Json(resp, 200, StoreObject(bucket, name, std::move(content)));
  }
  if (object.empty() && req.method == "GET") {
    ++pages_;
    // Keys are "bucket/name" in sorted order, so the matches for a prefix lie next to each other.
    // The page token is the last name served, and upper_bound resumes just after it, even if that
    // object has since been deleted.
    const std::string prefix = bucket + "/" + query["prefix"];
    auto it = query["pageToken"].empty() ? objects_.lower_bound(prefix)
                                         : objects_.upper_bound(bucket + "/" + query["pageToken"]);
    json items = json::array();
    std::string last;
    for (; it != objects_.end() && it->first.rfind(prefix, 0) == 0 && items.size() < page_size_;
         ++it) {
      last = it->first.substr(bucket.size() + 1);
      items.push_back(meta(last, it->second));
    }
    json page = {{"kind", "storage#objects"}};
    if (!items.empty()) page["items"] = items;
    // A token is given only when another match remains. With page size 2 and objects a, b and c,
    // the first page holds a and b with token "b"; the second holds c and has no token.
    if (it != objects_.end() && it->first.rfind(prefix, 0) == 0) page["nextPageToken"] = last;
    return Json(resp, 200, page);
  }
  if (req.method == "GET" && query["alt"] == "media") {
    // A writer that raced this reader: the object is replaced before the read is answered.
    if (auto racing = replace_before_read_.find(bucket + "/" + object);
        racing != replace_before_read_.end() && !racing->second.empty()) {
      // This happens before the lookup and the generation check below, so a plain read gets the
      // new content, while a read pinned to the earlier generation gets 404.
      StoreObject(bucket, object, std::move(racing->second.front()));
      racing->second.erase(racing->second.begin());
    }
  }
  auto found = objects_.find(bucket + "/" + object);
  if (found == objects_.end())
    return ApiError(resp, 404, "No such object: " + bucket + "/" + object);
  // Without versioning only the live generation exists: any other is not found.
  if (!query["generation"].empty() &&
      query["generation"] != std::to_string(found->second.generation))
    return ApiError(resp, 404, "No such object: " + bucket + "/" + object);
  if (req.method == "DELETE") {
    objects_.erase(found);
    resp.status = 204;
    resp.content_type = "";
    return;
  }
  if (req.method == "GET" && query["alt"] == "media") {
    resp.content_type = "application/octet-stream";
    resp.body = found->second.content;
    return;
  }
  if (req.method == "GET") return Json(resp, 200, meta(object, found->second));
  // Reached when the object exists but the method is neither GET nor DELETE; an unknown object has
  // already been answered with 404.
  ApiError(resp, 405, "Method Not Allowed");
}

}  // namespace tolvo::testing
