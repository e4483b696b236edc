// validate: loads, checks and prints the configuration and the platform.
//
// Standard output holds, in this order: the configuration (every setting, with secret values
// such as passwords, secret and access keys, tokens and private keys masked, so that the output
// can be shared and logged); the platform with --print-platform; "Errors:" and one line per
// error when there are any; then, as YAML comment lines ("# "), so that the output of a valid
// file loads as YAML and gives the configuration printed: "Not run:" and one line per
// initialiser that needs the platform and could not reach it here, and last, one line, the
// verdict: the number of errors, the checks that ran and those that did not.
//
// The checks: the file itself (syntax, keys given twice, the kind of every value, which the node
// would drop otherwise), the setup checks (directories), the values that other programs read
// (component switches, addresses, DNS addresses, the API server's serving pair) and those by
// which the node picks an implementation or that it hands on unchecked (the secret store type,
// ports, address ranges, periods, store paths, a worker's masters, time servers; see
// config/node_values.h) in every mode and for every role, whether the masters can elect a
// cluster CA through the store endpoints (the node's own load only warns of that),
// and with --config-check-runtime the node's own settings (cluster keys, role, ordinal,
// address groups). The cloud provider's initialiser of a platform type reads the instance's
// metadata or the platform's API: where the platform cannot be reached from here (no metadata
// service answering, a refused connection to its API address: a file checked off the
// instance) its failure is reported apart as not run, and the file's own checks go on; where
// the platform answered, its failure (credentials refused, a resource it does not have, a key
// the initialiser needs) is an error of the file, as the node would meet it.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>

#include "core/cmd/action_services.h"
#include "core/cmd/actions.h"
#include "core/cmd/config_flags.h"
#include "core/cmd/module.h"
#include "core/pkg/config/config.h"
#include "core/pkg/config/handed_on.h"
#include "core/pkg/config/node_values.h"
#include "core/pkg/node/cloud-provider/cloudprovider.h"
#include "core/pkg/node/secret-provider/secretprovider.h"
#include "core/pkg/node/system/platform.h"
#include "lib/gofmt/gofmt.h"
#include "lib/yaml/yaml.h"

namespace tolvo::cmd {

namespace {

// Provider types whose initialiser reads the platform (instance metadata, tags, the
// hypervisor's API); "bare" reads only local files, and its failure is an error anywhere.
constexpr std::string_view kPlatformProviderTypes[] = {"aws", "azure", "gce", "vsphere", "vcd"};

bool NeedsPlatform(std::string_view type) {
  for (auto t : kPlatformProviderTypes) {
    if (t == type) return true;
  }
  return false;
}

// The detected host platform as text.
Result<std::string> PlatformText() { return system::GetHostPlatform(Runner()).String(); }

// What ran, for the verdict.
struct Record {
  bool load_checks = false;    // the load reached its setup (and runtime) checks
  bool cloud_ran = false;      // the cloud provider's initialiser ran and succeeded
  bool cloud_not_run = false;  // it needs the platform and could not reach it
  bool discovery_ran = false;  // node address discovery ran
  std::vector<std::string> not_run;
};

// The number of errors, a list error counted by its members.
size_t CountErrors(const std::vector<Error>& errors) {
  size_t n = 0;
  for (const auto& e : errors) n += e.IsList() ? CountErrors(e.Members()) : 1;
  return n;
}

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out;
}

// The text as YAML comment lines, each line of it after "# ".
std::string Commented(std::string_view text) {
  std::string out;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out += "# ";
    out += text.substr(start, end - start);
    out += '\n';
    start = end + 1;
  }
  return out;
}

std::string Verdict(size_t errors, bool runtime, const Record& r) {
  std::vector<std::string> ran, skipped;
  std::string out = errors == 0
                        ? "Result: valid."
                        : lib::gofmt::Sprintf("Result: %d error%s.", static_cast<int64_t>(errors),
                                              errors == 1 ? "" : "s");
  if (!r.load_checks) {
    out += " The load stopped at its first error, before the checks of the values";
    out += runtime ? "." : "; --config-check-runtime adds the node's own settings.";
    return out;
  }
  ran.push_back("the file and the kinds of its values");
  ran.push_back("directories");
  ran.push_back("values handed to other programs (switches, addresses, DNS, serving pair)");
  ran.push_back(
      "values the node picks by or hands on (store type, ports, ranges, periods, store paths, "
      "masters, time servers, the masters' election)");
  if (runtime) ran.push_back("the node's own settings (cluster, role, ordinal, address groups)");
  if (r.cloud_ran) ran.push_back("the cloud provider's initialiser");
  if (r.discovery_ran) ran.push_back("node address discovery");
  if (r.cloud_not_run) skipped.push_back("the cloud provider's initialiser (off the instance)");
  if (!runtime) {
    skipped.push_back(
        "the node's own settings (cluster, role, ordinal, address groups), which "
        "--config-check-runtime adds");
  }
  out += " Checks run: " + Joined(ran) + ".";
  if (!skipped.empty()) out += " Not run: " + Joined(skipped) + ".";
  return out;
}

}  // namespace

Error ValidateCmdRun(const Invocation& inv) {
  const bool print_config = inv.flags.GetBool("print-config").value_or(false);
  const bool print_platform = inv.flags.GetBool("print-platform").value_or(false);
  const bool check_runtime = inv.flags.GetBool("config-check-runtime").value_or(false);
  const bool checks_config = print_config || !print_platform;
  std::vector<Error> errors;
  Record record;

  if (checks_config) {
    ConfigFlags flags(inv.flags);
    // The cloud provider's initialiser, then node address discovery.
    std::vector<config::InitializerCallback> initializers;
    if (auto cloud = Services().cloud_initializer) {
      initializers.push_back([cloud, &record, &errors](config::Config& c) -> Error {
        Error e = cloud(c);
        const std::string type = c.GetString("tolvo_cloud_provider.type");
        if (!e) {
          record.cloud_ran = true;
          return {};
        }
        if (!NeedsPlatform(type)) return e;
        const std::string unreached = cloudprovider::PlatformUnreachable(c, e);
        if (unreached.empty()) {
          // The platform answered (or the initialiser reads none): the node would stop here.
          // The file's other checks still run, so that every fault is listed at once.
          record.cloud_ran = true;
          errors.push_back(lib::gofmt::Errorf(
              "Configuration of %q is refused by the cloud provider's initialiser: %v",
              "tolvo_cloud_provider." + type, e));
          return {};
        }
        record.cloud_not_run = true;
        record.not_run.push_back(lib::gofmt::Sprintf(
            "The cloud provider's initialiser (%q) reads the platform's %s, which it cannot "
            "reach here (%s; the values it derives, such as the node group and ordinal, are "
            "checked as the file gives them): %v",
            type, std::string(type == "vcd" ? "API" : "instance metadata"), unreached, e));
        return {};
      });
    }
    if (auto discover = Services().node_address_initializer) {
      initializers.push_back([discover, &record](config::Config& c) {
        record.discovery_ran = true;
        return discover(c);
      });
    }
    if (Error e = config::LoadConfigFull("daemon", check_runtime, &flags, initializers))
      errors.push_back(e);
    auto cfg = config::GlobalConfig();
    if (cfg) {
      // A value the node would drop for its kind is an error here: the node would run without it.
      for (const auto& dropped : cfg->DroppedFileValues()) errors.push_back(Error::New(dropped));
      record.load_checks = cfg->LoadReachedChecks();
      // The values other programs read are checked in every mode (the runtime checks hold them).
      if (record.load_checks && !check_runtime) {
        if (Error e = cfg->ValidateHandedOnValues()) errors.push_back(e);
      }
      // So are those only a master hands on, whatever the role in the file: a worker goes on
      // without them, but the masters of its cluster take the same values.
      if (record.load_checks && !cfg->IsMaster()) {
        if (Error e = config::CheckMasterHandedOnValues(*cfg)) errors.push_back(e);
      }
      if (record.load_checks) {
        if (Error e = config::CheckNodeValues(*cfg, secretprovider::HasObjectStoreFactory))
          errors.push_back(e);
        // The node's load only warns, so that an agent upgraded over such a file still starts.
        if (Error e = cfg->ValidateSecretStoreElection()) errors.push_back(e);
      }
    }
    lib::value::Value settings = cfg ? cfg->AllSettings() : lib::value::Value(lib::value::Map{});
    *inv.out << lib::yaml::Emit(config::MaskSecrets(settings)) << "\n";
  }
  if (print_platform) {
    auto text = PlatformText();
    if (text) {
      *inv.out << *text << "\n";
    } else {
      errors.push_back(text.error());
    }
  }
  if (!errors.empty()) {
    // One line per error: a list's members each on their own, so each names its key.
    *inv.out << "Errors:\n";
    std::function<void(const Error&)> print = [&](const Error& e) {
      if (!e.IsList()) {
        *inv.out << e.Text() << "\n";
        return;
      }
      for (const auto& member : e.Members()) print(member);
    };
    for (const auto& e : errors) print(e);
  }
  if (!record.not_run.empty()) {
    *inv.out << Commented("Not run:");
    for (const auto& line : record.not_run) *inv.out << Commented(line);
  }
  // The verdict is the last line of every run that checks the configuration.
  if (checks_config) *inv.out << Commented(Verdict(CountErrors(errors), check_runtime, record));
  inv.out->flush();
  if (errors.empty()) return {};
  std::fflush(stdout);
  std::_Exit(2);
}

}  // namespace tolvo::cmd
