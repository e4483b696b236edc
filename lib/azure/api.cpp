/*
 * Turns failed Azure calls into ApiError values and supplies the HTTP options and URL origin check
 * that the clients share. Both decoders pull a code and message out of a reply and hand them to
 * Compose, which shortens them, builds the error text and picks the error kind. TransportError
 * skips that path and leaves the status at 0, which is how a caller tells that no HTTP status is
 * known.
 */
#include "lib/azure/api.h"

#include <pugixml.hpp>

#include <nlohmann/json.hpp>

namespace tolvo::lib::azure {
namespace {

constexpr size_t kMaxErrorField = 1000;

std::string Cut(std::string s) {
  if (s.size() > kMaxErrorField) s.resize(kMaxErrorField);
  return s;
}

ApiError Compose(std::string_view what, int status, std::string_view reason, std::string code,
                 std::string message) {
  ApiError e;
  e.status = status;
  // Both fields are cut before the text is built, so the text and the fields carry the same
  // shortened strings.
  e.code = Cut(std::move(code));
  e.message = Cut(std::move(message));
  std::string text = std::string(what) + ": status " + std::to_string(status);
  if (!reason.empty()) text += " " + std::string(reason);
  if (!e.code.empty()) text += ": " + e.code;
  if (!e.message.empty()) text += ": " + e.message;
  // Only 404 gets the kNotExist kind, so a caller can test for absence without reading the status.
  e.err = Error::New(text).WithKind(status == 404 ? errors::kNotExist : errors::kNone);
  return e;
}

// The type check matters because get<std::string>() throws on a number or object; a missing or
// non-string value gives "".
std::string Text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

ApiError DecodeJsonError(std::string_view what, int status, std::string_view reason,
                         std::string_view body) {
  std::string code, message;
  // With exceptions turned off, a body that is not JSON, such as a proxy's HTML page, yields a
  // discarded value and the error names the status alone.
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_discarded() && doc.is_object()) {
    auto err = doc.find("error");
    if (err != doc.end() && err->is_object()) {
      code = Text(*err, "code");
      message = Text(*err, "message");
    } else if (err != doc.end() && err->is_string()) {
      code = err->get<std::string>();
      message = Text(doc, "error_description");
    }
  }
  return Compose(what, status, reason, std::move(code), std::move(message));
}

ApiError DecodeStorageError(std::string_view what, const http::Response& resp) {
  std::string code, message;
  pugi::xml_document doc;
  if (!resp.body.empty() && doc.load_buffer(resp.body.data(), resp.body.size(), pugi::parse_default,
                                            pugi::encoding_utf8)) {
    code = doc.child("Error").child_value("Code");
    message = doc.child("Error").child_value("Message");
    // Only the first line of the message is kept: "Not found.\nId: 7" becomes "Not found.".
    if (const auto nl = message.find('\n'); nl != std::string::npos) message.resize(nl);
  }
  // A HEAD reply has no body to parse, so the header is then the only source of the code.
  if (code.empty()) code = resp.headers.Get("x-ms-error-code");
  return Compose(what, resp.status, resp.reason, std::move(code), std::move(message));
}

ApiError TransportError(Error err) {
  ApiError e;
  e.err = std::move(err);
  return e;
}

http::ClientOptions ServiceHttpOptions() {
  return http::ServiceClientOptions({.connect_timeout = kServiceConnectTimeout,
                                     .total_timeout = kServiceRequestTimeout,
                                     .max_body_bytes = kMaxReplyBytes});
}

std::string OriginOf(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const auto end = url.find_first_of("/?#", scheme_end + 3);
  const std::string_view origin = url.substr(0, end);
  return origin.size() == scheme_end + 3 ? std::string() : std::string(origin);
}

}  // namespace tolvo::lib::azure
