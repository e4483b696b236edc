// Organisations, their administrative view and administrative catalogs.
#include "common/pkg/vcloud/vcloud.h"

namespace tolvo::vcloud {
namespace {

constexpr const char* kHeaderContentType = "Content-Type";

// The indented body of an administrative catalog, as the server's examples write it.
std::string AdminCatalogBody(const types::AdminCatalog& rec) {
  return std::string(lib::xmlrec::kDeclaration) + "\n" + types::ToXml(rec, {"  ", "    "});
}

}  // namespace

tolvo::Error Org::Refresh() {
  auto fresh = Fetch<types::Org>(*client, record ? record->HREF : "", false);
  if (!fresh) return fresh.error();
  record = *fresh;
  return {};
}

Result<Catalog> Org::FindCatalog(std::string_view name) const {
  auto link = record->Link.ForName(name, types::kMimeCatalog, "down");
  if (!link) {
    return Fail(tolvo::Error::New("cannot find Catalog endpoint: name=" + std::string(name) +
                                  ", type=" + types::kMimeCatalog + ", rel=down"));
  }
  auto rec = Fetch<types::Catalog>(*client, link->HREF, false);
  if (!rec) return Fail(rec.error());
  return Catalog{*rec, client};
}

tolvo::Error AdminOrg::Refresh() {
  if (!record) return tolvo::Error::New("cannot refresh, Object is empty");
  auto url = lib::url::ParseRequestURI(record->HREF);
  if (!url) return tolvo::Error::Wrap(url.error(), "cannot parse url: " + record->HREF);
  auto resp = client->Do(client->NewRequest({}, "GET", *url));
  if (!resp) return detail::Embed("error performing request: " + resp.error().Text(), resp.error());
  auto fresh = std::make_shared<types::AdminOrg>();
  if (auto err = types::FromXml(resp->body, *fresh)) {
    return detail::Embed("error decoding org response: " + err.Text(), err);
  }
  record = fresh;
  return {};
}

Result<AdminCatalog> AdminOrg::FindAdminCatalog(std::string_view name) const {
  auto ref = record->Catalogs ? record->Catalogs->Catalog.ForName(name) : nullptr;
  if (!ref) return Fail(tolvo::Error::WithStack("cannot find catalog: " + std::string(name)));
  auto url = lib::url::ParseRequestURI(ref->HREF);
  if (!url)
    return Fail(detail::Embed("error decoding catalog url: " + url.error().Text(), url.error()));
  auto resp = client->Do(client->NewRequest({}, "GET", *url));
  if (!resp)
    return Fail(detail::Embed("error retrieving catalog: " + resp.error().Text(), resp.error()));
  auto rec = std::make_shared<types::AdminCatalog>();
  if (auto err = types::FromXml(resp->body, *rec)) {
    return Fail(detail::Embed("error decoding catalog response: " + err.Text(), err));
  }
  return AdminCatalog{rec, client};
}

Result<Task> AdminOrg::CreateCatalog(std::string_view name, std::string_view description) const {
  types::AdminCatalog cat;
  cat.Xmlns = types::kXmlnsVCloud;
  cat.Name = std::string(name);
  cat.Description = std::string(description);
  auto url = record->Link.URLForType(types::kMimeAdminCatalog, "add");
  if (!url) return Fail(url.error());
  Request req = client->NewRequest({}, "POST", *url, AdminCatalogBody(cat));
  req.headers.Add(kHeaderContentType, types::kMimeAdminCatalog);
  auto resp = client->Do(req);
  if (!resp)
    return Fail(
        tolvo::Error::New("error creating catalog: " + resp.error().Text() + " : " + url->path));
  types::AdminCatalog created;
  if (auto err = types::FromXml(resp->body, created)) {
    return Fail(detail::Embed("error decoding task response: " + err.Text(), err));
  }
  if (created.Tasks) {
    for (const auto& t : created.Tasks->Task) {
      if (t && t->Type == types::kMimeTask) return Task{t, client};
    }
  }
  return Fail(tolvo::Error::New(std::string("error creating catalog: no task found with type : ") +
                                types::kMimeTask));
}

tolvo::Error AdminCatalog::Update() {
  types::AdminCatalog cat;
  cat.Xmlns = types::kXmlnsVCloud;
  cat.Name = record->Name;
  cat.Description = record->Description;
  cat.IsPublished = record->IsPublished;
  auto url = lib::url::ParseRequestURI(record->HREF);
  if (!url)
    return detail::Embed("error parsing admin catalog's href: " + url.error().Text(), url.error());
  Request req = client->NewRequest({}, "PUT", *url, AdminCatalogBody(cat));
  req.headers.Add(kHeaderContentType, types::kMimeAdminCatalog);
  auto resp = client->Do(req);
  if (!resp)
    return tolvo::Error::New("error updating catalog: " + resp.error().Text() + " : " + url->path);
  auto fresh = std::make_shared<types::AdminCatalog>();
  if (auto err = types::FromXml(resp->body, *fresh)) {
    return detail::Embed("error decoding update response: " + err.Text(), err);
  }
  record = fresh;
  return {};
}

tolvo::Error AdminCatalog::Delete(bool force, bool recursive) const {
  auto url = record->Link.URLForType("", "remove");
  if (!url) return url.error();
  const Params params = {{"force", force ? "true" : "false"},
                         {"recursive", recursive ? "true" : "false"}};
  auto resp = client->Do(client->NewRequest(params, "DELETE", *url));
  if (!resp)
    return detail::Embed("error deleting Catalog " + record->ID + ": " + resp.error().Text(),
                         resp.error());
  return {};
}

}  // namespace tolvo::vcloud
