#include "core/pkg/utils/docker.h"

#include "common/pkg/util/util.h"
#include "core/pkg/log/log.h"
#include "lib/gofmt/gofmt.h"

namespace tolvo::utils {

namespace {

const log::Logger& Log() {
  static const log::Logger logger = log::New("systemdutils");
  return logger;
}

Error WrapRun(const Error& cause, const exe::DockerRun& run, const exe::Output& out) {
  return Error::Wrap(
      cause, lib::gofmt::Sprintf(
                 "Cannot execute 'docker run' command for image: '%s'; stdout '%s', stderr '%s'",
                 run.Image, out.Stdout, out.Stderr));
}

}  // namespace

Error DockerLogin(const exe::Context& runner, const DockerLoginParams& params,
                  exe::Duration limit) {
  std::vector<Error> failures;
  for (const auto& auth : params.Auths) {
    Log().Infof("Performing 'docker login' command for registry: %s", auth.Registry);
    const exe::DockerLogin login{params.ClientConfigPath, auth.Registry, auth.Username,
                                 auth.Password};
    exe::Output out = runner.Exec(login, limit);
    if (!out.Err) continue;
    Log().Warnf("Cannot execute 'docker login' command for registry %s: %v", auth.Registry,
                out.Err);
    failures.push_back(Error::Wrap(
        out.Err,
        lib::gofmt::Sprintf(
            "Cannot execute 'docker login' command for registry: '%s'; stdout '%s', stderr '%s'",
            auth.Registry, out.Stdout, out.Stderr)));
  }
  return util::AppendErrors(failures);
}

exe::Output DockerRunWithLogin(const exe::Context& runner, const exe::DockerRun& run,
                               const DockerLoginParams& params, exe::Duration limit) {
  exe::Output first = runner.Exec(run, limit);
  if (!first.Err) return first;
  const Error first_err = WrapRun(first.Err, run, first);

  Error login_err = DockerLogin(runner, params, limit);
  if (login_err) login_err = Error::Wrap(login_err, "Docker loggin error");

  exe::Output second = runner.Exec(run, limit);
  if (!second.Err) return second;
  second.Err = util::AppendErrors({first_err, login_err, WrapRun(second.Err, run, second)});
  return second;
}

}  // namespace tolvo::utils
