#include "core/pkg/utils/remove.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/pkg/utils/test/utils_fixtures.h"

namespace tolvo::utils {
namespace {

using testing::TempDir;

// The kernel escapes exactly a blank, a tab, a line end and a backslash (octal); any other byte,
// "\r", "\v" and "\f" too, stands as it is, and the fields are split at single blanks only.
TEST(MountInfo, FieldsSplitAtBlanksAndOnlyTheKernelsEscapesDecoded) {
  struct Row {
    std::string line;
    bool ok;
    std::string root, point;
  };
  const std::vector<Row> rows = {
      {"36 25 0:32 / /m/a\rb rw - tmpfs tmpfs rw", true, "/", "/m/a\rb"},
      {"36 25 0:32 / /m/a\vb rw - tmpfs tmpfs rw", true, "/", "/m/a\vb"},
      {"36 25 0:32 / /m/a\fb rw - tmpfs tmpfs rw", true, "/", "/m/a\fb"},
      {"36 25 0:32 / /m/\r\v\f rw - tmpfs tmpfs rw", true, "/", "/m/\r\v\f"},
      {"36 25 0:32 /d\rx /m/b\\040c\\011d\\012e\\134f rw - ext4 /dev/sda1 rw", true, "/d\rx",
       "/m/b c\td\ne\\f"},
      // A backslash that starts no escape stays; so does an escape cut off by the field's end.
      {"36 25 0:32 / /m/\\x\\79\\1 rw - tmpfs tmpfs rw", true, "/", "/m/\\x\\79\\1"},
      {"36 25 0:32 / /m/\\400 rw - tmpfs tmpfs rw", true, "/", "/m/\\400"},
      {"36 25 0:32 / /m/end", true, "/", "/m/end"},  // nothing after the mount point
      {"36 25 0:32 /  /m rw", false, "", ""},         // two blanks: an empty field
      {"36 25 0:32 /\t/m rw - tmpfs tmpfs rw", true, "/\t/m", "rw"},  // a tab separates nothing
      {"36 25 0:32 /", false, "", ""},
      {"x 25 0:32 / /m rw", false, "", ""},
      {"36 25x 0:32 / /m rw", false, "", ""},
      {"36 25 032 / /m rw", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    auto m = ParseMountInfoLine(row.line);
    ASSERT_EQ(m.has_value(), row.ok);
    if (!m) continue;
    EXPECT_EQ(m->id, 36u);
    EXPECT_EQ(m->parent, 25u);
    EXPECT_EQ(m->devno, "0:32");
    EXPECT_EQ(m->root, row.root);
    EXPECT_EQ(m->point, row.point);
  }

  // A file of such lines: three mounts whose names hold "\r", "\v" and "\f" are three entries,
  // and a malformed line between them is skipped.
  TempDir t;
  const std::string file = t.Write("mountinfo",
                                   "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                   "20 1 0:40 / /x/a\r rw - tmpfs tmpfs rw\n"
                                   "not a line\n"
                                   "21 1 0:41 / /x/a\v rw - tmpfs tmpfs rw\n"
                                   "22 1 0:42 / /x/a\f rw - tmpfs tmpfs rw\n");
  auto table = ReadMountInfo(file);
  ASSERT_TRUE(table) << table.error().Text();
  std::vector<std::string> points;
  for (const auto& e : *table) points.push_back(e.point);
  EXPECT_EQ(points, (std::vector<std::string>{"/", "/x/a\r", "/x/a\v", "/x/a\f"}));
  EXPECT_FALSE(ReadMountInfo(t / "missing"));
}

// What removal does with what it found, without touching anything.
TEST(RemovalDecision, Table) {
  using detail::DecideRemoval;
  using detail::RemovalFacts;
  using detail::RemovalStep;
  using Keep = RemovalFacts::Keep;
  const Error shared = Error::New("shared");
  const Error unknown = Error::New("unknown");
  struct Row {
    const char* name;
    RemovalFacts facts;
    RemovalStep step;
    std::string reason;  // empty: none
  };
  const std::vector<Row> rows = {
      {"nothing there", {}, RemovalStep::kNothing, ""},
      {"nothing there, trailing slash", {.trailing_slash = true}, RemovalStep::kNothing, ""},
      {"a file or link", {.exists = true}, RemovalStep::kUnlink, ""},
      {"a file or link with a trailing slash",
       {.exists = true, .trailing_slash = true},
       RemovalStep::kRefuse,
       "remove /t/p/: not a directory"},
      {"a directory", {.exists = true, .is_dir = true}, RemovalStep::kRemoveTree, ""},
      {"a directory with a trailing slash",
       {.exists = true, .is_dir = true, .trailing_slash = true},
       RemovalStep::kRemoveTree,
       ""},
      {"a mount point, nothing unmounted",
       {.exists = true, .is_dir = true, .is_mount = true},
       RemovalStep::kRefuse,
       "/t/p is a mount point, left in place"},
      {"a mount point, unmounted",
       {.exists = true, .is_dir = true, .unmount = true, .is_mount = true},
       RemovalStep::kRemoveTree,
       ""},
      {"kept and emptied: a whole file system of its own",
       {.exists = true,
        .is_dir = true,
        .unmount = true,
        .top = TopMount::kEmptyAndKeep,
        .is_mount = true},
       RemovalStep::kEmptyTree,
       ""},
      {"kept and emptied asked, but the file system is seen elsewhere too: unmounted",
       {.exists = true,
        .is_dir = true,
        .unmount = true,
        .top = TopMount::kEmptyAndKeep,
        .is_mount = true,
        .keep = Keep::kShared,
        .keep_reason = shared},
       RemovalStep::kRemoveTree,
       "shared"},
      {"kept and emptied asked, the mount unknown to the table: nothing done",
       {.exists = true,
        .is_dir = true,
        .unmount = true,
        .top = TopMount::kEmptyAndKeep,
        .is_mount = true,
        .keep = Keep::kUnknown,
        .keep_reason = unknown},
       RemovalStep::kRefuse,
       "unknown"},
      {"kept and emptied asked for a plain directory: removed",
       {.exists = true, .is_dir = true, .unmount = true, .top = TopMount::kEmptyAndKeep},
       RemovalStep::kRemoveTree,
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto plan = DecideRemoval(row.facts, "/t/p");
    EXPECT_EQ(plan.step, row.step);
    EXPECT_EQ(plan.reason.Text(), row.reason);
  }
}

}  // namespace
}  // namespace tolvo::utils
