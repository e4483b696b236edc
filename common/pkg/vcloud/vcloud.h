// A client of the vCloud Director REST interface (API version 20.0, XML bodies).
//
//   auto vcd = vcloud::NewVCDClient("https://vcd.example/api", /*insecure=*/false);
//   if (!vcd) return vcd.error();
//   if (auto err = (*vcd)->Authenticate(user, password, org_name)) return err;
//   auto org = (*vcd)->GetOrg();                     // Org wrapper
//   auto catalog = org->FindCatalog("store");       // navigation follows the records' links
//   auto task = catalog->UploadMedia("a/b.yaml", bytes);
//   if (auto err = task->WaitTaskCompletion()) ...  // bounded: see ClientOptions
//   (*vcd)->Disconnect();
//
// The session (VCDClient) holds the one Client of the session: endpoint, API version, token
// and the HTTP transport. Resource wrappers (Org, Catalog, Media, Task, ...) pair a shared
// pointer to their decoded record (types.h) with a pointer to that Client, which must outlive
// them; copies of a wrapper share the record until one of them replaces it (Refresh replaces
// it in the copy it is called on, and only on success). Nothing here starts a thread, takes a
// lock or retries; a session and its wrappers are used by one thread at a time.
//
// Limits (ClientOptions): every request has a connect limit (120 s, TLS handshake included)
// and an overall limit (10 min); a body is kept in memory up to 64 MiB and XML records are
// read within xmlrec::Limits (16 MiB, depth 128, no DTDs); at most 10 redirects are followed
// and only within the same scheme, host and port, so the session token never goes to another
// host (every address sent to, hrefs of answers and redirects alike, is judged as the
// transport's own parser reads it, and one naming a user is refused); a task wait ends after
// task_wait_limit (30 min) with "task %s did not complete within %s"; an operation that the server
// answers "busy" runs again every 3 s for at most task_wait_limit too. These are deliberate bounds
// where the service contract sets none.
//
// Secrets: the password and the session token go only into request headers. No error text of
// this package holds them (transport errors name the method and the URL only). Request bodies
// that some operations write as plain "[DEBUG]"/"[TRACE]" lines, or print on standard output
// when VCLOUD_DEBUG is exactly "true", have their passwords and shared secrets masked.
//
// Errors are of two kinds, as each operation states: plain errors whose text embeds the cause,
// and wrapped errors ("message: cause") that also carry the call stack. An error answered by
// the server is "API Error: %d: %s" with the body's majorErrorCode and message.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/pkg/vcloud/types/v56/types.h"
#include "lib/clock/clock.h"
#include "lib/errors/errors.h"
#include "lib/http/http.h"
#include "lib/url/url.h"

namespace tolvo::vcloud {

using Params = std::map<std::string, std::string>;

inline constexpr const char* kAPIVersion = "20.0";
inline constexpr std::chrono::seconds kConnectTimeout{120};
inline constexpr std::chrono::seconds kRequestTimeout{600};
inline constexpr int64_t kMaxBodyBytes = 64 << 20;
inline constexpr int kMaxRedirects = 10;
inline constexpr std::chrono::seconds kTaskPollInterval{1};
inline constexpr std::chrono::seconds kTaskWaitLimit{30 * 60};

struct ClientOptions {
  // Skip the check of the server's certificate (a setting the user asks for plainly).
  bool insecure = false;
  // PEM roots that replace the system's trust store ("" keeps the system's).
  std::string root_ca_pem;
  std::chrono::seconds connect_timeout = kConnectTimeout;
  std::chrono::seconds request_timeout = kRequestTimeout;
  std::chrono::seconds task_wait_limit = kTaskWaitLimit;
  bool proxy_from_environment = true;
  // Seams for the task wait (null: the process-wide defaults).
  lib::clock::Clock* clock = nullptr;
  lib::clock::Sleeper* sleeper = nullptr;
  // Where the plain "[DEBUG]" and "[TRACE]" lines of some operations go (null: the
  // process-wide sink of SetRawLogSink). Secrets in them are masked before they get here.
  std::function<void(std::string_view)> raw_log;
};

// Where the plain lines of clients without their own raw_log go: the process sets it once at
// start-up to its log output. Unset: standard error, after the date and time.
void SetRawLogSink(std::function<void(std::string_view)> sink);

// A request built by NewRequest, not yet sent.
struct Request {
  std::string method;
  lib::url::Url url;
  lib::http::Headers headers;
  std::string body;
};

// The REST core of one session. Not copyable: wrappers point at it.
class Client {
 public:
  explicit Client(const ClientOptions& options = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::string api_version = kAPIVersion;
  lib::url::Url vcd_endpoint;
  std::string vcd_token;  // secret; empty until a login; kept by a logout
  std::shared_ptr<lib::http::Client> http;
  lib::clock::Clock* clock;
  lib::clock::Sleeper* sleeper;
  std::chrono::seconds task_wait_limit;
  std::function<void(std::string_view)> raw_log;

  // Writes one plain diagnostic line (see ClientOptions::raw_log).
  void RawLog(std::string_view line) const;

  // The request with `params` as its whole query (keys sorted, form-encoded; none: no query)
  // and, while a token is held, "X-Vcloud-Authorization" and "Accept".
  Request NewRequest(const Params& params, std::string method, lib::url::Url url,
                     std::optional<std::string> body = std::nullopt) const;
  // True when the transport, reading the address with its own parser, connects to the
  // scheme, host and port of vcd_endpoint (default ports written out or not, host names
  // compared without case; a final dot makes another name) and the address names no user.
  bool OnEndpoint(const lib::url::Url& url) const;
  // Sends it, following same-origin redirects; a request to an address that is not on the
  // API endpoint is refused with nothing sent; a transport failure is an error, any status a
  // response.
  Result<lib::http::Response> Send(const Request& req) const;
  // Send, then CheckResp.
  Result<lib::http::Response> Do(const Request& req) const;
};

// Sorts a send's result: 200/201/202/204 pass; 400 401 403 404 405 406 409 415 500 503 504
// are the API error of the body (ParseErr); any other status is "unhandled API response,
// please report this issue, status code: %s"; a transport error passes unchanged.
Result<lib::http::Response> CheckResp(Result<lib::http::Response> sent);
// "API Error: %d: %s" from the body, or "error parsing error body for non-200 request: %s".
// The API error carries the decoded record (AsAPIError).
tolvo::Error ParseErr(const lib::http::Response& resp);
// The fields of an API error answer, carried by the error that ParseErr made.
struct APIError : lib::errors::Detail {
  explicit APIError(types::Error r) : record(std::move(r)) {}
  types::Error record;
};
// The record of the API error that `err` is or was made from (its major and minor error
// codes, vendor code, message); null when it comes from no API error answer.
const types::Error* AsAPIError(const tolvo::Error& err);
// The error record of an API error body (nullopt when the body is not one).
std::optional<types::Error> DecodeAPIError(const lib::http::Response& resp);
// "200 OK", with the standard phrase when the server sent none.
std::string StatusText(const lib::http::Response& resp);
// The text after the last ':' ("" when it ends with one; the whole text without one).
std::string ExtractID(std::string_view id);

// The record at an href by the request pattern: wrapped "cannot parse url: %s", "cannot
// execute request: %s" and "cannot unmarshal response: %s" (with the href; without it when
// unmarshal_names_href is false). FetchURL sends `params` as the query.
template <class R>
Result<types::Ptr<R>> Fetch(const Client& c, const std::string& href,
                            bool unmarshal_names_href = true);
template <class R>
Result<types::Ptr<R>> FetchURL(const Client& c, const lib::url::Url& url,
                               bool unmarshal_names_href = true, const Params& params = {});

class Task;
class Catalog;
class CatalogItem;
class Media;
class AdminCatalog;
class Vdc;
class Disk;
class VM;
class VApp;
class VAppTemplate;
class EdgeGateway;
class OrgVDCNetwork;

// The pause before an operation that vCloud Director answered "busy" runs again; the runs end
// after the client's task_wait_limit with "%s: still busy after %s" (the last answer, the limit).
inline constexpr std::chrono::seconds kBusyRetryPause{3};

// POST (body: the XML declaration, a line feed and the payload) or another method (no body)
// whose answer is a task.
Result<Task> ExecuteRequest(std::string_view payload, std::string_view href,
                            std::string_view method, std::string_view content_type, Client& c);

class Task {
 public:
  types::Ptr<types::Task> record;
  Client* client = nullptr;

  tolvo::Error Refresh();
  // Polls at once and then every second while the status is "queued", "preRunning" or
  // "running"; "success" ends it well, any other status is "task %s did not completed
  // successfully: %s" (name, description), a failed poll ends it with that failure, and a
  // task still running after the client's task_wait_limit is "task %s did not complete
  // within %s".
  tolvo::Error WaitTaskCompletion();
  tolvo::Error Cancel();
};

class Results {
 public:
  types::Ptr<types::QueryResultRecordsType> record;
  Client* client = nullptr;
};

class Org {
 public:
  types::Ptr<types::Org> record;
  Client* client = nullptr;

  tolvo::Error Refresh();
  Result<Catalog> FindCatalog(std::string_view name) const;
  // The first VDC link of that name in the record held (no refresh): not found is the plain
  // "cannot find VDC endpoint: name=%s, type=%s, rel=%s"; request failures are wrapped.
  Result<Vdc> FindVDC(std::string_view name) const;
};

// A virtual data centre. Lookups without a request (disks by name, storage profiles) see the
// record as last fetched: Refresh first for current contents.
class Vdc {
 public:
  types::Ptr<types::Vdc> record;
  Client* client = nullptr;

  // "cannot refresh, Object is empty" for an empty href (nothing sent); the record is
  // replaced only on success.
  tolvo::Error Refresh();
  // A copy of the first storage profile of that name; none: "can't find VDC
  // Storage_profile: NAME" and an empty reference.
  Result<types::Reference> FindStorageProfileReference(std::string_view name) const;
  Result<Org> GetVDCOrg() const;

  // POSTs the parameters to the VDC's add link; returns the first task of the new disk
  // ("disk creation answered without a task" when it lists none).
  Result<Task> CreateDisk(types::DiskCreateParams params) const;
  // The first disk entity of exactly that name across the resource entity groups, fetched;
  // none: "disk '%s' was not found".
  Result<Disk> FindDiskByName(std::string_view name) const;
  Result<Disk> FindDiskByHREF(std::string_view href) const;

  // GETs the machine at the href: "error decoding vm HREF: %s", "error retrieving VM: %s",
  // "error decoding VM response: %s".
  Result<VM> GetVMByHREF(std::string_view href) const;

  // Lookups of vApps and machines; each refreshes this VDC first ("error refreshing vdc: %s").
  // The vApp of that name and type across the resource entity groups (the last group with a
  // match wins, the first match within a group): "can't find vApp: %s".
  Result<VApp> FindVAppByName(std::string_view name);
  // The child of that name of a fresh copy of the vApp (the caller's keeps its record),
  // fetched: "VApp Has No VMs", "can't find vm: %s".
  Result<VM> FindVMByName(const VApp& vapp, std::string_view name);
  Result<VApp> GetVAppByHREF(std::string_view href) const;
  // Composes an empty vApp and waits for the composition task.
  tolvo::Error ComposeRawVApp(std::string_view name) const;
  // Composes a vApp with these networks; returns the first task of the new vApp ("the
  // composition answered without a task" when it lists none).
  Result<Task> ComposeVApp(
      std::string_view name, std::string_view description,
      const std::vector<types::Ptr<types::VAppNetworkConfiguration>>& networks) const;
  // Posts the caller's parameters and waits for every task of the answer, in order.
  tolvo::Error InstantiateVAppTemplate(const types::InstantiateVAppTemplateParams& params) const;

  // The gateway of that name in the VDC's edge gateway query (the last record of the name
  // wins): "can't find Edge Gateway", "can't find edge gateway with name: %s".
  Result<EdgeGateway> FindEdgeGateway(std::string_view name) const;
  // The first network of that name among the available networks (no refresh): "can't find VDC
  // Network: %s".
  Result<OrgVDCNetwork> FindVDCNetwork(std::string_view name) const;
  // Posts the network to the VDC's add link (again after a busy answer) and waits for every
  // task of the answer: "cannot find link for add orgVdcNetwork operation".
  tolvo::Error CreateOrgVDCNetwork(const types::OrgVDCNetwork& network) const;
};

// A vApp and its machines. Requests return a task to wait for; the record is replaced only by
// Refresh (and the operations that refresh first), and only when the answer decodes.
class VApp {
 public:
  types::Ptr<types::VApp> record;
  Client* client = nullptr;

  // "cannot refresh, Object is empty" for an empty href (nothing sent); "error retrieving
  // vApp: %s", "error decoding vApp: %s".
  tolvo::Error Refresh();
  // After a refresh (its failure is not fatal), waits for the tasks the vApp lists ("error
  // performing task: %#v", nothing sent), then recomposes.
  Result<Task> AddVMs(const std::vector<types::Ptr<types::SourcedCompositionItemParam>>& items);
  Result<Task> RemoveVMs(const std::vector<types::Ptr<types::VM>>& vms);
  // Replace the whole network configuration / the description, with the name (and
  // description) of the record as held.
  Result<Task> SetNetworkConfigurations(
      const std::vector<types::Ptr<types::VAppNetworkConfiguration>>& networks) const;
  Result<Task> SetDescription(std::string_view description) const;
  Result<Task> Deploy() const;
  Result<Task> Undeploy() const;
  Result<Task> Delete() const;
  // After a refresh ("error refreshing vapp: %v"): the status name ("" for a number without one).
  Result<std::string> GetStatus();
  // After a refresh: the first child of exactly that name / href (nullopt: none), holding the
  // child's record itself.
  Result<std::optional<VM>> GetVmByName(std::string_view name);
  Result<std::optional<VM>> GetVmByHREF(std::string_view href);
  // After a refresh: the first network configuration of that name (null: none), shared with
  // the record; the names of all, in order.
  Result<types::Ptr<types::VAppNetworkConfiguration>> GetNetworkByName(std::string_view name);
  Result<std::vector<std::string>> GetNetworkNames();
};
VApp NewVApp(Client& c);

class VAppTemplate {
 public:
  types::Ptr<types::VAppTemplate> record;
  Client* client = nullptr;
};

// Parameters of a new DHCP pool: "start_address", "end_address" (text), "default_lease_time",
// "max_lease_time" (integers; AddDhcpPool writes 3600 and 7200 in when they are missing).
using DhcpPool = std::map<std::string, std::variant<std::string, int64_t>>;

// An edge gateway. Every change posts a service configuration to the gateway's
// configure-services address and returns the server's task without waiting for it. The NAT
// operations change the record's service section in memory before they post; Refresh brings
// it back in line with the gateway.
class EdgeGateway {
 public:
  types::Ptr<types::EdgeGateway> record;
  Client* client = nullptr;

  // "cannot refresh, Object is empty" (nothing sent); "error retreiving Edge Gateway: %s";
  // "error decoding Edge Gateway response: %s". The record is replaced only on success.
  tolvo::Error Refresh();
  // The network href of the last uplink interface ("" when there is none).
  std::string UplinkHREF() const;
  // Sets the pools of one network, keeping the other networks' pools in order (runs again
  // after a busy answer).
  Result<Task> AddDhcpPool(const types::OrgVDCNetwork& network, std::vector<DhcpPool>& pools);
  // After a refresh, posts an enabled firewall service holding exactly these rules (runs again
  // after a busy answer).
  Result<Task> CreateFirewallRules(std::string_view default_action,
                                   const std::vector<types::Ptr<types::FirewallRule>>& rules);
  // Posts the caller's configuration; its shared secrets are masked in every output.
  Result<Task> AddIpsecVPN(const types::EdgeGatewayServiceConfiguration& config);

  // NAT on the uplink: a port mapping is one rule of the given type ("DNAT", "SNAT").
  Result<Task> AddNATPortMapping(std::string_view type, std::string_view external_ip,
                                 std::string_view external_port, std::string_view internal_ip,
                                 std::string_view internal_port);
  Result<Task> AddNATMapping(std::string_view type, std::string_view external_ip,
                             std::string_view internal_ip, std::string_view port);
  Result<Task> RemoveNATPortMapping(std::string_view type, std::string_view external_ip,
                                    std::string_view external_port, std::string_view internal_ip,
                                    std::string_view internal_port);
  Result<Task> RemoveNATMapping(std::string_view type, std::string_view external_ip,
                                std::string_view internal_ip, std::string_view port);
  // A one-to-one mapping: SNAT and DNAT rules and two allow rules, posted with the whole
  // service section after a refresh. When the refresh fails nothing is posted (a section not
  // read just now would undo the gateway's newer configuration).
  Result<Task> Create1to1Mapping(std::string_view internal_ip, std::string_view external_ip,
                                 std::string_view description);
  Result<Task> Remove1to1Mapping(std::string_view internal_ip, std::string_view external_ip);
};
EdgeGateway NewEdgeGateway(Client& c);

// An organisation VDC network.
class OrgVDCNetwork {
 public:
  types::Ptr<types::OrgVDCNetwork> record;
  Client* client = nullptr;

  // "cannot refresh, Object is empty"; "error retreiving orgvdcnetwork: %s"; "error decoding
  // orgvdcnetwork response: %s". The record is replaced only on success.
  tolvo::Error Refresh();
  // After a refresh, DELETE through the administrative address of the network (again after a
  // busy answer): "Error refreshing network: %s", "error deleting Network: %s".
  Result<Task> Delete();
};
OrgVDCNetwork NewOrgVDCNetwork(Client& c);

// A virtual machine. Requests act on the server and return a task to wait for; the edits
// (Set...) change the record in place, shared by every copy, and reach the server only through
// Reconfigure. A Refresh discards edits not yet sent.
class VM {
 public:
  types::Ptr<types::VM> record;
  Client* client = nullptr;

  // "cannot refresh VM, Object is empty" for an empty href (nothing sent). The record is
  // replaced only when the answer decodes, so a broken answer never leaves a half-read record
  // that a later Reconfigure would send back.
  tolvo::Error Refresh();
  // The status name after a refresh ("" for a number without a name); "error refreshing VM: %v".
  Result<std::string> GetStatus();

  // POSTs the disk reference to the machine's last link of the attach-or-detach type with that
  // relation ("disk:attach", "disk:detach"); Content-Type is the link's type. Without such a
  // link nothing is sent: "cannot find link: type=%s, rel=%s".
  Result<Task> AttachOrDetachDisk(types::DiskAttachOrDetachParams params,
                                  std::string_view rel) const;
  Result<Task> AttachDisk(const types::DiskAttachOrDetachParams& params) const;
  Result<Task> DetachDisk(const types::DiskAttachOrDetachParams& params) const;

  // Sends the whole record back (hardware in its prefixed form) after setting the namespace
  // declarations; unknown elements of the record as read go back unchanged. The body is also
  // written as a "[DEBUG] Reconfigured VM: " line with the passwords masked. A record without
  // a hardware section is refused, nothing sent.
  Result<Task> Reconfigure();
  Result<Task> PowerOn() const;
  Result<Task> PowerOff() const;
  Result<Task> Shutdown() const;
  Result<Task> Undeploy(std::string_view power_action) const;
  Result<Task> SetNestedHypervisorWithRequest(bool enable) const;

  // Readers: each refreshes first ("error refreshing VM before running customization: %v").
  Result<std::vector<types::Ptr<types::VirtualHardwareItem>>> GetVirtualHardwareItemsByResourceType(
      int64_t type);
  // Exactly one processor item, else "error: Did not find any CPU on the given vm (%s)".
  Result<int64_t> GetCPUCount();
  // Exactly one memory item, else "error: Did not find any Memory on the given vm (%s)".
  Result<int64_t> GetMemoryCount();

  // Edits in memory. Those on the hardware or guest customisation section do nothing on a
  // record without that section.
  void SetCPUCount(int64_t count);
  void SetMemoryCount(int64_t megabytes);
  void RemoveVirtualHardwareItemByResourceType(int64_t type);
  void SetXMLNamespaces();
  void SetNestedHypervisor(bool enabled);
  void SetStorageProfile(const types::Reference& profile);
  // The record takes the section itself: later changes to it show on the record.
  void SetNetworkConnectionSection(types::Ptr<types::NetworkConnectionSection> section);
  void SetName(std::string name);
  void SetDescription(std::string description);
  void SetNeedsCustomization(bool needs);
  void SetInitscript(std::string script);
  void SetAdminPasswordAuto(bool automatic);
  void SetAdminPassword(std::string password);
  void SetHostName(std::string host_name);
};

// Resource types of hardware items.
inline constexpr int64_t kResourceTypeProcessor = 3;
inline constexpr int64_t kResourceTypeMemory = 4;

// An independent disk.
class Disk {
 public:
  types::Ptr<types::Disk> record;
  Client* client = nullptr;

  tolvo::Error Refresh();
  // PUTs name, size, description, owner and storage profile of `changes` (nothing else).
  Result<Task> Update(const types::Disk& changes) const;
  // DELETE through the disk's untyped "remove" link.
  Result<Task> Delete() const;
  // The machine the disk is attached to; nullptr when it is attached to none.
  Result<types::Ptr<types::Reference>> AttachedVM() const;
};

// GETs the disk at the href: "error parse URI: %s", "error find disk: %s", "error decoding
// find disk response: %s".
Result<Disk> FindDiskByHREF(Client& c, std::string_view href);

class AdminOrg {
 public:
  types::Ptr<types::AdminOrg> record;
  Client* client = nullptr;

  tolvo::Error Refresh();
  Result<AdminCatalog> FindAdminCatalog(std::string_view name) const;
  Result<Task> CreateCatalog(std::string_view name, std::string_view description) const;
};

class AdminCatalog {
 public:
  types::Ptr<types::AdminCatalog> record;
  Client* client = nullptr;

  tolvo::Error Update();
  // The server's answer (a task) is not awaited.
  tolvo::Error Delete(bool force, bool recursive) const;
};

class Catalog {
 public:
  types::Ptr<types::Catalog> record;
  Client* client = nullptr;

  tolvo::Error Refresh();
  bool HasCatalogItem(std::string_view name) const;
  // Not found: exactly "cannot find catalog item: NAME" (never wrapped), nothing sent.
  Result<CatalogItem> FindCatalogItem(std::string_view name) const;
  // Creates a media item and uploads the content; the upload task is returned, not awaited.
  Result<Task> UploadMedia(std::string_view name, std::string_view content) const;
};

class CatalogItem {
 public:
  types::Ptr<types::CatalogItem> record;
  Client* client = nullptr;

  Result<Media> GetMedia() const;
  // The vApp template the item's entity names (its type is not checked).
  Result<VAppTemplate> GetVAppTemplate() const;
  // The server's answer (a task) is not awaited.
  tolvo::Error Delete() const;
};

class Media {
 public:
  types::Ptr<types::Media> record;
  Client* client = nullptr;

  tolvo::Error Refresh();
  Result<Task> EnableDownload() const;
  // The whole content of the media's file (bounded by kMaxBodyBytes).
  Result<std::string> Download() const;
  // PUTs the content (exactly `size` bytes) to the file's upload link; returns the media's
  // first task.
  Result<Task> Upload(std::string_view content, int64_t size) const;
};

// The image type of a media name: the extension of its last "/"-element, else "floppy".
std::string MediaImageType(std::string_view name);

// A signed-in session. Not copyable or movable: wrappers point at its Client.
class VCDClient {
 public:
  explicit VCDClient(const ClientOptions& options = {}) : client(options) {}
  VCDClient(const VCDClient&) = delete;
  VCDClient& operator=(const VCDClient&) = delete;

  Client client;
  lib::url::Url org_href;
  lib::url::Url query_href;
  lib::url::Url session_href;

  // Reads the login address from the versions document and logs in; empty arguments come
  // from VCLOUD_USERNAME, VCLOUD_PASSWORD and VCLOUD_ORG. The credentials are never sent to a
  // plain-http login address when the API address is https.
  tolvo::Error Authenticate(std::string user, std::string password, std::string org);
  tolvo::Error Disconnect();
  Result<Org> GetOrg();
  Result<AdminOrg> GetAdminOrg();
  // One page of a query; `params` are the whole query.
  Result<Results> Query(const Params& params);
};

// Parses the API address and sets up a session without a token.
Result<std::unique_ptr<VCDClient>> NewVCDClient(std::string_view api_url, bool insecure,
                                                ClientOptions options = {});

// ---------------------------------------------------------------------------------------------

template <class R>
Result<types::Ptr<R>> FetchURL(const Client& c, const lib::url::Url& url, bool unmarshal_names_href,
                               const Params& params) {
  const std::string href = url.String();
  auto resp = c.Do(c.NewRequest(params, "GET", url));
  if (!resp) return Fail(tolvo::Error::Wrap(resp.error(), "cannot execute request: " + href));
  auto rec = std::make_shared<R>();
  if (auto err = types::FromXml(resp->body, *rec)) {
    return Fail(tolvo::Error::Wrap(err, unmarshal_names_href
                                            ? "cannot unmarshal response: " + href
                                            : std::string("cannot unmarshal response")));
  }
  return rec;
}

namespace detail {

// A plain error with the text (which embeds the cause's text) that still carries the cause's
// detail, so that an API error's fields survive the messages put around it.
inline tolvo::Error Embed(std::string text, const tolvo::Error& cause) {
  return tolvo::Error::New(std::move(text)).WithDetail(cause.GetDetail());
}

// Sends the request and decodes its answer into a new R, with plain errors: `send_failed` +
// the cause's text, or `decode_failed` + the decoder's text.
template <class R>
Result<types::Ptr<R>> SendDecode(const Client& c, const Request& req, std::string_view send_failed,
                                 std::string_view decode_failed) {
  auto resp = c.Do(req);
  if (!resp) return Fail(Embed(std::string(send_failed) + resp.error().Text(), resp.error()));
  auto rec = std::make_shared<R>();
  if (auto err = types::FromXml(resp->body, *rec)) {
    return Fail(Embed(std::string(decode_failed) + err.Text(), err));
  }
  return rec;
}

}  // namespace detail

template <class R>
Result<types::Ptr<R>> Fetch(const Client& c, const std::string& href, bool unmarshal_names_href) {
  auto url = lib::url::ParseRequestURI(href);
  if (!url) return Fail(tolvo::Error::Wrap(url.error(), "cannot parse url: " + href));
  return FetchURL<R>(c, *url, unmarshal_names_href);
}

}  // namespace tolvo::vcloud
