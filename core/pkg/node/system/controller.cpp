/*
 * Turns service operations into bash scripts and runs them through the execution context held by
 * the controller. The static builders only assemble text; the member functions check the name,
 * pass the built script to detail::RunScript and make their result from its error, or from its
 * output for the installed check. Both name guards are needed: Quote keeps the shell from
 * splitting or expanding a name, but a quoted "-r" still reaches the tool as an option. The
 * action, status and installed scripts try systemctl first, then an Upstart job, then the SysV
 * tools, so that order decides which manager acts on a host with several.
 */
#include "core/pkg/node/system/controller.h"

#include "core/pkg/node/system/internal.h"
#include "lib/gofmt/gofmt.h"

namespace tolvo::system {

using detail::Log;
using detail::Quote;
using lib::gofmt::Errorf;

namespace {

// "initctl knows the job": Upstart is present and its status query of the job succeeds.
std::string UpstartKnows(const std::string& q) {
  // q goes into the script unchanged, so it must already be the result of Quote. Asking for the
  // job, not just for initctl, lets a host with Upstart fall through to the SysV branch for a
  // service that has only an init script.
  return "which initctl &>/dev/null && initctl status " + q + " &>/dev/null";
}

}  // namespace

Controller NewServiceController(exe::Context ctx) { return Controller(std::move(ctx)); }

std::string Controller::DaemonReloadScript() {
  // Two separate tests, not an elif, so both managers reload where both are present. "|| true"
  // keeps a failed reload from failing the script.
  return "#!/bin/bash\n"
         "if which systemctl &>/dev/null; then\n"
         "\tsystemctl daemon-reload || true\n"
         "fi\n"
         "if which initctl &>/dev/null; then\n"
         "\tinitctl reload-configuration || true\n"
         "fi";
}

std::string Controller::ResetFailedStatesScript() {
  return "\n"
         "    if which systemctl 2>/dev/null; then\n"
         "      systemctl reset-failed || true\n"
         "    fi";
}

// The action is inserted unquoted and must be a plain word such as "start"; only the name is
// quoted. The service tool takes the name before the action, the reverse of the other two. The
// chosen command runs last, so its exit status becomes the script's.
std::string Controller::ActionScript(std::string_view action, std::string_view name) {
  const std::string q = Quote(name);
  const std::string a(action);
  return "if which systemctl &>/dev/null; then\n"
         "\tsystemctl " +
         a + " " + q +
         "\n"
         "elif " +
         UpstartKnows(q) +
         "; then\n"
         "\tinitctl " +
         a + " " + q +
         "\n"
         "else\n"
         "\tservice " +
         q + " " + a +
         "\n"
         "fi";
}

std::string Controller::StatusScript(std::string_view name) {
  const std::string q = Quote(name);
  // initctl status also succeeds for a stopped job, so grep decides: "start/running" matches,
  // while "stop/waiting" does not and makes the branch fail.
  return "if which systemctl &>/dev/null; then\n"
         "\tsystemctl status " +
         q +
         "\n"
         "elif " +
         UpstartKnows(q) +
         "; then\n"
         "\tinitctl status " +
         q +
         " | grep running\n"
         "else\n"
         "\tservice " +
         q +
         " status\n"
         "fi";
}

std::string Controller::EnableScript(std::string_view action, std::string_view name) {
  // There is no else branch: an if whose condition is false exits with 0, which is how a host
  // without systemctl reports success.
  return "if which systemctl &>/dev/null; then\n"
         "\tsystemctl " +
         std::string(action) + " " + Quote(name) +
         "\n"
         "fi";
}

std::string Controller::InstalledScript(std::string_view name) {
  std::string unit(name);
  // systemd lists units with their suffix, so "docker" is looked up as "docker.service" while
  // "docker.service" stays as it is. The Upstart and chkconfig branches use the name as given.
  if (!unit.ends_with(".service")) unit += ".service";
  const std::string q = Quote(name);
  // The listing's first column matched with the name as a whole, ignoring case, the name read
  // as a basic regular expression (grep -i -x). The count is grep's output whatever the
  // listing's status: a listing that fails counts no line; "|| true" because grep -c exits 1
  // when it counts 0.
  return "if which systemctl &>/dev/null; then\n"
         "\tsystemctl list-unit-files | awk '{ print $1 }' | grep -c -i -x -- " +
         Quote(unit) +
         " || true\n"
         "elif " +
         UpstartKnows(q) +
         "; then\n"
         "\techo 1\n"
         "else\n"
         "\tchkconfig --list | awk '{ print $1 }' | grep -c -i -x -- " +
         q +
         " || true\n"
         "fi";
}

Error Controller::DaemonReload() const { return detail::RunScript(ctx_, DaemonReloadScript()).err; }

Error Controller::ResetFailedStates() const {
  return detail::RunScript(ctx_, ResetFailedStatesScript()).err;
}

Error Controller::ServiceStart(std::string_view name) const {
  if (Error err = detail::RefuseOptionLikeName("service", name)) return err;
  Log().Debugf("Starting service: %s", name);
  return detail::RunScript(ctx_, ActionScript("start", name)).err;
}

Error Controller::ServiceStop(std::string_view name) const {
  if (Error err = detail::RefuseOptionLikeName("service", name)) return err;
  Log().Debugf("Stopping service: %s", name);
  return detail::RunScript(ctx_, ActionScript("stop", name)).err;
}

Error Controller::ServiceRestart(std::string_view name) const {
  if (Error err = detail::RefuseOptionLikeName("service", name)) return err;
  Log().Debugf("Restarting service: %s", name);
  return detail::RunScript(ctx_, ActionScript("restart", name)).err;
}

Error Controller::ServiceForceRestart(std::string_view name) const {
  (void)ServiceStop(name);
  // A refused name still yields an error although the stop's result is dropped, because
  // ServiceStart repeats the check.
  return ServiceStart(name);
}

Error Controller::ServiceStatus(std::string_view name) const {
  Error err = detail::RefuseOptionLikeName("service", name);
  // The script runs only if the name was accepted; a refusal and a failed script then share the
  // same wrapping, so callers see one form of message.
  if (!err) err = detail::RunScript(ctx_, StatusScript(name)).err;
  if (err) return Errorf("Error checking service %q status: %v", name, err);
  return {};
}

Error Controller::ServiceEnable(std::string_view name) const {
  Log().Debugf("Enabling service: %s", name);
  Error err = detail::RefuseOptionLikeName("service", name);
  if (!err) err = detail::RunScript(ctx_, EnableScript("enable", name)).err;
  if (err) return Errorf("Error enabling service %q: %v", name, err);
  return {};
}

Error Controller::ServiceDisable(std::string_view name) const {
  Log().Debugf("Disabling service: %s", name);
  Error err = detail::RefuseOptionLikeName("service", name);
  if (!err) err = detail::RunScript(ctx_, EnableScript("disable", name)).err;
  if (err) return Errorf("Error disabling service %q: %v", name, err);
  return {};
}

Result<bool> Controller::IsServiceInstalled(std::string_view name) const {
  if (Error err = detail::RefuseOptionLikeName("service", name)) {
    return Fail(Errorf("Error checking if service %q is installed: %v", name, err));
  }
  auto r = detail::RunScript(ctx_, InstalledScript(name));
  if (r.err) return Fail(Errorf("Error checking if service %q is installed: %v", name, r.err));
  // Compares text, which works because RunScript returns trimmed output: a count of "0\n" arrives
  // as "0". The Upstart branch prints 1, and a count above 1 also means installed.
  return r.out != "0";
}

}  // namespace tolvo::system
