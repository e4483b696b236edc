// The kubelet controller: service state, bring-up (configuration, kubeconfigs, static pods,
// add-ons) and the local health and node-name probes.
//
// Not part of this build yet: RestartKubelet, IsKubeletAlive and GetKubeletNodeName return
// "kubelet controller: ... not built yet"; IsKubeletRunning reports false and StopKubelet
// succeeds, as the real ones do on a node without the unit.
#pragma once

#include <string>

#include "core/pkg/exe/exe.h"
#include "lib/errors/errors.h"

namespace tolvo::config {
class Config;
}

namespace tolvo::kubelet {

class Controller {
 public:
  explicit Controller(exe::Context ctx) : ctx_(std::move(ctx)) {}
  // True when the status query of "tolvo-kubelet" succeeds.
  bool IsKubeletRunning() const;
  // Stops "tolvo-kubelet"; always reports success.
  Error StopKubelet() const;
  // The bring-up: stop, prepare, render every file, restart.
  Error RestartKubelet() const;

 private:
  exe::Context ctx_;
};

Controller NewKubeletController(exe::Context ctx);

// No error when one of the kubelet's health endpoints answers.
Error IsKubeletAlive(const config::Config& cfg);

struct NodeNameResult {
  std::string name;
  Error err;
};
// The name under which the local kubelet registered the node.
NodeNameResult GetKubeletNodeName(const config::Config& cfg);

}  // namespace tolvo::kubelet
