// A loopback stand-in for the Google services the system calls, for tests.
//
//   testing::FakeGoogle g;                        // serves on 127.0.0.1, any port
//   g.SetMetadata("project/project-id", "p1");    // GCE_METADATA_HOST=g.HostPort()
//   g.SetPublicKey(pem);                          // the token endpoint checks RS256 with it
//   g.SetInstance("p1", "z1", "db-1", json);      // Compute: instances.get
//   g.PushOperationStatuses({"PENDING", "RUNNING", "DONE"});
//
// Metadata: GET /computeMetadata/v1/<path> with "Metadata-Flavor: Google" (else 403); unknown
// paths 404; "/" answers 200; every such reply carries "Metadata-Flavor: Google" unless
// SetMetadataFlavorReply(false) (a stand-in for a proxy answering for the metadata host). Token:
// POST /token with a JWT-bearer form whose assertion must verify against the public key, carry aud
// = Url()+"/token" and an exp 3600 s after iat (else 400 {"error": "invalid_grant"}); answers
// kAccessToken. Compute and Storage need "Authorization: Bearer <kAccessToken>" (else 401). Storage
// keeps objects in memory, lists them in byte order, PageSize() per page, with page tokens; md5Hash
// is the Base64 MD5; a media read names a generation or reads the live one, and a bucket keeps
// no other generation (a read of a replaced one is 404). Uploads: uploadType media, multipart and
// resumable (sessions checked as Cloud Storage does: each chunk starts where the session's bytes
// end and all but the last are multiples of 256 KiB). Every reply carries the server's "Date"
// (this machine's clock), as every reply of Cloud Storage does, an error's too. Thread-safe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lib/http/http.h"
#include "testing/loopback/loopback_server.h"

namespace tolvo::testing {

inline constexpr const char* kAccessToken = "ya29.fixture-access-token";

class FakeGoogle {
 public:
  struct Recorded {
    std::string method;
    std::string target;
    lib::http::Headers headers;
    std::string body;
  };

  FakeGoogle();
  ~FakeGoogle();
  FakeGoogle(const FakeGoogle&) = delete;
  FakeGoogle& operator=(const FakeGoogle&) = delete;

  std::string Url() const;
  std::string HostPort() const;
  // An environment reader that names this fixture as GCE_METADATA_HOST and the key file as
  // GOOGLE_APPLICATION_CREDENTIALS, and nothing else.
  std::function<std::optional<std::string>(const char*)> Environment(std::string key_file) const;

  void SetMetadata(const std::string& path, const std::string& value);
  void SetMetadataFlavorReply(bool on);
  void SetPublicKey(const std::string& pem);
  // Makes an RSA key pair with `openssl genpkey` in the directory, trusts its public half and
  // writes a service-account key file whose token_uri is this fixture; returns its path ("" when
  // openssl failed).
  std::string WriteServiceAccountFile(const std::string& dir);
  int TokensIssued() const;
  // The last assertion's decoded claims (JSON text).
  std::string LastClaims() const;

  // Compute: the instance and disk records (JSON text) answered by get.
  void SetInstance(const std::string& json);
  void SetDisk(const std::string& name, const std::string& json);
  // Statuses the operation reports, one per get (the last repeats); an attach answers the first.
  void SetOperationStatuses(std::vector<std::string> statuses, std::string error_json = "");
  // The body of every attachDisk request.
  std::vector<std::string> AttachBodies() const;
  // A status and body every Compute operations.get answers instead (0: off).
  void FailOperationGets(int status);

  // Storage.
  void SetPageSize(size_t n);
  // A resumable session keeps at most this many bytes of each chunk (0: all), as a server
  // that persisted only part of a request does; its 308 reply then says where to resume.
  void SetResumableKeepAtMost(size_t bytes);
  // The Location a session opens with ("": its own address on this fixture).
  void SetResumableLocation(std::string location);
  // The next media reads (alt=media) of the object each find it replaced first, by one content
  // of the list in turn (a new generation), as by a writer that raced the reader between its
  // metadata and its media request.
  void ReplaceBeforeMediaReads(const std::string& bucket, const std::string& name,
                               std::vector<std::string> contents);
  // The chunk that would complete a session is refused with this status, its bytes not kept
  // (0: off).
  void SetFinalChunkStatus(int status);
  // Chunk requests (PUT) received by resumable sessions.
  int ResumableChunks() const;
  int ListPagesServed() const;

  // Every request, its body cut at 1 MiB.
  std::vector<Recorded> Requests() const;

 private:
  void Handle(const lib::http::ServerRequest& req, lib::http::ServerResponse& resp);
  void HandleToken(const lib::http::ServerRequest& req, lib::http::ServerResponse& resp);
  void HandleCompute(const lib::http::ServerRequest& req, lib::http::ServerResponse& resp);
  void HandleStorage(const lib::http::ServerRequest& req, lib::http::ServerResponse& resp);

  struct Object {
    std::string content;
    std::string updated;
    int64_t generation = 0;
  };
  struct Session {
    std::string bucket, name;
    long long total = 0;
    std::string data;
  };
  void HandleResumable(const lib::http::ServerRequest& req, lib::http::ServerResponse& resp,
                       const std::string& bucket, std::map<std::string, std::string>& query);
  static nlohmann::json ObjectMeta(const std::string& bucket, const std::string& name,
                                   const Object& o);
  nlohmann::json StoreObject(const std::string& bucket, const std::string& name,
                             std::string content);

  mutable std::mutex mu_;
  std::map<std::string, std::string> metadata_;
  bool metadata_flavor_ = true;
  std::string public_key_;
  int tokens_ = 0;
  std::string last_claims_;
  std::string instance_;
  std::map<std::string, std::string> disks_;
  std::vector<std::string> statuses_{"DONE"};
  std::string op_error_;
  size_t op_gets_ = 0;
  int fail_op_gets_ = 0;
  std::vector<std::string> attach_bodies_;
  std::map<std::string, Object> objects_;
  std::map<std::string, std::vector<std::string>> replace_before_read_;
  std::map<std::string, Session> sessions_;
  int sessions_opened_ = 0;
  int chunks_ = 0;
  size_t keep_at_most_ = 0;
  int final_chunk_status_ = 0;
  std::string session_location_;
  size_t page_size_ = 1000;
  int pages_ = 0;
  int64_t generation_ = 0;
  std::vector<Recorded> requests_;
  std::unique_ptr<LoopbackServer> server_;
};

}  // namespace tolvo::testing
