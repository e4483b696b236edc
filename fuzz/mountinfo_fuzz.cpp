// Lines of the mount table (/proc/self/mountinfo): mount point names come from whoever made the
// directories (a container inside its volumes), so nothing may crash or run away, and an entry
// that parses reads back the same from a line written with the kernel's escapes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/pkg/utils/remove.h"

namespace {

// The field as the kernel writes it: a blank, tab, line end and backslash as octal escapes.
std::string Escape(const std::string& field) {
  std::string out;
  for (char c : field) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", static_cast<unsigned char>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto m = tolvo::utils::ParseMountInfoLine(line);
  if (!m) return 0;
  const std::string again = std::to_string(m->id) + " " + std::to_string(m->parent) + " " +
                            m->devno + " " + Escape(m->root) + " " + Escape(m->point) +
                            " rw - tmpfs tmpfs rw";
  auto back = tolvo::utils::ParseMountInfoLine(again);
  if (!back || back->id != m->id || back->parent != m->parent || back->devno != m->devno ||
      back->root != m->root || back->point != m->point)
    std::abort();
  return 0;
}
