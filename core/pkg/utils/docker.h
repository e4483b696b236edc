// Registry logins of the container engine's client, and container runs that log in and retry
// once when they fail.
#pragma once

#include <string>
#include <vector>

#include "core/pkg/exe/exe.h"
#include "lib/errors/errors.h"

namespace tolvo::utils {

// One registry's credentials (configuration keys "registry", "username", "password").
struct RegistryAuth {
  std::string Registry;
  std::string Username;
  std::string Password;
};

struct DockerLoginParams {
  std::string ClientConfigPath;  // the client's configuration directory; empty: its default
  std::vector<RegistryAuth> Auths;
};

// Logs the client in to every registry of params.Auths, in order, through the runner with the
// limit (0: the runner's default). Every registry is tried; the failures come back joined. The
// password goes to the client on standard input and never into a log line.
Error DockerLogin(const exe::Context& runner, const DockerLoginParams& params, exe::Duration limit);

// Runs the container; when that fails, logs in (DockerLogin) and runs it once more whatever the
// login gave. Returns the last run's outputs; on a second failure the error joins the first
// run's, the login's (when it failed) and the retry's.
exe::Output DockerRunWithLogin(const exe::Context& runner, const exe::DockerRun& run,
                               const DockerLoginParams& params, exe::Duration limit);

}  // namespace tolvo::utils
