// EC2's Query API: form-encoded POSTs ("Action=...&Version=2016-11-15"), signed with
// Signature Version 4, answered in XML.
//
// The records hold the fields the system reads; an element missing from a reply reads as
// empty. Actions that page (DescribeInstances, DescribeVolumes, DescribeNetworkInterfaces)
// follow "nextToken" to the end, so a caller always sees the whole answer; a reply that keeps
// paging past kMaxPages, or repeats a token, is an error.
//
// An error reply becomes an error whose text is "<Code>: <Message>" (the first error the
// reply lists). Every call is bounded by kServiceConnectTimeout and kServiceRequestTimeout.
// Thread-safe (the HTTP client is, and the client keeps nothing else that changes).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/aws/api.h"
#include "lib/aws/credentials.h"
#include "lib/clock/clock.h"
#include "lib/http/http.h"

namespace tolvo::lib::aws {

inline constexpr const char* kEc2ApiVersion = "2016-11-15";

struct Tag {
  std::string key;
  std::string value;
};

struct BlockDeviceMapping {
  std::string device_name;
  std::string volume_id;  // empty when the mapping has no EBS volume
};

struct Instance {
  std::string instance_id;
  std::string availability_zone;
  std::string private_dns_name;
  std::string private_ip_address;
  std::vector<BlockDeviceMapping> block_device_mappings;
  std::vector<Tag> tags;
};

struct Reservation {
  std::string reservation_id;
  std::vector<Instance> instances;
};

struct Address {
  std::string public_ip;
  std::string allocation_id;
  std::string association_id;
  std::string instance_id;
};

struct NetworkInterface {
  std::string network_interface_id;
  std::string private_ip_address;
  bool has_private_ip_list = false;
  std::vector<std::string> private_ip_addresses;
};

struct VolumeAttachment {
  std::string volume_id;
  std::string instance_id;
  std::string device;
  std::string state;  // "attaching", "attached", "detaching", "detached", "busy"
};

struct Volume {
  std::string volume_id;
  std::string availability_zone;
  std::string state;  // "creating", "available", "in-use", "deleting", "deleted", "error"
  std::vector<VolumeAttachment> attachments;
};

struct Filter {
  std::string name;
  std::vector<std::string> values;
};

using Params = std::vector<std::pair<std::string, std::string>>;

// Decoders of the replies (also what the fuzz target drives). Each returns the records of one
// page and its "nextToken" (empty on the last page).
template <class T>
struct Page {
  std::vector<T> items;
  std::string next_token;
};
Result<Page<Reservation>> ParseDescribeInstances(std::string_view xml);
Result<std::vector<Address>> ParseDescribeAddresses(std::string_view xml);
Result<std::string> ParseAssociateAddress(std::string_view xml);  // the association id
Result<Page<NetworkInterface>> ParseDescribeNetworkInterfaces(std::string_view xml);
Result<Page<Volume>> ParseDescribeVolumes(std::string_view xml);
Result<VolumeAttachment> ParseAttachVolume(std::string_view xml);

struct Ec2Options {
  // "https://ec2.<region>.<partition suffix>" (DnsSuffix) when empty; tests give a loopback
  // URL.
  std::string endpoint;
  std::string region;
  CredentialsProviderPtr credentials;
  const clock::Clock* clock = nullptr;  // null: the process-wide clock (signing time)
};

class Ec2Client {
 public:
  // An invalid region (not a DNS label) is refused before any request.
  static Result<std::shared_ptr<Ec2Client>> New(Ec2Options options);

  // One action with its parameters (Action and Version are added); the XML body of a 200
  // reply.
  Result<std::string> Call(std::string_view action, const Params& params) const;

  Result<std::vector<Reservation>> DescribeInstances(
      const std::vector<std::string>& instance_ids) const;
  Error ModifySourceDestCheck(const std::string& instance_id, bool enabled) const;
  Result<std::vector<Address>> DescribeAddresses(const std::vector<std::string>& public_ips) const;
  Error DisassociateAddress(const std::string& association_id) const;
  Result<std::string> AssociateAddress(const std::string& instance_id,
                                       const std::string& allocation_id) const;
  Result<std::vector<NetworkInterface>> DescribeNetworkInterfaces(
      const std::vector<Filter>& filters) const;
  Error AssignPrivateIpAddresses(const std::string& interface_id,
                                 const std::vector<std::string>& addresses,
                                 bool allow_reassignment) const;
  Result<std::vector<Volume>> DescribeVolumes(const std::vector<std::string>& volume_ids,
                                              const std::vector<Filter>& filters) const;
  Result<VolumeAttachment> AttachVolume(const std::string& instance_id,
                                        const std::string& volume_id,
                                        const std::string& device) const;

  const std::string& Endpoint() const { return endpoint_; }
  const std::string& Region() const { return options_.region; }

 private:
  explicit Ec2Client(Ec2Options options);

  Ec2Options options_;
  std::string endpoint_;
  std::string host_;
  http::Client http_;
};

using Ec2ClientPtr = std::shared_ptr<Ec2Client>;

}  // namespace tolvo::lib::aws
