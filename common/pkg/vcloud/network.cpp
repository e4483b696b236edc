// Organisation VDC networks: lookup, refresh, deletion and creation, each run again while the
// server answers that the network is busy.
#include "common/pkg/vcloud/internal.h"
#include "common/pkg/vcloud/vcloud.h"

namespace tolvo::vcloud {
namespace {

// Leaves out the last character of the server's sentence, as EndsWithBusy needs one more after the
// phrase.
constexpr std::string_view kNetworkBusy = "is busy, cannot proceed with the operation";

}  // namespace

OrgVDCNetwork NewOrgVDCNetwork(Client& c) {
  return OrgVDCNetwork{std::make_shared<types::OrgVDCNetwork>(), &c};
}

// The first group that lists the name decides. If its network cannot be fetched, that error is
// returned and later groups are not tried.
Result<OrgVDCNetwork> Vdc::FindVDCNetwork(std::string_view name) const {
  for (const auto& group : record->AvailableNetworks) {
    if (!group) continue;
    auto ref = group->Network.ForName(name);
    if (!ref) continue;
    auto rec = detail::GetRecord<types::OrgVDCNetwork>(
        *client, ref->HREF, "error decoding vdc response: ", "error retreiving orgvdcnetwork: ",
        "error decoding orgvdcnetwork response: ");
    if (!rec) return Fail(rec.error());
    return OrgVDCNetwork{*rec, client};
  }
  return Fail(tolvo::Error::New("can't find VDC Network: " + std::string(name)));
}

tolvo::Error OrgVDCNetwork::Refresh() {
  if (!record || record->HREF.empty()) return tolvo::Error::New("cannot refresh, Object is empty");
  auto fresh = detail::GetRecord<types::OrgVDCNetwork>(
      *client, record->HREF, "error retreiving orgvdcnetwork: ", "error retreiving orgvdcnetwork: ",
      "error decoding orgvdcnetwork response: ");
  if (!fresh) return fresh.error();
  record = *fresh;
  return {};
}

// Every attempt reads the network again before deleting it. Only a failed DELETE sets `check`, so
// a refresh, address or decoding error ends the call at once, and only a busy answer is tried
// again.
Result<Task> OrgVDCNetwork::Delete() {
  return detail::RetryWhileBusy<Task>(
      *client, kNetworkBusy, [&](tolvo::Error& check) -> Result<Task> {
        if (auto err = Refresh())
          return Fail(detail::Embed("Error refreshing network: " + err.Text(), err));
        const std::string& href = record->HREF;
        auto url = lib::url::ParseRequestURI(href);
        if (!url)
          return Fail(detail::Embed("error deleting Network: " + url.error().Text(), url.error()));
        // The administrative address of the network: its identifier is the last piece of its href.
        const std::string id = url->path.substr(url->path.rfind('/') + 1);
        // A path of /api/network/42 gives the identifier 42 and so /api/admin/network/42 on the
        // same scheme and host. If the path had no slash, rfind's npos plus 1 would wrap to 0 and
        // the whole path would be taken.
        auto admin =
            lib::url::ParseRequestURI(url->scheme + "://" + url->host + "/api/admin/network/" + id);
        if (!admin)
          return Fail(
              detail::Embed("error deleting Network: " + admin.error().Text(), admin.error()));
        auto resp = client->Do(client->NewRequest({}, "DELETE", *admin));
        if (!resp) {
          check = resp.error();
          return Fail(
              detail::Embed("error deleting Network: " + resp.error().Text(), resp.error()));
        }
        auto task = std::make_shared<types::Task>();
        if (auto err = types::FromXml(resp->body, *task)) {
          return Fail(detail::Embed("error decoding Task response: " + err.Text(), err));
        }
        return Task{task, client};
      });
}

// Returns after the tasks named in the answer have finished, unlike Delete, which hands its task
// to the caller. The int is only a placeholder, since the retry helper needs a result type and
// there is no value to return.
tolvo::Error Vdc::CreateOrgVDCNetwork(const types::OrgVDCNetwork& network) const {
  const lib::xmlrec::WriteOptions indented = detail::Indented();
  // The network is encoded with both sets of options: the indented text is sent, and the masked
  // one is the only form that goes to the log.
  const lib::xmlrec::WriteOptions masked = detail::Indented(true);
  auto created =
      detail::RetryWhileBusy<int>(*client, kNetworkBusy, [&](tolvo::Error& check) -> Result<int> {
        auto link = record->Link.ForType(types::kMimeOrgVdcNetwork, "add");
        if (!link)
          return Fail(tolvo::Error::New("cannot find link for add orgVdcNetwork operation"));
        auto url = lib::url::ParseRequestURI(link->HREF);
        if (!url)
          return Fail(
              detail::Embed("error decoding vdc response: " + url.error().Text(), url.error()));
        const std::string body = detail::WithDeclaration(types::ToXml(network, indented));
        client->RawLog("[DEBUG] VCD Client configuration: " +
                       detail::WithDeclaration(types::ToXml(network, masked)));
        Request req = client->NewRequest({}, "POST", *url, body);
        // The type is taken from the link that was found, so the header agrees with the address it
        // is posted to.
        req.headers.Add("Content-Type", link->Type);
        auto resp = client->Do(req);
        if (!resp) {
          check = resp.error();
          return Fail(detail::Embed(
              "error instantiating a new OrgVDCNetwork: " + resp.error().Text(), resp.error()));
        }
        // The answer is the new network, read only for its tasks. A task that fails leaves `check`
        // empty, so the creation is not posted a second time, whatever the task's error text says.
        types::OrgVDCNetwork made;
        if (auto err = types::FromXml(resp->body, made)) {
          return Fail(detail::Embed("error decoding orgvdcnetwork response: " + err.Text(), err));
        }
        // An answer without a task list has nothing to wait for.
        if (auto err = detail::WaitForEach(*client, made.Tasks, "error performing task: "))
          return Fail(err);
        return 0;
      });
  return created ? tolvo::Error() : created.error();
}

}  // namespace tolvo::vcloud
