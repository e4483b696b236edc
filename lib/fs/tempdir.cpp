/*
 * Makes a uniquely named directory, builds files below it and deletes the tree on destruction. The
 * constructor settles path_ once; Path joins onto it, and Write and Read go through Path. Failure
 * to make the directory aborts, while errors during removal are ignored.
 */
#include "lib/fs/tempdir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tolvo::lib::fs {

TempDir::TempDir(std::string_view prefix, std::string_view parent) {
  const char* env = std::getenv("TMPDIR");
  std::string tmpl = !parent.empty()                    ? std::string(parent)
                     : (env != nullptr && *env != '\0') ? env
                                                        : "/tmp";
  while (tmpl.size() > 1 && tmpl.back() == '/') tmpl.pop_back();
  tmpl += "/" + std::string(prefix) + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::fprintf(stderr, "TempDir: mkdtemp %s: %s\n", tmpl.c_str(), std::strerror(errno));
    std::abort();
  }
  // Made absolute so a later change of working directory cannot redirect a relative parent.
  path_ = std::filesystem::absolute(tmpl).string();
}

TempDir::~TempDir() {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Access is added before increment opens the directory to descend. Links are skipped because
    // permissions would follow them and change a target outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  ec.clear();
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Path(std::string_view rel) const { return path_ + "/" + std::string(rel); }

std::string TempDir::Write(std::string_view rel, std::string_view content, mode_t mode) const {
  const std::string p = Path(rel);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(p).parent_path(), ec);
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  ::chmod(p.c_str(), mode);
  return p;
}

std::string TempDir::Read(std::string_view rel) const { return Slurp(Path(rel)); }

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // A failed open inserts nothing, so missing and empty files both give "".
  ss << in.rdbuf();
  return ss.str();
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Drops the file type bits: 0100644 gives 0644.
  return st.st_mode & 07777;
}

}  // namespace tolvo::lib::fs
