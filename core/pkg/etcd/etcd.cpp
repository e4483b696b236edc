#include "core/pkg/etcd/etcd.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <map>

#include "core/pkg/config/config.h"
#include "core/pkg/etcd/snapshot.h"
#include "core/pkg/log/log.h"
#include "core/pkg/utils/files.h"
#include "core/pkg/utils/remove.h"
#include "lib/fs/fd.h"
#include "lib/fs/fs.h"
#include "lib/registry/registry.h"
#include "lib/value/value.h"
#include "lib/yaml/yaml.h"

namespace tolvo::etcd {
namespace {

using lib::value::Value;

const log::Logger& Logger() {
  static const log::Logger logger = log::New("etcd-controller");
  return logger;
}

// The environment of the etcd container that etcdctl needs, in the order they are passed.
constexpr std::array<std::string_view, 4> kEnvNames = {"DATA_DIRECTORY", "ETCDCTL_CACERT",
                                                       "ETCDCTL_CERT", "ETCDCTL_KEY"};

std::shared_ptr<const config::Config> Config() {
  auto cfg = config::GlobalConfig();
  if (cfg) return cfg;
  static const auto empty = std::make_shared<const config::Config>();
  return empty;
}

// Logs the failure at ERROR and hands it on: the command's status reports it.
Error Logged(Error err) {
  Logger().Error(err);
  return err;
}

bool IsMaster(const config::Config& cfg) { return cfg.GetString("is_master") == "true"; }

// The text of an entry's member, or an error naming it when it is there but not a text.
Result<std::string> TextField(const Value& entry, std::string_view key, std::string_view where) {
  const Value* v = entry.Find(key);
  if (!v || v->IsNull()) return std::string();
  if (!v->IsString())
    return Fail(Error::New(std::string(where) + ": \"" + std::string(key) + "\" is not a text"));
  return v->AsString();
}

Result<const lib::value::List*> ListAt(const Value& doc, std::string_view key,
                                       std::string_view what) {
  const Value& v = lib::registry::Field(doc, key);
  if (v.IsNull()) {
    static const lib::value::List empty;
    return &empty;
  }
  if (!v.IsList()) return Fail(Error::New(std::string(what) + " is not a list"));
  return &v.AsList();
}

struct Pieces {
  std::map<std::string, std::string> env;
  std::vector<std::pair<std::string, std::string>> mounts;  // name, mount path
  std::map<std::string, std::string> volumes;               // name to host path (the last wins)
};

// Reads the parts of the pod the template needs; an error for any other shape.
Result<Pieces> ReadManifest(const Value& doc) {
  if (!doc.IsMap()) return Fail(Error::New("the manifest is not a mapping"));
  const Value& spec = lib::registry::Field(doc, "spec");
  if (!spec.IsNull() && !spec.IsMap()) return Fail(Error::New("\"spec\" is not a mapping"));
  auto containers = ListAt(spec, "containers", "\"spec.containers\"");
  if (!containers) return Fail(containers.error());
  const Value* etcd = nullptr;
  for (const auto& c : **containers) {
    if (!c.IsMap()) return Fail(Error::New("an entry of \"spec.containers\" is not a mapping"));
    auto name = TextField(c, "name", "a container");
    if (!name) return Fail(name.error());
    if (*name == "etcd") etcd = &c;
  }
  if (!etcd)
    return Fail(Error::New("Cannot find etcd container in etcd pod config")
                    .WithKind(lib::errors::kNotExist));
  Pieces p;
  for (auto n : kEnvNames) p.env[std::string(n)] = "";
  const Value* env = etcd->Find("env");
  if (env && !env->IsNull() && !env->IsList())
    return Fail(Error::New("the etcd container's \"env\" is not a list"));
  if (env && env->IsList()) {
    for (const auto& e : env->AsList()) {
      if (!e.IsMap())
        return Fail(Error::New("an entry of the etcd container's \"env\" is not a mapping"));
      auto name = TextField(e, "name", "an env entry");
      if (!name) return Fail(name.error());
      if (!p.env.count(*name)) continue;
      auto value = TextField(e, "value", "env " + *name);
      if (!value) return Fail(value.error());
      p.env[*name] = *value;
    }
  }
  const Value* mounts = etcd->Find("volumeMounts");
  if (mounts && !mounts->IsNull() && !mounts->IsList()) {
    return Fail(Error::New("the etcd container's \"volumeMounts\" is not a list"));
  }
  if (mounts && mounts->IsList()) {
    for (const auto& m : mounts->AsList()) {
      if (!m.IsMap())
        return Fail(
            Error::New("an entry of the etcd container's \"volumeMounts\" is not a mapping"));
      auto name = TextField(m, "name", "a volume mount");
      if (!name) return Fail(name.error());
      auto path = TextField(m, "mountPath", "volume mount " + *name);
      if (!path) return Fail(path.error());
      p.mounts.emplace_back(*name, *path);
    }
  }
  auto volumes = ListAt(spec, "volumes", "\"spec.volumes\"");
  if (!volumes) return Fail(volumes.error());
  for (const auto& v : **volumes) {
    if (!v.IsMap()) return Fail(Error::New("an entry of \"spec.volumes\" is not a mapping"));
    auto name = TextField(v, "name", "a volume");
    if (!name) return Fail(name.error());
    const Value* host = v.Find("hostPath");
    if (!host || !host->IsMap())
      return Fail(Error::New("volume " + *name + " has no \"hostPath\" mapping"));
    auto path = TextField(*host, "path", "volume " + *name);
    if (!path) return Fail(path.error());
    p.volumes[*name] = *path;
  }
  return p;
}

// Copies the snapshot to the restore file, checking the very bytes it copies: the copy goes to
// a temporary file beside the restore file (created 0600, so the database is never readable by
// others), and is put in place only when it is a whole etcd snapshot and no restore file is
// there (an error of kind kExist otherwise); the check walks the pages of the copy, read back
// from it. Whatever fails, no restore is scheduled and the
// temporary file goes.
Error CopyCheckedSnapshot(const std::string& file, const std::string& target) {
  auto copy_error = [](const Error& cause) {
    return Error::New(
        lib::gofmt::Sprintf("Cannot copy restore snapshot to destination: (%v)", cause));
  };
  auto out = lib::fs::AtomicFile::Create(target, {.mode = 0600, .dir_mode = std::nullopt});
  if (!out) return copy_error(out.error());
  SnapshotCheck check;
  if (Error e = utils::CopyInto(file, *out, [&](std::string_view piece) { check.Update(piece); }))
    return copy_error(e);
  // The pages are read back from the copy itself: what is scheduled is what was walked.
  const std::string self = "/proc/self/fd/" + std::to_string(out->fd());
  lib::fs::UniqueFd copy(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
  if (!copy) return copy_error(Error::FromErrno(errno, "open", out->temp_path()));
  if (Error bad = check.Finish(ReadFromFd(copy.Get()))) {
    return Error::New(lib::gofmt::Sprintf(
        "Cannot schedule the restore from %s: not an etcd snapshot: %v", file, bad));
  }
  if (Error e = out->CommitNoReplace()) return e.IsExist() ? e : copy_error(e);
  return {};
}

// Removes a directory tree, logging what cannot be removed.
void RemoveTree(const std::string& dir) {
  if (Error e = utils::RemoveAll(dir)) Logger().Errorf("Cannot remove %s: %v", dir, e);
}

}  // namespace

Controller NewEtcdController(exe::Context ctx, std::string snapshot_base) {
  return Controller(std::move(ctx), std::move(snapshot_base));
}

std::optional<exe::DockerRun> Controller::NewEtcdctlCommandTemplate() const {
  auto cfg = Config();
  const std::string image = cfg->GetString("tolvo.docker_image.etcd");
  const std::string manifest =
      cfg->GetString("tolvo.fixed.cluster_config_dir") + "/manifests/etcd.manifest";
  auto text = lib::fs::ReadFile(manifest);
  Result<Value> doc = text ? lib::yaml::Parse(*text) : Result<Value>(Fail(text.error()));
  if (!doc) {
    Logger().Errorf("Cannot parse etcd config (%v)", doc.error());
    return std::nullopt;
  }
  auto pieces = ReadManifest(*doc);
  if (!pieces) {
    if (pieces.error().IsNotExist()) {
      Logger().Error(pieces.error().Text());
    } else {
      Logger().Errorf("Cannot parse etcd config (%v)", pieces.error());
    }
    return std::nullopt;
  }
  exe::DockerRun run;
  run.Image = image;
  run.AutoRm = true;
  run.Network = "host";
  run.Options = {"-e", "ETCDCTL_API=3"};
  for (auto name : kEnvNames) {
    run.Options.push_back("-e");
    run.Options.push_back(std::string(name) + "=" + pieces->env[std::string(name)]);
  }
  run.Volume.push_back(snapshot_base_ + ":" + snapshot_base_ + ":Z");
  for (const auto& [name, mount_path] : pieces->mounts) {
    auto it = pieces->volumes.find(name);
    if (it == pieces->volumes.end()) {
      Logger().Errorf(
          "Etcd manifest seem to be incorrect: the volume for mount point %s is missing", name);
      run.Volume.push_back(":" + mount_path);
      continue;
    }
    run.Volume.push_back(it->second + ":" + mount_path);
  }
  return run;
}

Error Controller::RunEtcdctl(const std::vector<std::string>& args) const {
  if (!IsMaster(*Config())) return Logged(Error::New("Node is not a master"));
  auto run = NewEtcdctlCommandTemplate();
  if (!run) return Logged(Error::New("Cannot prepare environment for etcdctl"));
  run->RunCmd = {"etcdctl"};
  run->RunCmd.insert(run->RunCmd.end(), args.begin(), args.end());
  exe::Output out = ctx_.ExecuteWithoutTimeout(*run);
  Logger().Infof("Command stdout:\n%s", out.Stdout);
  Logger().Infof("Command stderr:\n%s", out.Stderr);
  if (out.Err)
    return Logged(Error::New(lib::gofmt::Sprintf("Cannot run etcdctl in docker: %v", out.Err)));
  return {};
}

Error Controller::MustBackup(const std::string& file) const {
  if (!IsMaster(*Config())) return Logged(Error::New("Node is not a master"));
  // A directory of our own: nobody else can plant or read the snapshot.
  std::string dir = snapshot_base_ + "/tolvo-etcd-backup-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    return Logged(Error::New(lib::gofmt::Sprintf("Cannot create a directory for the snapshot: %v",
                                                 Error::FromErrno(errno, "mkdtemp", dir))));
  }
  const std::string snapshot = dir + "/snap.db";
  Error err = RunEtcdctl({"snapshot", "save", snapshot});
  if (!err) {
    struct stat st {};
    if (::lstat(snapshot.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
      err = Logged(Error::New(lib::gofmt::Sprintf("etcdctl left no snapshot at %s", snapshot)));
    } else if (::chmod(snapshot.c_str(), 0600) != 0) {
      err = Logged(Error::New(lib::gofmt::Sprintf("Cannot restrict the snapshot's mode: %v",
                                                  Error::FromErrno(errno, "chmod", snapshot))));
    }
  }
  if (!err) {
    // The snapshot (0600) is renamed, or copied across file systems into a new file that is
    // 0600 from its creation and replaces an older backup only once complete.
    if (Error moved = utils::RenameFile(snapshot, file)) {
      err = Logged(
          Error::New(lib::gofmt::Sprintf("Error moving snapshot to final destination: %v", moved)));
    } else {
      Logger().Infof("Snapshot saved to %s", file);
    }
  }
  RemoveTree(dir);
  return err;
}

Error Controller::MustRestore(const std::string& file) const {
  auto cfg = Config();
  if (!IsMaster(*cfg)) return Logged(Error::New("Node is not a master"));
  std::string storage = cfg->GetString("etcd_storage.path");
  if (storage.empty()) storage = "/mnt/master-pd";
  const std::string dir = storage + "/etcd";
  const std::string target = dir + "/restore.db";
  auto scheduled_already = [&] {
    return Logged(Error::New(lib::gofmt::Sprintf(
        "Cannot schedule the restore from %s: %s exists, a restore is scheduled already; remove "
        "it first",
        file, target)));
  };
  // Told before a byte is copied; the copy itself never replaces a restore file either.
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) return scheduled_already();
  // The etcd data directory may not exist yet on a fresh disk; the pod binds it.
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (!ec) std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  }
  if (Error err = CopyCheckedSnapshot(file, target))
    return err.IsExist() ? scheduled_already() : Logged(err);
  Logger().Infof("Scheduled database restore from %s", file);
  Logger().Info("Restart the tolvo/kubernetes services");
  Logger().Info(
      "Cluster will be inoperational unless you restore all other nodes from the same file");
  return {};
}

}  // namespace tolvo::etcd
