/*
 * Stores objects as media items of one vCloud Director catalog, named by the configured path,
 * "/data/" and the object's name. Each operation looks the catalog up again and works on that copy
 * of its item list, which has to be refreshed after a change before names are looked up in it.
 * Reads go from catalog to item to media. A put uploads under a temporary name, swaps the names by
 * two renames and then removes the old item, while listings skip such temporary names. The
 * constructor function signs in and fills the store's fields.
 */
#include "common/pkg/object-store/vcd_store.h"

#include "lib/clock/clock.h"
#include "lib/gofmt/gofmt.h"
#include "lib/url/url.h"

namespace tolvo::objectstore {
namespace {

using lib::gofmt::Sprintf;
namespace types = vcloud::types;

// TemporaryName writes this shape and IsTemporaryItem recognises it. If the count or the endings
// change, items left behind under the former shape are listed as objects.
constexpr size_t kSuffixLetters = 7;
constexpr const char* kPartial = "-partial";
constexpr const char* kReplaced = "-replaced";

// "<name>.<7 lower-case letters><kind>".
std::string TemporaryName(const std::string& name, const char* kind) {
  std::string s = name + ".";
  // Seven letters give 26^7, about 8 billion names, so a clash with a leftover of an earlier put
  // is very unlikely.
  for (size_t i = 0; i < kSuffixLetters; ++i)
    s += static_cast<char>('a' + lib::clock::DefaultRng().Intn(26));
  return s + kind;
}

bool EndsWith(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// An item this store's PutObject names while it replaces an object.
bool IsTemporaryItem(std::string_view name) {
  for (std::string_view kind : {kPartial, kReplaced}) {
    // The length check also keeps the subtraction below from wrapping around. For "-partial" at
    // least 8 + 7 + 1 = 16 characters are needed.
    if (!EndsWith(name, kind) || name.size() < kind.size() + kSuffixLetters + 1) continue;
    // The dot and the seven letters before the ending: ".abcdefg" in "x.tgz.abcdefg-partial".
    const std::string_view mid =
        name.substr(name.size() - kind.size() - kSuffixLetters - 1, kSuffixLetters + 1);
    bool letters = mid[0] == '.';
    for (size_t i = 1; i < mid.size(); ++i) letters = letters && mid[i] >= 'a' && mid[i] <= 'z';
    if (letters) return true;
  }
  return false;
}

// Renames an item (PUT of its record with the new name; the answer is the item).
Error RenameItem(const vcloud::CatalogItem& item, const std::string& to) {
  // A copy takes the new name. The caller's record keeps the former one for the error text, and
  // its HREF still addresses the item, which PutObject uses to rename the old item back.
  types::CatalogItem changed = *item.record;
  changed.Name = to;
  auto url = lib::url::ParseRequestURI(item.record->HREF);
  if (!url) return Error::Wrap(url.error(), "cannot parse url: " + item.record->HREF);
  std::string xml = types::ToXml(changed);
  if (xml.rfind("<CatalogItem", 0) == 0 && xml.find("xmlns=") == std::string::npos) {
    // 12 is the length of "<CatalogItem", so the namespace lands directly after the tag name. A
    // document that already declares one is left alone, as a repeated attribute is not valid XML.
    xml.insert(12, std::string(" xmlns=\"") + types::kXmlnsVCloud + "\"");
  }
  const std::string body = std::string(lib::xmlrec::kDeclaration) + "\n" + xml;
  vcloud::Request req = item.client->NewRequest({}, "PUT", *url, body);
  req.headers.Add("Content-Type", "application/vnd.vmware.vcloud.catalogItem+xml");
  auto resp = item.client->Do(req);
  if (!resp)
    return Error::Wrap(resp.error(),
                       Sprintf("cannot rename catalog item %s to %s", item.record->Name, to));
  return {};
}

// The creation date serves as the modification time. Since a put makes a new item, the date still
// moves with each write. The two empty texts are values this store does not provide.
ObjectInfo InfoOf(std::string_view name, const types::CatalogItem& item, TimePoint created) {
  return ObjectInfo{std::string(name), item.Size, created, "", ""};
}

}  // namespace

Error vcdErrorToNotExist(const Error& err) {
  // Recognised by the beginning of the client's message, so this has to be applied before any text
  // is wrapped around the error.
  if (err && err.Text().rfind("cannot find catalog item:", 0) == 0) return ErrNotExist();
  return err;
}

std::string VMWareVCDStore::formAbsoluteName(std::string_view name) const {
  std::string joined;
  for (std::string_view part : {std::string_view(catalogPath), std::string_view("/data"), name}) {
    // An empty part is skipped. With path "a/" and name "x" the join gives "a///data/x", which
    // CleanPath reduces to "a/data/x".
    if (part.empty()) continue;
    if (!joined.empty()) joined += "/";
    joined += part;
  }
  return CleanPath(joined);
}

// The closing slash keeps a neighbour such as "/data2/x" from counting as part of the folder
// "/data/".
std::string VMWareVCDStore::storeFolder() const { return formAbsoluteName("") + "/"; }

Result<vcloud::Catalog> VMWareVCDStore::findCatalog() const {
  auto catalog = org.FindCatalog(catalogName);
  if (!catalog) return Fail(Error::Wrap(catalog.error(), "cannot find catalog: " + catalogName));
  return catalog;
}

Error VMWareVCDStore::Close() {
  // The result is dropped on purpose: a session that has already ended is no reason for Close to
  // fail.
  if (vcdClient) (void)vcdClient->Disconnect();
  return {};
}

ListResult VMWareVCDStore::ListObjects(std::string_view prefix) {
  if (Error err = IsValidRelPath(prefix)) return {{}, err};
  auto catalog = findCatalog();
  if (!catalog) return {{}, catalog.error()};
  const std::string folder = storeFolder();
  std::vector<ObjectInfo> out;
  for (const auto& group : catalog->record->CatalogItems) {
    if (!group) continue;
    for (const auto& ref : group->CatalogItem) {
      if (!ref || IsTemporaryItem(ref->Name)) continue;
      std::string name = ref->Name;
      // A name outside the folder stays whole and is still compared with the prefix. GetObjectInfo
      // then looks for it inside the folder, usually finds nothing, and it is skipped below.
      if (name.rfind(folder, 0) == 0) name.erase(0, folder.size());
      if (name.rfind(prefix, 0) != 0) continue;
      // One catalog and item lookup for each matching name, so the cost of a listing grows with
      // the number of matches.
      InfoResult info = GetObjectInfo(name);
      // Also covers an item deleted after the catalog was read. Other errors end the listing and
      // drop what was collected.
      if (Error err = vcdErrorToNotExist(info.err); IsNotExist(err)) continue;
      if (info.err)
        return {
            {},
            Error::Wrap(info.err, Sprintf("Error getting ObjectInfo for objectName: %s\n", name))};
      out.push_back(*info.info);
    }
  }
  return {std::move(out), {}};
}

// The second argument is ignored, as there is no ETag to compare with, so the content is
// transferred on each call.
GetResult VMWareVCDStore::GetObjectIfModified(std::string_view name, std::string_view) {
  if (Error err = IsValidRelPath(name)) return {std::nullopt, "", err};
  const std::string item_name = formAbsoluteName(name);
  auto catalog = findCatalog();
  if (!catalog) return {std::nullopt, "", catalog.error()};
  auto item = catalog->FindCatalogItem(item_name);
  if (!item) return {std::nullopt, "", vcdErrorToNotExist(item.error())};
  auto media = item->GetMedia();
  if (!media) {
    return {std::nullopt, "",
            Error::Wrap(media.error(), Sprintf("cannot find media: catalogName=%s, mediaName=%s",
                                               catalogName, item_name))};
  }
  auto content = media->Download();
  if (!content) {
    return {std::nullopt, "",
            Error::Wrap(content.error(), Sprintf("cannot read media: catalogName=%s, mediaName=%s",
                                                 catalogName, item_name))};
  }
  // Parsed after the download, so an unreadable date fails the read even though the content has
  // arrived.
  auto created = lib::gofmt::ParseRFC3339(item->record->DateCreated);
  if (!created) {
    return {
        std::nullopt, "",
        Error::Wrap(created.error(),
                    Sprintf("Cannot parse timestamp: catalogName=%s, mediaName=%s, DateCreated=%s",
                            catalogName, item_name, item->record->DateCreated))};
  }
  return {InfoOf(name, *item->record, *created), std::move(*content), {}};
}

InfoResult VMWareVCDStore::GetObjectInfo(std::string_view name) {
  if (Error err = IsValidRelPath(name)) return {std::nullopt, err};
  auto catalog = findCatalog();
  if (!catalog) return {std::nullopt, catalog.error()};
  auto item = catalog->FindCatalogItem(formAbsoluteName(name));
  if (!item) return {std::nullopt, vcdErrorToNotExist(item.error())};
  auto created = lib::gofmt::ParseRFC3339(item->record->DateCreated);
  if (!created) return {std::nullopt, created.error()};
  return {InfoOf(name, *item->record, *created), {}};
}

// Deletes an item of the held catalog record and refreshes it; a missing item is not-exist.
Error VMWareVCDStore::deleteItem(vcloud::Catalog& catalog, const std::string& item_name) const {
  // Answers from the held record, so the caller must have refreshed the catalog since the item was
  // created or renamed.
  if (!catalog.HasCatalogItem(item_name)) return ErrNotExist();
  auto item = catalog.FindCatalogItem(item_name);
  if (!item) {
    // The item may have gone between the check above and this lookup, which counts as not-exist
    // too.
    Error err = vcdErrorToNotExist(item.error());
    if (IsNotExist(err)) return err;
    return Error::Wrap(err, Sprintf("cannot find catalog item: catalogName=%s, catalogItemName=%s",
                                    catalogName, item_name));
  }
  if (Error err = item->Delete()) {
    return Error::Wrap(
        err, Sprintf("cannot delete catalog item: catalogName=%s, catalogItemName=%s", catalogName,
                     item_name));
  }
  if (Error err = catalog.Refresh())
    return Error::Wrap(err, "cannot refresh catalog state: " + catalogName);
  return {};
}

Error VMWareVCDStore::DeleteObject(std::string_view name) {
  if (Error err = IsValidObjectName(name)) return err;
  auto catalog = findCatalog();
  if (!catalog) return catalog.error();
  // The catalog was fetched just above, so no refresh is needed first.
  return deleteItem(*catalog, formAbsoluteName(name));
}

Error VMWareVCDStore::PutObject(std::string_view name, std::string content, TimePoint) {
  if (Error err = IsValidObjectName(name)) return err;
  const std::string item_name = formAbsoluteName(name);
  auto catalog = findCatalog();
  if (!catalog) return catalog.error();

  // 1. The new content under a name of its own, complete and downloadable.
  const std::string partial = TemporaryName(item_name, kPartial);
  // Cleans up after a failure and returns the error it was given, so the caller sees the cause and
  // not a problem of the cleanup. The refresh comes first because the held record may not know the
  // partial item yet. If the refresh fails, the item stays, and listings skip it.
  auto discard = [&](Error err) {
    if (!catalog->Refresh()) (void)deleteItem(*catalog, partial);
    return err;
  };
  auto upload = catalog->UploadMedia(partial, content);
  if (!upload) {
    return discard(Error::Wrap(
        upload.error(),
        Sprintf("cannot upload media: catalogName=%s, mediaName=%s", catalogName, partial)));
  }
  if (Error err = upload->WaitTaskCompletion()) {
    return discard(
        Error::Wrap(err, "cannot wait for upload task completion: " + upload->record->ID));
  }
  // The record in hand dates from before the upload. The lookup of the partial item and the check
  // for an old item in step 2 both need the current one.
  if (Error err = catalog->Refresh())
    return discard(Error::Wrap(err, "cannot refresh catalog state: " + catalogName));
  auto fresh = catalog->FindCatalogItem(partial);
  if (!fresh) {
    return discard(Error::Wrap(
        fresh.error(),
        Sprintf("cannot get catalog item: catalogName=%s, itemName=%s", catalogName, partial)));
  }
  auto media = fresh->GetMedia();
  if (!media) {
    return discard(Error::Wrap(
        media.error(),
        Sprintf("cannot get media: catalogName=%s, itemName=%s", catalogName, partial)));
  }
  // Done before the swap, so the content can be downloaded from the moment the item takes the
  // object's name.
  auto enable = media->EnableDownload();
  if (!enable) {
    return discard(Error::Wrap(enable.error(),
                               Sprintf("cannot enable media download: catalogName=%s, mediaName=%s",
                                       catalogName, partial)));
  }
  if (Error err = enable->WaitTaskCompletion()) {
    return discard(Error::Wrap(
        err, "cannot wait for enable media download task completion: " + enable->record->ID));
  }

  // 2. The old item out of the way, kept until the new one holds the name.
  std::optional<vcloud::CatalogItem> old;
  std::string replaced;
  if (catalog->HasCatalogItem(item_name)) {
    auto found = catalog->FindCatalogItem(item_name);
    if (!found) {
      return discard(Error::Wrap(
          found.error(),
          Sprintf("cannot get catalog item: catalogName=%s, itemName=%s", catalogName, item_name)));
    }
    replaced = TemporaryName(item_name, kReplaced);
    // If this rename fails, the old item still holds its name and only the partial one has to go.
    if (Error err = RenameItem(*found, replaced)) return discard(err);
    // Set only once the old item has really been moved, since the way back in step 3 and the
    // delete in step 4 depend on it.
    old = *found;
  }
  // 3. The new item into place; on failure the old one goes back.
  if (Error err = RenameItem(*fresh, item_name)) {
    if (old) {
      if (Error back = RenameItem(*old, item_name)) {
        // Leaves without discard: the new content stays under its partial name and the old under
        // the name given in the error, so neither copy is lost.
        return Error::Wrap(err, Sprintf("the previous content is kept as %s (%v)", replaced, back));
      }
    }
    return discard(err);
  }
  // 4. The old item goes; should that fail, it stays as a temporary item that listings skip.
  if (Error err = catalog->Refresh())
    return Error::Wrap(err, "cannot refresh catalog state: " + catalogName);
  // Needs the refresh above, because the item got this name after the last one and deleteItem
  // would otherwise not find it. A failure is ignored, as the new content is already in place.
  if (old) (void)deleteItem(*catalog, replaced);
  return {};
}

Result<ObjectStorePtr> NewVMWareVCDStore(const std::string& api_url, bool insecure,
                                         const std::string& user, const std::string& password,
                                         const std::string& org, const std::string& catalog,
                                         const std::string& path, vcloud::ClientOptions options) {
  // The parsed value is not used further. Parsing here rejects a malformed address before a client
  // is made from the text.
  auto url = lib::url::ParseRequestURI(api_url);
  if (!url) return Fail(Error::Wrap(url.error(), "cannot parse URL: " + api_url));
  auto client = vcloud::NewVCDClient(api_url, insecure, options);
  if (!client) return Fail(Error::Wrap(client.error(), "cannot parse URL: " + api_url));
  if (Error err = (*client)->Authenticate(user, password, org)) {
    return Fail(Error::Wrap(
        err,
        Sprintf("cannot authenticate vCD client: org=%s, username=%s, password=*****", org, user)));
  }
  // Requires the login above. The organisation is kept in the store because findCatalog starts
  // from it.
  auto got = (*client)->GetOrg();
  if (!got) return Fail(Error::Wrap(got.error(), "cannot get Org: orgName=" + org));
  auto store = std::make_shared<VMWareVCDStore>();
  store->catalogName = catalog;
  store->catalogPath = path;
  // Moved only now, after the last call through client. From here on the store holds the session
  // that Close ends.
  store->vcdClient = std::move(*client);
  store->org = *got;
  store->username = user;
  store->password = password;
  return ObjectStorePtr(store);
}

}  // namespace tolvo::objectstore
