#include "lib/aws/api.h"

#include <cctype>

#include <pugixml.hpp>

#include "lib/http/status.h"

namespace tolvo::lib::aws {

ApiError DecodeErrorReply(int status, std::string_view reason, std::string_view body) {
  ApiError e;
  e.status = status;
  pugi::xml_document doc;
  if (!body.empty() &&
      doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8)) {
    pugi::xml_node error = doc.child("Error");
    if (!error) error = doc.child("Response").child("Errors").child("Error");
    if (!error) error = doc.first_child().child("Errors").child("Error");
    e.code = error.child_value("Code");
    e.message = error.child_value("Message");
  }
  if (e.code.empty()) {
    // Decided by the number: the phrase is free text that servers and proxies may leave out.
    const std::string_view standard = http::StatusText(status);
    for (char c : standard) {
      if (c != ' ') e.code += c;
    }
    if (e.code.empty()) e.code = "Status" + std::to_string(status);
    if (e.message.empty()) {
      e.message = !standard.empty() ? std::string(standard)
                  : !reason.empty() ? std::string(reason)
                                    : "status " + std::to_string(status);
    }
  }
  e.err = Error::New(e.code + ": " + e.message);
  return e;
}

http::ClientOptions ServiceHttpOptions() {
  return http::ServiceClientOptions({.connect_timeout = kServiceConnectTimeout,
                                     .total_timeout = kServiceRequestTimeout,
                                     .max_body_bytes = kMaxReplyBytes});
}

std::string HostOfURL(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const std::string_view scheme = url.substr(0, scheme_end);
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view name = rest;
  if (const auto colon = rest.rfind(':');
      colon != std::string_view::npos && rest.find(']', colon) == std::string_view::npos) {
    name = rest.substr(0, colon);
    const std::string_view port = rest.substr(colon + 1);
    if ((scheme == "https" && port == "443") || (scheme == "http" && port == "80"))
      rest = rest.substr(0, colon);
  }
  // The host signed must be the one the transport connects to: a URL that the transport's
  // parser reads otherwise ("https://u@a/", "https://a\\@b/") names no host to sign.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  std::string lower(name);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!lower.empty() && lower.back() == '.') lower.pop_back();
  const auto dialled = http::DestinationOf(url);
  if (!dialled || dialled->userinfo) return {};
  std::string_view dialled_host = dialled->host;
  if (dialled_host.size() > 1 && dialled_host.back() == '.') dialled_host.remove_suffix(1);
  if (dialled_host != lower) return {};
  return std::string(rest);
}

ApiError TransportError(Error err) {
  ApiError e;
  e.err = std::move(err);
  return e;
}

std::string_view DnsSuffix(std::string_view region) {
  // The partitions, by the prefix of their region names; every other region is in "aws" (the
  // commercial regions and the GovCloud regions "us-gov-...").
  static constexpr std::pair<std::string_view, std::string_view> kPartitions[] = {
      {"cn-", "amazonaws.com.cn"},     // aws-cn
      {"us-isob-", "sc2s.sgov.gov"},   // aws-iso-b (before "us-iso-", which it begins with)
      {"us-iso-", "c2s.ic.gov"},       // aws-iso
      {"eu-isoe-", "cloud.adc-e.uk"},  // aws-iso-e
      {"us-isof-", "csp.hci.ic.gov"},  // aws-iso-f
  };
  for (const auto& [prefix, suffix] : kPartitions) {
    if (region.starts_with(prefix)) return suffix;
  }
  return "amazonaws.com";
}

std::string ServiceHost(std::string_view service, std::string_view region) {
  return std::string(service) + "." + std::string(region) + "." + std::string(DnsSuffix(region));
}

bool IsDnsLabel(std::string_view s) {
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace tolvo::lib::aws
