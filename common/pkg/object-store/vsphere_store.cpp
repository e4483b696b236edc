/*
 * Turns each object operation into vSphere requests: the name is checked, made a path below
 * datastorePath, and sent as SOAP calls, datastore tasks or HTTP transfers. The client, service
 * content, datacenter, datastore and browser that NewVMWareVSphereStore fills in must be there
 * before an operation runs. An operation starts with one re-login, counted in a local that its
 * Marked calls share. A task is started first and then followed through wait, which reports how it
 * ended; reads and deletes turn the FileNotFound fault into not-exist, a listing into an empty
 * result.
 */
#include "common/pkg/object-store/vsphere_store.h"

#include <ctime>
#include <iostream>

#include "common/pkg/util/uid/uid.h"
#include "lib/gofmt/gofmt.h"
#include "lib/url/url.h"

namespace tolvo::objectstore {

namespace vs = lib::vsphere;
using lib::gofmt::Sprintf;

namespace {

constexpr std::string_view kUserAgent = "Tolvo";
constexpr std::string_view kPartialAlphabet = "abcdefghijklmnopqrstuvwxyz";
// Seven of 26 letters give about 8 billion names, so two uploads of one object are unlikely to
// share a temporary file.
constexpr size_t kPartialLetters = 7;

// The parts joined with "/" and cleaned; "" when every part is empty.
std::string JoinClean(std::string_view a, std::string_view b) {
  std::string joined(a);
  // The slash goes in only between two non-empty parts: "" and "x" give "x", not "/x", so a store
  // without a datastore path still gets relative names.
  if (!joined.empty() && !b.empty()) joined += "/";
  joined += b;
  return joined.empty() ? std::string() : CleanPath(joined);
}

// A line on standard error as Go's default logger writes it: "YYYY/MM/DD HH:MM:SS msg".
void StderrLine(const std::string& msg) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills the local tm instead of the static buffer that localtime shares between
  // callers. With a four-digit year the stamp below takes 19 characters and the terminating zero.
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::cerr << stamp << " " << msg << std::endl;
}

}  // namespace

bool isNotAuthenticated(const Error& err) { return vs::IsNotAuthenticated(err); }
bool isNotADirectory(const Error& err) { return vs::FaultType(err) == "FileNotFound"; }
Error vsphereErrorToNotExist(const Error& err) {
  return vs::FaultType(err) == "FileNotFound" ? ErrNotExist() : err;
}

Result<ObjectStorePtr> NewVMWareVSphereStore(const std::string& api_url, bool insecure,
                                             const std::string& user, const std::string& password,
                                             const std::string& datacenter,
                                             const std::string& datastore,
                                             const std::string& datastore_path,
                                             const VSphereStoreOptions& options) {
  std::string sdk = api_url;
  // One trailing slash is dropped, so an address with or without it leads to the same "/sdk"
  // endpoint.
  if (sdk.ends_with("/")) sdk.pop_back();
  sdk += "/sdk";
  auto parsed = lib::url::ParseRequestURI(sdk);
  // A request URI may be a bare path: an empty api_url gives "/sdk", which has neither scheme nor
  // host and is refused before a client is made.
  if (parsed && (parsed->scheme.empty() || parsed->host.empty())) {
    parsed = Fail(Error::New("the address has no scheme or host"));
  }
  if (!parsed)
    return Fail(Error::Wrap(parsed.error(), Sprintf("cannot parse vSphere api url %s", sdk)));

  auto store = std::make_shared<VMWareVSphereStore>();
  store->vSphereClient = std::make_unique<vs::SoapClient>(vs::SoapOptions{
      .url = sdk,
      .insecure = insecure,
      .root_ca_pem = options.root_ca_pem,
      .user_agent = std::string(kUserAgent),
      .call_timeout = options.call_timeout,
      .proxy_from_environment = options.proxy_from_environment,
  });
  store->task_limit = options.task_limit;
  // Read before the login, because the service content names the session manager that Login and
  // Logout address.
  auto sc = store->vSphereClient->RetrieveServiceContent();
  if (!sc) return Fail(Error::Wrap(sc.error(), "cannot create vSphere api client"));
  store->service = *sc;
  store->username = user;
  store->password = password;
  store->datastorePath = datastore_path;
  // A failed login returns directly, as there is no session to end yet; the message masks the
  // password.
  if (Error err = store->vSphereClient->Login(sc->session_manager, user, password)) {
    return Fail(Error::Wrap(
        err, Sprintf("cannot login vSphere: url=%s, username=%s, password=*****", sdk, user)));
  }
  // From here a failure ends the session it started.
  auto fail = [&](Error err) -> Result<ObjectStorePtr> {
    (void)store->vSphereClient->Logout(sc->session_manager);
    return Fail(err);
  };
  auto dc = vs::FindByName(*store->vSphereClient, *sc, sc->root_folder, "Datacenter", datacenter);
  if (!dc) return fail(Error::Wrap(dc.error(), Sprintf("cannot find Datacenter %s", datacenter)));
  store->datacenter = *dc;
  // The search starts at the datacenter just found, so a datastore of the same name in another
  // datacenter is not taken.
  auto ds = vs::FindByName(*store->vSphereClient, *sc, dc->ref, "Datastore", datastore);
  if (!ds)
    return fail(Error::Wrap(
        ds.error(), Sprintf("cannot find datastore %q datacenter: %q", datastore, datacenter)));
  store->datastore = *ds;
  // stat searches through this browser, so a datastore that yields none fails the construction. A
  // failed read and an empty answer share one message and differ in the wrapped cause.
  auto browser = vs::RetrieveProperty(*store->vSphereClient, *sc, ds->ref, "browser");
  if (!browser || browser->text.empty()) {
    return fail(
        Error::Wrap(browser ? Error::New("no browser") : browser.error(),
                    Sprintf("cannot find datastore %q datacenter: %q", datastore, datacenter)));
  }
  store->browser = vs::MoRef::From(*browser);
  return ObjectStorePtr(store);
}

// This plain form serves the folder URL and stat; move, delete and search tasks take the bracketed
// form that vs::DatastorePath builds from it.
std::string VMWareVSphereStore::filePath(std::string_view name) const {
  return JoinClean(datastorePath, name);
}

std::string VMWareVSphereStore::datastoreFilePath(std::string_view name) const {
  return vs::DatastorePath(datastore.name, JoinClean(datastorePath, name));
}

Result<bool> VMWareVSphereStore::tryRelogin(const Error& err, int& relogins_left) {
  if (!err) return false;
  if (!isNotAuthenticated(err)) return Fail(err);
  if (relogins_left <= 0)
    return Fail(Error::Wrap(err, "Getting NotAuthenticated after successful (?) login attempt"));
  // Counted before the login is tried, so a failed login uses up the attempt as well.
  --relogins_left;
  if (Error login = vSphereClient->Login(service.session_manager, username, password)) {
    return Fail(Error::Wrap(login, "vSphere ObjectStore: refreshing session"));
  }
  return true;
}

// Runs the request, and once more after a re-login when tryRelogin asks for it.
template <typename F>
auto VMWareVSphereStore::Marked(int& relogins_left, F request) -> decltype(request()) {
  // The loop ends because each repeat takes one from relogins_left: starting at 1, the request
  // runs at most twice. The counter belongs to the caller, so a re-login spent on stat is gone for
  // the download or delete that follows.
  for (;;) {
    auto got = request();
    Error err;
    // An Error is true when something failed, a Result when it succeeded, so the two need separate
    // tests to bring out the error.
    if constexpr (std::is_same_v<decltype(got), Error>) {
      err = got;
    } else {
      if (got) return got;
      err = got.error();
    }
    if (!err) return got;
    auto retry = tryRelogin(err, relogins_left);
    if (!retry) {
      if constexpr (std::is_same_v<decltype(got), Error>) {
        return retry.error();
      } else {
        return Fail(retry.error());
      }
    }
    if (!*retry) return got;
  }
}

Result<vs::TaskResult> VMWareVSphereStore::wait(const vs::MoRef& task) const {
  return vs::WaitForTask(*vSphereClient, service.property_collector, task, task_limit);
}

Result<VMWareVSphereStore::Stat> VMWareVSphereStore::stat(const std::string& file_path) const {
  auto entry = vs::StatDatastoreFile(*vSphereClient, service, browser, datastore.name, file_path,
                                     task_limit);
  if (!entry) return Fail(entry.error());
  // The outer result is the search itself, the inner one the entry: a search that ran but found
  // nothing becomes not-exist, while a failed search keeps its own error for Marked to examine.
  if (!*entry) return Fail(ErrNotExist());
  return Stat{(*entry)->size, (*entry)->modification};
}

std::string VMWareVSphereStore::datacenterPath() const {
  // Without an inventory path the bare name is used; a path such as "/DC1" becomes "DC1".
  std::string p = datacenter.path.empty() ? datacenter.name : datacenter.path;
  while (p.starts_with("/")) p.erase(0, 1);
  return p;
}

ListResult VMWareVSphereStore::ListObjects(std::string_view prefix) {
  if (Error err = IsValidRelPath(prefix)) return {{}, err};
  int relogins = 1;
  // Besides refreshing the browser, this read settles the session: it is the one request here
  // under Marked, and the search and its wait below are not repeated.
  auto found = Marked(relogins, [&]() -> Result<vs::Node> {
    return vs::RetrieveProperty(*vSphereClient, service, datastore.ref, "browser");
  });
  if (!found) return {{}, Error::Wrap(found.error(), "ListObjects: getting browser object")};
  browser = vs::MoRef::From(*found);
  if (browser.empty())
    return {{}, Error::New("ListObjects: getting browser object: the datastore has no browser")};
  const std::string folder = datastoreFilePath(prefix);
  auto task = vs::StartDatastoreSearch(*vSphereClient, browser, folder, {"*"}, true);
  if (!task)
    return {
        {},
        Error::Wrap(task.error(), Sprintf("ListObject: starting search with prefix %q", prefix))};
  auto done = wait(*task);
  if (!done) {
    // Only the wait is checked for the missing folder; an error from starting the search is
    // returned as an error.
    if (isNotADirectory(done.error())) return {};
    return {{},
            Error::Wrap(done.error(), Sprintf("ListObject: WaitForResult with prefix %q", prefix))};
  }
  auto results = vs::DecodeSearchResult(done->result);
  if (!results) return {{}, results.error()};
  ListResult out;
  for (const auto& r : *results) {
    // "[ds] secret-store/data/node" -> "data/node"; the store's own folder -> "".
    std::string dir = r.folder_path;
    // For "[ds] secret-store/data/node/" the bracketed part goes first, then the blank, then the
    // trailing slash, which leaves "secret-store/data/node".
    if (dir.starts_with("[")) {
      if (const size_t close = dir.find(']'); close != std::string::npos)
        dir = dir.substr(close + 1);
    }
    while (!dir.empty() && (dir.front() == ' ' || dir.front() == '\t')) dir.erase(0, 1);
    while (!dir.empty() && (dir.back() == ' ' || dir.back() == '\t' || dir.back() == '/'))
      dir.pop_back();
    if (!datastorePath.empty()) {
      // Cleaned the same way as in JoinClean, so that a configured path with a surplus slash still
      // matches the folders found.
      const std::string own = CleanPath(datastorePath);
      if (dir == own) {
        dir.clear();
      } else if (dir.starts_with(own + "/")) {
        // The "/" in the test keeps a sibling such as "secret-store-old" from matching. Here 13
        // characters are cut, the 12 of "secret-store" and the slash, which leaves "data/node".
        dir.erase(0, own.size() + 1);
      }
    }
    for (const auto& e : r.files) {
      // The search is recursive, so the files of a subfolder come in a result of their own and the
      // folder entry adds no object.
      if (e.IsFolder()) continue;
      out.objects.push_back(ObjectInfo{JoinClean(dir, e.path), e.size, e.modification, "", ""});
    }
  }
  return out;
}

InfoResult VMWareVSphereStore::GetObjectInfo(std::string_view name) {
  if (Error err = IsValidRelPath(name)) return {std::nullopt, err};
  int relogins = 1;
  const std::string file = filePath(name);
  auto st = Marked(relogins, [&] { return stat(file); });
  if (!st) return {std::nullopt, vsphereErrorToNotExist(st.error())};
  return {ObjectInfo{std::string(name), st->size, st->mod_time, "", ""}, {}};
}

GetResult VMWareVSphereStore::GetObjectIfModified(std::string_view name, std::string_view) {
  if (Error err = IsValidRelPath(name)) return {std::nullopt, "", err};
  int relogins = 1;
  const std::string file = filePath(name);
  // stat goes first because it supplies size and time, and because a missing file ends here as
  // not-exist before a transfer begins.
  auto st = Marked(relogins, [&] { return stat(file); });
  if (!st) return {std::nullopt, "", vsphereErrorToNotExist(st.error())};
  auto url = vs::FolderURL(vSphereClient->Options().url, file, datacenterPath(), datastore.name);
  if (!url)
    return {std::nullopt, "",
            Error::Wrap(url.error(), Sprintf("cannot find datastore file: fileName=%s", file))};
  auto content = Marked(relogins, [&] { return vs::DownloadFile(*vSphereClient, *url); });
  if (!content) {
    // An error reply is the download's failure; a transfer that failed is its content's.
    const char* what = vs::TransferStatus(content.error()) != 0
                           ? "cannot find datastore file: fileName=%s"
                           : "cannot read datastore file: fileName=%s";
    return {std::nullopt, "", Error::Wrap(content.error(), Sprintf(what, file))};
  }
  // Size and time are what stat saw before the transfer; they are not derived from the content.
  return {ObjectInfo{std::string(name), st->size, st->mod_time, "", ""}, std::move(*content), {}};
}

Error VMWareVSphereStore::removeTemporary(const std::string& temporary) const {
  auto task = vs::DeleteDatastoreFile(*vSphereClient, service,
                                      vs::DatastorePath(datastore.name, temporary), datacenter.ref);
  if (!task) return task.error();
  // Starting the task does not mean the file is gone; the wait tells whether the deletion
  // succeeded.
  auto done = wait(*task);
  return done ? Error() : done.error();
}

Error VMWareVSphereStore::PutObject(std::string_view name, std::string content, TimePoint) {
  if (Error err = IsValidObjectName(name)) return err;
  int relogins = 1;
  const std::string file = filePath(name);
  // The temporary file lies beside its target, for example
  // "secret-store/data/node/x.abcdefg-partial", so the move only renames within one folder.
  const std::string temporary =
      Sprintf("%s.%s-partial", file, util::uid::RandomString(kPartialAlphabet, kPartialLetters));
  auto url =
      vs::FolderURL(vSphereClient->Options().url, temporary, datacenterPath(), datastore.name);
  if (!url) return Error::Wrap(url.error(), Sprintf("cannot write datastore file: %s", temporary));
  // Every attempt sends the whole content.
  if (Error err = Marked(relogins, [&] { return vs::UploadFile(*vSphereClient, *url, content); })) {
    return Error::Wrap(err, Sprintf("cannot write datastore file: %s", temporary));
  }
  // The lambda runs at once and moved holds its Error, so an empty moved means success. The final
  // true forces the move over an existing file, which replacing an object depends on.
  auto moved = [&]() -> Error {
    auto task =
        vs::MoveDatastoreFile(*vSphereClient, service, vs::DatastorePath(datastore.name, temporary),
                              vs::DatastorePath(datastore.name, file), datacenter.ref, true);
    if (!task) return task.error();
    auto done = wait(*task);
    return done ? Error() : done.error();
  }();
  if (!moved) return {};
  // A failed cleanup is logged and not returned: the caller gets the move's error, which is why
  // the write failed.
  if (Error del = removeTemporary(temporary)) {
    StderrLine(Sprintf("cannot remove temporary file: datastore=%q, file=%q, delErr: %v",
                       datastore.String(), temporary, del));
  }
  return Error::Wrap(
      moved, Sprintf("cannot move temporary file to permanent src: %s dest: %s DC: %s datastore:%s",
                     temporary, file, datacenter.String(), datastore.String()));
}

Error VMWareVSphereStore::DeleteObject(std::string_view name) {
  if (Error err = IsValidObjectName(name)) return err;
  int relogins = 1;
  const std::string file = filePath(name);
  // A folder of that name is no object: the delete would remove it with everything below.
  auto st = Marked(relogins, [&] { return stat(file); });
  if (!st) return vsphereErrorToNotExist(st.error());
  // Runs on whatever re-login stat left over. The file can vanish after stat, so a FileNotFound
  // from the start or from the wait is mapped to not-exist too.
  auto task = Marked(relogins, [&] {
    return vs::DeleteDatastoreFile(*vSphereClient, service, datastoreFilePath(name),
                                   datacenter.ref);
  });
  if (!task) return vsphereErrorToNotExist(task.error());
  auto done = wait(*task);
  if (!done) return vsphereErrorToNotExist(done.error());
  return {};
}

// Meant as the last call: the credentials stay in the store, so a later operation that meets
// NotAuthenticated would log in again and open a new session.
Error VMWareVSphereStore::Close() { return vSphereClient->Logout(service.session_manager); }

}  // namespace tolvo::objectstore
