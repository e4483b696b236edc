#include "lib/aws/api.h"

#include <pugixml.hpp>

namespace tolvo::lib::aws {

ApiError DecodeErrorReply(int status, std::string_view reason, std::string_view body) {
  ApiError e;
  e.status = status;
  pugi::xml_document doc;
  if (!body.empty() && doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8)) {
    pugi::xml_node error = doc.child("Error");
    if (!error) error = doc.child("Response").child("Errors").child("Error");
    if (!error) error = doc.first_child().child("Errors").child("Error");
    e.code = error.child_value("Code");
    e.message = error.child_value("Message");
  }
  if (e.code.empty()) {
    for (char c : reason) {
      if (c != ' ') e.code += c;
    }
    if (e.code.empty()) e.code = "Status" + std::to_string(status);
    if (e.message.empty()) e.message = reason.empty() ? "status " + std::to_string(status) : std::string(reason);
  }
  e.err = Error::New(e.code + ": " + e.message);
  return e;
}

ApiError TransportError(Error err) {
  ApiError e;
  e.err = std::move(err);
  return e;
}

bool IsDnsLabel(std::string_view s) {
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace tolvo::lib::aws
