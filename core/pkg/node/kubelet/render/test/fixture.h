// Shared helpers of the node-file tests: a configuration loaded from the built-in defaults with
// every fixed directory inside a temporary directory, the directory renderer's data root, and
// running outside checkers (bash -n, systemd-analyze, haproxy -c, kubectl).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/pkg/config/config.h"
#include "core/pkg/config/flags.h"
#include "core/pkg/utils/shell.h"
#include "lib/fs/tempdir.h"
#include "lib/value/value.h"
#include "lib/yaml/yaml.h"

namespace tolvo::nodefiles_test {

using lib::value::Value;
namespace fs = std::filesystem;

using lib::fs::TempDir;

// The node: fixed directories under `dir`, then `extra` (a YAML document merged after them).
inline std::unique_ptr<config::Config> LoadNode(const TempDir& dir, const std::string& extra = "") {
  std::string file = "tolvo:\n  fixed:\n";
  for (const char* name :
       {"tolvo_dir", "cluster_config_dir", "safe_config_dir", "var_lib_dir", "log_dir"}) {
    file += std::string("    ") + name + ": " + dir.Path(name) + "\n";
  }
  file += "etcd_storage:\n  path: " + dir.Path("master-pd") + "\n";
  dir.Write("etc/daemon.yaml", file);
  auto c = std::make_unique<config::Config>();
  c->SetSearchDir(dir.Path("etc"));
  Error err = c->LoadConfig(true, false, "daemon", nullptr, {});
  EXPECT_FALSE(err) << err.Text();
  if (!extra.empty()) {
    Error e = c->MergeYaml(extra);
    EXPECT_FALSE(e) << e.Text();
  }
  return c;
}

// The directory renderer's data root, as the kubelet controller builds it.
inline Value DataRoot(const config::Config& cfg, bool nvidia = false,
                      std::string distro_suffix = "") {
  lib::value::Map root;
  root["config"] = cfg.AllSettings();
  lib::value::Map flags;
  for (const auto& [component, map] : cfg.GetFlagMaps()) {
    lib::value::List list;
    for (const auto& f : config::GenerateFlags(map, {})) list.push_back(Value(f));
    flags[component] = Value(std::move(list));
  }
  root["flags"] = Value(std::move(flags));
  std::string etcd;
  auto group = cfg.GetString("current_etcd_address_group");
  for (const auto& a : cfg.GetStringSlice("etcd_addresses." + group)) {
    if (a.empty()) continue;
    if (!etcd.empty()) etcd += ",";
    etcd += "https://" + a + ":2379";
  }
  root["etcd_connect_string"] = Value(etcd);
  root["enable_nvidia_device_plugin"] = Value(nvidia);
  root["distro_suffix"] = Value(distro_suffix);
  return Value(std::move(root));
}

struct RunResult {
  int status = -1;
  std::string output;
};

// Runs a shell command line, capturing standard output and error.
inline RunResult RunCommand(const std::string& command) {
  RunResult r;
  FILE* p = ::popen(("{ " + command + "\n} 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline bool HaveProgram(const std::string& name) {
  return RunCommand("command -v " + utils::QuoteArgumentForShell(name) + " >/dev/null").status == 0;
}

// Checks a script with `shell -n`.
inline void ExpectShellSyntax(const TempDir& dir, const std::string& shell,
                              const std::string& script, const std::string& what) {
  std::string path = dir.Write("check/script.sh", script);
  RunResult r = RunCommand(shell + " -n " + utils::QuoteArgumentForShell(path));
  EXPECT_EQ(r.status, 0) << what << " (" << shell << "): " << r.output << "\n" << script;
}

inline Value ParseYaml(const std::string& text, const std::string& what) {
  auto v = lib::yaml::Parse(text);
  EXPECT_TRUE(v.has_value()) << what << ": " << (v ? "" : v.error().Text()) << "\n" << text;
  return v ? *v : Value();
}

inline std::string Str(const Value& v, std::initializer_list<std::string_view> path) {
  const Value* cur = &v;
  for (auto k : path) {
    cur = cur->Find(k);
    if (!cur) return "<missing>";
  }
  return cur->IsString() ? cur->AsString() : "<not text>";
}

inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos;
       pos = text.find(what, pos + what.size()))
    ++n;
  return n;
}

}  // namespace tolvo::nodefiles_test
