// The vSphere Web Services (SOAP) layer: envelopes, faults and the session.
//
//   vsphere::SoapClient c({.url = "https://vc/sdk", .insecure = false});
//   auto content = c.RetrieveServiceContent();
//   if (Error err = c.Login(content->session_manager, user, password)) ...
//
// - Requests are vim25 envelopes POSTed to the /sdk address with "SOAPAction: urn:vim25/<v>".
//   Every call has a time limit (call_timeout, cut to an overall deadline when one is set);
//   nothing waits without one.
// - The session is the "vmware_soap_session" cookie that Login's reply sets; it is sent on
//   every later request of the client and dropped by Logout.
// - A reply is outside input: it is parsed within Limits (bytes, depth, items; no document
//   type declaration) before anything is read from it, and turned into a small Node tree.
// - A SOAP fault becomes an error whose text is the fault string and whose FaultType() is the
//   type of the fault detail ("NotAuthenticated", "InvalidLogin", "FileNotFound"...).
// - The password is never written to an error or a log line: envelopes are not logged.
//
// Thread-safety: a SoapClient may be used by one thread at a time (the session cookie
// changes); Node trees are plain values.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/http/http.h"

namespace tolvo::lib::vsphere {

// An element of a reply: its local name, its xsi:type (local part, "" when absent), its
// attribute "type" (managed object references), its text and its child elements.
struct Node {
  std::string name;
  std::string xsi_type;
  std::string type;
  std::string text;
  std::vector<Node> children;

  // The first child of that local name, or null.
  const Node* Child(std::string_view child) const;
  // Every child of that local name.
  std::vector<const Node*> Children(std::string_view child) const;
  // The text of the first child of that name ("" when there is none).
  std::string ChildText(std::string_view child) const;
};

// A managed object reference: type and value ("Datacenter", "datacenter-2").
struct MoRef {
  std::string type;
  std::string value;
  bool empty() const { return value.empty(); }
  // "Datacenter:datacenter-2", as references are usually written.
  std::string String() const { return type + ":" + value; }
  static MoRef From(const Node& n) { return MoRef{n.type, n.text}; }
  friend bool operator==(const MoRef&, const MoRef&) = default;
};

// Bounds on one reply, checked before the tree is built.
struct Limits {
  size_t max_bytes = 32 << 20;   // bytes of a reply body
  size_t max_depth = 64;         // element nesting
  size_t max_items = 1'000'000;  // elements and attributes
};

// Text as XML character data or attribute value.
std::string Escape(std::string_view text);
// "<?xml ...?><soapenv:Envelope ...><soapenv:Body>" + body + "</soapenv:Body></soapenv:Envelope>".
std::string Envelope(std::string_view body);
// "<name type=\"T\">V</name>": a reference argument.
std::string RefElem(std::string_view name, const MoRef& ref);
// "<name>escaped text</name>".
std::string TextElem(std::string_view name, std::string_view text);

// The fault carried by an error of this layer ("" when it is none).
std::string FaultType(const Error& err);
// An error carrying a fault of that type (used by the layer and by tests).
Error FaultError(std::string_view fault_type, std::string_view message);
inline bool IsNotAuthenticated(const Error& err) { return FaultType(err) == "NotAuthenticated"; }

// Parses a reply envelope: the element under Body (the "...Response" or the Fault). A Fault
// comes back as the error of FaultError; malformed or oversized input as a plain error.
Result<Node> ParseEnvelope(std::string_view body, const Limits& limits = {});

struct ServiceContent {
  MoRef root_folder, property_collector, view_manager, session_manager, search_index, file_manager,
      virtual_disk_manager;
  std::string api_version;
};

struct SoapOptions {
  std::string url;          // the /sdk address
  bool insecure = false;    // the only way certificate verification is turned off
  std::string root_ca_pem;  // trusted roots instead of the system's, when set
  std::string user_agent = "tolvo";
  std::chrono::seconds connect_timeout{30};
  std::chrono::seconds call_timeout{120};  // each SOAP call and each file transfer
  std::string soap_action = "urn:vim25/6.7";
  Limits limits;
  bool proxy_from_environment = true;
};

class SoapClient {
 public:
  explicit SoapClient(SoapOptions options);

  // Sends one request body (the element under Body) and returns the reply element.
  Result<Node> Call(std::string_view body) const;

  Result<ServiceContent> RetrieveServiceContent() const;
  // Logs in; the reply's cookie becomes the session. The error names no password.
  Error Login(const MoRef& session_manager, std::string_view user, std::string_view password);
  Error Logout(const MoRef& session_manager);

  const std::string& Cookie() const { return cookie_; }
  void SetCookie(std::string cookie) { cookie_ = std::move(cookie); }
  const SoapOptions& Options() const { return options_; }
  // The limit of each later call and transfer.
  void SetCallTimeout(std::chrono::seconds limit) { options_.call_timeout = limit; }
  // An overall deadline for the later calls and transfers (none: call_timeout alone): each has
  // call_timeout cut to what is left before it, and one that starts past it fails at once with
  // kTimeout. So a sequence of calls keeps one budget.
  void SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    deadline_ = deadline;
  }
  // The time limit of a call that starts now, as above.
  Result<std::chrono::milliseconds> CallLimit() const;
  const http::Client& Http() const { return *http_; }

 private:
  // POSTs the envelope of the body with the session cookie, when there is one.
  Result<http::Response> Post(std::string_view body) const;

  SoapOptions options_;
  std::shared_ptr<http::Client> http_;
  std::string cookie_;  // the value of vmware_soap_session
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// PropertyCollector.RetrievePropertiesEx of some properties of one object: the propSet values
// by property name. A property the server left out with a fault (some servers answer an ended
// session so) is that fault.
Result<std::vector<std::pair<std::string, Node>>> RetrieveProperties(
    const SoapClient& c, const MoRef& collector, const MoRef& obj,
    const std::vector<std::string>& paths);

// The outcome of a task: its result value (the TaskInfo's "result" node, empty when none).
struct TaskResult {
  Node result;
};

// Polls the task's info until it is "success" or "error", at most until the deadline
// ("task <ref> still <state> after <limit>", with kTimeout). An "error" state gives the
// FaultError of info.error (type from its fault, text its localizedMessage or the type).
// Polls start 100 ms apart and widen to 1 s.
Result<TaskResult> WaitForTask(const SoapClient& c, const MoRef& collector, const MoRef& task,
                               std::chrono::seconds limit);

// The cookie value of vmware_soap_session in Set-Cookie fields ("" when there is none).
std::string SessionCookieFrom(const http::Headers& headers);

}  // namespace tolvo::lib::vsphere
