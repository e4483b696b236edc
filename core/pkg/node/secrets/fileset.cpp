#include "core/pkg/node/secrets/fileset.h"

#include <re2/re2.h>

#include "common/pkg/gencert/secrets_archive.h"
#include "core/pkg/log/log.h"
#include "core/pkg/node/secrets/internal.h"
#include "core/pkg/utils/values.h"
#include "lib/gofmt/gofmt.h"
#include "lib/registry/registry.h"
#include "lib/yaml/yaml.h"

namespace tolvo::secrets {

using detail::Logger;

using lib::gofmt::Errorf;
using lib::value::Value;

namespace {

constexpr const char* kDiscoveryRecords = R"((^|/)discovery-master-(0|[1-9]\d*)\.yaml$)";
constexpr const char* kControllerDiscovery = R"((^|/)discovery-cluster-controller\.yaml$)";
constexpr const char* kControllerStatus = R"((^|/)status-cluster-controller\.yaml$)";

const RE2& Compiled(std::initializer_list<const char*> patterns) {
  std::string joined;
  for (const char* p : patterns) joined += (joined.empty() ? "" : "|") + std::string(p);
  return *new RE2(joined);  // one per filter, for the life of the process
}

const RE2& MasterRe() {
  static const RE2& re =
      Compiled({R"((^|/)master-(.+)\.tgz$)", kDiscoveryRecords, kControllerDiscovery,
                kControllerStatus, R"((^|/)status-master-(agent|seeder)-(0|[1-9]\d*)\.yaml$)"});
  return re;
}
const RE2& NodeRe() {
  static const RE2& re =
      Compiled({R"((^|/)node\.tgz$)", kDiscoveryRecords, kControllerDiscovery, kControllerStatus});
  return re;
}
const RE2& ClientRe() {
  static const RE2& re = Compiled({R"((^|/)config$)", kDiscoveryRecords, kControllerDiscovery});
  return re;
}

bool Matches(const RE2& re, std::string_view name) {
  return RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), re);
}

}  // namespace

bool MasterSecretFileFilter(std::string_view name) { return Matches(MasterRe(), name); }
bool NodeSecretFileFilter(std::string_view name) { return Matches(NodeRe(), name); }
bool ClientSecretFileFilter(std::string_view name) { return Matches(ClientRe(), name); }

const std::string& EntryOf(const FileSet& set, const std::string& name) {
  static const std::string empty;
  const auto it = set.find(name);
  return it == set.end() ? empty : it->second;
}

void Merge(FileSet& into, const FileSet& from) {
  for (const auto& [name, content] : from) into[name] = content;
}

bool NonTrivial(const std::vector<std::string>& list) {
  for (const auto& s : list) {
    if (!s.empty()) return true;
  }
  return false;
}

Result<FileSet> ExtractTgz(std::string_view bytes) {
  auto entries = gencert::ReadTgzEntries(bytes);
  if (!entries) return Fail(entries.error());
  FileSet out;
  for (auto& e : *entries) {
    if (e.typeflag == '5') continue;  // directories carry nothing to install
    if (e.typeflag != '0') {
      // Links, devices and fifos are never installed (nor followed): only regular files are.
      Logger().Warnf("Skipping entry %q of a secrets archive: not a regular file (type flag '%c')",
                     e.name, e.typeflag);
      continue;
    }
    const std::string name = objectstore::CleanPath(e.name);
    if (name == "." || name.find('/') != std::string::npos || name == "..") {
      return Fail(
          Errorf("Unsafe entry name in secrets archive: %q (only plain file names are installed)",
                 e.name));
    }
    out[name] = std::move(e.content);
  }
  return out;
}

Result<lib::value::Map> ParseMasterAutodiscoveryFile(std::string_view bytes) {
  auto doc = lib::yaml::Parse(bytes);
  if (!doc) return Fail(doc.error());
  if (doc->IsNull()) return lib::value::Map{};
  if (!doc->IsMap())
    return Fail(Errorf("yaml: unmarshal errors: cannot unmarshal %s into a map", doc->TypeName()));
  return doc->AsMap();
}

int64_t RecordInt(const lib::value::Map& record, const std::string& key) {
  const auto it = record.find(key);
  if (it == record.end()) return 0;
  const Value& v = it->second;
  if (v.IsInt()) return v.AsInt();
  if (v.IsDouble()) return static_cast<int64_t>(v.AsDouble());
  if (v.IsString()) {
    const Value resolved = lib::yaml::ResolvePlain(v.AsString());
    if (resolved.IsInt()) return resolved.AsInt();
  }
  return 0;
}

std::string RecordText(const lib::value::Map& record, const std::string& key) {
  const auto it = record.find(key);
  if (it == record.end() || it->second.IsNull()) return "";
  const Value& v = it->second;
  if (v.IsString()) return v.AsString();
  return lib::gofmt::Sprintf("%v", v);
}

Result<RecordAddresses> ReadRecordAddresses(const lib::value::Map& record) {
  RecordAddresses out;
  for (const std::string field : {"node_address_ip", "node_address"}) {
    const std::string address = RecordText(record, field);
    if (address.empty()) continue;
    if (Error e = utils::CheckAddress(field, address)) return Fail(e);
    if (out.address.empty()) out.address = address;
  }
  if (const auto na = record.find("node_addresses"); na != record.end() && na->second.IsMap()) {
    for (const auto& [group, list] : na->second.AsMap()) {
      for (const auto& a : lib::registry::ToStringSlice(list)) {
        if (a.empty()) continue;
        if (Error e = utils::CheckAddress("node_addresses." + group, a)) return Fail(e);
        out.groups[group].push_back(a);
      }
    }
  }
  return out;
}

Result<FileSet> DownloadDataFromObjectStore(const std::string& prefix,
                                            objectstore::ObjectStore& store,
                                            const FileFilter& filter) {
  Logger().Debugf("Downloading %v package", prefix);
  auto listed = store.ListObjects(prefix);
  if (listed.err) return Fail(listed.err);
  FileSet out;
  const std::string strip = prefix + "/";
  for (const auto& info : listed.objects) {
    if (filter && !filter(info.Name)) continue;
    auto got = store.GetObject(info.Name);
    if (got.err) return Fail(got.err);
    const bool under = info.Name.compare(0, strip.size(), strip) == 0;
    out[under ? info.Name.substr(strip.size()) : info.Name] = std::move(got.content);
  }
  return out;
}

Error UploadDataToObjectStore(const std::string& prefix, const FileSet& files,
                              objectstore::ObjectStore& store, const lib::clock::Clock& clock) {
  Logger().Debugf("Uploading %v package", prefix);
  const auto now = clock.Now();
  for (const auto& [name, content] : files) {
    if (Error e = store.PutObject(objectstore::CleanPath(prefix + "/" + name), content, now))
      return e;
  }
  return {};
}

DownloadFunc BindDownload(objectstore::ObjectStore& store, std::string prefix) {
  return [&store, prefix](const FileFilter& filter) {
    return DownloadDataFromObjectStore(prefix, store, filter);
  };
}

UploadFunc BindUpload(objectstore::ObjectStore& store, std::string prefix,
                      const lib::clock::Clock& clock) {
  return [&store, prefix, &clock](const FileSet& files) {
    return UploadDataToObjectStore(prefix, files, store, clock);
  };
}

namespace detail {

const log::Logger& Logger() {
  static const log::Logger logger = log::New("secrets-controller");
  return logger;
}

lib::value::Value ListValue(const std::vector<std::string>& items) {
  return lib::value::Value(lib::value::List(items.begin(), items.end()));
}

}  // namespace detail
}  // namespace tolvo::secrets
