#include "core/cmd/module.h"

#include "common/pkg/vcloud/vcloud.h"
#include "core/cmd/action_services.h"

namespace tolvo::cmd {
namespace {

struct Values {
  // Members are constructed in declaration order: that is the start-up order.
  re2::RE2 label_value{"^(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?$"};
  log::Logger logger = log::New("cmd");
  exe::Context runner = exe::NewContext();
  re2::RE2 emergency_store{R"(^/?data/master/status-master-(seeder|agent)-(0|[1-9]\d*)\.yaml$)"};
};

const Values& V() {
  static const Values values;
  return values;
}

// The Kubernetes client keeps no type registry of its own: the node custom resource is
// encoded by its record type. This is the place to register one should a client need it.
void RegisterNodeResourceTypes() {}

}  // namespace

const re2::RE2& LabelValueRegexp() { return V().label_value; }
const log::Logger& Logger() { return V().logger; }
const exe::Context& Runner() { return V().runner; }
const re2::RE2& EmergencyStoreRegexp() { return V().emergency_store; }

void StartUp() {
  static const bool once = [] {
    StartUpServices();
    // The vCloud client's plain diagnostic lines go to the process log (and its file).
    vcloud::SetRawLogSink([](std::string_view line) { log::WritePlain(line); });
    RegisterNodeResourceTypes();
    return true;
  }();
  (void)once;
}

}  // namespace tolvo::cmd
