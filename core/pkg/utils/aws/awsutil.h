// What the system knows of the EC2 instance it runs on: a cheap check whether it is one, the
// metadata service and identity document, EC2 and S3 clients bound to the instance's region,
// this instance's description and its tags.
//
// Everything but IsAWSCloud is fetched once and kept for the life of the process (a failure
// keeps nothing, so the next call tries again). The cache is under a lock: the S3 store reaches
// it from the request threads of the agent-run store as well as the main thread. The clients
// share one credential chain (lib/aws/credentials.h); keys and tokens never reach a log line.
//
// Every getter but IsAWSCloud and GetCurrentInstanceTagValue logs its own name at DEBUG on
// every call, also when the kept value is returned (logger "awsutil").
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "lib/aws/ec2.h"
#include "lib/aws/imds.h"
#include "lib/aws/s3.h"
#include "lib/clock/clock.h"
#include "lib/errors/errors.h"

namespace tolvo::awsutil {

// The places the module reads; tests point them at loopback fixtures and files of their own.
struct Settings {
  std::string imds_endpoint = lib::aws::kDefaultImdsEndpoint;
  std::string ec2_endpoint;  // empty: the regional endpoint of AWS
  std::string s3_endpoint;   // empty: AWS (virtual-hosted style); else path style
  std::string hypervisor_uuid_path = "/sys/hypervisor/uuid";
  const lib::clock::Clock* clock = nullptr;  // null: the process-wide clock
  // Environment of the credential chain (unset: the process's).
  std::function<std::optional<std::string>(const char*)> getenv;
};

// Installs settings and forgets everything kept (for tests).
void SetSettings(Settings settings);
// The instance metadata service's address in use (scheme, host and port).
std::string MetadataEndpoint();

// True when "/sys/hypervisor/uuid" can be read, holds at least 3 bytes and begins with "ec2".
// (Nitro instances have no such file: they answer false.)
bool IsAWSCloud();

Result<lib::aws::ImdsClientPtr> GetMetadata();
Result<lib::aws::InstanceIdentityDocument> GetInstanceIdentity();
Result<lib::aws::Ec2ClientPtr> GetEc2();
Result<lib::aws::S3ClientPtr> GetS3();
// The first instance of the first reservation DescribeInstances returns for this instance.
Result<lib::aws::Instance> GetCurrentInstance();
// The value of the tag with exactly this key (the first that has a value), or "" when none.
Result<std::string> GetCurrentInstanceTagValue(const std::string& key);

}  // namespace tolvo::awsutil
