// The vSphere utility client of the vSphere provider: a signed-in session with the configured
// datacenter, this machine's virtual machine (found by the UUID of its DMI serial), and the
// attachment of an existing virtual disk file of a datastore to it.
//
//   auto c = vsphere::NewClient(url, "DC0", user, password, insecure);
//   if (!c) return c.error();
//   auto vm = c->GetVirtualMachine();
//   auto uuid = c->AttachDisk(*vm, "ds1", "etcd/etcd.vmdk");   // -> "6000c29a..." (32 hex)
//   c->Logout();
//
// - The SOAP endpoint is the configured address followed by "/sdk", unchanged (a trailing "/"
//   gives "//sdk"); the user agent "Tolvo-Agent-<version>".
// - Login and the datacenter look-up together have 60 s (kNewClientLimit): each of their calls
//   is given what is left of that budget, so a stalled call ends when the budget does, not
//   after a limit of its own. The service description read before has the smaller of the call
//   limit and kNewClientLimit. Every later SOAP call has the client's call limit and every task
//   wait ClientOptions::task_limit, so nothing waits without a bound. A session whose
//   datacenter look-up failed is logged out.
// - `insecure` is the only way certificate verification is turned off. The password is never
//   logged nor written to an error.
// - AttachDisk never creates a disk file: the file must exist. A disk already attached (same
//   backing file) is not attached again.
//
// Log lines carry the tag "vsphere_util". Not thread-safe: one caller at a time; the provider
// makes a Client for one attachment and logs it out.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/pkg/utils/vmware/vsphere/dmi.h"
#include "lib/errors/errors.h"
#include "lib/vsphere/vim.h"

namespace tolvo::vsphere {

inline constexpr std::chrono::seconds kNewClientLimit{60};

struct ClientOptions {
  std::string root_ca_pem;  // trusted roots instead of the system's (tests)
  std::chrono::seconds call_timeout{120};
  std::chrono::seconds task_limit{600};  // each task wait (search, reconfiguration)
  bool proxy_from_environment = true;
  std::string host_root;  // where "/sys/class/dmi/id/product_serial" is read ("" for "/")
  std::chrono::milliseconds new_client_limit = kNewClientLimit;  // login and look-up (tests)
};

class Client {
 public:
  std::unique_ptr<lib::vsphere::SoapClient> vSphereClient;
  lib::vsphere::ServiceContent service;
  std::string datacenterName;
  lib::vsphere::Object datacenter;
  std::chrono::seconds task_limit{600};
  std::string host_root;

  // Ends the session; a failure is only logged.
  void Logout();

  // This machine's virtual machine: GetVMUUID, then GetVirtualMachineByUUID.
  Result<lib::vsphere::Object> GetVirtualMachine() const;
  Result<lib::vsphere::Object> GetVirtualMachineByUUID(const std::string& uuid) const;
  // Attaches "[datastore] path" (leading and trailing "/" removed) unless it is attached, and
  // returns the disk's UUID in the form of formatVirtualDiskUUID.
  Result<std::string> AttachDisk(const lib::vsphere::Object& vm, const std::string& datastore,
                                 const std::string& disk_path) const;
  Result<std::string> GetVirtualDiskUUID(const std::string& datastore_path) const;

  Result<lib::vsphere::Object> findDatastore(const std::string& name) const;
  // The machine's VirtualDisk whose flat (version 2) backing file is exactly the datastore path.
  Result<std::optional<lib::vsphere::Device>> getVirtualDiskByPath(
      const lib::vsphere::Object& vm, const std::string& datastore_path) const;
  Result<bool> isDiskAttached(const lib::vsphere::Object& vm,
                              const std::string& datastore_path) const;
};

// Signed in, with the datacenter found by name.
Result<Client> NewClient(const std::string& url, const std::string& datacenter,
                         const std::string& user, const std::string& password, bool insecure,
                         const ClientOptions& options = {});

}  // namespace tolvo::vsphere
