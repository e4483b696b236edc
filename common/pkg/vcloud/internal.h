// Helpers shared by the client's sources; not part of its interface.
#pragma once

#include <string>
#include <string_view>

#include "common/pkg/vcloud/vcloud.h"

namespace tolvo::vcloud::detail {

// The XML declaration line, a line feed and the encoded record.
std::string WithDeclaration(std::string_view encoded);

// True when `text` ends with `phrase` followed by one character other than a line feed: the
// regular expression "<phrase>.$" matched anywhere in the text, as the busy tests need.
bool EndsWithBusy(std::string_view text, std::string_view phrase);

// True when the environment variable VCLOUD_DEBUG is exactly "true".
bool VcloudDebug();

// Writes the text to standard output as it is, and flushes.
void PrintOut(std::string_view text);

// The detailed form of an error value ("%#v").
std::string Detailed(const tolvo::Error& err);

// The client's task_wait_limit as Go writes a duration ("30m0s").
std::string WaitLimitText(const Client& c);

// Runs `attempt` (which stores the response check's error in its argument when the check
// failed) until it ends in anything but a check error whose text the busy test accepts,
// pausing kBusyRetryPause between runs through the client's sleeper; after the client's
// task_wait_limit the last busy error is returned as "%s: still busy after %s".
template <class T, class Attempt, class IsBusy>
Result<T> RetryWhileBusy(const Client& c, Attempt attempt, IsBusy is_busy) {
  const auto deadline = c.clock->SteadyNow() + c.task_wait_limit;
  for (;;) {
    tolvo::Error busy;
    Result<T> got = attempt(busy);
    if (!busy) return got;
    if (!is_busy(busy.Text())) return got;
    if (c.clock->SteadyNow() >= deadline || !c.sleeper->Sleep(kBusyRetryPause)) {
      return Fail(tolvo::Error::New(busy.Text() + ": still busy after " + WaitLimitText(c)));
    }
  }
}

}  // namespace tolvo::vcloud::detail
