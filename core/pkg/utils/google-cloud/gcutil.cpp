/*
 * Builds a Compute Engine client for the machine the process runs on. NewClient asks the metadata
 * server for the project, host name and zone, obtains a token source, and puts all of it into a
 * Client whose methods reuse those stored names in their API calls. The settings and the cached
 * project id are shared by the whole process behind one mutex. A Client keeps its own copy of the
 * settings, so a later SetSettings changes only clients built after it. AttachDisk starts an
 * operation and blocks in waitForZoneOperation until that ends or time runs out.
 */
#include "core/pkg/utils/google-cloud/gcutil.h"

#include <mutex>

#include "core/pkg/log/log.h"
#include "lib/gofmt/gofmt.h"

namespace tolvo::gcutil {
namespace {

const log::Logger& Logger() {
  static const auto logger = log::New("gcputil");
  return logger;
}

std::mutex g_mu;
Settings g_settings;
std::string g_project;  // kept for the process once read

// Returns a copy, so the lock is released before a caller starts a network request.
Settings Current() {
  std::lock_guard lock(g_mu);
  return g_settings;
}

}  // namespace

void SetSettings(Settings settings) {
  std::lock_guard lock(g_mu);
  g_settings = std::move(settings);
  // The cached id was read through the old settings, perhaps from a different metadata host, so
  // the next NewClient has to ask again.
  g_project.clear();
}

std::string MetadataURL() { return lib::gcp::MetadataBaseURL(Current().getenv); }

bool IsGoogleCloud() {
  return lib::gcp::MetadataClient(lib::gcp::MetadataBaseURL(Current().getenv)).Reachable();
}

// The copied settings hold plain pointers to the clock and sleeper; when set, both must outlive
// the client.
Client::Client(std::string project, std::string name, std::string zone,
               lib::gcp::ComputeClientPtr compute, lib::gcp::MetadataClientPtr metadata,
               Settings settings)
    : projectID(std::move(project)),
      instanceName(std::move(name)),
      instanceZone(std::move(zone)),
      computeService(std::move(compute)),
      metadata_(std::move(metadata)),
      settings_(std::move(settings)) {}

Result<ClientPtr> NewClient() {
  Logger().Debug("NewClient");
  const Settings s = Current();
  auto md = std::make_shared<lib::gcp::MetadataClient>(lib::gcp::MetadataBaseURL(s.getenv));
  std::string project;
  {
    // The lock covers just the copy and not the metadata request below, so threads that start
    // together may each ask for the id.
    std::lock_guard lock(g_mu);
    project = g_project;
  }
  if (project.empty()) {
    auto p = md->Get("project/project-id");
    if (!p) return Fail(Error::Wrap(p.error(), "cannot get project-id from metadata"));
    project = *p;
    std::lock_guard lock(g_mu);
    g_project = project;
  }
  Logger().Debugf("projectID: %s", project);
  auto host = md->Get("instance/hostname");
  if (!host) return Fail(Error::Wrap(host.error(), "cannot get instance name from metadata"));
  // Keeps the first label: "db-1.c.p1.internal" gives "db-1". Without a dot, find returns npos and
  // the whole text stays.
  const std::string name = host->substr(0, host->find('.'));
  // An empty name would address the zone's instance collection instead of this instance.
  if (name.empty())
    return Fail(
        Error::Wrap(Error::New("empty host name"), "cannot get instance name from metadata"));
  Logger().Debugf("instanceName: %s", name);
  auto zone = md->Get("instance/zone");
  if (!zone) return Fail(Error::Wrap(zone.error(), "cannot get instance zone from metadata"));
  // The zone may come as a path: "projects/123456/zones/europe-west1-b" is cut to
  // "europe-west1-b", and a text without a slash is kept whole.
  const std::string short_zone =
      zone->substr(zone->rfind('/') == std::string::npos ? 0 : zone->rfind('/') + 1);
  Logger().Debugf("instanceZone: %s", short_zone);
  auto tokens = lib::gcp::DefaultTokenSource(
      {lib::gcp::kScopeCloudPlatform, lib::gcp::kScopeCompute}, {s.getenv, md->BaseURL(), s.clock});
  if (!tokens) return Fail(Error::Wrap(tokens.error(), "cannot create OAuth token source"));
  auto compute = std::make_shared<lib::gcp::ComputeClient>(
      lib::gcp::ComputeOptions{s.compute_endpoint, *tokens});
  return std::make_shared<Client>(project, name, short_zone, std::move(compute), std::move(md), s);
}

Result<std::string> Client::GetInstanceInternalIP() const {
  auto ip = metadata_->Get("instance/network-interfaces/0/ip");
  if (!ip) return Fail(Error::Wrap(ip.error(), "cannot get instance internal IP from metadata"));
  return ip;
}

Result<lib::gcp::Instance> Client::GetInstance() const {
  Logger().Debugf("GetInstance: project=%s, zone=%s, name=%s", projectID, instanceZone,
                  instanceName);
  auto in = computeService->GetInstance(projectID, instanceZone, instanceName);
  if (!in) {
    return Fail(Error::Wrap(
        in.error(),
        lib::gofmt::Sprintf("cannot get instance information: project=%s, zone=%s, name=%s",
                            projectID, instanceZone, instanceName)));
  }
  return in;
}

Result<lib::gcp::Disk> Client::GetDisk(const std::string& name) const {
  Logger().Debugf("GetDisk: project=%s, zone=%s, name=%s", projectID, instanceZone, name);
  auto d = computeService->GetDisk(projectID, instanceZone, name);
  if (!d) {
    return Fail(
        Error::Wrap(d.error(), lib::gofmt::Sprintf("cannot get disk: project=%s, zone=%s, name=%s",
                                                   projectID, instanceZone, name)));
  }
  return d;
}

// Returns once the operation has finished, not when the request is accepted. A failed start and a
// failed wait carry the same prefix.
Error Client::AttachDisk(const lib::gcp::Disk& disk) const {
  Logger().Debugf("AttachDisk: project=%s, zone=%s, instanceName=%s, diskName=%s", projectID,
                  instanceZone, instanceName, disk.name);
  const std::string what =
      lib::gofmt::Sprintf("cannot attach disk %s to instance %s", disk.name, instanceName);
  auto op = computeService->AttachDisk(projectID, instanceZone, instanceName, disk);
  if (!op) return Error::Wrap(op.error(), what);
  Logger().Debugf("Waiting for disk attach operation complete: %s", op->name);
  if (Error e = waitForZoneOperation(projectID, instanceZone, op->name))
    return Error::Wrap(e, what);
  return {};
}

Error Client::waitForZoneOperation(const std::string& project, const std::string& zone,
                                   const std::string& operation) const {
  const lib::clock::Clock& clk = settings_.clock ? *settings_.clock : lib::clock::DefaultClock();
  lib::clock::Sleeper& sleeper =
      settings_.sleeper ? *settings_.sleeper : lib::clock::DefaultSleeper();
  // Fixed once before the first poll, so slow API replies use up the limit as well as the sleeps.
  const auto deadline = clk.SteadyNow() + kOperationWaitLimit;
  while (true) {
    Logger().Debugf("WaitForZoneOperation: project=%s, zone=%s, operation=%s", project, zone,
                    operation);
    auto op = computeService->GetZoneOperation(project, zone, operation);
    if (!op)
      return Error::Wrap(op.error(), lib::gofmt::Sprintf("cannot get operation: %s", operation));
    Logger().Debugf("Operation: id=%v, type=%v, status=%v, progress=%v", op->id, op->operation_type,
                    op->status, op->progress);
    // DONE means finished, not successful: the error list decides, and just its first message is
    // reported.
    if (op->status == "DONE") {
      if (!op->error_messages.empty()) {
        return Error::New(lib::gofmt::Sprintf("googleapi: Error %d: %s", op->http_error_status_code,
                                              op->error_messages[0]));
      }
      return {};
    }
    // Gives up when the next poll would fall after the deadline; one exactly on it is still made.
    // If requests took no time, 15 minutes at 10 seconds would allow 90 sleeps and 91 polls.
    if (clk.SteadyNow() + kOperationPollInterval > deadline) {
      return Error::New(lib::gofmt::Sprintf(
          "operation %s is not done after %v (status %s)", operation,
          lib::gofmt::Duration{
              std::chrono::duration_cast<std::chrono::nanoseconds>(kOperationWaitLimit).count()},
          op->status));
    }
    // A false result is treated as cancellation. It ends the wait alone; nothing here stops the
    // operation on the server.
    if (!sleeper.Sleep(kOperationPollInterval))
      return Error::New("canceled while waiting for operation " + operation);
  }
}

}  // namespace tolvo::gcutil
