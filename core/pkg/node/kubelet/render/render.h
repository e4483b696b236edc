// The kubelet controller's renderers of template directories and component kubeconfigs.
//
// Function map of every template rendered here (RenderFuncs): the filter library, then the
// kubelet module's template functions (toYaml, toYamlN, indent, sha256, sha256Files, isIP,
// now, urlHostname, urlPort), then the quoting functions of quote.h; a later name wins.
//
// Templates come from the configuration's overlay (built-in files and extensions), addressed as
// "templates/...".
#pragma once

#include <sys/types.h>
#include <map>
#include <string>
#include <string_view>

#include "core/pkg/config/config.h"
#include "lib/errors/errors.h"
#include "lib/gotemplate/gotemplate.h"
#include "lib/value/value.h"

namespace tolvo::kubelet::render {

using lib::value::Value;

// Relative file name to rendered content.
using FileMap = std::map<std::string, std::string>;

// Bounds of every template rendered here (built-in files and extensions alike; see gotemplate's
// SetOutputLimit, SetStepLimit and SetMemoryLimit): the bytes one file renders to, the steps
// its execution takes, and the bytes the values it makes hold at once. A file past one is
// refused with "Error rendering template %q: ..." naming the file and the bound. The built-in
// templates over the defaults stay far below each (at most some 30 KB and 1,100 steps).
inline constexpr size_t kMaxRenderedBytes = size_t{16} << 20;
inline constexpr size_t kMaxRenderSteps = 10000000;
inline constexpr size_t kMaxRenderMemory = size_t{64} << 20;

const lib::gotemplate::FuncMap& RenderFuncs();

// Standard base64 (RFC 4648, padded).
std::string Base64(std::string_view bytes);

// Renders every file under the overlay directory `dir` (visited in name order, descending into
// subdirectories) as a text template named "templates" over `data` (one template set per call,
// so a definition made by one file is visible to the later files), with "templateSha256" in
// `data` set to the hex SHA-256 of each raw template before it runs. An entry whose base name
// does not match `filter` (unanchored; empty means ".*") is skipped, directories included. A
// result that is empty or white space only produces no entry; otherwise `out[relative path]`
// is set (replacing an earlier entry). A missing directory yields nothing. Errors per file are
// joined and the walk goes on.
Error GenerateTemplatedFiles(const config::Config& cfg, std::string_view dir,
                             std::string_view filter, Value& data, FileMap& out);

// Writes every entry below `dir` with `mode` (parent directories: the mode plus the execute bit
// wherever a read or write bit is set). With `remove_others`, first removes every entry of
// `dir` whose name is not a top-level name of the map (a missing directory is no error): files
// and links (never followed) and empty directories; a non-empty directory is someone else's
// and stays untouched, with a WARN "Keeping directory %q: ..." naming it once per process.
// Errors are joined and the loop goes on.
Error SyncToDir(const FileMap& files, const std::string& dir, mode_t mode,
                bool remove_others = true);

struct ComponentConfig {
  std::string component;     // "kubelet", "kube-proxy", ...
  std::string ca_base64;     // cluster CA bundle, standard base64
  std::string api_endpoint;  // server URL
};

// Renders "templates/kubelet/kubeconfig" for the component with the client certificate and key
// "<safe_config_dir>/current/<component>.crt" / ".key" and writes
// "<var_lib_dir>/<component>/kubeconfig" (directory 0755). The file holds the private key, so
// it is written 0600 (atomically). Errors: a read failure of the certificate or key, a render
// failure ("could not generate kubeconfig for %s in directory %s: %v", also logged), a write
// failure.
Error GenerateComponentConfig(const config::Config& cfg, const ComponentConfig& component);

}  // namespace tolvo::kubelet::render
