/*
 * Cleans string lists in place and compiles pattern lists, collecting failures instead of stopping
 * at the first.
 */
#include "core/pkg/utils/lists.h"

#include <re2/re2.h>

#include <unordered_set>

#include "common/pkg/util/util.h"
#include "lib/gofmt/gofmt.h"

namespace tolvo::utils {

void RemoveDuplicatesAndEmptySlice(std::vector<std::string>& list) {
  std::unordered_set<std::string> seen;
  size_t keep = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].empty() || !seen.insert(list[i]).second) continue;
    // Avoids moving a string onto itself, which could leave its content unspecified.
    if (keep != i) list[keep] = std::move(list[i]);
    ++keep;
  }
  list.resize(keep);
}

RegexpList ToRegexpSlice(const std::vector<std::string>& texts) {
  RegexpList r;
  std::vector<Error> errs;
  RE2::Options opts;
  // Failures go back to the caller in err, so RE2 need not log them too.
  opts.set_log_errors(false);
  for (const auto& text : texts) {
    auto re = std::make_shared<const RE2>(text, opts);
    if (!re->ok()) {
      errs.push_back(lib::gofmt::Errorf("error parsing regexp %q: %s", text, re->error()));
      continue;
    }
    r.regexps.push_back(std::move(re));
  }
  r.err = util::AppendErrors(errs);
  return r;
}

}  // namespace tolvo::utils
