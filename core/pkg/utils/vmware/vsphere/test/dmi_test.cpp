/*
 * Checks the machine UUID against serial files written to a temporary host root, and the disk UUID
 * form against plain strings.
 */
#include "core/pkg/utils/vmware/vsphere/dmi.h"

#include <string>

#include <gtest/gtest.h>

#include "lib/fs/fs.h"
#include "lib/fs/tempdir.h"

namespace tolvo::vsphere {
namespace {

TEST(GetVMUUID, SerialTable) {
  // The good rows show that outer blanks are trimmed, that letter case is kept and that a serial
  // without separators works. The prefix is case-sensitive, so "vmware-" fails. Fifteen pairs give
  // 30 characters and seventeen give 34, and both miss the required 32. The error quotes the file
  // as read, line end included.
  struct Case {
    const char* serial;  // nullptr: no file
    std::string want;    // the UUID, or a part of the error
    bool ok;
  } cases[] = {
      {"VMware-42 1c 5e 3d a8 47 f2 b5-e4 9f 1a 2b 3c 4d 5e 6f\n",
       "421c5e3d-a847-f2b5-e49f-1a2b3c4d5e6f", true},
      {"  VMware-56 4D AB cd ef 01 23 45-67 89 0a bc de f0 12 34  ",
       "564DABcd-ef01-2345-6789-0abcdef01234", true},
      {"VMware-421c5e3da847f2b5e49f1a2b3c4d5e6f", "421c5e3d-a847-f2b5-e49f-1a2b3c4d5e6f", true},
      {"Dell-42 1c 5e 3d a8 47 f2 b5-e4 9f 1a 2b 3c 4d 5e 6f",
       "prefix does not match expected, UUID from the file is Dell-42 1c", false},
      {"vmware-42 1c", "prefix does not match expected", false},
      {"VMware-42 1c 5e 3d a8 47 f2 b5-e4 9f 1a 2b 3c 4d 5e\n",
       "length check failed, UUID read from the file is VMware-42 1c 5e 3d a8 47 f2 b5-e4 9f 1a 2b "
       "3c 4d 5e\n",
       false},
      {"VMware-42 1c 5e 3d a8 47 f2 b5-e4 9f 1a 2b 3c 4d 5e 6f 70", "length check failed", false},
      {nullptr, "unable to read vm uuid path: /sys/class/dmi/id/product_serial", false},
  };
  for (const auto& c : cases) {
    // A new root for each row keeps an earlier serial from standing in for the row that has no
    // file.
    lib::fs::TempDir root("dmi");
    if (c.serial != nullptr) {
      ASSERT_FALSE(lib::fs::MkdirAll(root.path() + "/sys/class/dmi/id", 0755));
      ASSERT_FALSE(
          lib::fs::WriteFile(root.path() + "/sys/class/dmi/id/product_serial", c.serial, 0644));
    }
    auto got = GetVMUUID(root.path());
    if (c.ok) {
      ASSERT_TRUE(got) << c.serial << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << (c.serial ? c.serial : "(none)");
      // A search within the text, since most rows give only part of the message.
      EXPECT_NE(got.error().Text().find(c.want), std::string::npos) << got.error().Text();
    }
  }
}

// Both spellings, one with blanks and one with dashes and mixed case, must give the same string,
// so that UUIDs can be compared directly. Empty input stays empty and is no error.
TEST(FormatVirtualDiskUUID, LowerCaseWithoutBlanksOrDashes) {
  EXPECT_EQ(formatVirtualDiskUUID("60 00 C2 9A 1B 2C 3D 4E-5F 60 71 82 93 A4 B5 C6"),
            "6000c29a1b2c3d4e5f60718293a4b5c6");
  EXPECT_EQ(formatVirtualDiskUUID("6000C29A-1b2c-3D4E-5f60-718293A4B5C6"),
            "6000c29a1b2c3d4e5f60718293a4b5c6");
  EXPECT_EQ(formatVirtualDiskUUID(""), "");
}

}  // namespace
}  // namespace tolvo::vsphere
