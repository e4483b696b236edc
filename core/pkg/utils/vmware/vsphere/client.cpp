/*
 * Opens a session with a vSphere server and uses it to attach an existing disk file to a virtual
 * machine. NewClient fills the Client with the connection, the service description and the
 * datacenter, and the other methods read these, so they need a client it returned. The attachment
 * runs from datastore to file check, attached check, free slot, reconfiguration task and finally
 * the disk's UUID. A failed step ends the call with its error, in most cases wrapped in a message
 * that names the step.
 */
#include "core/pkg/utils/vmware/vsphere/client.h"

#include "core/pkg/log/log.h"
#include "core/pkg/version/version.h"
#include "lib/gofmt/gofmt.h"
#include "lib/url/url.h"

namespace tolvo::vsphere {

namespace vs = lib::vsphere;
using lib::gofmt::Sprintf;

namespace {

// Made on first use and kept for the life of the process, so the returned reference stays valid.
const log::Logger& Logger() {
  static const auto logger = log::New("vsphere_util");
  return logger;
}

// An independent disk is left out of the machine's snapshots, and a persistent one keeps its
// writes, so reverting a snapshot does not roll back the data on it.
constexpr std::string_view kDiskMode = "independent_persistent";

// Starts at the inventory's root folder because no datacenter is known yet; the datastore and
// machine look-ups start from the datacenter found here.
Result<vs::Object> findDatacenter(const vs::SoapClient& c, const vs::ServiceContent& sc,
                                  const std::string& name) {
  auto dc = vs::FindByName(c, sc, sc.root_folder, "Datacenter", name);
  if (!dc) return Fail(Error::Wrap(dc.error(), Sprintf("cannot find Datacenter %s", name)));
  return dc;
}

}  // namespace

// The order matters: the service description supplies the session manager that Login needs and the
// root folder where the datacenter search begins.
Result<Client> NewClient(const std::string& url, const std::string& datacenter,
                         const std::string& user, const std::string& password, bool insecure,
                         const ClientOptions& options) {
  Logger().Debugf("NewClient: url=%s, username=%s, password=*****", url, user);
  const std::string sdk = url + "/sdk";
  auto parsed = lib::url::ParseRequestURI(sdk);
  // An empty address becomes "/sdk", a bare path without scheme or host, and is refused here even
  // if the parser accepts it.
  if (parsed && (parsed->scheme.empty() || parsed->host.empty())) {
    parsed = Fail(Error::New("the address has no scheme or host"));
  }
  if (!parsed)
    return Fail(Error::Wrap(parsed.error(), Sprintf("cannot parse vSphere api url %s", sdk)));

  Client c;
  c.datacenterName = datacenter;
  c.task_limit = options.task_limit;
  c.host_root = options.host_root;
  // The first call limit is the smaller of the two limits, with the budget rounded up to whole
  // seconds: the defaults 120 s and 60 s give 60 s, and a budget of 2500 ms counts as 3 s.
  // Rounding down would turn a budget below one second into 0.
  c.vSphereClient = std::make_unique<vs::SoapClient>(vs::SoapOptions{
      .url = sdk,
      .insecure = insecure,
      .root_ca_pem = options.root_ca_pem,
      .user_agent = Sprintf("Tolvo-Agent-%s", version::Get().Version),
      .call_timeout = std::min(options.call_timeout,
                               std::chrono::ceil<std::chrono::seconds>(options.new_client_limit)),
      .proxy_from_environment = options.proxy_from_environment,
  });
  auto sc = c.vSphereClient->RetrieveServiceContent();
  if (!sc) return Fail(Error::Wrap(sc.error(), "cannot create vSphere api client"));
  c.service = *sc;
  // Login and the datacenter look-up share one budget: every call they make has what is left
  // of it (a call that starts with nothing left fails at once).
  c.vSphereClient->SetDeadline(std::chrono::steady_clock::now() + options.new_client_limit);
  Error login = c.vSphereClient->Login(sc->session_manager, user, password);
  if (login) {
    return Fail(Error::Wrap(
        login, Sprintf("cannot login vSphere: url=%s, username=%s, password=*****", url, user)));
  }
  // The result is examined only after the deadline is lifted: the Logout on the failure path would
  // otherwise fail at once when the look-up has used up the budget.
  auto dc = findDatacenter(*c.vSphereClient, c.service, datacenter);
  // Later calls: the configured limit each.
  c.vSphereClient->SetDeadline(std::nullopt);
  c.vSphereClient->SetCallTimeout(options.call_timeout);
  if (!dc) {
    // No client goes back to the caller: end the session here.
    c.Logout();
    return Fail(dc.error());
  }
  c.datacenter = *dc;
  return c;
}

// Also runs on a client whose datacenter is not set yet (see NewClient), so it may rely only on
// the connection and the service description.
void Client::Logout() {
  if (Error err = vSphereClient->Logout(service.session_manager))
    Logger().Errorf("failed to do Logout %v", err);
}

Result<vs::Object> Client::findDatastore(const std::string& name) const {
  auto ds = vs::FindByName(*vSphereClient, service, datacenter.ref, "Datastore", name);
  if (!ds)
    return Fail(Error::Wrap(ds.error(), Sprintf("cannot find datastore %s  DataCenter: %s", name,
                                                datacenter.String())));
  return ds;
}

// An empty optional means the disk is not attached, while an error means the devices could not be
// read. The file name must match to the character, which is why AttachDisk strips outer slashes
// before it builds the path.
Result<std::optional<vs::Device>> Client::getVirtualDiskByPath(
    const vs::Object& vm, const std::string& datastore_path) const {
  auto devices = vs::VirtualMachineDevices(*vSphereClient, service, vm.ref);
  if (!devices) {
    Logger().Errorf("Failed to get the devices for VM: %q. err: %+v", vm.path, devices.error());
    return Fail(devices.error());
  }
  for (const auto& d : *devices) {
    if (d.type == "VirtualDisk" && d.backing_type == "VirtualDiskFlatVer2BackingInfo" &&
        d.file_name == datastore_path) {
      Logger().Infof("Found VirtualDisk backing with filename %q for diskPath %q", d.file_name,
                     datastore_path);
      return std::optional<vs::Device>(d);
    }
  }
  return std::optional<vs::Device>();
}

// Passes the error on instead of answering false, so that AttachDisk does not add a disk when it
// could not read the device list.
Result<bool> Client::isDiskAttached(const vs::Object& vm, const std::string& datastore_path) const {
  auto disk = getVirtualDiskByPath(vm, datastore_path);
  if (!disk) return Fail(disk.error());
  return disk->has_value();
}

// Asks by file and datacenter, not by machine, so AttachDisk gets the same string for a disk it
// has just attached and for one it found attached.
Result<std::string> Client::GetVirtualDiskUUID(const std::string& datastore_path) const {
  auto uuid = vs::QueryVirtualDiskUuid(*vSphereClient, service, datastore_path, datacenter.ref);
  if (!uuid)
    return Fail(Error::Wrap(
        uuid.error(), Sprintf("QueryVirtualDiskUuid failed for diskPath: %s", datastore_path)));
  return formatVirtualDiskUUID(*uuid);
}

Result<std::string> Client::AttachDisk(const vs::Object& vm, const std::string& datastore,
                                       const std::string& disk_path) const {
  auto ds = findDatastore(datastore);
  if (!ds) return Fail(ds.error());
  // "/etcd/etcd.vmdk/" becomes "etcd/etcd.vmdk", and with datastore "ds1" the path compared and
  // attached below is "[ds1] etcd/etcd.vmdk".
  std::string path = disk_path;
  while (path.starts_with("/")) path.erase(0, 1);
  while (path.ends_with("/")) path.pop_back();

  auto missing = [&](const Error& cause) {
    return Fail(Error::Wrap(
        cause, Sprintf("unable find the disk: %s in the datastore: %s", path, datastore)));
  };
  auto browser = vs::RetrieveProperty(*vSphereClient, service, ds->ref, "browser");
  if (!browser) return missing(browser.error());
  if (browser->text.empty()) return missing(Error::New("the datastore has no browser"));
  auto entry = vs::StatDatastoreFile(*vSphereClient, service, vs::MoRef::From(*browser), datastore,
                                     path, task_limit);
  if (!entry) return missing(entry.error());
  // Here the search itself worked but matched nothing; the kind kNotExist sets this cause apart
  // from a failed search.
  if (!*entry) return missing(Error::New("file does not exist").WithKind(lib::errors::kNotExist));

  const std::string datastore_path = vs::DatastorePath(datastore, path);
  auto attached = isDiskAttached(vm, datastore_path);
  if (!attached) return Fail(attached.error());
  // Makes a repeated call harmless: it returns the UUID without a second reconfiguration.
  if (*attached) return GetVirtualDiskUUID(datastore_path);

  auto devices = vs::VirtualMachineDevices(*vSphereClient, service, vm.ref);
  if (!devices) return Fail(Error::Wrap(devices.error(), "failed to get VM devices"));
  // The slot is chosen from the devices the machine has now; without one the call ends, as no
  // controller is added here.
  auto slot = vs::PickSCSISlot(*devices);
  if (!slot) return Fail(Error::WithStack("failed to find SCSI controller"));
  const std::string spec = vs::AddDiskSpec(*slot, datastore_path, ds->ref, kDiskMode, true);
  auto task = vs::ReconfigVM(*vSphereClient, vm.ref, spec);
  // ReconfigVM only starts the task, and its outcome comes from the wait. A refused start and a
  // failed task both end in the one message below.
  Result<vs::TaskResult> done =
      task ? vs::WaitForTask(*vSphereClient, service.property_collector, *task, task_limit)
           : Fail(task.error());
  if (!done)
    return Fail(
        Error::Wrap(done.error(), Sprintf("failed to attach the disk: %s", datastore_path)));
  return GetVirtualDiskUUID(datastore_path);
}

Result<vs::Object> Client::GetVirtualMachineByUUID(const std::string& uuid) const {
  Logger().Debugf("GetVirtualMachineByUUID: uuid=%s", uuid);
  auto found = vs::FindByUuid(*vSphereClient, service, datacenter.ref, uuid, true, false);
  if (!found)
    return Fail(Error::Wrap(found.error(), Sprintf("unable to find vm by uuid %s", uuid)));
  // The search has three outcomes: a failed call, a call that matched nothing, and a reference,
  // which must still prove to be a virtual machine.
  if (!*found) return Fail(Error::WithStack(Sprintf("cannot find vm by uuid %s", uuid)));
  const vs::MoRef ref = **found;
  if (ref.type != "VirtualMachine") {
    return Fail(Error::WithStack(Sprintf("Found path not from VirtualMachine %v", ref.String())));
  }
  auto path = vs::InventoryPath(*vSphereClient, service, ref);
  if (!path) return Fail(path.error());
  // The name is the last part of the inventory path: "/DC0/vm/node1" gives "node1", and a path
  // without a slash is used whole.
  const size_t slash = path->rfind('/');
  return vs::Object{ref, slash == std::string::npos ? *path : path->substr(slash + 1), *path};
}

// Reads the serial afresh on each call and keeps nothing, so a changed file under host_root takes
// effect at once.
Result<vs::Object> Client::GetVirtualMachine() const {
  auto uuid = GetVMUUID(host_root);
  if (!uuid) return Fail(uuid.error());
  return GetVirtualMachineByUUID(*uuid);
}

}  // namespace tolvo::vsphere
