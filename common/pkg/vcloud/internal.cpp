/*
 * Helpers behind the client's requests, covering XML layout, debug output, the busy test and
 * waiting on tasks. None of them keeps state between calls. RetryWhileBusy repeats an attempt only
 * when EndsWithBusy accepts its error text, and takes the limit it reports on giving up from
 * WaitLimitText.
 */
#include "common/pkg/vcloud/internal.h"

#include <cstdio>
#include <cstdlib>

#include "lib/gofmt/gofmt.h"
#include "lib/xmlrec/xmlrec.h"

namespace tolvo::vcloud::detail {

lib::xmlrec::WriteOptions Indented(bool loggable) {
  lib::xmlrec::WriteOptions o{"  ", "    "};
  return loggable ? types::Loggable(std::move(o)) : o;
}

std::string WithDeclaration(std::string_view encoded) {
  return std::string(lib::xmlrec::kDeclaration) + "\n" + std::string(encoded);
}

bool EndsWithBusy(std::string_view text, std::string_view phrase) {
  // The added 1 is the character after the phrase, and it also keeps the subtraction below from
  // wrapping. With a phrase of 10 characters, a text of 10 fails and one of 11 is compared from
  // position 0.
  if (text.size() < phrase.size() + 1 || text.back() == '\n') return false;
  return text.substr(text.size() - phrase.size() - 1, phrase.size()) == phrase;
}

bool VcloudDebug() {
  const char* v = std::getenv("VCLOUD_DEBUG");
  return v != nullptr && std::string_view(v) == "true";
}

void PrintOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string Detailed(const tolvo::Error& err) { return lib::gofmt::Sprintf("%#v", err); }

tolvo::Error WaitForEach(Client& c, const types::Ptr<types::TasksInProgress>& tasks,
                         std::string_view failed) {
  if (!tasks) return {};
  for (const auto& task : tasks->Task) {
    if (!task) continue;
    Task t{task, &c};
    if (auto err = t.WaitTaskCompletion())
      return tolvo::Error::New(std::string(failed) + Detailed(err));
  }
  return {};
}

std::string WaitLimitText(const Client& c) {
  return lib::gofmt::FormatDuration(
      std::chrono::duration_cast<std::chrono::nanoseconds>(c.task_wait_limit).count());
}

}  // namespace tolvo::vcloud::detail
