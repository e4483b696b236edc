// TempDir: a fresh directory for one test, removed with everything in it when the object goes.
//
//   lib::fs::TempDir dir("store-test");
//   const std::string conf = dir.Write("etc/a.conf", "x=1\n");   // parents made, 0644
//   RunThing(dir / "out");
//   EXPECT_EQ(dir.Read("out/result"), "...");
//
// Created with mkdtemp as $TMPDIR/<prefix>-XXXXXX ($TMPDIR unset or empty: /tmp), or under the
// parent given (a test that needs a particular file system, such as /dev/shm). A directory
// that cannot be made ends the test program (there is nothing sensible to test without it).
// Removal first gives the owner full access again, so tests may leave unreadable directories
// behind. For tests only; not thread-safe to write from several threads at once.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace tolvo::lib::fs {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tolvo-test", std::string_view parent = {});
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory, absolute, without a trailing slash.
  const std::string& path() const { return path_; }
  // A path inside the directory: path() + "/" + rel (no check that it exists).
  std::string operator/(std::string_view rel) const { return Path(rel); }
  std::string Path(std::string_view rel) const;
  // Writes the file at rel (created or truncated, its parents made) with exactly the mode;
  // returns its path.
  std::string Write(std::string_view rel, std::string_view content = {}, mode_t mode = 0644) const;
  // The content of the file at rel; a missing file reads as "".
  std::string Read(std::string_view rel) const;

 private:
  std::string path_;
};

// The whole content of the file at an absolute path; "" when it cannot be read.
std::string Slurp(const std::string& path);
// The permission bits (07777) of the path, following links; 0 when it cannot be examined.
mode_t ModeOf(const std::string& path);

}  // namespace tolvo::lib::fs
