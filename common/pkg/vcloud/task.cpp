// Tasks: refresh, the bounded wait, cancel.
#include "common/pkg/vcloud/vcloud.h"
#include "lib/gofmt/gofmt.h"

namespace tolvo::vcloud {
namespace {

bool StillRunning(const std::string& status) {
  return status == "queued" || status == "preRunning" || status == "running";
}

}  // namespace

tolvo::Error Task::Refresh() {
  const std::string href = record ? record->HREF : "";
  auto fresh = Fetch<types::Task>(*client, href);
  if (!fresh) return fresh.error();
  record = *fresh;
  return {};
}

tolvo::Error Task::WaitTaskCompletion() {
  const auto deadline = client->clock->SteadyNow() + client->task_wait_limit;
  for (;;) {
    if (auto err = Refresh()) return err;
    if (!StillRunning(record->Status)) break;
    const bool go_on =
        client->clock->SteadyNow() < deadline && client->sleeper->Sleep(kTaskPollInterval);
    if (!go_on) {
      return tolvo::Error::WithStack(
          "task " + record->Name + " did not complete within " +
          lib::gofmt::FormatDuration(
              std::chrono::duration_cast<std::chrono::nanoseconds>(client->task_wait_limit)
                  .count()));
    }
  }
  if (record->Status == "success") return {};
  return tolvo::Error::WithStack("task " + record->Name +
                                 " did not completed successfully: " + record->Description);
}

tolvo::Error Task::Cancel() {
  const std::string href = record && record->Link ? record->Link->HREF : "";
  auto url = lib::url::ParseRequestURI(href);
  if (!url) return tolvo::Error::Wrap(url.error(), "cannot parse url: " + href);
  auto resp = client->Do(client->NewRequest({}, "POST", *url));
  if (!resp) return tolvo::Error::Wrap(resp.error(), "cannot execute request: " + href);
  return {};
}

}  // namespace tolvo::vcloud
