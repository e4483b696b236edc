#include "lib/yaml/yaml.h"

#include <gtest/gtest.h>

#include <iostream>

namespace tolvo::lib::yaml {
namespace {
using value::List;
using value::Map;
TEST(Yaml, Smoke) {
  Value v(Map{
      {"a", 1}, {"b", List{"x", "yes", Map{{"k", 1}, {"j", List{1, 2}}}, List{1, List{}}}}, {"c", Map{}}, {"d", ""}, {"e", " lead"},
      {"f", "multi\nline\n"}, {"g", "it's"}, {"h", "a: b"}, {"i", "#x"}, {"j", 1.0}, {"k", 1e6}, {"l", "tab\there"},
      {"m", "long text with many words that goes past the eighty column limit of the yaml emitter for sure yes"},
      {"n", nullptr}, {"o", "08"}, {"p", "2001-12-14"}, {"q", "1:20"}, {"r", "<<"}, {"s", "\xff\xfe"}, {"a10", 1}, {"a2", 2}, {"A", 3}, {"_x", 4}});
  std::cout << Emit(v);
}
}  // namespace
}  // namespace tolvo::lib::yaml
