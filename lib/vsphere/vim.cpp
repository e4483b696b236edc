/*
 * Builds vim25 SOAP requests as XML text, sends them through the SoapClient and reads the replies
 * back as Node trees. Property reads go through Retrieve, which follows the server's pages; the
 * view, inventory path and device look-ups build on it. Requests that start server work go through
 * TaskOf and give back only a task reference, so the caller must wait for the outcome;
 * StatDatastoreFile does that wait itself. File transfers bypass SOAP but use the same session
 * cookie and call limit. To attach a disk, VirtualMachineDevices feeds PickSCSISlot, whose slot
 * goes into AddDiskSpec and that text into ReconfigVM.
 */
#include "lib/vsphere/vim.h"

#include <charconv>

#include "lib/gofmt/gofmt.h"
#include "lib/url/url.h"

namespace tolvo::lib::vsphere {
namespace {

constexpr int kMaxPages = 1000;    // ContinueRetrievePropertiesEx rounds of one retrieval
constexpr int kMaxPathDepth = 64;  // parents walked for an inventory path

// Sends a request whose reply is a single object reference and returns that reference. It serves
// the _Task methods and CreateContainerView alike. Success means only that the server accepted the
// request; a task may still fail later. A missing or empty returnval is an error, so no caller
// goes on with a blank reference.
Result<MoRef> TaskOf(const SoapClient& c, const std::string& body) {
  auto reply = c.Call(body);
  if (!reply) return Fail(reply.error());
  const Node* rv = reply->Child("returnval");
  if (rv == nullptr || rv->text.empty())
    return Fail(Error::New(reply->name + ": no task in the reply"));
  return MoRef::From(*rv);
}

// Reads a child element as a decimal int32. The whole text has to be the number: "12" gives 12,
// while "12x", an empty text, a leading space or a value beyond int32 give nullopt, the same as a
// missing child. Callers pick their own default.
std::optional<int32_t> Int(const Node& n, std::string_view child) {
  const Node* c = n.Child(child);
  if (c == nullptr) return std::nullopt;
  int32_t v = 0;
  const auto* end = c->text.data() + c->text.size();
  auto [p, ec] = std::from_chars(c->text.data(), end, v);
  if (ec != std::errc() || p != end) return std::nullopt;
  return v;
}

// Property values of a RetrieveResult's objects; a missing property with a fault (a server
// that answers an ended session per property) is that fault.
Error AppendObjects(const Node& rv, std::vector<ObjectContent>& out) {
  // Objects are appended to what earlier pages left in out. On a fault the objects already
  // appended stay there, and Retrieve then drops the list by returning the error.
  for (const Node* o : rv.Children("objects")) {
    ObjectContent oc;
    if (const Node* obj = o->Child("obj")) oc.obj = MoRef::From(*obj);
    for (const Node* ps : o->Children("propSet")) {
      const Node* val = ps->Child("val");
      // The value is copied out of the reply, because Retrieve overwrites the reply with the next
      // page while the collected objects live on. A property without a val is kept with an empty
      // node.
      oc.props.emplace_back(ps->ChildText("name"), val == nullptr ? Node{} : *val);
    }
    for (const Node* ms : o->Children("missingSet")) {
      const Node* fault = ms->Child("fault");
      const Node* inner = fault == nullptr ? nullptr : fault->Child("fault");
      // Only a fault with an xsi type counts. A missingSet entry without one is passed over, and
      // the property is then simply absent from props, which Prop reports as nullptr.
      if (inner != nullptr && !inner->xsi_type.empty()) {
        std::string message = fault->ChildText("localizedMessage");
        if (message.empty()) message = inner->xsi_type + " (" + ms->ChildText("path") + ")";
        // The first typed fault ends the whole retrieval, even if other objects were read without
        // trouble. Keeping the fault type lets callers tell an ended session from other failures
        // by FaultType instead of by message text.
        return FaultError(inner->xsi_type, message);
      }
    }
    out.push_back(std::move(oc));
  }
  return {};
}

// Retrieves the properties of the object (skip = false) or of the view's members through a
// traversal of "view" (skip = true), page after page.
Result<std::vector<ObjectContent>> Retrieve(const SoapClient& c, const MoRef& collector,
                                            const MoRef& obj, std::string_view type,
                                            const std::vector<std::string>& paths,
                                            bool through_view) {
  std::string body = "<RetrievePropertiesEx xmlns=\"urn:vim25\">" + RefElem("_this", collector) +
                     "<specSet><propSet>" + TextElem("type", type);
  // Without paths the request states that no properties are wanted, so the result serves to list
  // object references alone.
  if (paths.empty()) body += "<all>false</all>";
  for (const auto& p : paths) body += TextElem("pathSet", p);
  body += "</propSet><objectSet>" + RefElem("obj", obj);
  // For a view the starting object is the ContainerView itself, which is not of the requested
  // type. It is skipped, and the selection set follows its "view" property to the members, which
  // are reported.
  if (through_view) {
    body +=
        "<skip>true</skip><selectSet xsi:type=\"TraversalSpec\"><type>ContainerView</type>"
        "<path>view</path><skip>false</skip></selectSet>";
  } else {
    body += "<skip>false</skip>";
  }
  body += "</objectSet></specSet><options/></RetrievePropertiesEx>";
  std::vector<ObjectContent> out;
  auto reply = c.Call(body);
  // The first reply and the continuation replies take the same route through the loop: check for
  // an error, append the objects, then look for a token. An error on a later page discards the
  // pages before it.
  for (int page = 0;; ++page) {
    if (!reply) return Fail(reply.error());
    const Node* rv = reply->Child("returnval");
    // A reply without returnval is how an empty result looks, so it is a success with whatever has
    // been gathered so far, possibly nothing.
    if (rv == nullptr) return out;
    if (Error err = AppendObjects(*rv, out)) return Fail(err);
    const std::string token = rv->ChildText("token");
    // The server sends a token only while more pages remain, so an empty one marks the last page.
    if (token.empty()) return out;
    // The limit counts the first reply too: with 1000 pages, page is 999 at the last one, and a
    // token still present there is an error rather than a silently shortened list. A 1000th page
    // without a token has already returned above.
    if (page + 1 >= kMaxPages)
      return Fail(
          Error::New("RetrievePropertiesEx: more than " + std::to_string(kMaxPages) + " pages"));
    // The token belongs to the collector that issued it, so the continuation must go to the same
    // collector reference as the first request.
    reply =
        c.Call("<ContinueRetrievePropertiesEx xmlns=\"urn:vim25\">" + RefElem("_this", collector) +
               TextElem("token", token) + "</ContinueRetrievePropertiesEx>");
  }
}

// Carries the HTTP status inside an Error, so that TransferStatus can read it back as a number
// without parsing the message.
struct TransferStatusDetail : errors::Detail {
  explicit TransferStatusDetail(int s) : status(s) {}
  int status;
};

// Turns a non-2xx transfer reply into an Error. Both branches attach the status detail, so
// TransferStatus works for 401 as well as for the rest; only 404 also gets a kind.
Error StatusError(const std::string& method, const std::string& url, const http::Response& resp) {
  const auto status = std::make_shared<TransferStatusDetail>(resp.status);
  if (resp.status == 401) {
    return FaultError("NotAuthenticated",
                      method + " " + url + ": " + resp.Status() + " (the session has ended)")
        .WithDetail(status);
  }
  Error err = Error::New(method + " " + url + ": " + resp.Status()).WithDetail(status);
  return resp.status == 404 ? err.WithKind(errors::kNotExist) : err;
}

}  // namespace

// Reads one object by starting the retrieval at the object itself, with its own type as the
// filter. The properties are flattened into one list of name and value; those the server left out
// are missing from it, so look values up by name and not by position.
Result<std::vector<std::pair<std::string, Node>>> RetrieveProperties(
    const SoapClient& c, const MoRef& collector, const MoRef& obj,
    const std::vector<std::string>& paths) {
  auto got = Retrieve(c, collector, obj, obj.type, paths, false);
  if (!got) return Fail(got.error());
  std::vector<std::pair<std::string, Node>> out;
  for (auto& o : *got) {
    for (auto& p : o.props) out.push_back(std::move(p));
  }
  return out;
}

std::string Object::String() const { return ref.String() + (path.empty() ? "" : " @ " + path); }

// The pointer refers into props: it is valid only while this ObjectContent lives and its props
// stay unchanged. The first entry of that name wins, and nullptr means the server sent none.
const Node* ObjectContent::Prop(std::string_view name) const {
  for (const auto& [n, v] : props) {
    if (n == name) return &v;
  }
  return nullptr;
}

Result<std::vector<ObjectContent>> RetrieveFromContainer(const SoapClient& c,
                                                         const ServiceContent& sc,
                                                         const MoRef& container,
                                                         std::string_view type,
                                                         const std::vector<std::string>& paths) {
  // TaskOf is used here for its reply handling only: the returnval is the reference of the new
  // view, not of a task. If the view cannot be created there is nothing to destroy, hence the
  // early return.
  auto view =
      TaskOf(c, "<CreateContainerView xmlns=\"urn:vim25\">" + RefElem("_this", sc.view_manager) +
                    RefElem("container", container) + TextElem("type", type) +
                    "<recursive>true</recursive></CreateContainerView>");
  if (!view) return Fail(view.error());
  // The error is not checked here but returned at the end, so that the view is destroyed after a
  // failed retrieval too. All pages have to be read before that, since the traversal starts from
  // the view.
  auto out = Retrieve(c, sc.property_collector, *view, type, paths, true);
  // The view is the server's memory; a failure to drop it changes nothing for the caller.
  (void)c.Call("<DestroyView xmlns=\"urn:vim25\">" + RefElem("_this", *view) + "</DestroyView>");
  return out;
}

Result<Node> RetrieveProperty(const SoapClient& c, const ServiceContent& sc, const MoRef& obj,
                              const std::string& path) {
  auto got = RetrieveProperties(c, sc.property_collector, obj, {path});
  if (!got) return Fail(got.error());
  // The result is matched by its name, and a property the server left out becomes an empty node. A
  // caller therefore cannot tell an absent property from an empty value.
  for (auto& [name, val] : *got) {
    if (name == path) return std::move(val);
  }
  return Node{};
}

// Walks from the object up through its parents, one retrieval per level, putting each name in
// front. For a datastore the path grows from "/LocalDS_0" to "/datastore/LocalDS_0" to
// "/DC0/datastore/LocalDS_0", and the walk ends when it reaches the root folder. The depth limit
// also ends a walk whose parents form a loop.
Result<std::string> InventoryPath(const SoapClient& c, const ServiceContent& sc, const MoRef& obj) {
  std::string path;
  MoRef at = obj;
  for (int depth = 0; depth < kMaxPathDepth; ++depth) {
    // Tested before the name is read, so the root folder's own name stays out of the path. An
    // empty path here means the object asked for is the root folder, which is "/".
    if (at == sc.root_folder) return path.empty() ? std::string("/") : path;
    auto got = Retrieve(c, sc.property_collector, at, at.type, {"name", "parent"}, false);
    if (!got) return Fail(got.error());
    if (got->empty()) return Fail(Error::New("no object " + at.String()));
    const Node* name = got->front().Prop("name");
    const Node* parent = got->front().Prop("parent");
    // An object without a readable name is shown by its reference value, such as "datastore-61",
    // so that the level is not lost from the path.
    path = "/" + (name == nullptr ? at.value : name->text) + path;
    // An object without a parent ends the walk even though it is not the root folder; its name is
    // then the first part of the path.
    if (parent == nullptr || parent->text.empty()) return path;
    at = MoRef::From(*parent);
  }
  return Fail(Error::New("inventory path of " + obj.String() + ": deeper than " +
                         std::to_string(kMaxPathDepth)));
}

// Fetches the name of each object of the type below the container and compares here, exactly and
// with case. The cost grows with the inventory, not with the number of matches. The inventory path
// is looked up only once the match is known to be unique.
Result<Object> FindByName(const SoapClient& c, const ServiceContent& sc, const MoRef& container,
                          std::string_view type, std::string_view name) {
  auto all = RetrieveFromContainer(c, sc, container, type, {"name"});
  if (!all) return Fail(all.error());
  std::vector<MoRef> found;
  for (const auto& o : *all) {
    if (const Node* n = o.Prop("name"); n != nullptr && n->text == name) found.push_back(o.obj);
  }
  if (found.empty())
    return Fail(Error::New(std::string(type) + " '" + std::string(name) + "' not found"));
  if (found.size() > 1) {
    return Fail(Error::New("path '" + std::string(name) + "' resolves to multiple " +
                           std::string(type) + "s"));
  }
  auto path = InventoryPath(c, sc, found.front());
  if (!path) return Fail(path.error());
  return Object{found.front(), std::string(name), *path};
}

std::string DatastorePath(std::string_view datastore, std::string_view path) {
  return "[" + std::string(datastore) + "] " + std::string(path);
}

Result<MoRef> StartDatastoreSearch(const SoapClient& c, const MoRef& browser,
                                   std::string_view datastore_path,
                                   const std::vector<std::string>& patterns, bool sub_folders) {
  // The two searches take the same arguments, so only the element name differs; it has to be the
  // same in the opening and the closing tag.
  const std::string method =
      sub_folders ? "SearchDatastoreSubFolders_Task" : "SearchDatastore_Task";
  std::string body = "<" + method + " xmlns=\"urn:vim25\">" + RefElem("_this", browser) +
                     TextElem("datastorePath", datastore_path) +
                     "<searchSpec><details><fileType>true</fileType><fileSize>true</fileSize>"
                     "<modification>true</modification><fileOwner>true</fileOwner></details>";
  for (const auto& p : patterns) body += TextElem("matchPattern", p);
  body += "</searchSpec></" + method + ">";
  return TaskOf(c, body);
}

// Accepts both result shapes, since a search of one folder yields a single result and a search
// with sub-folders an array. An array without children is a valid, empty result. One unreadable
// size or time fails the whole decoding, so callers do not act on a partly wrong listing.
Result<std::vector<FolderResult>> DecodeSearchResult(const Node& result) {
  auto folder = [](const Node& n) -> Result<FolderResult> {
    FolderResult r;
    r.folder_path = n.ChildText("folderPath");
    for (const Node* f : n.Children("file")) {
      FileEntry e;
      e.path = f->ChildText("path");
      e.type = f->xsi_type.empty() ? "FileInfo" : f->xsi_type;
      if (const Node* s = f->Child("fileSize")) {
        // The text has to be a whole, non-negative number: "2048" passes, while "2048x", "-1" and
        // an empty element are errors. A file without a fileSize element keeps size 0. The message
        // quotes at most 64 characters of the bad text.
        auto [p, ec] = std::from_chars(s->text.data(), s->text.data() + s->text.size(), e.size);
        if (ec != std::errc() || p != s->text.data() + s->text.size() || e.size < 0) {
          return Fail(Error::New("search result: bad fileSize " +
                                 gofmt::Sprintf("%q", s->text.substr(0, 64))));
        }
      }
      // A missing or empty time is allowed and leaves the default time point, the clock's epoch; a
      // text that does not parse is an error.
      if (const Node* m = f->Child("modification"); m != nullptr && !m->text.empty()) {
        auto t = gofmt::ParseRFC3339(m->text);
        if (!t) return Fail(Error::Wrap(t.error(), "search result: bad modification time"));
        e.modification = *t;
      }
      r.files.push_back(std::move(e));
    }
    return r;
  };
  std::vector<FolderResult> out;
  if (result.xsi_type == "ArrayOfHostDatastoreBrowserSearchResults") {
    for (const auto& child : result.children) {
      auto r = folder(child);
      if (!r) return Fail(r.error());
      out.push_back(std::move(*r));
    }
    return out;
  }
  if (result.xsi_type == "HostDatastoreBrowserSearchResults") {
    auto r = folder(result);
    if (!r) return Fail(r.error());
    out.push_back(std::move(*r));
    return out;
  }
  const std::string type = result.xsi_type.empty() ? "<nil>" : "types." + result.xsi_type;
  return Fail(Error::New("VMWare API unknown result type: " + type));
}

Result<std::optional<FileEntry>> StatDatastoreFile(const SoapClient& c, const ServiceContent& sc,
                                                   const MoRef& browser, std::string_view datastore,
                                                   std::string_view path,
                                                   std::chrono::seconds task_limit) {
  // Splits at the last slash: "dir/sub/a.vmdk" searches "[ds] dir/sub" for "a.vmdk". Without a
  // slash the folder is empty and the search runs in "[ds] ", the datastore's root.
  const size_t slash = path.rfind('/');
  const std::string_view dir =
      slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  const std::string base(slash == std::string_view::npos ? path : path.substr(slash + 1));
  auto task = StartDatastoreSearch(c, browser, DatastorePath(datastore, dir), {base}, false);
  if (!task) return Fail(task.error());
  auto done = WaitForTask(c, sc.property_collector, *task, task_limit);
  if (!done) {
    // The search task fails with this fault when the folder does not exist, which here is the
    // answer "no such file". Other failures, such as an ended session or an exceeded wait, stay
    // errors, so that "unknown" is not taken for "absent".
    if (FaultType(done.error()) == "FileNotFound") return std::optional<FileEntry>();
    return Fail(done.error());
  }
  auto folders = DecodeSearchResult(done->result);
  if (!folders) return Fail(folders.error());
  for (auto& f : *folders) {
    for (auto& e : f.files) {
      // The base name was sent as a match pattern, so the server may return other names when it
      // holds a wildcard such as "*". Comparing again keeps only the literal name.
      if (e.path == base && !e.IsFolder()) return std::optional<FileEntry>(std::move(e));
    }
  }
  return std::optional<FileEntry>();
}

// The returned reference shows that the deletion was started. Whether the file is gone, or was
// there at all, is known only after WaitForTask on it.
Result<MoRef> DeleteDatastoreFile(const SoapClient& c, const ServiceContent& sc,
                                  std::string_view name, const MoRef& datacenter) {
  return TaskOf(c, "<DeleteDatastoreFile_Task xmlns=\"urn:vim25\">" +
                       RefElem("_this", sc.file_manager) + TextElem("name", name) +
                       RefElem("datacenter", datacenter) + "</DeleteDatastoreFile_Task>");
}

Result<MoRef> MoveDatastoreFile(const SoapClient& c, const ServiceContent& sc,
                                std::string_view source, std::string_view destination,
                                const MoRef& datacenter, bool force) {
  // Source and destination carry the same datacenter reference, so this moves files between
  // datastores of one datacenter but not across datacenters.
  return TaskOf(c, "<MoveDatastoreFile_Task xmlns=\"urn:vim25\">" +
                       RefElem("_this", sc.file_manager) + TextElem("sourceName", source) +
                       RefElem("sourceDatacenter", datacenter) +
                       TextElem("destinationName", destination) +
                       RefElem("destinationDatacenter", datacenter) +
                       TextElem("force", force ? "true" : "false") + "</MoveDatastoreFile_Task>");
}

Result<std::string> FolderURL(std::string_view soap_url, std::string_view path,
                              std::string_view dc_path, std::string_view datastore) {
  auto u = url::ParseRequestURI(soap_url);
  if (!u) return Fail(u.error());
  // Both parts go into the result, so a relative base, which would otherwise give a URL without a
  // host, is refused.
  if (u->scheme.empty() || u->host.empty())
    return Fail(Error::New("not an absolute URL: " + std::string(soap_url)));
  // Leading slashes are removed because the "/folder/" prefix already ends in one: "/dir/a" and
  // "dir/a" give the same URL.
  std::string p(path);
  while (p.starts_with("/")) p.erase(0, 1);
  return u->scheme + "://" + u->host + "/folder/" + url::PathEscape(p, true) +
         "?dcPath=" + url::QueryEscape(dc_path) + "&dsName=" + url::QueryEscape(datastore);
}

// Finds the status that StatusError attached. An error from the call limit or from the HTTP client
// has no such detail and gives 0, which is no HTTP status and so cannot be mistaken for one.
int TransferStatus(const Error& err) {
  const auto* d = err.As<TransferStatusDetail>();
  return d != nullptr ? d->status : 0;
}

Result<std::string> DownloadFile(const SoapClient& c, const std::string& url) {
  http::Request req;
  // The time allowed for the transfer comes from the client, as for a SOAP call; if it reports an
  // error, nothing is sent.
  auto limit = c.CallLimit();
  if (!limit) return Fail(limit.error());
  req.method = "GET";
  req.url = url;
  req.total_timeout = *limit;
  if (!c.Cookie().empty()) req.headers.Add("Cookie", "vmware_soap_session=" + c.Cookie());
  auto resp = c.Http().Do(req);
  if (!resp) return Fail(resp.error());
  // Integer division keeps the hundreds: 200 and 206 give 2 and pass, 302 gives 3 and is an error.
  // The body of an error reply is not returned.
  if (resp->status / 100 != 2) return Fail(StatusError("GET", url, *resp));
  return std::move(resp->body);
}

Error UploadFile(const SoapClient& c, const std::string& url, std::string content) {
  http::Request req;
  auto limit = c.CallLimit();
  if (!limit) return limit.error();
  req.method = "PUT";
  req.url = url;
  req.total_timeout = *limit;
  // The content is taken by value and moved into the request, so a caller that moves its string in
  // avoids a copy of a large file. To retry, it must keep its own copy.
  req.body = std::move(content);
  req.headers.Add("Content-Type", "application/octet-stream");
  if (!c.Cookie().empty()) req.headers.Add("Cookie", "vmware_soap_session=" + c.Cookie());
  auto resp = c.Http().Do(req);
  if (!resp) return resp.error();
  if (resp->status / 100 != 2) return StatusError("PUT", url, *resp);
  return {};
}

Result<std::optional<MoRef>> FindByUuid(const SoapClient& c, const ServiceContent& sc,
                                        const MoRef& datacenter, std::string_view uuid,
                                        bool vm_search, bool instance_uuid) {
  auto reply = c.Call("<FindByUuid xmlns=\"urn:vim25\">" + RefElem("_this", sc.search_index) +
                      RefElem("datacenter", datacenter) + TextElem("uuid", uuid) +
                      TextElem("vmSearch", vm_search ? "true" : "false") +
                      TextElem("instanceUuid", instance_uuid ? "true" : "false") + "</FindByUuid>");
  if (!reply) return Fail(reply.error());
  const Node* rv = reply->Child("returnval");
  // No match is a normal answer here, unlike in TaskOf, where an empty returnval is an error.
  if (rv == nullptr || rv->text.empty()) return std::optional<MoRef>();
  return std::optional<MoRef>(MoRef::From(*rv));
}

// The xsi type names the concrete class without its bases, so each kind is listed. PickSCSISlot
// ignores a controller whose type is not in this list.
bool Device::IsSCSIController() const {
  return type == "VirtualLsiLogicController" || type == "VirtualLsiLogicSASController" ||
         type == "ParaVirtualSCSIController" || type == "VirtualBusLogicController" ||
         type == "VirtualSCSIController";
}

Result<std::vector<Device>> VirtualMachineDevices(const SoapClient& c, const ServiceContent& sc,
                                                  const MoRef& vm) {
  // If the machine has no such property, the value is an empty node without children and the
  // result is an empty list, not an error.
  auto val = RetrieveProperty(c, sc, vm, "config.hardware.device");
  if (!val) return Fail(val.error());
  std::vector<Device> out;
  for (const auto& d : val->children) {
    Device dev;
    dev.type = d.xsi_type;
    // The defaults differ on purpose of matching: a device without a controller gets -1, which
    // does not equal the 0 of a device without a key. The unit numbers stay optional because 0 is
    // a real unit.
    dev.key = Int(d, "key").value_or(0);
    dev.controller_key = Int(d, "controllerKey").value_or(-1);
    dev.unit_number = Int(d, "unitNumber");
    dev.scsi_unit = Int(d, "scsiCtlrUnitNumber");
    if (const Node* b = d.Child("backing")) {
      dev.backing_type = b->xsi_type;
      dev.file_name = b->ChildText("fileName");
    }
    out.push_back(std::move(dev));
  }
  return out;
}

// Takes the controllers in list order and returns the lowest free unit of the first that has one.
// With controller 1000 at its own unit 7 and disks on units 0 and 1, the slot is 1000 and 2; with
// 0 to 6 in use it is 8. Nothing is reserved on the server, so the list should be fresh when the
// slot is used.
std::optional<Slot> PickSCSISlot(const std::vector<Device>& devices) {
  constexpr int32_t kUnits = 16;
  for (const auto& ctl : devices) {
    if (!ctl.IsSCSIController()) continue;
    bool taken[kUnits] = {};
    taken[ctl.scsi_unit.value_or(7)] = true;
    for (const auto& d : devices) {
      // Devices on other controllers, without a unit, or with a unit outside 0 to 15 do not count;
      // the range test also keeps the index within the array.
      if (d.controller_key == ctl.key && d.unit_number && *d.unit_number >= 0 &&
          *d.unit_number < kUnits) {
        taken[*d.unit_number] = true;
      }
    }
    for (int32_t u = 0; u < kUnits; ++u) {
      if (!taken[u]) return Slot{ctl.key, u};
    }
  }
  return std::nullopt;
}

std::string AddDiskSpec(const Slot& slot, std::string_view file_name, const MoRef& datastore,
                        std::string_view disk_mode, bool thin) {
  // The key -1 is a placeholder for a device that does not exist yet; the server assigns the real
  // key. The controller key and unit come from the slot and must refer to the machine that
  // ReconfigVM is called on.
  return "<spec><deviceChange><operation>add</operation><device "
         "xsi:type=\"VirtualDisk\"><key>-1</key>"
         "<backing xsi:type=\"VirtualDiskFlatVer2BackingInfo\">" +
         TextElem("fileName", file_name) + RefElem("datastore", datastore) +
         TextElem("diskMode", disk_mode) + TextElem("thinProvisioned", thin ? "true" : "false") +
         "</backing>" + TextElem("controllerKey", std::to_string(slot.controller_key)) +
         TextElem("unitNumber", std::to_string(slot.unit)) +
         "<capacityInKB>0</capacityInKB></device></deviceChange></spec>";
}

// The spec is inserted verbatim, so it has to be a complete spec element, such as the one
// AddDiskSpec returns.
Result<MoRef> ReconfigVM(const SoapClient& c, const MoRef& vm, std::string_view spec) {
  return TaskOf(c, "<ReconfigVM_Task xmlns=\"urn:vim25\">" + RefElem("_this", vm) +
                       std::string(spec) + "</ReconfigVM_Task>");
}

Result<std::string> QueryVirtualDiskUuid(const SoapClient& c, const ServiceContent& sc,
                                         std::string_view name, const MoRef& datacenter) {
  // This method answers directly with the UUID instead of starting a task, so the reply is read
  // here and there is nothing to wait for.
  auto reply = c.Call("<QueryVirtualDiskUuid xmlns=\"urn:vim25\">" +
                      RefElem("_this", sc.virtual_disk_manager) + TextElem("name", name) +
                      RefElem("datacenter", datacenter) + "</QueryVirtualDiskUuid>");
  if (!reply) return Fail(reply.error());
  const Node* rv = reply->Child("returnval");
  if (rv == nullptr || rv->text.empty())
    return Fail(Error::New("QueryVirtualDiskUuid: no UUID in the reply"));
  return rv->text;
}

}  // namespace tolvo::lib::vsphere
