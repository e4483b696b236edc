#include "core/pkg/node/cloud-provider/cloudprovider.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "core/pkg/config/config.h"
#include "core/pkg/log/log.h"
#include "core/pkg/node/cloud-provider/aws.h"
#include "core/pkg/node/cloud-provider/azure.h"
#include "core/pkg/node/cloud-provider/common.h"
#include "core/pkg/node/cloud-provider/gce.h"
#include "core/pkg/node/cloud-provider/vcd.h"
#include "core/pkg/node/cloud-provider/vsphere.h"
#include "core/pkg/utils/aws/awsutil.h"
#include "core/pkg/utils/azure/azureutil.h"
#include "core/pkg/utils/google-cloud/gcutil.h"
#include "lib/http/http.h"

namespace tolvo::cloudprovider {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, TolvoCloudProviderFactory> factories;
  Registry() {
    factories["bare"] = bareTolvoCloudProviderFactory;
    factories["aws"] = awsCloudProviderFactory;
    factories["azure"] = azureCloudProviderFactory;
    factories["gce"] = googleCloudProviderFactory;
    factories["vsphere"] = vsphereCloudProviderFactory;
    factories["vcd"] = vcdTolvoCloudProviderFactory;
  }
};

Registry& Reg() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

void RegisterCloudProviderFactory(const std::string& type, TolvoCloudProviderFactory factory) {
  std::lock_guard<std::mutex> lock(Reg().mu);
  Reg().factories[type] = std::move(factory);
}

Result<TolvoCloudProviderPtr> GetTolvoCloudProvider(const exe::Context& ctx, config::Config& cfg) {
  const std::string type = cfg.GetString("tolvo_cloud_provider.type");
  TolvoCloudProviderFactory factory;
  {
    std::lock_guard<std::mutex> lock(Reg().mu);
    auto it = Reg().factories.find(type);
    if (it != Reg().factories.end()) factory = it->second;
  }
  if (!factory) {
    Error err = Error::New(lib::gofmt::Sprintf("Unknown tolvo_cloud_provider.type '%s'", type));
    Logger().Error(err);
    return Fail(err);
  }
  Logger().Debugf("Found cloud provider of type %s", type);
  return factory(ctx, cfg);
}

namespace {

std::mutex g_probe_mu;
std::map<std::string, std::string> g_probe_addresses;  // guarded by g_probe_mu

// Why no TCP connection to the host and port can be made within the limit; empty when one is.
std::string NoConnection(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return lib::gofmt::Sprintf("%s does not resolve: %s", host, std::string(gai_strerror(rc)));
  std::string why;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      why = std::strerror(errno);
      continue;
    }
    int err = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, kPlatformProbeLimitMs);
      socklen_t len = sizeof err;
      if (ready == 1) {
        (void)::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      } else {
        err = ETIMEDOUT;
      }
    }
    ::close(fd);
    if (err == 0) {
      ::freeaddrinfo(found);
      return {};
    }
    why = std::strerror(err);
  }
  ::freeaddrinfo(found);
  return why.empty() ? std::string("no address") : why;
}

struct NotReachedDetail : lib::errors::Detail {};

}  // namespace

Error PlatformNotReached(const Error& failure) {
  return failure.WithDetail(std::make_shared<NotReachedDetail>());
}

std::string PlatformUnreachable(const config::Config& cfg, const Error& failure) {
  if (failure.As<NotReachedDetail>() != nullptr)
    return "what it reads comes over the guest channel of the platform's machines";
  const std::string type = cfg.GetString("tolvo_cloud_provider.type");
  // The address the initialiser itself asks.
  std::string url;
  if (type == "aws") {
    url = awsutil::MetadataEndpoint();
  } else if (type == "azure") {
    url = azureutil::MetadataURL();
  } else if (type == "gce") {
    url = gcutil::MetadataURL();
  } else if (type == "vcd") {
    url = cfg.GetString("tolvo_cloud_provider.vcd.api_url");
  } else {
    return {};
  }
  auto at = lib::http::DestinationOf(url);
  if (!at) return {};  // no address to reach: the file's fault
  std::string host = at->host, port = at->port;
  {
    std::lock_guard lock(g_probe_mu);
    if (auto it = g_probe_addresses.find(type); it != g_probe_addresses.end()) {
      const size_t colon = it->second.rfind(':');
      host = it->second.substr(0, colon);
      port = it->second.substr(colon + 1);
    }
  }
  std::string why = NoConnection(host, port);
  if (why.empty()) return {};
  return lib::gofmt::Sprintf("no connection to %s port %s: %s", host, port, why);
}

void SetPlatformProbeAddress(const std::string& type, std::string host_port) {
  std::lock_guard lock(g_probe_mu);
  if (host_port.empty()) {
    g_probe_addresses.erase(type);
  } else {
    g_probe_addresses[type] = std::move(host_port);
  }
}

Error ConfigInitializer(config::Config& cfg) {
  auto provider = GetTolvoCloudProvider(exe::NewContext(), cfg);
  if (!provider) return provider.error();
  return (*provider)->InitConfig(cfg);
}

}  // namespace tolvo::cloudprovider
