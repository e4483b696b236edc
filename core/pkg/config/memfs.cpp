/*
 * Keeps a tree of nodes in memory and serves file operations on it, reporting failures as
 * errno-style errors. A public method takes the lock, normalizes its path and then walks down from
 * the root, with Lookup when the target itself is needed or with Parent when an entry is to be
 * added or removed. Readers share the lock and writers hold it alone. The node pointers these
 * helpers return are valid only while that lock is held, so results leave as copies.
 */
#include "core/pkg/config/memfs.h"

#include <cerrno>
#include <map>
#include <mutex>

namespace tolvo::config {

// One struct serves files and directories: data matters only for a file, children only for a
// directory. A parent owns its children, so dropping a map entry frees the whole sub-tree.
struct MemFs::Node {
  bool dir = false;
  uint32_t mode = 0;
  std::string data;
  std::chrono::system_clock::time_point mtime;
  // The transparent comparator lets find take a string_view without building a string for each
  // path element.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> children;
};

namespace {

using Node = MemFs::Node;

// Expects a cleaned absolute path. The views point into the argument, which must outlive them.
// "/a/b" gives "a" from start 1 and "b" from start 3; "/" gives an empty list.
std::vector<std::string_view> Split(const std::string& clean) {
  std::vector<std::string_view> out;
  std::string_view s(clean);
  size_t start = 1;
  while (start < s.size()) {
    size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) slash = s.size();
    out.push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

std::string BaseName(const std::string& clean) {
  if (clean == "/") return "/";
  return clean.substr(clean.rfind('/') + 1);
}

FileInfo Info(const std::string& name, const Node& n) {
  FileInfo fi;
  fi.name = name;
  fi.size = n.dir ? 0 : static_cast<int64_t>(n.data.size());
  // Nodes store only permission bits; the directory bit is added here, from the dir flag.
  fi.mode = n.mode | (n.dir ? kModeDir : 0);
  fi.mod_time = n.mtime;
  fi.is_dir = n.dir;
  return fi;
}

Error PathError(int err, std::string_view op, const std::string& path) {
  return Error::FromErrno(err, op, path);
}

}  // namespace

// Works on the text alone, with parts as a stack. "/a/./b/../c" pushes a and b, pops b at "..",
// pushes c and gives "/a/c".
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    size_t start = i;
    while (i < p.size() && p[i] != '/') ++i;
    std::string_view elem = p.substr(start, i - start);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." already on the stack can't be cancelled by another, so the relative "../../x" keeps
      // both. At the top of a rooted path ".." is dropped.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // Reached by a relative path that cancels itself out, such as "a/..".
  if (out.empty()) return ".";
  return out;
}

std::string NormalizeAbsPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return CleanPath("/" + std::string(path));
  return CleanPath(path);
}

MemFs::MemFs() : root_(std::make_unique<Node>()) {
  // The root must be a directory from the start: Parent looks into its children without testing
  // the flag.
  root_->dir = true;
  root_->mode = 0755;
}
MemFs::~MemFs() = default;

namespace {

// A file in the middle of the path gives nullptr just as a missing element does, so callers report
// ENOENT for both. "/" gives the root itself.
Node* Lookup(Node* root, const std::string& clean) {
  Node* cur = root;
  for (auto part : Split(clean)) {
    if (!cur->dir) return nullptr;
    auto it = cur->children.find(part);
    if (it == cur->children.end()) return nullptr;
    cur = it->second.get();
  }
  return cur;
}

// The parent directory of the path and the base name; nullptr when the parent is missing or no
// directory (err tells which).
Node* Parent(Node* root, const std::string& clean, std::string* base, int* err) {
  auto parts = Split(clean);
  // Only "/" has no elements and thus no parent. Callers that can meet this case give the EEXIST
  // their own meaning.
  if (parts.empty()) {
    *err = EEXIST;
    return nullptr;
  }
  Node* cur = root;
  // Stops before the last element, which is never looked up: whether it may exist is for the
  // caller to decide.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto it = cur->children.find(parts[i]);
    if (it == cur->children.end()) {
      *err = ENOENT;
      return nullptr;
    }
    cur = it->second.get();
    if (!cur->dir) {
      *err = ENOTDIR;
      return nullptr;
    }
  }
  *base = std::string(parts.back());
  return cur;
}

}  // namespace

bool MemFs::Exists(std::string_view path) const {
  std::shared_lock lock(mu_);
  return Lookup(root_.get(), NormalizeAbsPath(path)) != nullptr;
}

bool MemFs::IsDir(std::string_view path) const {
  std::shared_lock lock(mu_);
  const Node* n = Lookup(root_.get(), NormalizeAbsPath(path));
  return n != nullptr && n->dir;
}

Error MemFs::Mkdir(std::string_view path, uint32_t mode) {
  std::unique_lock lock(mu_);
  std::string clean = NormalizeAbsPath(path);
  std::string base;
  int err = 0;
  Node* parent = Parent(root_.get(), clean, &base, &err);
  if (parent == nullptr) return PathError(err, "mkdir", clean);
  if (parent->children.count(base) != 0) return PathError(EEXIST, "mkdir", clean);
  auto n = std::make_unique<Node>();
  n->dir = true;
  n->mode = mode & 07777;
  n->mtime = std::chrono::system_clock::now();
  parent->children.emplace(std::move(base), std::move(n));
  return {};
}

// Directories already on the path keep their mode, time and entries; only the ones created here
// get the given mode, and all of those share one timestamp.
Error MemFs::MkdirAllReplacing(std::string_view path, uint32_t mode) {
  std::unique_lock lock(mu_);
  const std::string clean = NormalizeAbsPath(path);
  const auto now = std::chrono::system_clock::now();
  auto directory = [&] {
    auto n = std::make_unique<Node>();
    n->dir = true;
    n->mode = mode & 07777;
    n->mtime = now;
    return n;
  };
  Node* cur = root_.get();
  for (const std::string_view part : Split(clean)) {
    auto it = cur->children.find(part);
    if (it == cur->children.end()) {
      it = cur->children.emplace(std::string(part), directory()).first;
    } else if (!it->second->dir) {
      // The assignment destroys the old file node with its data, and the walk goes on in the empty
      // directory.
      it->second = directory();  // a file where a directory is needed: replaced
    }
    cur = it->second.get();
  }
  return {};
}

Error MemFs::RemoveAll(std::string_view path) {
  std::unique_lock lock(mu_);
  std::string clean = NormalizeAbsPath(path);
  // Only the children go. The root node stays, because the other methods use it without a null
  // check.
  if (clean == "/") {
    root_->children.clear();
    return {};
  }
  std::string base;
  int err = 0;
  Node* parent = Parent(root_.get(), clean, &base, &err);
  // With a parent missing or a file in its place, nothing can exist at the path, so the removal
  // counts as done.
  if (parent == nullptr)
    return err == ENOENT || err == ENOTDIR ? Error() : PathError(err, "remove", clean);
  parent->children.erase(base);
  return {};
}

Error MemFs::WriteFile(std::string_view path, std::string_view data, uint32_t mode) {
  std::unique_lock lock(mu_);
  std::string clean = NormalizeAbsPath(path);
  std::string base;
  int err = 0;
  Node* parent = Parent(root_.get(), clean, &base, &err);
  // Parent's EEXIST means the path is "/", which for a write is a directory, not a clash.
  if (parent == nullptr) return PathError(err == EEXIST ? EISDIR : err, "open", clean);
  // The lookup inserts a null entry for a new name. It is filled below under the same exclusive
  // lock, so no reader sees it empty.
  auto& slot = parent->children[base];
  if (slot && slot->dir) return PathError(EISDIR, "open", clean);
  // The mode applies only to a new file; overwriting keeps the mode the file has.
  if (!slot) {
    slot = std::make_unique<Node>();
    slot->mode = mode & 07777;
  }
  slot->data.assign(data);
  slot->mtime = std::chrono::system_clock::now();
  return {};
}

Error MemFs::Append(std::string_view path, std::string_view data) {
  std::unique_lock lock(mu_);
  std::string clean = NormalizeAbsPath(path);
  Node* n = Lookup(root_.get(), clean);
  if (n == nullptr) return PathError(ENOENT, "open", clean);
  if (n->dir) return PathError(EISDIR, "write", clean);
  n->data.append(data);
  return {};
}

Error MemFs::Chmod(std::string_view path, uint32_t mode) {
  std::unique_lock lock(mu_);
  std::string clean = NormalizeAbsPath(path);
  Node* n = Lookup(root_.get(), clean);
  if (n == nullptr) return PathError(ENOENT, "chmod", clean);
  n->mode = mode & 07777;
  return {};
}

Result<std::string> MemFs::ReadFile(std::string_view path) const {
  std::shared_lock lock(mu_);
  std::string clean = NormalizeAbsPath(path);
  const Node* n = Lookup(root_.get(), clean);
  if (n == nullptr) return Fail(PathError(ENOENT, "open", clean));
  if (n->dir) return Fail(PathError(EISDIR, "read", clean));
  // The contents are copied while the lock is held, so later writes don't affect the result.
  return n->data;
}

Result<std::vector<FileInfo>> MemFs::ReadDir(std::string_view path) const {
  std::shared_lock lock(mu_);
  std::string clean = NormalizeAbsPath(path);
  const Node* n = Lookup(root_.get(), clean);
  if (n == nullptr) return Fail(PathError(ENOENT, "open", clean));
  if (!n->dir) return Fail(PathError(ENOTDIR, "readdir", clean));
  std::vector<FileInfo> out;
  out.reserve(n->children.size());
  for (const auto& [k, child] : n->children) out.push_back(Info(k, *child));
  return out;
}

Result<FileInfo> MemFs::Stat(std::string_view path) const {
  std::shared_lock lock(mu_);
  std::string clean = NormalizeAbsPath(path);
  const Node* n = Lookup(root_.get(), clean);
  if (n == nullptr) return Fail(PathError(ENOENT, "stat", clean));
  return Info(BaseName(clean), *n);
}

namespace {

// The callback sees a directory before its entries. Its first error passes up through every level
// of the recursion and ends the walk.
Error WalkNode(const std::string& path, const Node& n,
               const std::function<Error(const std::string&, const FileInfo&)>& fn) {
  std::string base = path == "/" ? "/" : path.substr(path.rfind('/') + 1);
  if (Error e = fn(path, Info(base, n))) return e;
  if (!n.dir) return {};
  for (const auto& [k, child] : n.children) {
    // The root already ends in a slash; joining it like other paths would give "//name".
    std::string sub = path == "/" ? "/" + k : path + "/" + k;
    if (Error e = WalkNode(sub, *child, fn)) return e;
  }
  return {};
}

}  // namespace

Error MemFs::Walk(std::string_view root,
                  const std::function<Error(const std::string&, const FileInfo&)>& fn) const {
  // The shared lock is held through all callbacks, so the callback must not call methods of the
  // same MemFs: taking this mutex again on one thread is undefined and can deadlock.
  std::shared_lock lock(mu_);
  std::string clean = NormalizeAbsPath(root);
  const Node* n = Lookup(root_.get(), clean);
  if (n == nullptr) return PathError(ENOENT, "lstat", clean);
  return WalkNode(clean, *n, fn);
}

}  // namespace tolvo::config
