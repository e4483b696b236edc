/*
 * Runs one secret distribution pass, either the installed replacement or the built-in path. The
 * built-in path needs a loaded global configuration, opens the object store with it, closes the
 * store again and ends with an error.
 */
#include "core/pkg/dist/secrets/secrets.h"

#include <mutex>

#include "core/pkg/config/config.h"
#include "core/pkg/dist/secret-provider/secretprovider.h"
#include "core/pkg/log/log.h"
#include "lib/gofmt/gofmt.h"

namespace tolvo::secrets {
namespace {
// Guards the function held by Pass(); take it before reading or replacing that function.
std::mutex g_mu;
PassFunc& Pass() {
  static PassFunc pass;
  return pass;
}
const log::Logger& Logger() {
  static const log::Logger logger = log::New("secrets-controller");
  return logger;
}
}  // namespace

Controller NewSecretsController(exe::Context ctx) { return Controller(std::move(ctx)); }

void SetPassForTesting(PassFunc pass) {
  std::lock_guard<std::mutex> lock(g_mu);
  Pass() = std::move(pass);
}

Error Controller::UpdateAndRestartAllOnChange(const std::string& node_name, const std::string& exe_sha256,
                                              const std::string& config_sha256, Time start_time_utc) const {
  PassFunc pass;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // Copied under the lock and called after its release, so a long pass does not block
    // SetPassForTesting, and a replacement installed meanwhile applies from the next call.
    pass = Pass();
  }
  if (pass) return pass(node_name, exe_sha256, config_sha256, start_time_utc);
  auto cfg = config::GlobalConfig();
  if (cfg == nullptr) return Error::New("Error initializing ObjectStore when checking secrets: no configuration loaded");
  auto store = secretprovider::GetObjectStore(ctx_, *cfg);
  if (!store) return lib::gofmt::Errorf("Error initializing ObjectStore when checking secrets: %v", store.error());
  (void)(*store)->Close();
  Logger().Debug("secret distribution pass is not built yet");
  return Error::New("secret distribution: not built yet");
}

}  // namespace tolvo::secrets
