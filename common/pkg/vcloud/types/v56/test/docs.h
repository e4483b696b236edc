// The recorded vCloud documents the record tests decode.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "lib/fs/fs.h"

namespace tolvo::vcloud::types::testdocs {

// The document test/docs/<name> (empty, with a failed expectation, when it cannot be read).
inline std::string ReadDoc(const std::string& name) {
  auto doc = lib::fs::ReadFile(std::string(TOLVO_TEST_DATA_DIR) + "/docs/" + name);
  EXPECT_TRUE(doc) << doc.error().Text();
  return doc ? *doc : "";
}

}  // namespace tolvo::vcloud::types::testdocs
