/*
 * Renders setup templates from the configuration's overlay and writes the results atomically. The
 * asset copier, when given data, and the bootstrap writer both go through Render, which applies
 * the bounds and separates two kinds of failure: a template that does not parse ends the process,
 * while one that passes a bound or fails in execution comes back as an error. Text is completed in
 * memory before a write starts, so a failed template leaves the target alone. RenderAsset also
 * changes the caller's data by adding a digest.
 */
#include "core/pkg/node/setup/files/files.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "core/pkg/node/kubelet/render/quote.h"
#include "core/pkg/node/kubelet/render/render.h"
#include "core/pkg/utils/digest.h"
#include "lib/digest/sha256.h"
#include "lib/errors/fatal.h"
#include "lib/fs/fs.h"
#include "lib/gofmt/gofmt.h"
#include "lib/gotemplate/gotemplate.h"

namespace tolvo::setup::files {
namespace {

using lib::gofmt::Sprintf;
using lib::gotemplate::Template;

// Joins with one slash when `a` ends in at most one: "/etc/" and "/x" give "/etc/x", as do "/etc"
// and "x". An empty `a` gives an absolute path, "/x".
std::string Join(std::string_view a, std::string_view b) {
  std::string out(a);
  if (out.empty() || out.back() != '/') out += '/';
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out += b;
  return out;
}

Value Texts(const std::vector<std::string>& items) {
  lib::value::List list;
  for (const auto& s : items) list.push_back(Value(s));
  return Value(std::move(list));
}

// A template that does not parse ends setup at once, as every fatal step does: the cause once
// with the stack where it arose on standard error, status 2, and nothing written from it.
[[noreturn]] void AbortOnParse(const Error& err) {
  // _Exit neither runs exit handlers nor flushes stdio, so both streams are flushed by hand;
  // otherwise buffered output would be lost.
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", lib::errors::FatalText(err).c_str());
  std::fflush(stderr);
  std::_Exit(2);
}

// A template past a bound fails; out then holds what was rendered before, for no one to write.
// `path` names the template's file in the overlay.
Error Render(std::string_view path, const std::string& name, std::string_view text,
             const Value& data, std::string& out) {
  const auto failed = [&](const Error& cause) {
    return Error::Wrap(cause, Sprintf("Error rendering template %q", path));
  };
  // Checked before the parser sees the text, as the limits set below bound execution only. Exactly
  // 1048576 bytes still pass.
  if (text.size() > kMaxTemplateSource) {
    return failed(Error::New(Sprintf("it holds %d bytes, more than the limit of %d bytes",
                                     text.size(), kMaxTemplateSource))
                      .WithKind(lib::errors::kTooLarge));
  }
  Template t(name);
  // The quoting functions are added before Parse because the template language resolves function
  // names while parsing.
  t.Funcs(kubelet::render::QuoteFuncs());
  t.SetOutputLimit(kubelet::render::kMaxRenderedBytes);
  t.SetStepLimit(kubelet::render::kMaxRenderSteps);
  t.SetMemoryLimit(kubelet::render::kMaxRenderMemory);
  if (Error e = t.Parse(text))
    AbortOnParse(Error::Wrap(e, Sprintf("Error parsing template %q", path)));
  if (Error e = t.Execute(out, data)) return failed(e);
  return {};
}

}  // namespace

Value SetupDataRoot(const config::Config& cfg) {
  lib::value::Map root;
  root["config"] = cfg.AllSettings();
  return Value(std::move(root));
}

Result<std::string> RenderAsset(std::string_view path, std::string_view text, Value& data) {
  // Hashes the source text, not the result. A `data` reused for several files holds the digest of
  // the last one.
  data.Set("templateSha256", Value(lib::digest::Sha256Hex(text)));
  std::string out;
  if (Error e = Render(path, "asset", text, data, out)) return Fail(e);
  return out;
}

Error CopyFileFromAsset(const config::Config& cfg, std::string_view overlay_dir,
                        std::string_view target_dir, std::string_view name, mode_t mode,
                        Value* data) {
  const std::string path = Join(overlay_dir, name);
  auto text = cfg.Asset(path);
  if (!text) return text.error();
  std::string content;
  if (data) {
    auto rendered = RenderAsset(path, *text, *data);
    if (!rendered) return rendered.error();
    content = std::move(*rendered);
  } else {
    content = std::move(*text);
  }
  // The parent directories are made (0755) by the atomic write.
  return lib::fs::WriteFileAtomic(Join(target_dir, name), content, mode);
}

Result<std::string> RenderBootstrapConfig(const config::Config& cfg, const BootstrapData& data) {
  const char* const path = "templates/setup/etc/tolvo/daemon.bootstrap.bare.yaml";
  auto text = cfg.Asset(path);
  if (!text) return Fail(text.error());
  lib::value::Map m;
  m["ClusterName"] = Value(data.ClusterName);
  m["NodeGroupName"] = Value(data.NodeGroupName);
  m["NodeOrdinal"] = Value(data.NodeOrdinal);
  // In the template language a non-empty string counts as true, even "false", so a template has to
  // compare this text and not test it with a bare if.
  m["IsMaster"] = Value(std::string(data.IsMaster ? "true" : "false"));
  m["MasterAddress"] = Value(data.MasterAddress);
  m["MasterAddresses"] = Texts(data.MasterAddresses);
  m["APIServerLoadBalancer"] = Value(data.APIServerLoadBalancer);
  m["NTPServers"] = Texts(data.NTPServers);
  std::string out;
  if (Error e = Render(path, "bootstrap", *text, Value(std::move(m)), out)) return Fail(e);
  return out;
}

Error WriteBootstrapConfig(const config::Config& cfg, const BootstrapData& data) {
  auto text = RenderBootstrapConfig(cfg, data);
  if (!text) return text.error();
  const std::string path = Join(cfg.GetString("tolvo.fixed.tolvo_config_dir"), "daemon.yaml");
  // An operator who narrowed the file's mode keeps it.
  struct stat st {};
  // The mask drops the file type bits and keeps the permission bits with setuid, setgid and
  // sticky. Any failure of stat, not just a missing file, gives 0644.
  const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  return lib::fs::WriteFileAtomic(path, *text, mode);
}

}  // namespace tolvo::setup::files
