// Secret distribution: one pass of installing the cluster's certificates, keys and credentials
// from the secret store, merging the runtime configuration and restarting what changed.
//
// The pass itself is not part of this build yet: UpdateAndRestartAllOnChange opens the store
// through the factory table and, since nothing can process its packages yet, ends with the
// error "secret distribution: not built yet". Tests of the agent loop install a fake pass
// with SetPassForTesting.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/pkg/exe/exe.h"
#include "lib/errors/errors.h"

namespace tolvo::secrets {

using Time = std::chrono::system_clock::time_point;

class Controller {
 public:
  explicit Controller(exe::Context ctx) : ctx_(std::move(ctx)) {}
  // One distribution pass (see above). The store open error is "Error initializing
  // ObjectStore when checking secrets: %v".
  Error UpdateAndRestartAllOnChange(const std::string& node_name, const std::string& exe_sha256,
                                    const std::string& config_sha256, Time start_time_utc) const;

 private:
  exe::Context ctx_;
};

Controller NewSecretsController(exe::Context ctx);

// A replacement for the pass (tests of the callers); an empty function restores the real one.
using PassFunc = std::function<Error(const std::string& node_name, const std::string& exe_sha256,
                                     const std::string& config_sha256, Time start_time_utc)>;
void SetPassForTesting(PassFunc pass);

}  // namespace tolvo::secrets
