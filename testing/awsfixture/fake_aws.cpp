/*
 * Serves scripted cloud answers over loopback HTTP and records what was asked. Tests fill the
 * metadata and action tables through the setters, and the server's threads read them in Handle, so
 * both sides take mu_ around the shared state. Handle first records a request, then answers token
 * and metadata paths straight from the tables while locked. An EC2 call instead has its responder
 * copied out and run after the lock is released. Serving starts in the constructor, before any
 * table is filled, so a test must script its answers before the code under test asks.
 */
#include "testing/awsfixture/fake_aws.h"

#include <cstdlib>

namespace tolvo::testing {
namespace {

constexpr const char* kToken = "fixture-session-token";

// Gives -1 for a character that is no hex digit, which Unescape uses to tell a real escape from a
// stray percent sign.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass, so a decoded character is not decoded again: "%2B" gives a plus sign, not a
// space. "%2F" gives 2 * 16 + 15 = 47, the slash. A percent sign without two hex digits after it,
// as in "50%" or "%zz", is kept as it stands.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

FakeAws::Form ParseForm(const std::string& body) {
  FakeAws::Form form;
  size_t start = 0;
  // With no further "&", end becomes the body's size and start one more than that, which ends the
  // loop. An empty body passes once with an empty pair and gives an empty form.
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    const std::string pair = body.substr(start, end - start);
    if (!pair.empty()) {
      const size_t eq = pair.find('=');
      // Splitting comes before unescaping, so an escaped "&" or "=" stays part of its key or
      // value. "a=1=2" splits at the first "=" and gives "1=2"; a pair without "=" is a key with
      // an empty value. A repeated key keeps its last value.
      form[Unescape(pair.substr(0, eq))] =
          eq == std::string::npos ? "" : Unescape(pair.substr(eq + 1));
    }
    start = end + 1;
  }
  return form;
}

FakeAws::FakeAws() {
  lib::http::ServerOptions opts;
  opts.threads = 2;
  auto server =
      LoopbackServer::Start(opts, [this](const auto& req, auto& resp) { Handle(req, resp); });
  // A test cannot go on without its server, and a constructor has no result to return the failure
  // in.
  if (!server) std::abort();
  server_ = std::move(*server);
}

// The handler reads this object's members: serving ends before any of them goes.
FakeAws::~FakeAws() { (void)server_->Stop(); }

std::string FakeAws::Url() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }

void FakeAws::SetMetadata(const std::string& path, const std::string& value) {
  std::lock_guard lock(mu_);
  metadata_[path] = value;
}

void FakeAws::RemoveMetadata(const std::string& path) {
  std::lock_guard lock(mu_);
  metadata_.erase(path);
}

void FakeAws::SetIdentity(const std::string& instance_id, const std::string& region,
                          const std::string& zone) {
  // The arguments go into the JSON text unescaped, so a quote or backslash in one would break the
  // document. SetMetadata takes the lock, so it must not be held here.
  SetMetadata(
      "dynamic/instance-identity/document",
      "{\"accountId\": \"123456789012\", \"architecture\": \"x86_64\", \"availabilityZone\": \"" +
          zone + "\", \"imageId\": \"ami-0abcdef1234567890\", \"instanceId\": \"" + instance_id +
          "\", \"instanceType\": \"m5.large\", \"privateIp\": \"10.0.0.5\", \"region\": \"" +
          region + "\", \"version\": \"2017-09-30\"}");
}

void FakeAws::RequireToken(bool required) {
  std::lock_guard lock(mu_);
  require_token_ = required;
}

int FakeAws::TokensIssued() const {
  std::lock_guard lock(mu_);
  return tokens_;
}

void FakeAws::OnAction(const std::string& action, Responder responder) {
  std::lock_guard lock(mu_);
  actions_[action] = std::move(responder);
}

FakeAws::Reply FakeAws::Xml(const std::string& action, const std::string& inner) {
  return {200, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + action +
                   "Response xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\">\n"
                   "    <requestId>59dbff89-35bd-4eac-99ed-be587EXAMPLE</requestId>\n" +
                   inner + "\n</" + action + "Response>"};
}

FakeAws::Reply FakeAws::Ec2Error(int status, const std::string& code, const std::string& message) {
  return {status, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Response><Errors><Error><Code>" +
                      code + "</Code><Message>" + message +
                      "</Message></Error></Errors><RequestID>ea966190-f9aa-478e-9ede-example</"
                      "RequestID></Response>"};
}

std::vector<FakeAws::Recorded> FakeAws::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::string> FakeAws::Actions() const {
  std::vector<std::string> out;
  // Requests() hands back a copy and has released mu_ by the time the loop runs. A POST without an
  // Action field, or to a path other than "/" whose form is never parsed, adds an empty string.
  for (const auto& r : Requests()) {
    if (r.method == "POST") out.push_back(r.form.count("Action") ? r.form.at("Action") : "");
  }
  return out;
}

void FakeAws::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void FakeAws::Handle(const lib::http::ServerRequest& req, lib::http::ServerResponse& resp) {
  Recorded rec{req.method, req.path, req.headers, {}};
  if (req.method == "POST" && req.path == "/") rec.form = ParseForm(req.body);
  Responder responder;
  {
    std::lock_guard lock(mu_);
    // Recorded before any check, so refused and unknown requests show up in Requests() too.
    requests_.push_back(rec);
    // Comes before the metadata branch, whose "/latest/" prefix this path shares; otherwise a
    // client without a token would get 401 when asking for its first one.
    if (req.method == "PUT" && req.path == "/latest/api/token") {
      ++tokens_;
      resp.body = kToken;
      return;
    }
    if (req.path.rfind("/latest/", 0) == 0) {
      if (require_token_ && req.headers.Get("X-aws-ec2-metadata-token") != kToken) {
        resp.status = 401;
        resp.body = "";
        return;
      }
      // Drops the 8 characters of "/latest/", so "/latest/meta-data/local-ipv4" looks up
      // "meta-data/local-ipv4", the form SetMetadata is given.
      auto it = metadata_.find(req.path.substr(8));
      if (it == metadata_.end()) {
        resp.status = 404;
        resp.body =
            "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>\n<title>404 - Not Found</title>";
        resp.content_type = "text/html";
        return;
      }
      resp.body = it->second;
      return;
    }
    // Indexing adds an empty Action to rec.form when the field is missing. The stored record was
    // copied earlier and stays as received.
    if (auto it = actions_.find(rec.form["Action"]); it != actions_.end()) responder = it->second;
  }
  resp.content_type = "text/xml;charset=UTF-8";
  Reply reply;
  // The order decides which error wins: a wrong method or path gives 404 even without credentials,
  // and an unsigned call gives 403 even for an unknown action. Only the start of the Authorization
  // field is compared; the signature itself is not verified.
  if (req.method != "POST" || req.path != "/") {
    reply = {404, ""};
  } else if (req.headers.Get("Authorization").rfind("AWS4-HMAC-SHA256 Credential=", 0) != 0) {
    reply = Ec2Error(403, "AuthFailure",
                     "AWS was not able to validate the provided access credentials");
  } else if (!responder) {
    reply = Ec2Error(400, "InvalidAction",
                     "The action " + rec.form["Action"] + " is not valid for this web service.");
  } else {
    // Runs without mu_, so a responder may call OnAction or Requests on this object without
    // deadlock. Two server threads may be in it at once.
    reply = responder(rec.form);
  }
  resp.status = reply.status;
  resp.body = reply.body;
}

}  // namespace tolvo::testing
