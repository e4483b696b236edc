#include "core/pkg/node/docker/daemon_config.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>

#include "core/pkg/log/log.h"
#include "core/pkg/metrics/metrics.h"
#include "core/pkg/utils/shell.h"
#include "core/pkg/utils/values.h"
#include "lib/fs/fs.h"
#include "lib/gofmt/gofmt.h"
#include "lib/json/json.h"
#include "lib/registry/registry.h"
#include "lib/strconv/strconv.h"

namespace tolvo::docker {
namespace {

const log::Logger& DaemonConfigLog() {
  static const log::Logger logger = log::New("docker-controller");
  return logger;
}

// Single-letter daemon switches and their long names.
const std::map<std::string, std::string, std::less<>>& ShortSwitches() {
  static const auto* m = new std::map<std::string, std::string, std::less<>>{
      {"b", "bridge"},    {"D", "debug"},   {"G", "group"},          {"H", "host"},
      {"l", "log-level"}, {"p", "pidfile"}, {"s", "storage-driver"},
  };
  return *m;
}

// Switch name to the JSON property it sets; "-": none. Unlisted switches set the property of
// the same name.
const std::map<std::string, std::string, std::less<>>& SwitchToProperty() {
  static const auto* m = new std::map<std::string, std::string, std::less<>>{
      {"authorization-plugin", "authorization-plugins"},
      {"dns-opt", "dns-opts"},
      {"exec-opt", "exec-opts"},
      {"host", "hosts"},
      {"insecure-registry", "insecure-registries"},
      {"label", "labels"},
      {"registry-mirror", "registry-mirrors"},
      {"storage-opt", "storage-opts"},
      {"cluster-store-opt", "cluster-store-opts"},
      {"default-ulimit", "default-ulimits"},
      {"log-opt", "log-opts"},
      {"add-runtime", "runtimes"},
      {"containerd", "-"},
      {"cpu-rt-period", "-"},
      {"cpu-rt-runtime", "-"},
      {"metrics-addr", "-"},
      {"config-file", "-"},
      {"help", "-"},
      {"version", "-"},
  };
  return *m;
}

// JSON property to the switch that sets it; "-": none. Unlisted properties have the switch of
// the same name. The inverse of the rows above that name a property, and "default-shm-size",
// which no switch sets.
const std::map<std::string, std::string, std::less<>>& PropertyToSwitch() {
  static const auto* m = [] {
    auto* inverse = new std::map<std::string, std::string, std::less<>>{{"default-shm-size", "-"}};
    for (const auto& [sw, property] : SwitchToProperty()) {
      if (property != "-") (*inverse)[property] = sw;
    }
    return inverse;
  }();
  return *m;
}

// "-" or "--", a name of letters, digits, "_" and "-" (not starting with "-"), optionally "=value".
const RE2& SwitchPattern() {
  static const RE2* re = new RE2("^--?([A-Za-z0-9_][A-Za-z0-9_-]*)(=(.*))?$", RE2::Quiet);
  return *re;
}

const std::vector<std::string>& SysVEnvFiles() {
  static const auto* v =
      new std::vector<std::string>{"/etc/default/docker", "/etc/default/docker-storage",
                                   "/etc/sysconfig/docker", "/etc/sysconfig/docker-storage"};
  return *v;
}
const std::vector<std::string>& SysVEnvVars() {
  static const auto* v =
      new std::vector<std::string>{"OPTIONS", "DOCKER_OPTIONS", "DOCKER_STORAGE_OPTIONS"};
  return *v;
}
const std::vector<std::string>& SystemdOptionVars() {
  static const auto* v = new std::vector<std::string>{"DOCKER_OPTIONS", "OPTIONS"};
  return *v;
}

std::string ConfigFileSwitch() { return "--config-file=" + std::string(kDaemonJSONPath); }

std::vector<std::string> SetToList(const std::set<std::string>& s) { return {s.begin(), s.end()}; }

Error Unexpressible(std::string_view property, std::string_view why) {
  return Error::New(
      lib::gofmt::Sprintf("Cannot express docker configuration property %q: %s", property, why));
}

// The text of a scalar switch value: texts as they are, booleans "true"/"false", numbers in
// decimal. Lists, maps and values without a finite number cannot be one switch value.
Result<std::string> ScalarText(const Value& v) {
  switch (v.kind()) {
    case lib::value::Kind::kString:
    case lib::value::Kind::kBool:
    case lib::value::Kind::kInt: return lib::registry::ToString(v);
    case lib::value::Kind::kDouble:
      if (!std::isfinite(v.AsDouble())) return Fail(Error::New("a number that is not finite"));
      return lib::registry::ToString(v);
    case lib::value::Kind::kNull: return Fail(Error::New("no value"));
    default:
      return Fail(Error::New(std::string("a ") + std::string(v.TypeName()) +
                             " where a switch needs one text"));
  }
}

bool HasLineBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\n\r\0", 3)) != s.npos;
}

// A switch, refused when it cannot stand on one line of an environment file or cannot reach
// the daemon through an exec (not valid UTF-8, too long).
Result<std::string> Switch(std::string_view property, std::string text) {
  if (HasLineBreakOrNul(text))
    return Fail(Unexpressible(property, "a line break or NUL in the switch"));
  if (std::string why = utils::ExecStringFault(text); !why.empty())
    return Fail(Unexpressible(property, "the switch cannot be passed to the daemon: " + why));
  return text;
}

// A non-finite number anywhere in the value: the path to it.
bool FindNonFinite(const Value& v, std::string& path) {
  if (v.IsDouble()) return !std::isfinite(v.AsDouble());
  if (v.IsList()) {
    const auto& list = v.AsList();
    for (size_t i = 0; i < list.size(); ++i) {
      std::string sub;
      if (FindNonFinite(list[i], sub)) {
        path = "[" + std::to_string(i) + "]" + sub;
        return true;
      }
    }
  }
  if (v.IsMap()) {
    for (const auto& [k, item] : v.AsMap()) {
      std::string sub;
      if (FindNonFinite(item, sub)) {
        path = "." + k + sub;
        return true;
      }
    }
  }
  return false;
}

Result<std::string> ReadHostFile(const std::string& root, const std::string& path) {
  return lib::fs::ReadFile(root + path);
}

// An environment value: the variable's recorded value, then each switch (escaped), trimmed.
Result<std::string> EnvValue(std::string_view name, const std::string& recorded,
                             const std::vector<std::string>& switches,
                             std::string (*escape)(std::string_view)) {
  std::string value = recorded;
  for (const auto& s : switches) value += " " + escape(s);
  value = std::string(lib::strconv::TrimSpace(value));
  if (HasLineBreakOrNul(value)) {
    return Fail(Error::New(
        lib::gofmt::Sprintf("Cannot express docker switches in %s: a line break or NUL", name)));
  }
  // The service manager drops a value it cannot read (the switch naming the JSON file with it),
  // and hands the variable on in the daemon's environment, one exec string.
  if (std::string why = utils::ExecStringFault(std::string(name) + "=" + value); !why.empty()) {
    return Fail(
        Error::New(lib::gofmt::Sprintf("Cannot express docker switches in %s: %s", name, why)));
  }
  return value;
}

std::string Identity(std::string_view s) { return std::string(s); }

// The storage-option name prefixes of the drivers that take options, from dockerd's reference.
constexpr std::pair<std::string_view, std::string_view> kDriverOptionPrefixes[] = {
    {"devicemapper", "dm."},
    {"btrfs", "btrfs."},
    {"zfs", "zfs."},
    {"overlay2", "overlay2."},
};

// A list of storage options without those of another driver.
Value OptionsOfDriver(const Value& options, const std::string& driver) {
  lib::value::List kept;
  for (const auto& opt : lib::registry::ToStringSlice(options)) {
    if (!detail::IsStorageOptionOfAnotherDriver(opt, driver)) kept.push_back(Value(opt));
  }
  return Value(std::move(kept));
}

std::string JoinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// A variable's value as the words the daemon receives (split at white space).
std::vector<std::string> ValueWords(std::string_view name, const std::string& value) {
  return utils::InterpretSystemDExecSlice({"$" + std::string(name)},
                                          utils::EnvMap{{std::string(name), value}});
}

}  // namespace

Host DefaultHost() {
  Host h;
  h.config = []() -> std::shared_ptr<const config::Config> {
    auto cfg = config::GlobalConfig();
    if (cfg) return cfg;
    static const auto empty = std::make_shared<const config::Config>();
    return empty;
  };
  h.unit_env = [](const exe::Context& ctx, std::string_view unit,
                  const std::vector<std::string>& skip) {
    return utils::LoadSystemDServiceEnvVars(ctx, unit, skip);
  };
  h.unit_exec_start = [](std::string_view unit) { return utils::GetSystemDServiceExecStart(unit); };
  h.metrics = &metrics::Default();
  return h;
}

namespace detail {

DockerdSwitches CollectDockerdSwitches(const std::vector<std::string>& words) {
  DockerdSwitches out;
  out.config_file = std::string(kDefaultDaemonJSONPath);
  for (size_t i = 0; i < words.size(); ++i) {
    std::string name, eq, value;
    if (!RE2::FullMatch(words[i], SwitchPattern(), &name, &eq, &value)) continue;
    out.used.insert(name);
    if (name == "s" || name == "storage-driver") {
      if (!eq.empty()) {
        out.storage_driver = value;
      } else if (i + 1 < words.size() && !words[i + 1].starts_with("-")) {
        out.storage_driver = words[++i];
      }
      continue;
    }
    if (name != "config-file") continue;
    std::string path;
    if (!eq.empty()) {
      path = value;
    } else if (i + 1 < words.size()) {
      path = words[++i];
    }
    if (!path.empty()) out.config_file = path;
  }
  for (const auto& [short_name, long_name] : ShortSwitches()) {
    if (out.used.count(short_name)) out.used.insert(long_name);
  }
  return out;
}

std::string StorageDriverToApply(const std::string& storage_driver,
                                 const std::string& fixed_setting, bool daemon_has_driver) {
  const bool automatic = storage_driver.empty() || storage_driver == "auto" ||
                         fixed_setting.empty() || fixed_setting == "auto";
  return automatic && daemon_has_driver ? std::string() : storage_driver;
}

bool IsStorageOptionOfAnotherDriver(std::string_view option, std::string_view driver) {
  if (driver.empty()) return false;
  if (driver == "overlay2") return !option.starts_with("overlay2.");
  for (const auto& [name, prefix] : kDriverOptionPrefixes) {
    if (name != driver && option.starts_with(prefix)) return true;
  }
  return false;
}

StorageOptionsKept DropStorageOptionsOfAnotherDriver(const std::vector<std::string>& words,
                                                     std::string_view driver) {
  static constexpr std::string_view kSwitch = "--storage-opt";
  StorageOptionsKept out;
  // A value that still refers to a variable is not known yet: it is kept.
  auto other = [&](std::string_view opt) {
    return opt.find('$') == std::string_view::npos && IsStorageOptionOfAnotherDriver(opt, driver);
  };
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == kSwitch && i + 1 < words.size()) {
      if (other(words[i + 1])) {
        out.dropped.push_back(words[i + 1]);
      } else {
        out.words.push_back(w);
        out.words.push_back(words[i + 1]);
      }
      ++i;
      continue;
    }
    if (w.starts_with(std::string(kSwitch) + "=") &&
        other(std::string_view(w).substr(kSwitch.size() + 1))) {
      out.dropped.push_back(w.substr(kSwitch.size() + 1));
      continue;
    }
    out.words.push_back(w);
  }
  return out;
}

Map AugmentDesiredDockerdConfig(Map config, const std::string& storage_driver,
                                const std::string& cgroup_driver, bool nvidia) {
  auto texts = [&](std::string_view key) {
    auto it = config.find(key);
    return it == config.end() ? std::vector<std::string>{}
                              : lib::registry::ToStringSlice(it->second);
  };
  if (!storage_driver.empty()) {
    config["storage-driver"] = Value(storage_driver);
    if (storage_driver == "overlay2") {
      lib::value::List kept;
      for (const auto& opt : texts("storage-opts")) {
        if (opt.rfind("overlay2.", 0) != 0) continue;
        if (opt == "overlay2.override_kernel_check" ||
            opt.rfind("overlay2.override_kernel_check=", 0) == 0)
          continue;
        kept.push_back(Value(opt));
      }
      kept.push_back(Value("overlay2.override_kernel_check=true"));
      config["storage-opts"] = Value(std::move(kept));
    } else if (auto it = config.find("storage-opts"); it != config.end()) {
      // Options of another driver would make the daemon refuse to start.
      it->second = OptionsOfDriver(it->second, storage_driver);
    }
  }
  if (!cgroup_driver.empty()) {
    lib::value::List opts;
    for (const auto& opt : texts("exec-opts")) {
      if (opt == "native.cgroupdriver" || opt.rfind("native.cgroupdriver=", 0) == 0) continue;
      opts.push_back(Value(opt));
    }
    opts.push_back(Value("native.cgroupdriver=" + cgroup_driver));
    config["exec-opts"] = Value(std::move(opts));
  }
  if (nvidia) {
    Map runtimes;
    if (auto it = config.find("runtimes"); it != config.end() && it->second.IsMap())
      runtimes = it->second.AsMap();
    runtimes["nvidia"] = Value(Map{{"path", Value("/usr/bin/nvidia-container-runtime")},
                                   {"runtimeArgs", Value(lib::value::List{})}});
    config["runtimes"] = Value(std::move(runtimes));
    config["default-runtime"] = Value("nvidia");
  }
  return config;
}

namespace {
// The map without its members that hold no value, at every level of maps.
Map WithoutEmpty(const Map& m) {
  Map out;
  for (const auto& [k, v] : m) {
    if (v.IsNull()) continue;
    out.emplace(k, v.IsMap() ? Value(WithoutEmpty(v.AsMap())) : v);
  }
  return out;
}
}  // namespace

Map GenerateRequiredDockerdConfigurationChanges(const config::Config& cfg,
                                                const std::string& cgroup_driver,
                                                const std::string& storage_driver, bool nvidia) {
  Value tree = cfg.Get("tolvo.docker.config");
  Map config = tree.IsMap() ? WithoutEmpty(tree.AsMap()) : Map{};
  return AugmentDesiredDockerdConfig(std::move(config), storage_driver, cgroup_driver, nvidia);
}

Result<Map> LoadOriginalDockerJSONConfig(const std::string& root, const std::string& path) {
  if (path == kDaemonJSONPath) return Map{};
  std::string text = "{}";
  if (auto content = ReadHostFile(root, path)) {
    text = std::move(*content);
  } else if (!content.error().IsNotExist()) {
    return Fail(content.error());
  }
  auto parsed = lib::json::Parse(text);
  Error err = parsed ? Error() : parsed.error();
  if (parsed && !parsed->IsMap()) err = Error::New("the content is not a JSON object");
  if (err) {
    DaemonConfigLog().Warnf("Error unmarshaling docker daemon json file at %q: %v", path, err);
    return Map{};
  }
  return parsed->AsMap();
}

Result<std::vector<std::string>> ConvertMapPropertyToKeyValueSwitch(const Value& map,
                                                                    std::string_view name) {
  if (!map.IsMap())
    return Fail(
        Error::New(std::string("a ") + std::string(map.TypeName()) + " where a map is needed"));
  std::vector<std::string> out;
  for (const auto& [key, v] : map.AsMap()) {
    auto text = ScalarText(v);
    if (!text) return Fail(Error::WrapNoStack(text.error(), key));
    out.push_back("--" + std::string(name) + "=" + key + "=" + *text);
  }
  return out;
}

Result<std::vector<std::string>> ConvertPropertyToSwitchRuntimes(const Value& runtimes) {
  if (!runtimes.IsMap())
    return Fail(Error::New(std::string("a ") + std::string(runtimes.TypeName()) +
                           " where a map is needed"));
  std::vector<std::string> out;
  for (const auto& [name, entry] : runtimes.AsMap()) {
    const Value* p = entry.Find("path");
    const std::string path = p ? lib::registry::ToString(*p) : "";
    if (path.empty()) {
      DaemonConfigLog().Warnf(
          "Tolvo docker configuration includes a runtime %q with empty path; ignoring", name);
      continue;
    }
    const Value* args = entry.Find("runtimeArgs");
    if (!args || args->size() == 0) args = entry.Find("runtimeargs");
    if (args && args->size() > 0) {
      DaemonConfigLog().Warnf(
          "Tolvo docker configuration includes a runtime %q with non-empty argument list which "
          "cannot be converted to "
          "dockerd switches",
          name);
    }
    out.push_back("--add-runtime=" + name + "=" + path);
  }
  return out;
}

Result<std::vector<std::string>> ConvertPropertyToSwitchDefaultUlimits(const Value& ulimits) {
  if (!ulimits.IsMap())
    return Fail(
        Error::New(std::string("a ") + std::string(ulimits.TypeName()) + " where a map is needed"));
  std::vector<std::string> out;
  for (const auto& [key, entry] : ulimits.AsMap()) {
    std::string name;
    if (const Value* v = entry.Find("Name")) name = lib::registry::ToString(*v);
    if (name.empty()) {
      if (const Value* v = entry.Find("name")) name = lib::registry::ToString(*v);
    }
    int64_t soft = 0, hard = 0;
    if (const Value* v = entry.Find("Soft")) soft = lib::registry::ToInt(*v);
    if (soft == 0) {
      if (const Value* v = entry.Find("soft")) soft = lib::registry::ToInt(*v);
    }
    if (const Value* v = entry.Find("Hard")) hard = lib::registry::ToInt(*v);
    if (hard == 0) {
      if (const Value* v = entry.Find("hard")) hard = lib::registry::ToInt(*v);
    }
    if (soft == 0) soft = hard;
    if (hard == 0) hard = soft;
    if (name.empty()) {
      DaemonConfigLog().Warnf(
          "Tolvo docker configuration includes a default ulimit %q with empty name; ignoring", key);
      continue;
    }
    if (soft == 0 && hard == 0) {
      DaemonConfigLog().Warnf(
          "Tolvo docker configuration includes a default ulimit %q with both soft and hard limit "
          "equal to zero; ignoring",
          key);
      continue;
    }
    if (soft > hard) {
      DaemonConfigLog().Warnf(
          "Tolvo docker configuration includes a default ulimit %q with soft limit greater than "
          "hard limit; ignoring",
          key);
      continue;
    }
    out.push_back(lib::gofmt::Sprintf("--default-ulimit=%v=%v:%v", name, soft, hard));
  }
  return out;
}

Result<MergedConfig> ConfigureDockerd(const std::set<std::string>& used, Map existing,
                                      const Map& target) {
  MergedConfig out;
  out.properties = std::move(existing);
  for (const auto& name : used) {
    out.properties.erase(name);
    auto it = SwitchToProperty().find(name);
    if (it != SwitchToProperty().end() && it->second != "-") out.properties.erase(it->second);
  }
  for (const auto& [property, value] : target) {
    auto it = PropertyToSwitch().find(property);
    const std::string sw = it == PropertyToSwitch().end() ? property : it->second;
    if (sw == "-" || !used.count(sw)) {
      out.properties[property] = value;
      continue;
    }
    out.properties.erase(property);
    Result<std::vector<std::string>> converted;
    if (property == "log-opts" || property == "cluster-store-opts") {
      converted = ConvertMapPropertyToKeyValueSwitch(value, sw);
    } else if (property == "runtimes") {
      converted = ConvertPropertyToSwitchRuntimes(value);
    } else if (property == "default-ulimits") {
      converted = ConvertPropertyToSwitchDefaultUlimits(value);
    } else if (value.IsList()) {
      converted = std::vector<std::string>{};
      for (const auto& item : value.AsList()) {
        auto text = ScalarText(item);
        if (!text) {
          converted = Fail(text.error());
          break;
        }
        converted->push_back("--" + sw + "=" + *text);
      }
    } else {
      auto text = ScalarText(value);
      converted =
          text ? Result<std::vector<std::string>>(std::vector<std::string>{"--" + sw + "=" + *text})
               : Result<std::vector<std::string>>(Fail(text.error()));
    }
    if (!converted) return Fail(Unexpressible(property, converted.error().Text()));
    for (auto& s : *converted) {
      auto checked = Switch(property, std::move(s));
      if (!checked) return Fail(checked.error());
      out.switches.push_back(std::move(*checked));
    }
  }
  return out;
}

Result<std::string> DaemonJSON(const Map& properties) {
  for (const auto& [property, value] : properties) {
    std::string path;
    if (FindNonFinite(value, path)) {
      return Fail(Unexpressible(property, "a number that JSON cannot hold at " + property + path));
    }
  }
  return lib::json::EncodeIndent(Value(properties), "", "    ");
}

std::string CleanupTolvoAdditionsToSysVDockerEnvVarFile(std::string_view content) {
  auto trim_right = [](std::string_view s) {
    size_t end = s.size();
    while (end > 0 && (s[end - 1] == ' ' || s[end - 1] == '\t' || s[end - 1] == '\n' ||
                       s[end - 1] == '\r' || s[end - 1] == '\v' || s[end - 1] == '\f')) {
      --end;
    }
    return s.substr(0, end);
  };
  std::string_view rest = trim_right(content);
  std::string out;
  while (true) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.find(kDaemonJSONPath) == std::string_view::npos) {
      out.append(line);
      out.push_back('\n');
    }
    if (nl == std::string_view::npos) break;
    rest = rest.substr(nl + 1);
  }
  return std::string(trim_right(out));
}

std::string EscapeCommandLineArgumentForSystemdEnvFile(std::string_view arg) {
  // The service manager splits at blanks, tabs and line ends.
  if (arg.find_first_of(" \t\n\r\"\\'") == std::string_view::npos) return std::string(arg);
  return utils::QuoteArgumentForShellAndServiceManager(arg);
}

std::string SystemdEnvFileLine(std::string_view name, std::string_view value) {
  // Unquoted, the service manager keeps the value as it is, but a value that starts with a
  // quote is read as a quoted one, a backslash escapes the next character and a line end ends
  // the value: those values go between double quotes with the escapes of a POSIX shell.
  const bool plain = (value.empty() || (value[0] != '\'' && value[0] != '"')) &&
                     value.find_first_of("\\\n\r") == std::string_view::npos;
  if (plain) return std::string(name) + "=" + std::string(value) + "\n";
  return std::string(name) + "=" + utils::DoubleQuoteForShell(value) + "\n";
}

std::string QuoteSysVEnvValue(std::string_view value) {
  const bool plain = !value.empty() && std::all_of(value.begin(), value.end(), [](unsigned char c) {
    return std::isalnum(c) ||
           std::string_view("_-./:=,+@%").find(static_cast<char>(c)) != std::string_view::npos;
  });
  return plain ? std::string(value) : utils::QuoteArgumentForShell(value);
}

}  // namespace detail

// ---- the two init-system paths ----

namespace {

// What both paths share once they know the switches in use: the daemon's own JSON, the
// storage-driver decision, the target properties, the merge and the JSON text; the switches
// end with the one naming our JSON file. `driver_hint`: something else already gives the
// daemon a storage driver (the systemd unit's DOCKER_STORAGE_OPTIONS). `driver` is the storage
// driver applied (empty: the daemon keeps its own); the daemon's own JSON then loses the
// options of other drivers, and the callers drop those of its command line.
struct Generated {
  std::string json;
  std::vector<std::string> switches;
  std::string driver;
};

Result<Generated> Generate(const config::Config& cfg, const std::string& root,
                           const detail::DockerdSwitches& found, bool driver_hint,
                           const std::string& cgroup_driver, const std::string& storage_driver,
                           bool nvidia) {
  auto existing = detail::LoadOriginalDockerJSONConfig(root, found.config_file);
  if (!existing) return Fail(existing.error());
  DaemonConfigLog().Debugf("Docker original json config map loaded: %v", Value(*existing));
  const bool has_driver =
      driver_hint || existing->count("storage-driver") || found.used.count("storage-driver");
  const std::string storage = detail::StorageDriverToApply(
      storage_driver, cfg.GetString("tolvo.fixed.docker_storage"), has_driver);
  if (auto it = existing->find("storage-opts"); !storage.empty() && it != existing->end())
    it->second = OptionsOfDriver(it->second, storage);
  Map target =
      detail::GenerateRequiredDockerdConfigurationChanges(cfg, cgroup_driver, storage, nvidia);
  // The daemon keeps its own driver: the configured options of another driver go (a driver
  // applied has done this above).
  std::string own_driver = found.storage_driver;
  if (auto it = existing->find("storage-driver");
      own_driver.empty() && it != existing->end() && it->second.IsString())
    own_driver = it->second.AsString();
  if (auto it = target.find("storage-opts");
      storage.empty() && !own_driver.empty() && it != target.end())
    it->second = OptionsOfDriver(it->second, own_driver);
  DaemonConfigLog().Debugf("Docker target json config map prepared: %v", Value(target));
  auto merged = detail::ConfigureDockerd(found.used, std::move(*existing), target);
  if (!merged) return Fail(merged.error());
  DaemonConfigLog().Debugf("Docker json config map generated: %v", Value(merged->properties));
  DaemonConfigLog().Debugf("Docker switches generated: %v", merged->switches);
  auto json = detail::DaemonJSON(merged->properties);
  if (!json) return Fail(json.error());
  Generated g{std::move(*json), std::move(merged->switches), storage};
  g.switches.push_back(ConfigFileSwitch());
  return g;
}

// A storage option of another driver than the one applied, left on a command line that this
// module does not write: the update is refused.
Error StorageOptionConflict(const std::vector<std::string>& dropped, const std::string& driver) {
  return Unexpressible(
      "storage-driver",
      lib::gofmt::Sprintf("the docker unit's start command keeps the storage option %q, which "
                          "the storage driver %q refuses",
                          dropped.front(), driver));
}

bool SystemdRuns(const std::string& root) {
  std::error_code ec;
  return std::filesystem::is_directory(root + std::string(kSystemdRuntimeDir), ec);
}

}  // namespace

std::shared_ptr<const config::Config> ConfigOf(const Host& host) {
  return host.config ? host.config() : DefaultHost().config();
}

UpdateResult DaemonConfigController::UpdateConfigsSystemD(const std::string& cgroup_driver,
                                                          const std::string& storage_driver,
                                                          bool nvidia) const {
  auto cfg = ConfigOf(host);
  // 1-2: the unit's environment without our own switch file.
  utils::LoadedEnvVars loaded = host.unit_env(ctx, kDockerUnit, {std::string(kSwitchFilePath)});
  if (loaded.error) return {false, loaded.error};
  utils::EnvMap env = std::move(loaded.vars);
  DaemonConfigLog().Debugf("Docker systemd service env vars loaded: %v", env);
  if (auto it = env.find(std::string(kFallbackOptionsVar));
      it != env.end() && !it->second.empty()) {
    it->second.clear();
    DaemonConfigLog().Warnf(
        "Docker configuration is unexpected, %q environment variable is defined in dockerd service "
        "Environment or "
        "EnvironmentFile properties. This may indicate a configuration issue.",
        kFallbackOptionsVar);
  }
  // 3: the start command.
  auto exec = host.unit_exec_start(kDockerUnit);
  if (!exec) return {false, exec.error()};
  DaemonConfigLog().Debugf("Docker systemd service ExecStart read: %v, %v, %v", exec->path,
                           exec->argv, exec->ignore_failure);
  if (exec->path.empty())
    return {false, Error::New("Docker systemd service has no ExecStart command")};
  // 4: our own variable out of the words.
  std::vector<std::string> cleaned;
  for (const auto& word : exec->argv) {
    std::string w = word;
    for (const std::string& ref :
         {"$" + std::string(kFallbackOptionsVar), "${" + std::string(kFallbackOptionsVar) + "}"}) {
      for (size_t p = w.find(ref); p != std::string::npos; p = w.find(ref, p))
        w.erase(p, ref.size());
    }
    if (w.empty() && !word.empty()) continue;
    cleaned.push_back(std::move(w));
  }
  DaemonConfigLog().Debugf("Docker systemd service ExecStart cleaned from %q env var: %v",
                           kFallbackOptionsVar, cleaned);
  // 5-7: variables referred to, substitution, switches in use.
  const utils::CollectedExecEnvVars refs = utils::CollectSystemDExecEnvVars(cleaned);
  DaemonConfigLog().Debugf("Docker systemd service ExecStart env var entries collected: %v",
                           refs.ordered);
  const std::vector<std::string> substituted = utils::InterpretSystemDExecSlice(cleaned, env);
  DaemonConfigLog().Debugf("Docker systemd service ExecStart command line after substitution: %q",
                           substituted);
  const detail::DockerdSwitches found = detail::CollectDockerdSwitches(substituted);
  DaemonConfigLog().Debugf(
      "Docker systemd service ExecStart switches used and daemon.json config file path: %v, %q",
      SetToList(found.used), found.config_file);
  // 8: the variable that carries the switches.
  std::string var(kFallbackOptionsVar);
  for (const auto& candidate : SystemdOptionVars()) {
    if (refs.names.count(candidate)) {
      var = candidate;
      break;
    }
  }
  DaemonConfigLog().Debugf("Docker systemd service will be configured via env var %q", var);
  // 9-11: existing JSON, storage driver, target, merge.
  auto generated = Generate(*cfg, host.root, found, refs.names.count("DOCKER_STORAGE_OPTIONS") > 0,
                            cgroup_driver, storage_driver, nvidia);
  if (!generated) return {false, generated.error()};
  // A changed storage driver: the options of other drivers leave what this module writes (the
  // chosen variable's value, or the start command of the drop-in); one left anywhere else
  // refuses the update.
  std::string own = var == kFallbackOptionsVar ? std::string() : env[var];
  if (!generated->driver.empty()) {
    if (var == kFallbackOptionsVar) {
      cleaned = detail::DropStorageOptionsOfAnotherDriver(cleaned, generated->driver).words;
    } else if (auto kept = detail::DropStorageOptionsOfAnotherDriver(ValueWords(var, own),
                                                                     generated->driver);
               !kept.dropped.empty()) {
      own = JoinWords(kept.words);
    }
    utils::EnvMap final_env = env;
    final_env[var] = own;
    auto left = detail::DropStorageOptionsOfAnotherDriver(
        utils::InterpretSystemDExecSlice(cleaned, final_env), generated->driver);
    if (!left.dropped.empty())
      return {false, StorageOptionConflict(left.dropped, generated->driver)};
  }
  FileSet files;
  files[std::string(kDaemonJSONPath)] = std::move(generated->json);
  // 12: the drop-in.
  auto dropin = cfg->Asset(kDropInTemplate);
  if (!dropin)
    return {false, Error::Wrap(dropin.error(), "Cannot read the docker drop-in template")};
  std::string dropin_text = std::move(*dropin);
  if (var == kFallbackOptionsVar) {
    std::vector<std::string> words = cleaned;
    words.push_back("$" + std::string(kFallbackOptionsVar));
    dropin_text += "\nExecStart=\n" +
                   utils::GenerateSystemDServiceExecStart(exec->path, words, exec->ignore_failure) +
                   "\n";
  }
  files[std::string(kDropInPath)] = std::move(dropin_text);
  // 13: the switch file.
  auto value =
      EnvValue(var, own, generated->switches, detail::EscapeCommandLineArgumentForSystemdEnvFile);
  if (!value) return {false, value.error()};
  files[std::string(kSwitchFilePath)] = detail::SystemdEnvFileLine(var, *value);
  return UpdateFiles(files);
}

UpdateResult DaemonConfigController::UpdateConfigsUpstartSysV(const std::string& cgroup_driver,
                                                              const std::string& storage_driver,
                                                              bool nvidia) const {
  auto cfg = ConfigOf(host);
  // 1-2: the variables the existing files set, without our own lines.
  std::map<std::string, std::string> cleaned_files;
  utils::EnvMap recorded;
  for (const auto& path : SysVEnvFiles()) {
    auto content = ReadHostFile(host.root, path);
    if (!content) {
      if (content.error().IsNotExist()) continue;
      return {false, content.error()};
    }
    std::string cleaned = detail::CleanupTolvoAdditionsToSysVDockerEnvVarFile(*content);
    auto vars = utils::LoadEnvVarsFromShellScript(ctx, cleaned);
    if (!vars) return {false, vars.error()};
    for (const auto& name : SysVEnvVars()) {
      if (auto it = vars->find(name); it != vars->end()) recorded[name] = it->second;
    }
    cleaned_files[path] = std::move(cleaned);
  }
  DaemonConfigLog().Debugf(
      "Docker Upstart/SysV service original environment variables collected: %v", recorded);
  // 3: switches in use.
  std::vector<std::string> words;
  for (const auto& name : SysVEnvVars()) words.push_back("$" + name);
  const detail::DockerdSwitches found =
      detail::CollectDockerdSwitches(utils::InterpretSystemDExecSlice(words, recorded));
  DaemonConfigLog().Debugf(
      "Docker Upstart/SysV service switches used and daemon.json config file path: %v, %q",
      SetToList(found.used), found.config_file);
  // 4-6: existing JSON, storage driver, target, merge.
  auto generated = Generate(*cfg, host.root, found, false, cgroup_driver, storage_driver, nvidia);
  if (!generated) return {false, generated.error()};
  FileSet files;
  files[std::string(kDaemonJSONPath)] = std::move(generated->json);
  // 7: every existing file gets all three variables with the full switch list.
  std::string lines;
  for (const auto& name : SysVEnvVars()) {
    // A changed storage driver: the options of other drivers leave the recorded values.
    std::string own = recorded[name];
    if (!generated->driver.empty()) {
      auto kept =
          detail::DropStorageOptionsOfAnotherDriver(ValueWords(name, own), generated->driver);
      if (!kept.dropped.empty()) own = JoinWords(kept.words);
    }
    auto value = EnvValue(name, own, generated->switches, Identity);
    if (!value) return {false, value.error()};
    lines += name + "=" + detail::QuoteSysVEnvValue(*value) + "\n";
  }
  for (const auto& [path, cleaned] : cleaned_files) files[path] = cleaned + "\n\n" + lines;
  return UpdateFiles(files);
}

UpdateResult DaemonConfigController::UpdateConfigs(const std::string& cgroup_driver,
                                                   const std::string& storage_driver,
                                                   bool nvidia) const {
  // Only a host without systemd takes the Upstart/SysV path: on a systemd host the distribution's
  // files are not what starts the daemon, so a failure there (a value the unit cannot carry, a
  // bus that does not answer) is the update's failure, and nothing is written.
  if (!SystemdRuns(host.root))
    return UpdateConfigsUpstartSysV(cgroup_driver, storage_driver, nvidia);
  return UpdateConfigsSystemD(cgroup_driver, storage_driver, nvidia);
}

UpdateResult DaemonConfigController::UpdateFiles(const FileSet& files) const {
  bool changed = false;
  for (const auto& [path, content] : files) {
    DaemonConfigLog().Debugf("Reading config: %s", path);
    std::string current;
    if (auto read = ReadHostFile(host.root, path)) {
      current = std::move(*read);
    } else if (!read.error().IsNotExist()) {
      DaemonConfigLog().Infof("Cannot read file %s: %+v", path, read.error());
      return {changed,
              Error::Wrap(read.error(), lib::gofmt::Sprintf("Cannot read file: %s", path))};
    }
    DaemonConfigLog().Debugf("CURRENT(%s):\n%s", path, current);
    DaemonConfigLog().Debugf("NEW(%s):\n%s", path, content);
    if (current == content) continue;
    DaemonConfigLog().Infof("Updating file: %s", path);
    // The atomic write leaves the old file whole on failure and gives the new one exactly 0644.
    if (Error err = lib::fs::WriteFileAtomic(host.root + path, content, 0644)) {
      DaemonConfigLog().Infof("Cannot update file %s: %+v", path, err);
      return {changed, Error::Wrap(err, lib::gofmt::Sprintf("Cannot update file: %s", path))};
    }
    changed = true;
  }
  return {changed, {}};
}

}  // namespace tolvo::docker
