// The Azure instance metadata service: GET <base>/<path>?api-version=2018-02-01&format=<f>
// with "Metadata: True".
//
// A reply other than 200 is an error naming the path and the status: an error page decoded as
// an empty record would hand an empty machine name or address on as if it were the answer.
// Keys of the JSON records match without regard to letter case; other keys are ignored.
//
// Limits: kMetadataConnectTimeout and kMetadataRequestTimeout per query, replies of at most
// kMaxMetadataBytes; never through a proxy. Thread-safe; nothing is cached.
#pragma once

#include <string>
#include <string_view>

#include "lib/azure/api.h"
#include "lib/errors/errors.h"
#include "lib/http/http.h"

namespace tolvo::lib::azure {

inline constexpr const char* kMetadataApiVersion = "2018-02-01";

// "instance/compute".
struct ComputeMetadata {
  std::string VirtualMachineID;    // "vmId"
  std::string VirtualMachineName;  // "name"
  std::string ScaleSetName;        // "vmScaleSetName"
  std::string Location;            // "location"
  std::string Tags;                // "tags": "name:value;name:value"
};

// "instance/network/interface/0/ipv4/ipAddress/0".
struct IPAddress {
  std::string PrivateIP;  // "privateIPAddress"
  std::string PublicIP;   // "publicIPAddress"
};

Result<ComputeMetadata> ParseComputeMetadata(std::string_view json);
Result<IPAddress> ParseIPAddress(std::string_view json);

class InstanceMetadata {
 public:
  // base_url: the service's address with the path "/metadata/".
  explicit InstanceMetadata(std::string base_url = std::string(kMetadataEndpoint) + "/metadata/");

  // The body of <base><path>, path without a leading "/".
  Result<std::string> queryMetadata(std::string_view path, std::string_view format) const;
  Result<ComputeMetadata> GetComputeMetadata() const;
  Result<IPAddress> GetPrimaryIPAddress() const;

  const std::string& BaseURL() const { return base_url_; }

 private:
  std::string base_url_;
  http::Client http_;
};

}  // namespace tolvo::lib::azure
