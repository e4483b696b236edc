// The store kept as files in one folder of a vSphere datastore: the object "data/node/x" is the
// file "<datastore path>/data/node/x" of the datastore, reached through the vSphere SOAP
// interface ("<api url>/sdk") and the datastore's HTTP file transfer ("/folder/...").
//
// - ModTime is the time the datastore reports for the file; SHA256hash and ETag are always
//   empty, so GetObjectIfModified always returns the content.
// - A listing is one recursive datastore search of the folder that the prefix names: every file
//   below it at any depth, nothing when no such folder exists ("data/master/master-" lists
//   nothing even when "data/master/master-0.tgz" exists). It is not a plain string prefix.
// - A write uploads "<file>.<7 letters>-partial" and moves it over the file (force), so the
//   file never holds partial content. When the move fails the temporary file is deleted; only
//   when that fails too does it stay, and listings then show it under its temporary name.
// - A name that is a folder of the datastore is no object: reading or deleting it is not-exist,
//   so a delete never removes a folder with the objects below it.
// - The session: an operation whose request finds the session ended (the NotAuthenticated
//   fault, or 401 from the file transfer) logs in again once with the kept credentials and
//   repeats the request. The password appears in no error or log line.
// - Every SOAP call and transfer has the client's time limit (SoapOptions::call_timeout) and
//   every task wait VSphereStoreOptions::task_limit.
//
// Close logs out. Not thread-safe: one caller at a time.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/pkg/object-store/objectstore.h"
#include "lib/vsphere/vim.h"

namespace tolvo::objectstore {

struct VSphereStoreOptions {
  std::string root_ca_pem;  // trusted roots instead of the system's (tests)
  std::chrono::seconds call_timeout{120};
  std::chrono::seconds task_limit{300};  // each task wait (search, move, delete)
  bool proxy_from_environment = true;
};

class VMWareVSphereStore final : public ObjectStore {
 public:
  Error Close() override;
  Error DeleteObject(std::string_view name) override;
  GetResult GetObjectIfModified(std::string_view name, std::string_view etag) override;
  InfoResult GetObjectInfo(std::string_view name) override;
  ListResult ListObjects(std::string_view prefix) override;
  Error PutObject(std::string_view name, std::string content, TimePoint mod_time) override;

  std::unique_ptr<lib::vsphere::SoapClient> vSphereClient;
  lib::vsphere::ServiceContent service;
  std::string username;  // kept for re-login, with the password
  std::string password;
  lib::vsphere::Object datacenter;
  lib::vsphere::Object datastore;
  lib::vsphere::MoRef browser;  // the datastore's browser (read at construction and by listings)
  std::string datastorePath;
  std::chrono::seconds task_limit{300};

  // The file of an object below the datastore's root ("secret-store/data/node/x").
  std::string filePath(std::string_view name) const;
  // The datacenter's inventory path without the leading "/" (dcPath of the file transfer).
  std::string datacenterPath() const;
  // "[ds] secret-store/data/node" for a name or prefix.
  std::string datastoreFilePath(std::string_view name) const;

  // After a failed request: with the NotAuthenticated fault and a re-login left, logs in
  // again and asks for a repeat (true); a failed login is "vSphere ObjectStore: refreshing
  // session: ..."; without a re-login left, "Getting NotAuthenticated after successful (?)
  // login attempt: ...". Any other error comes back unchanged.
  Result<bool> tryRelogin(const Error& err, int& relogins_left);

 private:
  template <typename F>
  auto Marked(int& relogins_left, F request) -> decltype(request());

  struct Stat {
    int64_t size = 0;
    TimePoint mod_time{};
  };
  // The file's entry by a search of its folder; not-exist for a missing folder or file.
  Result<Stat> stat(const std::string& file_path) const;
  Result<lib::vsphere::TaskResult> wait(const lib::vsphere::MoRef& task) const;
  Error removeTemporary(const std::string& temporary) const;
};

// Logged in, with the datacenter and the datastore found by name.
Result<ObjectStorePtr> NewVMWareVSphereStore(const std::string& api_url, bool insecure,
                                             const std::string& user, const std::string& password,
                                             const std::string& datacenter,
                                             const std::string& datastore,
                                             const std::string& datastore_path,
                                             const VSphereStoreOptions& options = {});

bool isNotAuthenticated(const Error& err);
// A failed task whose fault is FileNotFound (a search of a folder that does not exist).
bool isNotADirectory(const Error& err);
// The not-exist error for the FileNotFound fault; other errors unchanged.
Error vsphereErrorToNotExist(const Error& err);

}  // namespace tolvo::objectstore
