/*
 * Answers each controller operation with an error that names it, without touching the container
 * engine.
 */
#include "core/pkg/dist/docker/docker.h"

namespace tolvo::docker {
namespace {
// The operation goes into the text: Stop gives "docker controller: Stop: not built yet".
Error NotBuilt(const char* op) { return Error::New(std::string("docker controller: ") + op + ": not built yet"); }
}  // namespace

Controller NewDockerController() { return Controller(exe::NewContext()); }

RestartResult Controller::RestartGuarded() const { return {false, NotBuilt("RestartGuarded")}; }
Error Controller::HealthCheck() const { return NotBuilt("HealthCheck"); }
Error Controller::Stop() const { return NotBuilt("Stop"); }
RestartResult Controller::Restart() const { return {false, NotBuilt("Restart")}; }

}  // namespace tolvo::docker
