// The start-up of the modules the command line drives: the metric collectors, the condition
// table, the cloud-provider registry, and the condition gauge of the host checks.
#include "core/cmd/action_services.h"
#include "core/pkg/conditions/conditions.h"
#include "core/pkg/dist/system/host.h"
#include "core/pkg/metrics/metrics.h"

namespace tolvo::cmd {

void StartUpServices() {
  metrics::StartUp();
  conditions::DefaultConditions();
  system::Host host = system::GetHost();
  host.condition_gauge = [](const std::string& condition, const std::string& id, double value) {
    metrics::Default().SetCondition(condition, id, value);
  };
  system::SetHost(std::move(host));
  Services();
}

}  // namespace tolvo::cmd
