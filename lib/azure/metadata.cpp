/*
 * Reads the Azure instance metadata service and turns its JSON replies into flat records of
 * strings. Each getter sends one query through queryMetadata and hands the body to the matching
 * Parse function, which lists the wanted keys and lets Fill copy their values. An error at any
 * step goes up unchanged, and the record being built is dropped with it.
 */
#include "lib/azure/metadata.h"

#include <nlohmann/json.hpp>

#include "lib/url/url.h"

namespace tolvo::lib::azure {
namespace {

http::ClientOptions MetadataHttpOptions() {
  return http::ServiceClientOptions({.connect_timeout = kMetadataConnectTimeout,
                                     .total_timeout = kMetadataRequestTimeout,
                                     .max_body_bytes = kMaxMetadataBytes,
                                     .link_local = true});
}

bool SameFold(std::string_view a, std::string_view b) { return http::EqualFold(a, b); }

// The record's fields by key, matched without regard to case; a value that is not a string
// is an error (the service sends strings only).
Error Fill(std::string_view json, const char* what,
           std::initializer_list<std::pair<const char*, std::string*>> fields) {
  // With exceptions switched off, malformed text yields a discarded value, which the next check
  // turns into an error.
  const nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return Error::New(std::string(what) + ": the reply is not a JSON object");
  // The object iterates in byte order of its keys, so when two keys differ only in case the later
  // one wins: "name" overrides "NAME".
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    for (const auto& [key, out] : fields) {
      if (!SameFold(it.key(), key)) continue;
      // A null counts as absent: the field keeps its empty default and no error is raised.
      if (it->is_null()) break;
      if (!it->is_string())
        return Error::New(std::string(what) + ": \"" + key + "\" is not a string");
      *out = it->get<std::string>();
    }
  }
  return {};
}

}  // namespace

Result<ComputeMetadata> ParseComputeMetadata(std::string_view json) {
  ComputeMetadata m;
  if (Error e = Fill(json, "compute metadata",
                     {{"vmId", &m.VirtualMachineID},
                      {"name", &m.VirtualMachineName},
                      {"vmScaleSetName", &m.ScaleSetName},
                      {"location", &m.Location},
                      {"tags", &m.Tags}})) {
    return Fail(e);
  }
  return m;
}

Result<IPAddress> ParseIPAddress(std::string_view json) {
  IPAddress a;
  if (Error e = Fill(json, "IP address metadata",
                     {{"privateIPAddress", &a.PrivateIP}, {"publicIPAddress", &a.PublicIP}})) {
    return Fail(e);
  }
  return a;
}

InstanceMetadata::InstanceMetadata(std::string base_url)
    : base_url_(std::move(base_url)), http_(MetadataHttpOptions()) {}

Result<std::string> InstanceMetadata::queryMetadata(std::string_view path,
                                                    std::string_view format) const {
  http::Request req;
  // The path is joined as it stands, so the base URL must end in "/" and the path must need no
  // escaping; only the format is escaped.
  req.url = base_url_ + std::string(path) + "?api-version=" + kMetadataApiVersion +
            "&format=" + url::PathEscape(format);
  req.headers.Set("Metadata", "True");
  auto resp = http_.Do(req);
  if (!resp) return Fail(resp.error());
  // Only a 404 gets the kNotExist kind, so callers can tell a missing record from a service that
  // is failing.
  if (resp->status != 200) {
    return Fail(Error::New("instance metadata " + std::string(path) + ": status " + resp->Status())
                    .WithKind(resp->status == 404 ? errors::kNotExist : errors::kNone));
  }
  return std::move(resp->body);
}

Result<ComputeMetadata> InstanceMetadata::GetComputeMetadata() const {
  auto body = queryMetadata("instance/compute", "json");
  if (!body) return Fail(body.error());
  return ParseComputeMetadata(*body);
}

Result<IPAddress> InstanceMetadata::GetPrimaryIPAddress() const {
  auto body = queryMetadata("instance/network/interface/0/ipv4/ipAddress/0", "json");
  if (!body) return Fail(body.error());
  return ParseIPAddress(*body);
}

}  // namespace tolvo::lib::azure
