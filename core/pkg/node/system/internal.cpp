/*
 * Wraps the script runner, shell quoting and small checks for the module's other sources;
 * RunScript hands a failure back to its caller, whereas MustRunScript does not return from one.
 */
#include "core/pkg/node/system/internal.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/pkg/utils/shell.h"
#include "lib/gofmt/gofmt.h"

namespace tolvo::system::detail {

const log::Logger& Log() {
  static const log::Logger logger = log::New("system");
  return logger;
}

RunResult RunScript(const exe::Context& runner, const std::string& script) {
  exe::Output o = runner.Execute(exe::NewBash(script));
  return RunResult{std::move(o.Stdout), std::move(o.Stderr), std::move(o.Err)};
}

std::string MustRunScript(const exe::Context& runner, const std::string& script) {
  return runner.MustExecute(exe::NewBash(script));
}

std::string Quote(std::string_view s) { return utils::QuoteArgumentForShell(s); }

Error RefuseOptionLikeName(std::string_view what, std::string_view name) {
  // Only the first character matters: "-r" is refused, "ip-vs" and an empty name pass.
  if (!name.starts_with("-")) return {};
  return lib::gofmt::Errorf("invalid %s name %q: a name must not begin with \"-\"", what, name);
}

bool PathExists(const std::string& path) {
  struct stat st {};
  // Also false when stat fails for another reason, such as a dangling link or an unsearchable
  // parent directory.
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace tolvo::system::detail
