#include "lib/vsphere/soap.h"

#include <pugixml.hpp>

#include "lib/xmlrec/decode.h"

namespace tolvo::lib::vsphere {
namespace {

constexpr std::string_view kFaultPrefix = "vsphere fault ";

std::string_view Local(std::string_view name) { return xmlrec::LocalName(name); }

void Build(pugi::xml_node n, Node& out) {
  out.name = std::string(Local(n.name()));
  for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
    const std::string_view name = a.name();
    if (name == "type") {
      out.type = a.value();
    } else if (name != "xmlns:type" && name.find(':') != std::string_view::npos &&
               Local(name) == "type") {
      out.xsi_type = std::string(Local(a.value()));
    }
  }
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
      out.text += c.value();
    } else if (c.type() == pugi::node_element) {
      out.children.emplace_back();
      Build(c, out.children.back());
    }
  }
}

}  // namespace

const Node* Node::Child(std::string_view child) const {
  for (const auto& c : children) {
    if (c.name == child) return &c;
  }
  return nullptr;
}

std::vector<const Node*> Node::Children(std::string_view child) const {
  std::vector<const Node*> out;
  for (const auto& c : children) {
    if (c.name == child) out.push_back(&c);
  }
  return out;
}

std::string Node::ChildText(std::string_view child) const {
  const Node* c = Child(child);
  return c == nullptr ? std::string() : c->text;
}

std::string Escape(std::string_view text) {
  std::string out;
  xmlrec::AppendEscaped(out, text);
  return out;
}

std::string Envelope(std::string_view body) {
  std::string out(xmlrec::kDeclaration);
  out +=
      R"(<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" )"
      R"(xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">)"
      "<soapenv:Body>";
  out += body;
  out += "</soapenv:Body></soapenv:Envelope>";
  return out;
}

std::string RefElem(std::string_view name, const MoRef& ref) {
  return "<" + std::string(name) + " type=\"" + Escape(ref.type) + "\">" + Escape(ref.value) +
         "</" + std::string(name) + ">";
}

std::string TextElem(std::string_view name, std::string_view text) {
  return "<" + std::string(name) + ">" + Escape(text) + "</" + std::string(name) + ">";
}

Error FaultError(std::string_view fault_type, std::string_view message) {
  // The type travels as the cause's text, under a prefix no server text carries.
  const Error cause = Error::New(std::string(kFaultPrefix) + std::string(fault_type));
  return Error::WrapNoStack(cause, std::string(message));
}

std::string FaultType(const Error& err) {
  if (!err) return {};
  const std::string text = err.Root().Text();
  return text.starts_with(kFaultPrefix) ? text.substr(kFaultPrefix.size()) : std::string();
}

Result<Node> ParseEnvelope(std::string_view body, const Limits& limits) {
  pugi::xml_document doc;
  pugi::xml_node root;
  const xmlrec::Limits xl{limits.max_bytes, limits.max_depth, limits.max_items};
  if (Error err = xmlrec::detail::Parse(body, doc, root, xl)) {
    return Fail(Error::Wrap(err, "cannot parse SOAP reply"));
  }
  if (Local(root.name()) != "Envelope") return Fail(Error::New("SOAP reply is not an Envelope"));
  pugi::xml_node soap_body;
  for (pugi::xml_node c = root.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && Local(c.name()) == "Body") soap_body = c;
  }
  if (!soap_body) return Fail(Error::New("SOAP reply without a Body"));
  pugi::xml_node first;
  for (pugi::xml_node c = soap_body.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element) {
      first = c;
      break;
    }
  }
  if (!first) return Fail(Error::New("SOAP reply with an empty Body"));
  Node out;
  Build(first, out);
  if (out.name != "Fault") return out;
  std::string type;
  if (const Node* detail = out.Child("detail"); detail != nullptr && !detail->children.empty()) {
    const Node& f = detail->children.front();
    type = f.xsi_type;
    if (type.empty()) {
      type = f.name;
      if (type.size() > 5 && type.ends_with("Fault")) type.resize(type.size() - 5);
    }
  }
  std::string message = out.ChildText("faultstring");
  if (message.empty()) message = "SOAP fault " + out.ChildText("faultcode");
  if (type.empty()) type = "Fault";
  return Fail(FaultError(type, message));
}

SoapClient::SoapClient(SoapOptions options) : options_(std::move(options)) {
  http::ClientOptions h;
  h.tls.verify = options_.insecure ? http::Verify::kNone : http::Verify::kFull;
  h.tls.root_ca_pem = options_.root_ca_pem;
  h.connect_timeout = options_.connect_timeout;
  h.total_timeout = options_.call_timeout;
  h.max_body_bytes = static_cast<int64_t>(options_.limits.max_bytes);
  h.user_agent = options_.user_agent;
  h.proxy_from_environment = options_.proxy_from_environment;
  http_ = std::make_shared<http::Client>(h);
}

std::string SessionCookieFrom(const http::Headers& headers) {
  static constexpr std::string_view kName = "vmware_soap_session=";
  for (const auto& v : headers.Values("Set-Cookie")) {
    std::string_view s = v;
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    if (!s.starts_with(kName)) continue;
    s.remove_prefix(kName.size());
    s = s.substr(0, s.find(';'));
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return std::string(s);
  }
  return {};
}

Result<std::chrono::milliseconds> SoapClient::CallLimit() const {
  const std::chrono::milliseconds limit = options_.call_timeout;
  if (!deadline_) return limit;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      *deadline_ - std::chrono::steady_clock::now());
  if (left.count() <= 0) {
    return Fail(Error::New("vSphere: the time allowed for these calls is spent")
                    .WithKind(errors::kTimeout));
  }
  return std::min(limit, left);
}

Result<http::Response> SoapClient::Post(std::string_view body) const {
  auto limit = CallLimit();
  if (!limit) return Fail(limit.error());
  http::Request req;
  req.method = "POST";
  req.url = options_.url;
  req.body = Envelope(body);
  req.headers.Add("Content-Type", "text/xml; charset=\"utf-8\"");
  req.headers.Add("SOAPAction", options_.soap_action);
  req.total_timeout = *limit;
  if (!cookie_.empty()) req.headers.Add("Cookie", "vmware_soap_session=" + cookie_);
  return http_->Do(req);
}

Result<Node> SoapClient::Call(std::string_view body) const {
  auto resp = Post(body);
  if (!resp) return Fail(resp.error());
  // Faults come with status 500; other statuses without a SOAP body are errors of their own.
  auto parsed = ParseEnvelope(resp->body, options_.limits);
  if (!parsed && FaultType(parsed.error()).empty() && resp->status != 200) {
    return Fail(Error::New("POST " + options_.url + ": " + resp->Status()));
  }
  return parsed;
}

Result<ServiceContent> SoapClient::RetrieveServiceContent() const {
  auto reply = Call(
      R"(<RetrieveServiceContent xmlns="urn:vim25"><_this type="ServiceInstance">ServiceInstance</_this></RetrieveServiceContent>)");
  if (!reply) return Fail(reply.error());
  const Node* rv = reply->Child("returnval");
  if (rv == nullptr) return Fail(Error::New("RetrieveServiceContent: no returnval"));
  ServiceContent sc;
  auto ref = [&](std::string_view name) {
    const Node* n = rv->Child(name);
    return n == nullptr ? MoRef{} : MoRef::From(*n);
  };
  sc.root_folder = ref("rootFolder");
  sc.property_collector = ref("propertyCollector");
  sc.view_manager = ref("viewManager");
  sc.session_manager = ref("sessionManager");
  sc.search_index = ref("searchIndex");
  sc.file_manager = ref("fileManager");
  sc.virtual_disk_manager = ref("virtualDiskManager");
  if (const Node* about = rv->Child("about")) sc.api_version = about->ChildText("apiVersion");
  if (sc.session_manager.empty() || sc.property_collector.empty()) {
    return Fail(Error::New("RetrieveServiceContent: incomplete service content"));
  }
  return sc;
}

Error SoapClient::Login(const MoRef& session_manager, std::string_view user,
                        std::string_view password) {
  const std::string body = "<Login xmlns=\"urn:vim25\">" + RefElem("_this", session_manager) +
                           TextElem("userName", user) + TextElem("password", password) + "</Login>";
  cookie_.clear();  // a new session, never the old one's
  auto resp = Post(body);
  if (!resp) return resp.error();
  auto parsed = ParseEnvelope(resp->body, options_.limits);
  if (!parsed) return parsed.error();
  const std::string cookie = SessionCookieFrom(resp->headers);
  if (cookie.empty()) return Error::New("Login: the server set no session cookie");
  cookie_ = cookie;
  return {};
}

Error SoapClient::Logout(const MoRef& session_manager) {
  auto reply =
      Call("<Logout xmlns=\"urn:vim25\">" + RefElem("_this", session_manager) + "</Logout>");
  cookie_.clear();
  if (!reply) return reply.error();
  return {};
}

}  // namespace tolvo::lib::vsphere
