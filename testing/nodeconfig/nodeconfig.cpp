/*
 * Rewrites a YAML configuration so that its known host paths lie under one directory. Confine
 * parses the body, then takes each key of HostPathKeys, walks to its parent map and either fills
 * in the default place or checks the value given. The first bad key ends the work with an error,
 * so a caller gets a complete configuration or none.
 */
#include "testing/nodeconfig/nodeconfig.h"

#include <algorithm>
#include <filesystem>

#include "lib/value/value.h"
#include "lib/yaml/yaml.h"

namespace tolvo::nodeconfig {

using lib::value::Map;
using lib::value::Value;

const std::vector<std::pair<std::string, std::string>>& HostPathKeys() {
  static const std::vector<std::pair<std::string, std::string>> keys = {
      {"tolvo.fixed.tolvo_config_dir", "etc/tolvo"},
      {"tolvo.fixed.tolvo_dir", "opt/tolvo"},
      {"tolvo.fixed.cluster_config_dir", "etc/kubernetes"},
      {"tolvo.fixed.safe_config_dir", "srv/kubernetes"},
      {"tolvo.fixed.var_lib_dir", "var/lib"},
      {"tolvo.fixed.log_dir", "var/log"},
      {"etcd_storage.path", "mnt/master-pd"},
      {"secret_provider.dir.path", "etc/tolvo/secret"},
  };
  return keys;
}

namespace {

std::vector<std::string> Split(const std::string& key) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t dot; (dot = key.find('.', start)) != std::string::npos; start = dot + 1)
    parts.push_back(key.substr(start, dot - start));
  parts.push_back(key.substr(start));
  return parts;
}

// The map at the path (made when missing); nullptr when a value on the way is no map.
Map* MapAt(Map& root, const std::vector<std::string>& path) {
  Map* m = &root;
  for (const auto& p : path) {
    auto it = m->find(p);
    if (it == m->end()) it = m->emplace(p, Value(Map{})).first;
    // A key written with no value, such as "tolvo:", parses as null and is treated like a missing
    // one.
    if (it->second.IsNull()) it->second = Value(Map{});
    if (!it->second.IsMap()) return nullptr;
    m = &it->second.MutMap();
  }
  return m;
}

// Works on the text alone, so the paths need not exist. Normalising first resolves "..":
// /t/x/../../var/lib becomes /var/lib and is outside /t/x. The added slash keeps /t/xy from
// passing as a child of /t/x.
bool Inside(const std::string& path, const std::string& dir) {
  if (path.empty() || path[0] != '/') return false;
  const std::string normal = std::filesystem::path(path).lexically_normal().string();
  const std::string base = std::filesystem::path(dir).lexically_normal().string();
  return normal.rfind(base + "/", 0) == 0 || normal == base;
}

}  // namespace

Result<std::string> Confine(std::string_view body, const std::string& dir,
                            const std::vector<std::string>& keep) {
  if (dir.empty() || dir[0] != '/' || dir == "/")
    return Fail(Error::New("the test directory must be an absolute path below /: " + dir));
  auto parsed = lib::yaml::Parse(body);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->IsNull() && !parsed->IsMap())
    return Fail(Error::New("the configuration is not a mapping"));
  Map root = parsed->IsMap() ? parsed->AsMap() : Map{};
  for (const auto& [key, place] : HostPathKeys()) {
    // A kept key is skipped before MapAt, so neither a default nor a missing parent is made for
    // it.
    if (std::find(keep.begin(), keep.end(), key) != keep.end()) continue;
    // "tolvo.fixed.log_dir" gives the parents tolvo and fixed and the leaf log_dir.
    std::vector<std::string> parts = Split(key);
    const std::string leaf = parts.back();
    parts.pop_back();
    Map* m = MapAt(root, parts);
    if (m == nullptr) return Fail(Error::New(key + ": a parent of the key is not a mapping"));
    auto it = m->find(leaf);
    if (it == m->end() || it->second.IsNull()) {
      (*m)[leaf] = Value(dir + "/" + place);
      continue;
    }
    // A value that passes stays as written; only the comparison uses the normalised form.
    if (!it->second.IsString() || !Inside(it->second.AsString(), dir)) {
      return Fail(Error::New(key + ": " + lib::yaml::Emit(it->second).substr(0, 200) +
                             " is not inside the test directory " + dir));
    }
  }
  return lib::yaml::Emit(Value(std::move(root)));
}

}  // namespace tolvo::nodeconfig
