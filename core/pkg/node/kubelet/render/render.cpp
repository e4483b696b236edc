/*
 * Renders overlay templates and puts the results on disk. GenerateTemplatedFiles walks an overlay
 * directory and fills a FileMap in memory; SyncToDir brings a real directory in line with such a
 * map, so rendering itself touches no file. GenerateComponentConfig renders and writes a single
 * kubeconfig in one go. Both paths get their template from Bounded, which sets functions and
 * limits. The two directory functions collect errors and carry on, while GenerateComponentConfig
 * stops at its first.
 */
#include "core/pkg/node/kubelet/render/render.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include <re2/re2.h>

#include "core/pkg/log/log.h"
#include "core/pkg/node/kubelet/render/quote.h"
#include "core/pkg/node/kubelet/template_funcs.h"
#include "core/pkg/utils/digest.h"
#include "lib/base64/base64.h"
#include "lib/digest/sha256.h"
#include "lib/fs/fs.h"
#include "lib/gofmt/gofmt.h"
#include "lib/gotemplate/filters.h"

namespace tolvo::kubelet::render {
namespace {

namespace fs = std::filesystem;
using lib::gofmt::Sprintf;
using lib::gotemplate::FuncMap;
using lib::gotemplate::Template;

const log::Logger& Log() {
  static const log::Logger logger = log::New("kubelet-controller");
  return logger;
}

// A template set with the functions and the bounds of every template rendered here.
Template Bounded(std::string name) {
  Template t(std::move(name));
  t.Funcs(RenderFuncs());
  t.SetOutputLimit(kMaxRenderedBytes);
  t.SetStepLimit(kMaxRenderSteps);
  t.SetMemoryLimit(kMaxRenderMemory);
  return t;
}

// An empty view counts as blank. The set is fixed ASCII, so the locale has no influence and a byte
// above 0x7f counts as content.
bool BlankOnly(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

// Adds a slash only where one is lacking: "/var/lib/" and "kubelet" give "/var/lib/kubelet". An
// empty a gives b alone, so no leading slash appears. Unlike the path operator of std::filesystem,
// an absolute b does not replace a.
std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out += '/';
  out += b;
  return out;
}

// No errors give a default Error, which tests as false; a single error is returned without a list
// around it.
Error JoinErrors(std::vector<Error> errs) {
  if (errs.empty()) return {};
  if (errs.size() == 1) return errs[0];
  return Error::List(std::move(errs));
}

// The directory mode for a file mode: the execute bit wherever a read or write bit is set.
mode_t DirMode(mode_t mode) {
  // The mask drops set-id and sticky bits. The loop then visits others, group and owner: 0640
  // becomes 0750 and 0600 becomes 0700.
  mode_t out = mode & 0777;
  for (int shift = 0; shift <= 6; shift += 3) {
    if (out & (06 << shift)) out |= (01 << shift);
  }
  return out;
}

// State of one GenerateTemplatedFiles call. The references and the filter pointer belong to that
// call, so a Walk must not outlive it. Each File call parses into the same set and adds to the
// same errs.
struct Walk {
  const config::Config& cfg;
  const RE2* filter;
  Value& data;
  FileMap& out;
  Template set = Bounded("templates");
  std::vector<Error> errs;

  // path addresses the overlay and rel is the key in out, empty at the root: below
  // templates/addons, the file sub/a.yaml is read from templates/addons/sub/a.yaml and stored as
  // sub/a.yaml.
  void Dir(const std::string& path, const std::string& rel) {
    auto entries = cfg.AssetDir(path);
    if (!entries) return;  // missing or unlisted: nothing
    for (const std::string& name : *entries) {
      // Only the base name is tested, at each level. With the filter ^a, sub/a.yaml is never
      // reached, because sub itself does not match.
      if (filter && !RE2::PartialMatch(name, *filter)) continue;
      std::string child = path + "/" + name;
      std::string child_rel = rel.empty() ? name : rel + "/" + name;
      auto info = cfg.AssetInfo(child);
      if (!info) {
        errs.push_back(Error::New(
            Sprintf("Unexpected error acessing asset information processing manifest templates: %v",
                    info.error())));
        continue;
      }
      if (info->is_dir) {
        Dir(child, child_rel);
        continue;
      }
      File(child, child_rel);
    }
  }

  void File(const std::string& path, const std::string& rel) {
    auto text = cfg.Asset(path);
    if (!text) {
      errs.push_back(Error::New(
          Sprintf("Unexpected error acessing asset content processing manifest templates: %v",
                  text.error())));
      return;
    }
    // The files share one template name, so each must be executed before the next is parsed.
    if (Error e = set.ParseFile("templates", *text)) {
      errs.push_back(Error::New(Sprintf("Error parsing template %q: %v", path, e)));
      return;
    }
    // Set before execution so that a template can embed the digest of its own source. data is the
    // caller's, so the last digest stays in it after the walk.
    data.Set("templateSha256", Value(lib::digest::Sha256Hex(*text)));
    std::string result;
    // A failure returns before out is touched: the partial result is dropped and an entry from an
    // earlier call survives.
    if (Error e = set.Execute(result, data)) {
      errs.push_back(Error::New(Sprintf("Error rendering template %q: %v", path, e)));
      return;
    }
    // A blank result does not erase an entry that an earlier call stored under the same name.
    if (BlankOnly(result)) return;
    out[rel] = std::move(result);
  }
};

// A directory that an operator put among the rendered files is theirs: it stays untouched, and
// the warning is given once per process so that it does not repeat at every bring-up.
void WarnKeptDirectory(const std::string& path) {
  static std::mutex mu;
  static std::set<std::string> warned;
  {
    // insert reports false for a path already present. The inner scope releases the lock before
    // the message is logged.
    std::lock_guard<std::mutex> lock(mu);
    if (!warned.insert(path).second) return;
  }
  Log().Warnf("Keeping directory %q: it is not rendered here and not empty; it is left untouched",
              path);
}

}  // namespace

std::string Base64(std::string_view in) { return lib::base64::Encode(in); }

const FuncMap& RenderFuncs() {
  static const FuncMap funcs = [] {
    FuncMap m = lib::gotemplate::FilterFuncs();
    for (const auto& [name, fn] : kubelet::TemplateFuncs()) m[name] = fn;
    for (const auto& [name, fn] : QuoteFuncs()) m[name] = fn;
    return m;
  }();
  return funcs;
}

Error GenerateTemplatedFiles(const config::Config& cfg, std::string_view dir,
                             std::string_view filter, Value& data, FileMap& out) {
  std::string pattern = filter.empty() ? ".*" : std::string(filter);
  // Quiet stops RE2 from logging a bad pattern itself; the error is returned instead. With an
  // empty filter the pattern is compiled, but Walk gets a null pointer and skips matching.
  RE2 re(pattern, RE2::Quiet);
  if (!re.ok())
    return Error::New(Sprintf("Invalid manifest templates filter regexp: %v", re.error()));
  // Dir puts a slash between path and name, so trailing ones are cut here: "templates/addons//"
  // becomes "templates/addons".
  std::string root(dir);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  Walk walk{cfg, filter.empty() ? nullptr : &re, data, out};
  walk.Dir(root, "");
  return JoinErrors(std::move(walk.errs));
}

Error SyncToDir(const FileMap& files, const std::string& dir, mode_t mode, bool remove_others) {
  std::vector<Error> errs;
  if (remove_others) {
    std::error_code ec;
    // When the directory cannot be opened, as before the first sync, removal is skipped; MkdirAll
    // creates it below if there are files to write.
    fs::directory_iterator it(dir, ec);
    if (!ec) {
      for (const auto& entry : it) {
        std::string name = entry.path().filename().string();
        bool keep = false;
        for (const auto& [rel, content] : files) {
          std::string_view top = std::string_view(rel).substr(0, rel.find('/'));
          if (top == name) {
            keep = true;
            break;
          }
        }
        if (keep) continue;
        std::error_code rm;
        // symlink_status does not follow links, so a link to a full directory is removed as a link
        // and is not taken for a kept directory.
        const fs::file_status st = entry.symlink_status(rm);
        if (!rm && fs::is_directory(st)) {
          // A failure here lands in rm, which skips the removal and is reported below.
          const bool empty = fs::is_empty(entry.path(), rm);
          if (!rm && !empty) {
            WarnKeptDirectory(entry.path().string());
            continue;
          }
        }
        if (!rm) fs::remove(entry.path(), rm);  // a file, a link (not followed), an empty directory
        if (rm)
          errs.push_back(Error::New(Sprintf("remove %s: %s", entry.path().string(), rm.message())));
      }
    }
  }
  for (const auto& [rel, content] : files) {
    std::string path = Join(dir, rel);
    // Done per file because a key may name subdirectories. A file mode of 0644 gives parents of
    // 0755.
    if (Error e = lib::fs::MkdirAll(fs::path(path).parent_path().string(), DirMode(mode))) {
      errs.push_back(e);
      continue;
    }
    if (Error e = lib::fs::WriteFileAtomic(path, content, mode)) errs.push_back(e);
  }
  return JoinErrors(std::move(errs));
}

// Certificate and key are read before the directory is made, so a missing one leaves nothing
// behind. Only template failures pass through fail, which adds the context and logs; the other
// errors return as they are.
Error GenerateComponentConfig(const config::Config& cfg, const ComponentConfig& component) {
  std::string safe = cfg.GetString("tolvo.fixed.safe_config_dir");
  std::string dir = Join(cfg.GetString("tolvo.fixed.var_lib_dir"), component.component);
  auto cert = lib::fs::ReadFile(Join(safe, "current/" + component.component + ".crt"));
  if (!cert) return cert.error();
  auto key = lib::fs::ReadFile(Join(safe, "current/" + component.component + ".key"));
  if (!key) return key.error();
  if (Error e = lib::fs::MkdirAll(dir, 0755)) return e;

  auto fail = [&](const Error& e) {
    Error err = Error::New(Sprintf("could not generate kubeconfig for %s in directory %s: %v",
                                   component.component, dir, e));
    Log().Error(err);
    return err;
  };
  auto text = cfg.Asset("templates/kubelet/kubeconfig");
  if (!text) return fail(text.error());
  Template t = Bounded("kubeconfig");
  if (Error e = t.Parse(*text)) return fail(e);
  lib::value::Map data;
  data["ClusterAPIEndpoint"] = Value(component.api_endpoint);
  // Already base64, unlike the certificate and key read above, so it must not be encoded again.
  data["ClusterCert"] = Value(component.ca_base64);
  data["UserName"] = Value(component.component);
  data["ClientCert"] = Value(Base64(*cert));
  data["ClientKey"] = Value(Base64(*key));
  auto rendered = t.Render(Value(std::move(data)));
  if (!rendered) return fail(rendered.error());
  // The file holds the component's private key.
  return lib::fs::WriteFileAtomic(Join(dir, "kubeconfig"), *rendered, 0600);
}

}  // namespace tolvo::kubelet::render
