// Catalogs, catalog items and media.
#include "common/pkg/vcloud/vcloud.h"

namespace tolvo::vcloud {
namespace {

tolvo::Error NoLink(std::string_view rel) {
  return tolvo::Error::New("object does not have a link: ret=" + std::string(rel));
}

// Keeps the offending address in the error, since hrefs come from server records and not from the
// caller.
Result<lib::url::Url> ParseHref(const std::string& href) {
  auto url = lib::url::ParseRequestURI(href);
  if (!url) return Fail(tolvo::Error::Wrap(url.error(), "cannot parse url: " + href));
  return url;
}

// The first file of a media record, or "media does not have any files".
Result<types::Ptr<types::File>> FirstFile(const types::Media& media) {
  // The list can hold a null pointer, so the first element is tested as well as the list.
  if (!media.Files || media.Files->File.empty() || !media.Files->File.front()) {
    return Fail(tolvo::Error::WithStack("media does not have any files"));
  }
  return media.Files->File.front();
}

}  // namespace

// Takes what follows the last dot of the last path part, with its case kept: "isos/a.tar.iso"
// gives "iso", "A.ISO" gives "ISO". A dot in a directory does not count, so "v1.2/disk" gives
// "floppy", as does a name ending in a dot.
std::string MediaImageType(std::string_view name) {
  const size_t slash = name.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == last.size()) return "floppy";
  return std::string(last.substr(dot + 1));
}

// The record is replaced only after a successful fetch; on failure the previous one stays in use.
tolvo::Error Catalog::Refresh() {
  auto fresh = Fetch<types::Catalog>(*client, record ? record->HREF : "");
  if (!fresh) return fresh.error();
  record = *fresh;
  return {};
}

// Looks only at the record already held, without a request, so items added on the server since
// then are seen after a Refresh. The record must be set.
bool Catalog::HasCatalogItem(std::string_view name) const {
  for (const auto& group : record->CatalogItems) {
    if (group && group->CatalogItem.ForName(name)) return true;
  }
  return false;
}

// The catalog holds only references; the first one with this name, in group order, is followed to
// fetch the full item. A failed fetch is returned as it is, so it stays distinct from "no such
// item".
Result<CatalogItem> Catalog::FindCatalogItem(std::string_view name) const {
  for (const auto& group : record->CatalogItems) {
    if (!group) continue;
    if (auto ref = group->CatalogItem.ForName(name)) {
      auto rec = Fetch<types::CatalogItem>(*client, ref->HREF);
      if (!rec) return Fail(rec.error());
      return CatalogItem{*rec, client};
    }
  }
  // Callers take exactly this text as "no such item": it is never wrapped.
  return Fail(tolvo::Error::New("cannot find catalog item: " + std::string(name)));
}

// Works in two stages: a POST of the description to the catalog's "add" link creates the media
// entry, then Media::Upload sends the bytes. A failure after the POST leaves the created entry on
// the server, as nothing here removes it.
Result<Task> Catalog::UploadMedia(std::string_view name, std::string_view content) const {
  types::Media media;
  media.Xmlns = types::kXmlnsVCloud;
  media.Name = std::string(name);
  media.ImageType = MediaImageType(name);
  // The declared size is the content's own length, so the size check in Upload holds when this
  // value is passed on below.
  media.Size = static_cast<int64_t>(content.size());
  const std::string body =
      std::string(lib::xmlrec::kDeclaration) + "\n" + types::ToXml(media, {"", "  "});

  auto link = record->Link.ForType(types::kMimeMedia, "add");
  if (!link) {
    return Fail(tolvo::Error::New(std::string("object does not have a link: type=") +
                                  types::kMimeMedia + ", ret=add"));
  }
  auto url = ParseHref(link->HREF);
  if (!url) return Fail(url.error());
  Request req = client->NewRequest({}, "POST", *url, body);
  req.headers.Add("Content-Type", types::kMimeMedia);
  auto resp = client->Do(req);
  if (!resp) return Fail(tolvo::Error::Wrap(resp.error(), "cannot execute request: " + link->HREF));
  auto item = std::make_shared<types::CatalogItem>();
  if (auto err = types::FromXml(resp->body, *item)) {
    return Fail(tolvo::Error::Wrap(err, "cannot unmarshal response: " + link->HREF));
  }
  // The answer describes a catalog item, not the media; the media record with its upload link and
  // task has to be fetched through the item's entity.
  auto created = CatalogItem{item, client}.GetMedia();
  if (!created) return Fail(created.error());
  return created->Upload(content, media.Size);
}

Result<Media> CatalogItem::GetMedia() const {
  const std::string type = record->Entity ? record->Entity->Type : "";
  // A missing entity reads as an empty type and is refused here, so the entity can be dereferenced
  // below.
  if (type != types::kMimeMedia) return Fail(tolvo::Error::New("wrong entity type: " + type));
  auto rec = Fetch<types::Media>(*client, record->Entity->HREF);
  if (!rec) return Fail(rec.error());
  return Media{*rec, client};
}

// Returns once the server has accepted the request. The answer's body is not read, so with a 202
// the removal may still be going on.
tolvo::Error CatalogItem::Delete() const {
  auto link = record->Link.ForType("", "remove");
  if (!link) return NoLink("remove");
  auto url = ParseHref(link->HREF);
  if (!url) return url.error();
  auto resp = client->Do(client->NewRequest({}, "DELETE", *url));
  if (!resp) return tolvo::Error::Wrap(resp.error(), "cannot execute request: " + link->HREF);
  return {};
}

tolvo::Error Media::Refresh() {
  auto fresh = Fetch<types::Media>(*client, record ? record->HREF : "");
  if (!fresh) return fresh.error();
  record = *fresh;
  return {};
}

// Returns a task and leaves this record unchanged: a download link that the server adds afterwards
// is seen by Download only once Refresh has run.
Result<Task> Media::EnableDownload() const {
  auto link = record->Link.ForType("", "enable");
  if (!link) return Fail(NoLink("enable"));
  return ExecuteRequest("", link->HREF, "POST", "", *client);
}

Result<std::string> Media::Download() const {
  auto file = FirstFile(*record);
  if (!file) return Fail(file.error());
  auto link = (*file)->Link.ForType("", "download:default");
  if (!link) return Fail(NoLink("download:default"));
  auto url = ParseHref(link->HREF);
  if (!url) return Fail(url.error());
  auto resp = client->Do(client->NewRequest({}, "GET", *url));
  if (!resp) return Fail(tolvo::Error::Wrap(resp.error(), "cannot execute request: " + link->HREF));
  // The whole content is held in memory and was bounded by the client's kMaxBodyBytes limit.
  return std::move(resp->body);
}

// Link, task and size are all checked before the PUT, so a record that lacks one of them sends no
// data.
Result<Task> Media::Upload(std::string_view content, int64_t size) const {
  auto file = FirstFile(*record);
  if (!file) return Fail(file.error());
  auto link = (*file)->Link.ForType("", "upload:default");
  if (!link) return Fail(NoLink("upload:default"));
  auto url = ParseHref(link->HREF);
  if (!url) return Fail(url.error());
  // The task to return comes from the record fetched earlier, because the answer to the PUT is not
  // parsed.
  if (!record->Tasks || record->Tasks->Task.empty() || !record->Tasks->Task.front()) {
    return Fail(tolvo::Error::New("media " + record->Name + " has no upload task"));
  }
  // The sign is tested first, as the cast would turn -1 into a huge unsigned number. Content of 5
  // bytes with a size of 4 is refused.
  if (size < 0 || static_cast<uint64_t>(size) != content.size()) {
    return Fail(tolvo::Error::New("media content is " + std::to_string(content.size()) +
                                  " bytes, not the " + std::to_string(size) + " declared"));
  }
  // The transport declares Content-Length with the body's size.
  auto resp = client->Do(client->NewRequest({}, "PUT", *url, std::string(content)));
  if (!resp) return Fail(tolvo::Error::Wrap(resp.error(), "cannot execute request: " + link->HREF));
  return Task{record->Tasks->Task.front(), client};
}

}  // namespace tolvo::vcloud
