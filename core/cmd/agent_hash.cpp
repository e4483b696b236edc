/*
 * Digests an executable together with its configuration file. Both are first checked with stat,
 * but a failure is only logged and kept in stat_err, and hashing goes on regardless.
 */
#include "core/cmd/agent_hash.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/pkg/util/util.h"
#include "core/cmd/module.h"
#include "core/pkg/config/config.h"
#include "core/pkg/utils/digest.h"

namespace tolvo::cmd {

namespace {
Error Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::FromErrno(errno, "stat", path);
  return {};
}
}  // namespace

Error checkProcessHash(const std::string& exe_path, const std::string& config_path) {
  Error err = Stat(exe_path);
  if (err) Logger().Warnf("Cannot stat process binary file %q: %v", exe_path, err);
  if (!config_path.empty()) {
    if (Error cfg_err = Stat(config_path)) {
      err = util::AppendErrors({err, cfg_err});
      Logger().Warnf("Cannot stat process config file %q: %v", config_path, cfg_err);
    }
  }
  return err;
}

AgentHash getAgentHash(const std::string& argv0, const config::Config* cfg) {
  // Without a configuration the path is empty: checkProcessHash skips it, yet it still takes the
  // second place in the digest list, so the executable stays at index 0.
  const std::string config_path = cfg != nullptr ? cfg->ConfigFilePath() : std::string();
  AgentHash h;
  h.stat_err = checkProcessHash(argv0, config_path);
  const utils::FileSliceDigest d = utils::DoubleSha256SumFileSlice(true, {argv0, config_path});
  h.combined = d.digest;
  // Unless exactly two digests come back, exe_sha and config_sha stay empty while combined is
  // still set.
  if (d.digests.size() == 2) {
    h.exe_sha = d.digests[0];
    h.config_sha = d.digests[1];
  }
  return h;
}

}  // namespace tolvo::cmd
