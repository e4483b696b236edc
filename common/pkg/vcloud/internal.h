// Helpers shared by the client's sources; not part of its interface.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/pkg/vcloud/vcloud.h"

namespace tolvo::vcloud::detail {

// Why a request to `url` may not carry the session's headers and credentials (none when it
// may). The address is judged as the transport reads the text it is given (libcurl's parser,
// not lib::url's: "https://a:1#@b:2/" goes to a:1): it must reach the scheme, host and port of
// `home`, the host spelled as there up to case (a final dot included: libcurl resolves "vcd."
// as an absolute name, which the resolver may answer otherwise than "vcd"), and name no user,
// which the transport would send as credentials of its own.
struct Refusal {
  std::string origin;  // "scheme://host:port" the transport would reach ("": it takes none)
  std::string rule;    // what refused it
  // "<action> <origin>: <rule>"; an error text names no more of the address than its origin.
  std::string Text(std::string_view action) const;
};
std::optional<Refusal> Unsendable(const lib::url::Url& url, const lib::url::Url& home);

// A prefix of two spaces and an indent of four; with `loggable`, secrets masked.
lib::xmlrec::WriteOptions Indented(bool loggable = false);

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

// GETs the href and decodes an R, with plain errors: `parse_failed`, `send_failed` or
// `decode_failed` followed by the cause's text.
template <class R>
Result<types::Ptr<R>> GetRecord(const Client& c, std::string_view href,
                                std::string_view parse_failed, std::string_view send_failed,
                                std::string_view decode_failed) {
  auto url = lib::url::ParseRequestURI(href);
  if (!url) return Fail(detail::Embed(std::string(parse_failed) + url.error().Text(), url.error()));
  return SendDecode<R>(c, c.NewRequest({}, "GET", *url), send_failed, decode_failed);
}

// Waits for each task of the list in order; the first failure is `failed` followed by its
// detailed form, and the tasks after it are not waited for. No list: nothing to wait for.
tolvo::Error WaitForEach(Client& c, const types::Ptr<types::TasksInProgress>& tasks,
                         std::string_view failed);

// The client's task_wait_limit as Go writes a duration ("30m0s").
std::string WaitLimitText(const Client& c);

// Runs `attempt` until it ends in anything but a failed response check whose error text ends
// in `phrase` and one more character (the busy answer). `attempt` stores the check's error in
// its argument when the check failed. Runs are kBusyRetryPause apart (the client's sleeper);
// after the client's task_wait_limit the last failure is returned as "%s: still busy after %s".
template <class T, class Attempt>
Result<T> RetryWhileBusy(const Client& c, std::string_view phrase, Attempt attempt) {
  const auto deadline = c.clock->SteadyNow() + c.task_wait_limit;
  for (;;) {
    tolvo::Error check;
    Result<T> got = attempt(check);
    if (got || !check || !EndsWithBusy(check.Text(), phrase)) return got;
    if (c.clock->SteadyNow() >= deadline || !c.sleeper->Sleep(kBusyRetryPause)) {
      return Fail(tolvo::Error::New(got.error().Text() + ": still busy after " + WaitLimitText(c)));
    }
  }
}

}  // namespace tolvo::vcloud::detail
