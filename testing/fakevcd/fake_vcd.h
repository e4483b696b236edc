// A loopback fake of vCloud Director for tests: HTTPS (or plain HTTP) on 127.0.0.1, answering
// from XML documents in the API's formats (testing/fakevcd/docs, "{BASE}" standing for the
// server's base address) and from a small stateful model:
//
//   /api/versions                       the versions document (two VersionInfo entries)
//   POST /api/sessions                  checks Basic "user@org:password", issues a token in
//                                       "x-vcloud-authorization" and answers the session links
//   DELETE /api/session                 logout
//   /api/org/1, /api/admin/org/1        the organisation and its administrative view
//   /api/admin/org/1/catalogs           POST: creates an administrative catalog (answer with a
//   task) /api/admin/catalog/1                GET, PUT (echoed), DELETE /api/catalog/1 the catalog
//   with its items (in two CatalogItems groups) POST /api/catalog/1/action/upload   creates a media
//   item with an upload link and task /api/catalogItem/N, /api/media/N    the items and media;
//   DELETE removes an item, PUT renames it PUT /transfer/N/file                stores the content
//   and ends the upload task POST /api/media/N/action/enableDownload   a task; the file then has a
//   download link GET /transfer/N/download            the content /api/task/N tasks walking through
//   scripted statuses /api/query                          pages of VMRecord results (page, pageSize
//   parameters) /api/vdc/1                          the VDC "vdc1": a vApp entity "d1" and the
//   model's disks
//                                       (its own entities, in order), two storage profiles
//   POST /api/vdc/1/disk                creates a disk (answer: the disk with a creation task)
//   /api/disk/N                         GET; PUT renames/resizes (a task); DELETE removes (a task)
//   GET /api/disk/N/attachedVms         the machine the disk is attached to (Vms)
//   /api/vApp/vapp-1                    the vApp "d1" (docs/vapp.xml) whose children are the
//                                       model's machines ("Children" left out when there are
//                                       none); POST .../action/recomposeVApp, deploy, undeploy
//                                       and DELETE answer a task
//   GET /api/admin/vdc/1/edgeGateways   the edge gateway query: two records named "gw1", the
//                                       later one /api/admin/edgeGateway/1
//   /api/admin/edgeGateway/1            the gateway (docs/edgegateway.xml, or the prefixed
//                                       form of PrefixGatewayNamespace); POST
//                                       .../action/configureServices answers a task
//   /api/admin/network/1                the network "net1" (docs/network.xml); DELETE answers a
//   task POST /api/admin/vdc/1/networks      answers the network with a creation task POST
//   /api/vdc/1/action/composeVApp, instantiateVAppTemplate   answer with a task /api/vApp/vm-N the
//   model's machines (docs/vm.xml); POST .../disk/action/attach
//                                       and .../detach (a task) attach and detach a disk of the
//                                       model; POST .../action/reconfigureVm takes the name and the
//                                       processor and memory counts of the body (a task); the power
//                                       and nested-hypervisor actions answer a task
//
// Every request but the versions and the login needs a token that the fake issued and that
// has not been expired (ExpireTokens); others get 401 with an Error body. Every request is
// recorded in the journal (method, path, raw query, header fields as received, body).
// Scripted replies for a method and path are answered first, in order, before the built-in
// behaviour. Thread-safe; the handlers run on the server's threads.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/http/http.h"
#include "testing/loopback/loopback_server.h"

namespace tolvo::testing::fakevcd {

struct Recorded {
  std::string method;
  std::string path;
  std::string query;   // raw, without "?"
  std::string target;  // as sent: path and query
  lib::http::Headers headers;
  std::string body;
};

struct Reply {
  int status = 200;
  lib::http::Headers headers;
  std::string body;
};

struct Options {
  // PEM certificate and key for HTTPS; both empty: plain HTTP.
  std::string cert_pem;
  std::string key_pem;
  std::string user = "user";
  std::string password = "pw";
  std::string org = "acme";
};

// An Error body as the API writes it.
std::string ErrorBody(int major, const std::string& minor, const std::string& message);

class FakeVcd {
 public:
  static Result<std::unique_ptr<FakeVcd>> Start(Options options);
  ~FakeVcd();
  FakeVcd(const FakeVcd&) = delete;
  FakeVcd& operator=(const FakeVcd&) = delete;

  // "https://127.0.0.1:PORT" (or http).
  std::string Base() const;
  // Base() + "/api".
  std::string API() const { return Base() + "/api"; }
  // A document of docs/ with "{BASE}" replaced.
  std::string Doc(const std::string& name) const;

  std::vector<Recorded> Journal() const;
  void ClearJournal();
  // Requests of the journal with this method and path.
  std::vector<Recorded> Sent(const std::string& method, const std::string& path) const;

  void Script(const std::string& method, const std::string& path, Reply reply);
  // The n-th request from now (0: the next) whose method matches and whose path begins with
  // the prefix gets the reply instead of the built-in behaviour.
  void ScriptNth(const std::string& method, const std::string& path_prefix, int n, Reply reply);
  // As vCloud Director does: an upload or rename to a name another item has is refused
  // (400 DUPLICATE_NAME). Off by default. PUT /api/catalogItem/N renames an item either way.
  void RefuseDuplicateNames(bool refuse);
  // The gateway is answered as docs/edgegateway-prefixed.xml: the vCloud namespace bound to
  // the prefix "vcloud" on the root (no default namespace), an extension element in another
  // namespace inside the NAT service. Off by default.
  void PrefixGatewayNamespace(bool prefixed);
  // Tokens issued so far stop being accepted.
  void ExpireTokens();
  std::string LastToken() const;

  // A task at /api/task/N whose GETs walk through the statuses (the last one stays).
  // Returns its href.
  std::string NewTask(std::vector<std::string> statuses, const std::string& name = "task",
                      const std::string& description = "");
  int TaskPolls(const std::string& href) const;

  // The catalog's model.
  struct Item {
    int id = 0;
    std::string name;
    std::string content;
    bool uploaded = false;
    bool download_enabled = false;
    std::string upload_task;  // href
    std::string created;      // DateCreated: the wall clock's time when the item was made
  };
  // Adds an item whose content is already uploaded and downloadable.
  void AddItem(const std::string& name, const std::string& content);
  std::vector<Item> Items() const;

  // The VDC's disks, listed among its resource entities in this order.
  struct DiskState {
    int id = 0;
    std::string name;
    int64_t size = 0;
    std::string attached_vm;  // href; "" when attached to none
    // Where the machine it is attached to has it: SCSI bus (controller) and unit number. An
    // attach without them places it on bus 0 at the lowest unit from 1 up that no other disk
    // of that machine uses there.
    int bus = 0, unit = -1;
  };
  // Returns the disk's href. The disk is listed in its machine's hardware section as a hard
  // disk item (resource type 17) on the SCSI controller of its bus (bus 0 is the document's
  // "SCSI Controller 0"; others are added), its HostResource naming the disk.
  std::string AddDisk(const std::string& name, int64_t size, const std::string& attached_vm = "",
                      int bus = 0, int unit = -1);
  // A unit number for AddDisk that lists the disk's item without one.
  static constexpr int kNoUnit = -2;
  // Further items (OVF XML, as vCloud Director writes them) listed in the machine's hardware
  // section after its disks: other controllers and their disks.
  void AddHardwareItems(const std::string& vm_href, const std::string& items);
  std::vector<DiskState> Disks() const;

  // The machines.
  struct VmState {
    int id = 0;
    std::string name;
    int64_t cpus = 2, memory_mb = 4096, status = 4;
    std::string last_action;  // the path after the machine's href of the last action
  };
  // Returns the machine's href.
  std::string AddVM(const std::string& name);
  std::vector<VmState> VMs() const;

  // The number of records /api/query pages over.
  void SetQueryRecords(int n);

 private:
  FakeVcd() = default;
  void Handle(const lib::http::ServerRequest& req, lib::http::ServerResponse& resp);
  bool Authorized(const lib::http::ServerRequest& req) const;
  void Builtin(const lib::http::ServerRequest& req, lib::http::ServerResponse& resp);
  std::string TaskXML(const std::string& id) const;
  std::string CatalogXML() const;
  std::string CatalogItemXML(const Item& item) const;
  std::string MediaXML(const Item& item) const;
  std::string QueryXML(const std::map<std::string, std::string>& params) const;
  Item* FindItem(int id);
  std::string VdcXML() const;
  std::string DiskXML(const DiskState& disk, const std::string& task) const;
  DiskState* FindDisk(int id);
  int FreeUnit(const std::string& vm_href, int bus) const;
  std::string VmXML(const VmState& vm) const;
  std::string VAppXML() const;
  bool HandleVApp(const lib::http::ServerRequest& req, lib::http::ServerResponse& resp);
  VmState* FindVM(int id);
  bool HandleVM(const lib::http::ServerRequest& req, lib::http::ServerResponse& resp);

  Options options_;
  std::map<std::string, std::string> extra_items_;  // by machine href
  std::string docs_dir_;
  std::unique_ptr<LoopbackServer> server_;
  bool tls_ = false;

  mutable std::mutex mu_;
  std::vector<Recorded> journal_;
  std::map<std::pair<std::string, std::string>, std::vector<Reply>> scripted_;
  std::vector<std::string> tokens_;
  size_t expired_before_ = 0;
  int next_id_ = 100;
  struct TaskState {
    std::string name, description;
    std::vector<std::string> statuses;
    int polls = 0;
    bool canceled = false;
  };
  std::map<std::string, TaskState> tasks_;  // by id
  std::vector<Item> items_;
  std::vector<DiskState> disks_;
  std::vector<VmState> vms_;
  int query_records_ = 3;
  struct NthReply {
    std::string method, prefix;
    int n = 0;
    Reply reply;
  };
  std::vector<NthReply> nth_;
  bool refuse_duplicates_ = false;
  bool prefixed_gateway_ = false;
};

}  // namespace tolvo::testing::fakevcd
