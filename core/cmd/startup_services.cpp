// The start-up of the modules the command line drives: the metric collectors, the condition
// table, the cloud-provider registry, the condition gauge of the host checks, the cloud checks
// that time synchronisation asks, the EC2 look-up and the platform provider's time
// synchronisation of the kubelet bring-up, and the distribution providers of node setup.
#include "core/cmd/action_services.h"
#include "core/pkg/conditions/conditions.h"
#include "core/pkg/node/kubelet/controller/controller.h"
#include "core/pkg/node/setup/distros/distros.h"
#include "core/pkg/node/setup/provider.h"
#include "core/pkg/node/system/host.h"
#include "core/pkg/metrics/metrics.h"
#include "core/pkg/timeutil/timeutil.h"
#include "core/pkg/utils/aws/awsutil.h"
#include "core/pkg/utils/azure/azureutil.h"
#include "core/pkg/utils/google-cloud/gcutil.h"

namespace tolvo::cmd {

void StartUpServices() {
  metrics::StartUp();
  conditions::DefaultConditions();
  system::Host host = system::GetHost();
  host.condition_gauge = [](const std::string& condition, const std::string& id, double value) {
    metrics::Default().SetCondition(condition, id, value);
  };
  system::SetHost(std::move(host));
  timeutil::SetCloudChecks({
      .IsAWSCloud = awsutil::IsAWSCloud,
      .IsAzureCloud = azureutil::IsAzureCloud,
      .IsGoogleCloud = gcutil::IsGoogleCloud,
  });
  kubelet::RegisterEC2PrivateDNSNameLookup([]() -> Result<std::string> {
    Result<lib::aws::Instance> instance = awsutil::GetCurrentInstance();
    if (!instance) return Fail(instance.error());
    return instance->private_dns_name;
  });
  kubelet::RegisterTimeSync(setup::SetupHostTimeSync);
  setup::distros::RegisterDistributionProviders();
  Services();
}

}  // namespace tolvo::cmd
