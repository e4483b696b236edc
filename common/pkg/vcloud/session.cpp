// The session: login through the versions document, logout, the organisation and its
// administrative view, and queries.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

#include "common/pkg/vcloud/internal.h"
#include "common/pkg/vcloud/vcloud.h"
#include "lib/base64/base64.h"

namespace tolvo::vcloud {
namespace {

std::string FromEnvIfEmpty(std::string value, const char* name) {
  if (!value.empty()) return value;
  const char* env = std::getenv(name);
  return env != nullptr ? env : "";
}

Result<lib::url::Url> ParseLinkHref(const types::Link& link) {
  auto u = lib::url::ParseRequestURI(link.HREF);
  if (!u) return Fail(tolvo::Error::Wrap(u.error(), "cannot parse url: " + link.HREF));
  return u;
}

// The versions request: the login address.
tolvo::Error LoginURL(VCDClient& vcd) {
  lib::url::Url versions = vcd.client.vcd_endpoint;
  versions.AppendPath("/versions");
  auto resp = vcd.client.Do(vcd.client.NewRequest({}, "GET", versions));
  if (!resp) return resp.error();
  types::SupportedVersions doc;
  if (auto err = types::FromXml(resp->body, doc)) {
    return detail::Embed("error decoding versions response: " + err.Text(), err);
  }
  auto login = lib::url::Parse(doc.VersionInfo ? doc.VersionInfo->LoginUrl : "");
  if (!login) return tolvo::Error::New("couldn't find a LoginUrl in versions");
  vcd.session_href = *login;
  return {};
}

// The login request and the three addresses of its answer.
tolvo::Error Authorize(VCDClient& vcd, std::string user, std::string password, std::string org) {
  user = FromEnvIfEmpty(std::move(user), "VCLOUD_USERNAME");
  password = FromEnvIfEmpty(std::move(password), "VCLOUD_PASSWORD");
  org = FromEnvIfEmpty(std::move(org), "VCLOUD_ORG");

  // The login address comes from an unauthenticated answer: the credentials go only to the
  // API endpoint's scheme, host and port.
  if (const auto refused = detail::Unsendable(vcd.session_href, vcd.client.vcd_endpoint)) {
    return tolvo::Error::New(refused->Text("refusing to send the login credentials to"));
  }
  Request req = vcd.client.NewRequest({}, "POST", vcd.session_href);
  req.headers.Add("Authorization",
                  "Basic " + lib::base64::Encode(user + "@" + org + ":" + password));
  req.headers.Add("Accept", std::string("application/*+xml;version=") + kAPIVersion);
  auto resp = vcd.client.Do(req);
  if (!resp) return resp.error();
  vcd.client.vcd_token = resp->headers.Get("x-vcloud-authorization");

  types::Session session;
  if (auto err = types::FromXml(resp->body, session)) {
    return detail::Embed("error decoding session response: " + err.Text(), err);
  }
  auto org_link = session.Link.ForName(org, types::kMimeOrg, "down");
  if (!org_link) {
    return tolvo::Error::New("cannot find a Org endpoint: name=" + org +
                             " type=" + types::kMimeOrg + ", rel=down");
  }
  auto org_url = ParseLinkHref(*org_link);
  if (!org_url) return org_url.error();
  vcd.org_href = *org_url;

  auto query_link = session.Link.ForType(types::kMimeQueryList, "down");
  if (!query_link) {
    return tolvo::Error::New(std::string("cannot find a Query endpoint: type=") +
                             types::kMimeQueryList + ", rel=down");
  }
  auto query_url = ParseLinkHref(*query_link);
  if (!query_url) return query_url.error();
  vcd.query_href = *query_url;

  auto logout_link = session.Link.ForType("", "remove");
  if (!logout_link) return tolvo::Error::New("cannot find a LogOut endpoint: rel=remove");
  auto logout_url = ParseLinkHref(*logout_link);
  if (!logout_url) return logout_url.error();
  vcd.session_href = *logout_url;
  return {};
}

}  // namespace

tolvo::Error VCDClient::Authenticate(std::string user, std::string password, std::string org) {
  if (auto err = LoginURL(*this))
    return detail::Embed("error finding LoginUrl: " + err.Text(), err);
  if (auto err = Authorize(*this, std::move(user), std::move(password), std::move(org))) {
    return detail::Embed("error authorizing: " + err.Text(), err);
  }
  return {};
}

tolvo::Error VCDClient::Disconnect() {
  if (client.vcd_token.empty())
    return tolvo::Error::New("cannot disconnect, client is not authenticated");
  auto resp = client.Do(client.NewRequest({}, "DELETE", session_href));
  if (!resp)
    return tolvo::Error::New("error processing session delete for vCloud Director: " +
                             resp.error().Text());
  return {};
}

Result<Org> VCDClient::GetOrg() {
  auto rec = FetchURL<types::Org>(client, org_href, false);
  if (!rec) return Fail(rec.error());
  return Org{*rec, &client};
}

Result<AdminOrg> VCDClient::GetAdminOrg() {
  auto org = GetOrg();
  if (!org) return Fail(tolvo::Error::Wrap(org.error(), "cannot get org: " + org_href.String()));
  auto url = org->record->Link.URLForType(types::kMimeAdminOrg, "alternate");
  if (!url) return Fail(url.error());
  auto rec = FetchURL<types::AdminOrg>(client, *url, false);
  if (!rec) return Fail(rec.error());
  return AdminOrg{*rec, &client};
}

Result<Results> VCDClient::Query(const Params& params) {
  auto rec = FetchURL<types::QueryResultRecordsType>(client, query_href, false, params);
  if (!rec) return Fail(rec.error());
  return Results{*rec, &client};
}

}  // namespace tolvo::vcloud
