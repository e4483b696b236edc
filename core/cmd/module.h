// Values of the cmd module shared by the command actions, the agent and seeder loops and
// status reporting. They are created together on first use (not at start-up: a one-shot
// command that never needs them does not pay for compiling the patterns), in this order: the
// label value pattern, the logger tagged "cmd", the shared command runner (600 s default
// limit), the pattern of the object names the emergency in-memory store accepts.
#pragma once

#include <re2/re2.h>

#include "core/pkg/exe/exe.h"
#include "core/pkg/log/log.h"

namespace tolvo::cmd {

// "^(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?$": a valid Kubernetes label value.
const re2::RE2& LabelValueRegexp();
// The module logger, tag "cmd".
const log::Logger& Logger();
// The process-wide command runner of the loops and one-shot commands.
const exe::Context& Runner();
// "^/?data/master/status-master-(seeder|agent)-(0|[1-9]\d*)\.yaml$": the object names that
// the emergency in-memory secret store accepts.
const re2::RE2& EmergencyStoreRegexp();

// Starts the services the commands share (metrics, conditions, the host's condition gauge),
// then registers the node custom resource types with the Kubernetes client. Runs before the
// command tree is built.
void StartUp();

}  // namespace tolvo::cmd
