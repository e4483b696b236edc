/*
 * Answers the kubelet queries and operations with fixed results, without reading the configuration
 * or contacting a service.
 */
#include "core/pkg/dist/kubelet/controller/controller.h"

namespace tolvo::kubelet {

Controller NewKubeletController(exe::Context ctx) { return Controller(std::move(ctx)); }

bool Controller::IsKubeletRunning() const { return false; }
Error Controller::StopKubelet() const { return {}; }
Error Controller::RestartKubelet() const { return Error::New("kubelet controller: RestartKubelet: not built yet"); }

Error IsKubeletAlive(const config::Config&) { return Error::New("kubelet controller: IsKubeletAlive: not built yet"); }

NodeNameResult GetKubeletNodeName(const config::Config&) {
  // The name is empty here, so callers must check err before using it.
  return {"", Error::New("kubelet controller: GetKubeletNodeName: not built yet")};
}

}  // namespace tolvo::kubelet
