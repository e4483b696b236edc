// What the system knows of the Compute Engine instance it runs on: a bounded check whether it
// is one, and a Client with the instance's project, name and zone (from the metadata server)
// over the Compute Engine API with the default credentials (scopes cloud-platform, compute).
//
// Limits: the check gives up after kProbeTimeout; every API call has lib/gcp's limits; the
// zone-operation wait polls every kOperationPollInterval until kOperationWaitLimit has passed on
// the injectable clock, then fails naming the operation. Tokens never reach a log line.
// Logger "gcputil", all lines at DEBUG. A Client is read-only after construction and may be
// shared between threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/clock/clock.h"
#include "lib/errors/errors.h"
#include "lib/gcp/gcp.h"

namespace tolvo::gcutil {

inline constexpr std::chrono::seconds kProbeTimeout{2};
inline constexpr std::chrono::seconds kOperationPollInterval{10};
inline constexpr std::chrono::minutes kOperationWaitLimit{15};

// Where the module reads and how it waits; tests point them at loopback fixtures and fakes.
struct Settings {
  lib::gcp::Getenv getenv;  // unset: the process's environment
  std::string compute_endpoint = lib::gcp::kDefaultComputeEndpoint;
  lib::clock::Clock* clock = nullptr;      // null: the process-wide clock
  lib::clock::Sleeper* sleeper = nullptr;  // null: the process-wide sleeper
};
void SetSettings(Settings settings);

// A GET of the metadata server's root answered within kProbeTimeout, with any status and the
// metadata server's "Metadata-Flavor: Google" reply header (another server answering for the
// name, such as a proxy or a wildcard DNS entry, does not make the machine Compute Engine).
bool IsGoogleCloud();
// The metadata server's base URL in use.
std::string MetadataURL();

class Client {
 public:
  Client(std::string project, std::string name, std::string zone,
         lib::gcp::ComputeClientPtr compute, lib::gcp::MetadataClientPtr metadata,
         Settings settings);

  const std::string& GetInstanceName() const { return instanceName; }
  Result<std::string> GetInstanceInternalIP() const;
  Result<lib::gcp::Instance> GetInstance() const;
  Result<lib::gcp::Disk> GetDisk(const std::string& name) const;
  Error AttachDisk(const lib::gcp::Disk& disk) const;
  Error waitForZoneOperation(const std::string& project, const std::string& zone,
                             const std::string& operation) const;

  std::string projectID;
  std::string instanceName;
  std::string instanceZone;

 private:
  lib::gcp::ComputeClientPtr computeService;
  lib::gcp::MetadataClientPtr metadata_;
  Settings settings_;
};
using ClientPtr = std::shared_ptr<Client>;

Result<ClientPtr> NewClient();

}  // namespace tolvo::gcutil
