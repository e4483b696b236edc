// Loading and layering of the configuration; template expansion of values.
#include <unistd.h>

#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <set>

#include "common/pkg/util/util.h"
#include "core/pkg/config/config.h"
#include "core/pkg/config/internal.h"
#include "core/pkg/log/log.h"
#include "core/pkg/utils/digest.h"
#include "lib/digest/sha256.h"
#include "lib/fs/fs.h"
#include "lib/gofmt/gofmt.h"
#include "lib/yaml/yaml.h"

namespace tolvo::config {

namespace {

using lib::gofmt::Sprintf;
using lib::registry::FlagBinding;

const log::Logger& Log() {
  static const log::Logger logger = log::New("config");
  return logger;
}

// The extensions tried after the configuration name, in this order; every one is read as YAML.
constexpr std::string_view kConfigExtensions[] = {"json",  "toml", "yaml", "yml",    "properties",
                                                  "props", "prop", "hcl",  "dotenv", "env"};

std::mutex g_global_mu;
std::shared_ptr<Config> g_global;  // guarded by g_global_mu
std::string g_default_search_dir(kDefaultConfigDir);

// A layer of the built-in store (never of the overlay): the tree the build parsed, or a parse
// of the text when the build parsed none under that name.
Result<Value> BuiltinLayer(std::string_view name) {
  if (const Value* preparsed = internal::PreparsedLayer(name)) return *preparsed;
  auto text = templates::AssetView(name);
  if (!text) return Fail(Error::New("Asset " + std::string(name) + " not found"));
  return internal::ParseDocument(*text);
}

std::string ParentDir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

namespace internal {

const log::Logger& Logger() { return Log(); }

Result<Value> ParseDocument(std::string_view text, RepeatedKeys repeats) {
  lib::yaml::RepeatedKeys repeated;
  auto doc =
      lib::yaml::Parse(text, lib::yaml::ParseOptions{.lower_keys = true, .repeated = &repeated});
  if (!doc) return Fail(doc.error());
  // In the node's own file, a key given twice would silently drop the first value (a whole
  // "tolvo:" section with it). Keys are read without case: one repeated in another spelling is
  // the same key given twice. Each key is reported once, with the number of times given.
  std::vector<Error> errors;
  for (const auto& r : repeated.listed) {
    const std::string times = r.count > 2 ? std::to_string(r.count) + " times" : std::string();
    const std::string above = r.path.substr(0, r.path.size() - r.key.size());  // "a.b."
    if (!repeats.refuse) {
      if (r.first == r.last) {
        Log().Warnf("Configuration key %q is given more than once%s: its last value is used",
                    r.path, times.empty() ? "" : " (" + times + ")");
      } else {
        Log().Warnf(
            "Configuration keys %q and %q differ only in case and are one key: the later one, "
            "%q, is used",
            above + r.first, above + r.last, above + r.last);
      }
      continue;
    }
    std::string said = Sprintf("yaml: line %d: key %q is given more than once in its mapping",
                               static_cast<int64_t>(r.line), r.path);
    if (r.first != r.key) {
      said += Sprintf(" (first as %q on line %d%s)", above + r.first,
                      static_cast<int64_t>(r.first_line), times.empty() ? "" : "; " + times);
    } else if (!times.empty()) {
      said += " (" + times + ")";
    }
    errors.push_back(Error::New(said));
  }
  if (repeated.left_out > 0) {
    const std::string more = Sprintf("%d more keys are given more than once in their mappings",
                                     static_cast<int64_t>(repeated.left_out));
    if (repeats.refuse) {
      errors.push_back(Error::New("yaml: " + more));
    } else {
      Log().Warnf("Configuration: %s: their last values are used", more);
    }
  }
  if (Error e = util::AppendErrors(errors)) return Fail(e);
  if (doc->IsNull()) return Value(lib::value::Map{});
  if (!doc->IsMap()) {
    return Fail(Error::New(std::string("yaml: unmarshal errors:\n  cannot unmarshal ") +
                           (doc->IsList() ? "!!seq" : "!!str") + " into map[string]interface {}"));
  }
  return std::move(*doc);
}

Result<bool> HostExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return Fail(Error::FromErrno(errno, "stat", path));
}

}  // namespace internal

void SetDefaultConfigSearchDir(std::string dir) {
  std::lock_guard lock(g_global_mu);
  g_default_search_dir = std::move(dir);
}

std::shared_ptr<Config> GlobalConfig() {
  std::lock_guard lock(g_global_mu);
  return g_global;
}

void SetGlobalConfig(std::shared_ptr<Config> config) {
  std::lock_guard lock(g_global_mu);
  g_global = std::move(config);
}

Config::Config() : templates_fs_(std::make_shared<MemFs>()) {
  {
    std::lock_guard lock(g_global_mu);
    search_dir_ = g_default_search_dir;
  }
  // The overlay holds the built-in files from the start (written into it when first needed),
  // so that a command that goes on after a failed load still finds every template.
}

void Config::SetSearchDir(std::string dir) {
  std::unique_lock lock(mu_);
  search_dir_ = std::move(dir);
}

std::string Config::SearchDir() const {
  std::shared_lock lock(mu_);
  return search_dir_;
}

void Config::SetExtensionSizeLimit(uint64_t bytes) {
  std::unique_lock lock(mu_);
  extension_limit_ = bytes;
}

namespace {

// The kind of a value as the configuration's texts name it ("a map"), for the kind error.
std::string_view KindName(const Value& v) {
  switch (v.kind()) {
    case lib::value::Kind::kNull: return "nothing";
    case lib::value::Kind::kBool: return "a boolean";
    case lib::value::Kind::kInt: return "an integer";
    case lib::value::Kind::kDouble: return "a floating-point number";
    case lib::value::Kind::kString: return "a text";
    case lib::value::Kind::kList: return "a list";
    case lib::value::Kind::kMap: return "a map";
  }
  return "nothing";
}

bool SameFolded(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

// The value at the dotted key in the document (its keys compared without case, as the merge
// compares them); nullptr when the path leads nowhere.
const Value* AtKey(const Value& doc, const std::string& key) {
  const Value* v = &doc;
  for (const auto& segment : lib::registry::SplitKey(key)) {
    if (!v->IsMap()) return nullptr;
    const Value* next = v->Find(segment);
    for (auto it = v->AsMap().begin(); next == nullptr && it != v->AsMap().end(); ++it) {
      if (SameFolded(it->first, segment)) next = &it->second;
    }
    if (next == nullptr) return nullptr;
    v = next;
  }
  return v;
}

}  // namespace

std::vector<std::string> Config::MergeValueLocked(const Value& doc, std::string_view source) {
  auto ignored = reg_.Merge(doc);
  for (const auto& key : ignored) {
    if (!warned_.insert(key).second) continue;
    // The value already present (the default's, as a rule) has the kind that is wanted.
    const Value* present = reg_.Find(key);
    const Value* given = AtKey(doc, key);
    std::string kinds(KindName(present != nullptr ? *present : Value()));
    kinds += " is wanted";
    if (given != nullptr) kinds += ", not " + std::string(KindName(*given));
    if (source.empty()) {
      Log().Warnf(
          "Configuration value of %q ignored: its kind differs from the value already present "
          "(%s)",
          key, kinds);
      continue;
    }
    dropped_.push_back(
        Sprintf("Configuration value of %q in %q ignored: its kind differs from the value already "
                "present (%s)",
                key, std::string(source), kinds));
    Log().Warn(dropped_.back());
  }
  return ignored;
}

std::vector<std::string> Config::DroppedFileValues() const {
  std::shared_lock lock(mu_);
  return dropped_;
}

Error Config::MergeYaml(std::string_view text) {
  auto doc = internal::ParseDocument(text);
  if (!doc) return doc.error();
  std::unique_lock lock(mu_);
  MergeValueLocked(*doc);
  return {};
}

Config& Config::SetMerge(std::string_view key, const Value& value) {
  if (value.IsNull()) return *this;
  Value doc;
  if (key.empty()) {
    if (!value.IsMap()) return *this;
    doc = value;
  } else {
    auto path = lib::registry::SplitKey(key);
    doc = value;
    for (auto it = path.rbegin(); it != path.rend(); ++it)
      doc = Value(lib::value::Map{{*it, std::move(doc)}});
  }
  std::unique_lock lock(mu_);
  MergeValueLocked(doc);
  return *this;
}

// ---- reading ----

Value Config::Get(std::string_view key) const {
  std::shared_lock lock(mu_);
  return reg_.Get(key);
}

namespace {

// The conversion of the value at the key, made in place under the lock instead of on a copy.
template <class Convert>
auto ReadConverted(std::shared_mutex& mu, const lib::registry::Registry& reg, std::string_view key,
                   Convert convert) {
  std::shared_lock lock(mu);
  const Value* v = reg.Find(key);
  return convert(v != nullptr ? *v : lib::value::Null());
}

}  // namespace

bool Config::IsSet(std::string_view key) const {
  return ReadConverted(mu_, reg_, key, [](const Value& v) { return !v.IsNull(); });
}
std::string Config::GetString(std::string_view key) const {
  return ReadConverted(mu_, reg_, key, lib::registry::ToString);
}
bool Config::GetBool(std::string_view key) const {
  return ReadConverted(mu_, reg_, key, lib::registry::ToBool);
}
int64_t Config::GetInt(std::string_view key) const {
  return ReadConverted(mu_, reg_, key, lib::registry::ToInt);
}
double Config::GetFloat64(std::string_view key) const {
  return ReadConverted(mu_, reg_, key, lib::registry::ToFloat64);
}
int64_t Config::GetDuration(std::string_view key) const {
  return ReadConverted(mu_, reg_, key, lib::registry::ToDuration);
}
std::vector<std::string> Config::GetStringSlice(std::string_view key) const {
  return ReadConverted(mu_, reg_, key, lib::registry::ToStringSlice);
}
lib::value::Map Config::GetStringMap(std::string_view key) const {
  return ReadConverted(mu_, reg_, key, lib::registry::ToStringMap);
}
std::map<std::string, std::string> Config::GetStringMapString(std::string_view key) const {
  return ReadConverted(mu_, reg_, key, lib::registry::ToStringMapString);
}
std::map<std::string, std::vector<std::string>> Config::GetStringMapStringSlice(
    std::string_view key) const {
  return ReadConverted(mu_, reg_, key, lib::registry::ToStringMapStringSlice);
}
std::vector<std::string> Config::AllKeys() const {
  std::shared_lock lock(mu_);
  return reg_.AllKeys();
}
Value Config::AllSettings() const {
  std::shared_lock lock(mu_);
  return reg_.AllSettings();
}
lib::registry::Registry Config::Sub(std::string_view key) const {
  std::shared_lock lock(mu_);
  return reg_.Sub(key);
}
std::vector<std::string> Config::GetSortedKeys(std::string_view key) const {
  std::shared_lock lock(mu_);
  return reg_.SortedKeys(key);
}

std::string Config::ConfigFilePath() const {
  std::shared_lock lock(mu_);
  return config_path_;
}

bool Config::LoadReachedChecks() const {
  std::shared_lock lock(mu_);
  return checks_reached_;
}

// ---- loading ----

void SetLogLevelFrom(const Config* config) {
  log::SetLogLevel(config == nullptr || config->GetBool("log.verbose") ? log::kDebug : log::kInfo);
}

Error Config::LoadConfig(bool skip_extensions, bool validate_runtime, std::string_view name,
                         const FlagSource* flags,
                         const std::vector<InitializerCallback>& initializers) {
  LoadProgress progress;
  Error err = LoadStep(skip_extensions, validate_runtime, name, flags, initializers, &progress);
  if (err) {
    // The command goes on with what it holds (setup does): the built-in defaults' expressions
    // expanded and the flags given on the command line bound, as after a complete load.
    if (!progress.expanded) {
      if (Error e = ProcessTemplateVars())
        Log().Debugf("Expanding the configuration values after a failed load: %v", e);
    }
    if (!progress.flags_bound && flags != nullptr) BindFlags(*flags);
  }
  SetLogLevelFrom(this);
  return err;
}

void Config::BindFlags(const FlagSource& flags) {
  auto bind = [&](std::string_view flag, std::string_view key) {
    std::unique_lock lock(mu_);
    reg_.BindFlag(key, FlagBinding{flags.Get(flag), flags.Default(flag), flags.Changed(flag)});
  };
  for (const auto& [flag, key] :
       {std::pair{"enable-server", "http_server.enable"},
        std::pair{"read-only-port", "http_server.read_only_port"},
        std::pair{"enable-nvidia-devices-support", "tolvo.features.nvidia_devices.enable"},
        std::pair{"ntp-servers", "ntp_servers"}}) {
    if (flags.Has(flag)) bind(flag, key);
  }
  if (flags.Changed("skip-package-install"))
    bind("skip-package-install", "tolvo.setup.packages.skip_install");
  for (const auto& [flag, key, yes, no] :
       {std::tuple{"skip-kubernetes-images-pull", "tolvo.setup.docker_images.pull", "skip", "pull"},
        std::tuple{"skip-package-upgrade", "tolvo.setup.packages.upgrade", "skip", "upgrade"}}) {
    if (!flags.Changed(flag)) continue;
    Value v = flags.Get(flag);
    if (!v.IsBool()) continue;
    SetMerge(key, Value(v.AsBool() ? yes : no));
  }
}

Error Config::LoadStep(bool skip_extensions, bool validate_runtime, std::string_view name,
                       const FlagSource* flags,
                       const std::vector<InitializerCallback>& initializers,
                       LoadProgress* progress) {
  // 1. A fresh search.
  {
    std::unique_lock lock(mu_);
    config_bytes_.clear();
    config_sha256_.clear();
    config_path_.clear();
    warned_.clear();
    dropped_.clear();
    checks_reached_ = false;
  }
  std::string config_name = name.empty() ? "default" : std::string(name);

  // 2. The built-in defaults, straight from the store (never from an override).
  {
    Result<Value> doc = BuiltinLayer("templates/default.yaml");
    if (!doc) {
      Error err = Error::New(
          Sprintf("Error loading default config (should never happen): %v", doc.error()));
      Log().Error(err);
      return err;
    }
    std::unique_lock lock(mu_);
    reg_.Replace(*doc);
  }
  // 3. The build's configuration directory.
  if (GetString("tolvo.fixed.tolvo_config_dir") != kDefaultConfigDir) {
    Error err = Error::New(
        "Invalid agent build is used, default tolvo config dir is inconsistent (should never "
        "happen)");
    Log().Error(err);
    return err;
  }
  // 4. The verbose flag first, so that the rest of the load logs at its level.
  if (flags != nullptr && flags->Has("verbose")) {
    std::unique_lock lock(mu_);
    reg_.BindFlag("log.verbose", FlagBinding{flags->Get("verbose"), flags->Default("verbose"),
                                             flags->Changed("verbose")});
  }
  SetLogLevelFrom(this);

  // 5. The configuration file.
  std::string path;
  if (flags != nullptr && flags->Has("config"))
    path = lib::registry::ToString(flags->Get("config"));
  std::string search_dir;
  {
    std::shared_lock lock(mu_);
    search_dir = search_dir_;
  }
  if (path.empty()) {
    for (auto ext : kConfigExtensions) {
      std::string candidate = search_dir + "/" + config_name + "." + std::string(ext);
      auto exists = internal::HostExists(candidate);
      if (exists && *exists) {
        path = candidate;
        break;
      }
    }
    if (path.empty())
      return lib::gofmt::Errorf("Config File %q Not Found in %q", config_name,
                                "[" + search_dir + "]");
  }
  auto bytes = lib::fs::ReadRegularFile(path, kMaxConfigFileBytes);
  if (!bytes) return bytes.error();
  auto file_doc = internal::ParseDocument(*bytes, internal::RepeatedKeys{.refuse = true});
  if (!file_doc) return lib::gofmt::Errorf("%s: %v", path, file_doc.error());
  {
    std::unique_lock lock(mu_);
    MergeValueLocked(*file_doc, path);
    // 6. The file's bytes, whose digest ConfigFileSha256 computes when it is first asked for.
    config_bytes_ = *bytes;
    config_path_ = path;
  }
  auto merge_file = [&] {
    std::unique_lock lock(mu_);
    MergeValueLocked(*file_doc, path);
  };

  // 7. The configuration directory: the file's parent, absolute and clean.
  std::string dir = ParentDir(path);
  if (dir.empty() || dir[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      Error err = Error::New(Sprintf(
          "Cannot calculate absolute parent dir path for the specified tolvo config file %q",
          path));
      Log().Error(err);
      return err;
    }
    dir = std::string(cwd) + "/" + dir;
  }
  dir = CleanPath(dir);
  SetMerge("tolvo.fixed.tolvo_config_dir", Value(dir));

  // 8. The template overlay: built-in files, extension archives, inline extensions.
  {
    std::unique_lock lock(mu_);
    extensions_sha256_.reset();
  }
  std::string extension_dir =
      skip_extensions ? "" : GetString("tolvo.fixed.tolvo_config_dir") + "/extensions";
  if (Error e = LoadAssets(extension_dir)) return e;

  // 9. The file wins over every extension default.
  merge_file();

  // 10, 11. Network and DNS defaults, each followed by the file once more.
  for (const auto& [key, dir_name] : {std::pair{"cluster.network.provider", "network"},
                                      std::pair{"cluster.network.dnsprovider", "dns"}}) {
    std::string provider = GetString(key);
    if (provider.empty()) continue;
    std::string asset = std::string("templates/") + dir_name + "/" + provider + "/default.yaml";
    if (auto text = Asset(asset)) {
      // The built-in file, unless an extension replaced it, comes parsed from the build.
      const Value* preparsed = internal::PreparsedLayer(asset);
      auto builtin = templates::AssetView(asset);
      if (preparsed != nullptr && builtin && *builtin == *text) {
        std::unique_lock lock(mu_);
        MergeValueLocked(*preparsed);
      } else if (Error e = MergeYaml(*text)) {
        return lib::gofmt::Errorf("Error merging configuration from asset %q: %v", asset, e);
      }
    }
    merge_file();
  }

  // 12. No default may change the configuration directory.
  SetMerge("tolvo.fixed.tolvo_config_dir", Value(dir));

  // 13. Template expressions in values.
  progress->expanded = true;
  if (Error e = ProcessTemplateVars()) return e;

  // 14. Initialisers.
  for (const auto& init : initializers) {
    if (!init) continue;
    if (Error e = init(*this)) return e;
  }

  // 15. Command-line flags.
  progress->flags_bound = true;
  if (flags != nullptr) BindFlags(*flags);

  // 16. Validation.
  {
    std::unique_lock lock(mu_);
    checks_reached_ = true;
  }
  Error setup = ValidateConfigSetup();
  Error runtime = validate_runtime ? ValidateConfigRuntime() : Error();
  return util::AppendErrors({setup, runtime});
}

// ---- template expansion ----

namespace {

// What the expansions of one load may still take.
struct ExpandBudget {
  size_t bytes_used = 0;  // rendered, against kMaxExpandedTotal
  size_t steps_left = internal::kMaxExpandStepsTotal;
};

// Expands the texts inside the value; true when any text rendered differently. Counts the bytes
// rendered and the steps taken against the load's budget, and fails when one text or all
// together grow beyond their bounds (a value that refers to itself doubles on every pass).
Result<bool> ExpandValue(const Value& v, const Value& data, Value* out, ExpandBudget* budget) {
  switch (v.kind()) {
    case lib::value::Kind::kString: {
      const std::string& text = v.AsString();
      if (text.empty() || text.find("{{") == std::string::npos) return false;
      auto rendered = internal::RenderText(text, data, &budget->steps_left);
      if (!rendered) return Fail(rendered.error());
      if (!*rendered) return false;
      budget->bytes_used += (*rendered)->size();
      if (budget->bytes_used > internal::kMaxExpandedTotal) {
        return Fail(Error::New("expansions exceed " + std::to_string(internal::kMaxExpandedTotal) +
                               " bytes in all"));
      }
      if (**rendered == text) return false;
      *out = Value(std::move(**rendered));
      return true;
    }
    // Lists and maps are rebuilt only from the first item that changes on; until then nothing
    // is copied.
    case lib::value::Kind::kList: {
      const lib::value::List& items = v.AsList();
      std::optional<lib::value::List> list;
      for (size_t i = 0; i < items.size(); ++i) {
        Value n;
        auto c = ExpandValue(items[i], data, &n, budget);
        if (!c) return c;
        if (*c && !list)
          list.emplace(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(i));
        if (list) list->push_back(*c ? std::move(n) : items[i]);
      }
      if (list) *out = Value(std::move(*list));
      return list.has_value();
    }
    case lib::value::Kind::kMap: {
      const lib::value::Map& members = v.AsMap();
      std::optional<lib::value::Map> map;
      for (auto it = members.begin(); it != members.end(); ++it) {
        Value n;
        auto c = ExpandValue(it->second, data, &n, budget);
        if (!c) return c;
        if (*c && !map) map.emplace(members.begin(), it);
        if (map) map->emplace_hint(map->end(), it->first, *c ? std::move(n) : it->second);
      }
      if (map) *out = Value(std::move(*map));
      return map.has_value();
    }
    default: return false;
  }
}

// The segments of the key a walk stands at. A dotted key is built from them only for an error's
// text: a tree of long keys nested deep would otherwise cost its path bytes once per leaf.
using KeyPath = std::vector<std::string_view>;

std::string DottedKey(const KeyPath& path) {
  std::string key;
  for (const auto& segment : path) {
    if (!key.empty()) key += '.';
    key += segment;
  }
  return key;
}

// True when the dotted key of the path begins with "extensions." and ends with ".content"
// (inline extension contents are never expanded), told without joining the path.
bool IsInlineExtensionContent(const KeyPath& path) {
  constexpr std::string_view prefix = "extensions.", suffix = ".content";
  if (path.empty()) return false;
  size_t bytes = path.size() - 1;
  for (const auto& segment : path) bytes += segment.size();
  const bool begins =
      (path.size() > 1 && path.front() == "extensions") || path.front().starts_with(prefix);
  const bool ends = (path.size() > 1 && path.back() == "content") || path.back().ends_with(suffix);
  return bytes >= prefix.size() + suffix.size() && begins && ends;
}

// One pass of the expansion over a tree of maps.
struct ExpandPass {
  const Value& snapshot;  // what every expression of the pass reads
  ExpandBudget& budget;
  KeyPath path;
  Error error;  // the first failure, which ends the pass
};

// Expands every leaf below the map and returns the leaves that changed, as a tree of maps
// holding their new values (nullopt when none did, or on a failure, left in pass->error).
std::optional<Value> ExpandLeaves(const Value& map, ExpandPass* pass) {
  std::optional<lib::value::Map> changed;
  for (const auto& [k, member] : map.AsMap()) {
    pass->path.push_back(k);
    std::optional<Value> now;
    if (member.IsMap()) {
      now = ExpandLeaves(member, pass);
    } else if (!IsInlineExtensionContent(pass->path)) {
      Value expanded;
      auto c = ExpandValue(member, pass->snapshot, &expanded, &pass->budget);
      if (!c) {
        pass->error = lib::gofmt::Errorf("Configuration value of %q cannot be expanded: %v",
                                         DottedKey(pass->path), c.error());
      } else if (*c) {
        now = std::move(expanded);
      }
    }
    pass->path.pop_back();
    if (pass->error) return std::nullopt;
    if (!now) continue;
    if (!changed) changed.emplace();
    changed->emplace_hint(changed->end(), k, std::move(*now));
  }
  if (!changed) return std::nullopt;
  return Value(std::move(*changed));
}

}  // namespace

// Every leaf of the tree is expanded in the first pass; each later pass expands again only the
// leaves the pass before changed, which it holds as a tree of their own (their new values,
// merged into the configuration as one document). An expansion keeps the kind of its value, so
// the merge takes every change. Bound flags are not walked: when this runs only log.verbose may
// be bound, to a boolean, and a given flag wins over the tree when read.
Error Config::ProcessTemplateVars() {
  constexpr int kMaxPasses = 5;
  ExpandBudget budget;
  Value pending;
  {
    std::shared_lock lock(mu_);
    pending = reg_.Tree();
  }
  for (int pass = 1; pass <= kMaxPasses; ++pass) {
    std::optional<Value> changed;
    {
      const Value snapshot = AllSettings();
      ExpandPass walk{snapshot, budget, {}, {}};
      changed = ExpandLeaves(pending, &walk);
      if (walk.error) return walk.error;
    }
    if (!changed) return {};
    // Nothing else holds the tree now, so the merge changes it in place.
    pending = Value();
    {
      std::unique_lock lock(mu_);
      MergeValueLocked(*changed);
    }
    pending = std::move(*changed);
  }
  return Error::New("Configuration values contain expressions with loops too deep, iteration " +
                    std::to_string(kMaxPasses));
}

// ---- loaders ----

namespace {

Error LoadFresh(bool skip_extensions, std::string_view name, bool validate_runtime,
                const FlagSource* flags, const std::vector<InitializerCallback>& initializers) {
  auto config = std::make_shared<Config>();
  SetGlobalConfig(config);
  return config->LoadConfig(skip_extensions, validate_runtime, name, flags, initializers);
}

}  // namespace

Error LoadConfigFull(std::string_view name, bool validate_runtime, const FlagSource* flags,
                     const std::vector<InitializerCallback>& initializers) {
  return LoadFresh(false, name, validate_runtime, flags, initializers);
}

Error LoadConfigNoExtensions(std::string_view name, bool validate_runtime, const FlagSource* flags,
                             const std::vector<InitializerCallback>& initializers) {
  return LoadFresh(true, name, validate_runtime, flags, initializers);
}

}  // namespace tolvo::config
