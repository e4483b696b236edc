#include "testing/fakevcd/fake_vcd.h"

#include <algorithm>
#include <ctime>
#include <set>

#include "lib/base64/base64.h"
#include "lib/fs/fs.h"
#include "lib/xmlrec/xmlrec.h"

namespace tolvo::testing::fakevcd {
namespace {

constexpr const char* kXmlns = "http://www.vmware.com/vcloud/v1.5";
constexpr const char* kContentType = "application/vnd.vmware.vcloud+xml;version=20.0";

std::string Esc(std::string_view s) {
  std::string out;
  lib::xmlrec::AppendEscaped(out, s);
  return out;
}

// Each search resumes behind the text just inserted, so the replacement may contain the searched
// text itself. VmXML needs this when it puts items in front of a closing tag and keeps the tag;
// searching from the same place again would never end. The searched text must not be empty, since
// an empty text is found everywhere.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Anything but a hex digit counts as 0, so a malformed escape decodes to some byte instead of
// failing.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// Decodes form encoding: a plus becomes a blank, and %41 becomes 4 * 16 + 1 = 65, the letter A. An
// escape cut short at the end, such as %4, fails the length test and is copied as it stands.
std::string FormDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits at the separators first and decodes afterwards, so an encoded & or = inside a value
// doesn't split it. A name without = maps to an empty value, and of a repeated name the last value
// stays.
std::map<std::string, std::string> ParseQuery(std::string_view raw) {
  std::map<std::string, std::string> out;
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    const size_t eq = pair.find('=');
    out[FormDecode(pair.substr(0, eq))] =
        eq == std::string_view::npos ? "" : FormDecode(pair.substr(eq + 1));
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
  }
  return out;
}

// An empty body goes out without a content type, as in the 204 answers. Callers with a body that
// isn't XML have to fill the response themselves, as the download route in Builtin does.
void Answer(lib::http::ServerResponse& resp, int status, std::string body) {
  resp.status = status;
  resp.body = std::move(body);
  resp.content_type = resp.body.empty() ? "" : kContentType;
}

// The value of an attribute in a small XML body (the fake reads only what it needs).
std::string AttrOf(const std::string& body, const std::string& name) {
  // The leading blank keeps a search for name from matching the tail of a longer attribute such as
  // rename. The first match in the body wins, whichever element it belongs to, and the value comes
  // back with its XML escapes still in place.
  const std::string key = " " + name + "=\"";
  const size_t at = body.find(key);
  if (at == std::string::npos) return "";
  const size_t end = body.find('"', at + key.size());
  // Without a closing quote end is npos, and the length is then so large that substr returns the
  // rest of the body.
  return body.substr(at + key.size(), end - at - key.size());
}

// The current time as the API writes it ("2026-12-15T10:00:00.000Z").
std::string Now() {
  // The time is UTC in whole seconds, with the milliseconds fixed at 000. gmtime_r writes to the
  // local struct, so a test thread and a server thread can both be in here at once.
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
  return buf;
}

}  // namespace

// The major code is only written into the body. The HTTP status goes to Answer separately, so a
// caller has to pass the same number twice to keep them in agreement.
std::string ErrorBody(int major, const std::string& minor, const std::string& message) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error xmlns=\"") + kXmlns +
         "\" stackTrace=\"com.vmware.vcloud.api.presentation.service.Exception\" message=\"" +
         Esc(message) + "\" majorErrorCode=\"" + std::to_string(major) + "\" minorErrorCode=\"" +
         Esc(minor) + "\"/>";
}

Result<std::unique_ptr<FakeVcd>> FakeVcd::Start(Options options) {
  std::unique_ptr<FakeVcd> s(new FakeVcd());
  s->options_ = std::move(options);
  // Options and template directory are in place before the server starts, because a request may
  // reach the handler as soon as the port is open.
  s->docs_dir_ = TOLVO_FAKEVCD_DOCS;
  lib::http::ServerOptions opts;
  opts.cert_chain_pem = s->options_.cert_pem;
  opts.key_pem = s->options_.key_pem;
  opts.threads = 2;
  // A certificate chain in the options is what makes Base hand out https links.
  s->tls_ = !opts.cert_chain_pem.empty();
  // The handler keeps this plain pointer. The object lives on the heap, so its address stays the
  // same when the unique_ptr is moved out to the caller.
  FakeVcd* self = s.get();
  auto server = LoopbackServer::Start(
      opts, [self](const lib::http::ServerRequest& req, lib::http::ServerResponse& resp) {
        self->Handle(req, resp);
      });
  if (!server) return Fail(server.error());
  s->server_ = std::move(*server);
  return s;
}

// The handlers point at this object: it may go only once serving has ended.
FakeVcd::~FakeVcd() { server_.reset(); }

// The port is read from the running server, so this can be called only once server_ is set. It
// takes no lock, which is why methods that hold mu_ may call it.
std::string FakeVcd::Base() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(server_->Port());
}

// Fills {BASE} so that the links in a template lead back to this server. A template that can't be
// read gives an empty string rather than an error, and a route that sends it unchanged then
// answers with its usual status and no body.
std::string FakeVcd::Doc(const std::string& name) const {
  auto doc = lib::fs::ReadFile(docs_dir_ + "/" + name);
  return doc ? ReplaceAll(*doc, "{BASE}", Base()) : "";
}

// Returns a copy made under the lock, since requests may go on adding entries while a test looks
// at the result.
std::vector<Recorded> FakeVcd::Journal() const {
  std::lock_guard<std::mutex> lock(mu_);
  return journal_;
}

void FakeVcd::ClearJournal() {
  std::lock_guard<std::mutex> lock(mu_);
  journal_.clear();
}

// Filters the copy that Journal returns and must not lock mu_ itself: Journal does, and a
// std::mutex can't be locked twice by one thread. The path has to match in full, unlike the prefix
// in ScriptNth.
std::vector<Recorded> FakeVcd::Sent(const std::string& method, const std::string& path) const {
  std::vector<Recorded> out;
  for (auto& r : Journal()) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

// Replies planted for the same method and path queue up. Handle uses each one once, in the order
// added, and when the queue is empty the request gets the built-in answer again.
void FakeVcd::Script(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  scripted_[{method, path}].push_back(std::move(reply));
}

// n is the number of matching requests to let pass first: 0 answers the next match, 2 answers the
// third. The path is compared as a prefix, and the reply is used once.
void FakeVcd::ScriptNth(const std::string& method, const std::string& path_prefix, int n,
                        Reply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  nth_.push_back(NthReply{method, path_prefix, n, std::move(reply)});
}

void FakeVcd::PrefixGatewayNamespace(bool prefixed) {
  std::lock_guard<std::mutex> lock(mu_);
  prefixed_gateway_ = prefixed;
}

void FakeVcd::RefuseDuplicateNames(bool refuse) {
  std::lock_guard<std::mutex> lock(mu_);
  refuse_duplicates_ = refuse;
}

// Tokens stay in the list, and this index marks how many from its start are stale. With two tokens
// issued it becomes 2, so both are refused while the next one, stored at index 2, is accepted.
// LastToken still returns the newest token even if it is stale.
void FakeVcd::ExpireTokens() {
  std::lock_guard<std::mutex> lock(mu_);
  expired_before_ = tokens_.size();
}

std::string FakeVcd::LastToken() const {
  std::lock_guard<std::mutex> lock(mu_);
  return tokens_.empty() ? "" : tokens_.back();
}

// Registers a task that shows the given statuses one after another as it is polled, and returns
// the link to poll. The list needs at least one entry, because TaskXML always picks one from it.
std::string FakeVcd::NewTask(std::vector<std::string> statuses, const std::string& name,
                             const std::string& description) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string id = std::to_string(next_id_++);
  tasks_[id] = TaskState{name, description, std::move(statuses), 0, false};
  return Base() + "/api/task/" + id;
}

// Only the part behind the last slash counts, so a full link or a bare id works. An unknown task
// reports 0, the same as one that was never polled.
int FakeVcd::TaskPolls(const std::string& href) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = tasks_.find(href.substr(href.rfind('/') + 1));
  return it == tasks_.end() ? 0 : it->second.polls;
}

// The item starts as uploaded and enabled for download, so a test can fetch it without going
// through the upload and enable steps. It has no upload task.
void FakeVcd::AddItem(const std::string& name, const std::string& content) {
  std::lock_guard<std::mutex> lock(mu_);
  Item item;
  item.id = next_id_++;
  item.name = name;
  item.content = content;
  item.uploaded = true;
  item.download_enabled = true;
  item.created = Now();
  items_.push_back(std::move(item));
}

std::vector<FakeVcd::Item> FakeVcd::Items() const {
  std::lock_guard<std::mutex> lock(mu_);
  return items_;
}

std::string FakeVcd::AddDisk(const std::string& name, int64_t size, const std::string& attached_vm,
                             int bus, int unit) {
  std::lock_guard<std::mutex> lock(mu_);
  const int id = next_id_++;
  disks_.push_back(DiskState{id, name, size, attached_vm, bus, unit});
  // A unit of -1 on an attached disk asks for the lowest free one. The disk is already in the list
  // by now, but its own -1 can't collide with the search, which starts at 1.
  if (!attached_vm.empty() && unit == -1) disks_.back().unit = FreeUnit(attached_vm, bus);
  return Base() + "/api/disk/" + std::to_string(id);
}

// The text goes into the hardware section unescaped, so it must be well-formed items. The key has
// to be the link exactly as AddVM returned it, because VmXML looks it up under that spelling.
// Repeated calls append.
void FakeVcd::AddHardwareItems(const std::string& vm_href, const std::string& items) {
  std::lock_guard<std::mutex> lock(mu_);
  extra_items_[vm_href] += items;
}

// Finds the lowest unit from 1 upwards that no disk on the same machine and bus uses: with 1 and 3
// taken it returns 2. Buses are counted apart, and there is no upper limit. The caller must hold
// mu_.
int FakeVcd::FreeUnit(const std::string& vm_href, int bus) const {
  for (int unit = 1;; ++unit) {
    bool used = false;
    for (const auto& d : disks_) used |= d.attached_vm == vm_href && d.bus == bus && d.unit == unit;
    if (!used) return unit;
  }
}

std::vector<FakeVcd::DiskState> FakeVcd::Disks() const {
  std::lock_guard<std::mutex> lock(mu_);
  return disks_;
}

// The pointer leads into the vector and is good only until a disk is added or erased. The caller
// must hold mu_ for as long as it uses the pointer.
FakeVcd::DiskState* FakeVcd::FindDisk(int id) {
  for (auto& disk : disks_) {
    if (disk.id == id) return &disk;
  }
  return nullptr;
}

// Reads disks_ without locking, so it must run under the lock that Handle holds.
std::string FakeVcd::VdcXML() const {
  std::string entities;
  for (const auto& disk : disks_) {
    entities += "        <ResourceEntity type=\"application/vnd.vmware.vcloud.disk+xml\" name=\"" +
                Esc(disk.name) + "\" href=\"" + Base() + "/api/disk/" + std::to_string(disk.id) +
                "\"/>\n";
  }
  return ReplaceAll(Doc("vdc.xml"), "{DISKS}", entities);
}

// The task argument is a link, not an id. It is given right after creation, so that the client
// finds a task to wait for inside the disk document; with an empty one the section is left out.
std::string FakeVcd::DiskXML(const DiskState& disk, const std::string& task) const {
  const std::string href = Base() + "/api/disk/" + std::to_string(disk.id);
  std::string xml =
      std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Disk xmlns=\"") + kXmlns +
      "\" size=\"" + std::to_string(disk.size) + "\" status=\"1\" name=\"" + Esc(disk.name) +
      "\" id=\"urn:vcloud:disk:" + std::to_string(disk.id) +
      "\" type=\"application/vnd.vmware.vcloud.disk+xml\" href=\"" + href +
      "\" busType=\"6\" busSubType=\"lsilogic\">\n" +
      "    <Link rel=\"edit\" type=\"application/vnd.vmware.vcloud.disk+xml\" href=\"" + href +
      "\"/>\n" + "    <Link rel=\"remove\" href=\"" + href + "\"/>\n" +
      "    <Link rel=\"down\" type=\"application/vnd.vmware.vcloud.vms+xml\" href=\"" + href +
      "/attachedVms\"/>\n" + "    <Description>independent disk</Description>\n";
  if (!task.empty()) {
    xml +=
        "    <Tasks>\n        <Task status=\"running\" name=\"vdcCreateDisk\" "
        "type=\"application/vnd.vmware.vcloud.task+xml\" href=\"" +
        task + "\"/>\n    </Tasks>\n";
  }
  return xml + "</Disk>";
}

// The returned link has the same form as the one VmXML writes, which lets it serve as the
// attached_vm of AddDisk and as the key of AddHardwareItems.
std::string FakeVcd::AddVM(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  const int id = next_id_++;
  vms_.push_back(VmState{id, name, 2, 4096, 4, ""});
  return Base() + "/api/vApp/vm-" + std::to_string(id);
}

std::vector<FakeVcd::VmState> FakeVcd::VMs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return vms_;
}

// The pointer stays good until vms_ changes, and the caller must hold mu_.
FakeVcd::VmState* FakeVcd::FindVM(int id) {
  for (auto& vm : vms_) {
    if (vm.id == id) return &vm;
  }
  return nullptr;
}

// Fills the machine template from the model and inserts hardware items for the attached disks. The
// caller must hold mu_, since disks and extra items are read here as well.
std::string FakeVcd::VmXML(const VmState& vm) const {
  std::string xml = Doc("vm.xml");
  xml = ReplaceAll(xml, "{HREF}", Base() + "/api/vApp/vm-" + std::to_string(vm.id));
  xml = ReplaceAll(xml, "{NAME}", Esc(vm.name));
  xml = ReplaceAll(xml, "{ID}", std::to_string(vm.id));
  xml = ReplaceAll(xml, "{CPU}", std::to_string(vm.cpus));
  xml = ReplaceAll(xml, "{MEMORY}", std::to_string(vm.memory_mb));
  // The attached disks of the model, and a controller for each bus but 0.
  const std::string href = Base() + "/api/vApp/vm-" + std::to_string(vm.id);
  std::string items;
  std::set<int> buses;
  for (const auto& d : disks_) {
    // Attachment is a comparison of link texts, so every writer of attached_vm has to build it in
    // this form.
    if (d.attached_vm != href) continue;
    // The insert succeeds only for the first disk on a bus, so two disks on bus 1 share one
    // controller item. For bus 0 no controller is written.
    if (d.bus != 0 && buses.insert(d.bus).second) {
      items +=
          "        <ovf:Item>\n"
          "            <rasd:Address>" +
          std::to_string(d.bus) +
          "</rasd:Address>\n"
          "            <rasd:ElementName>SCSI Controller " +
          std::to_string(d.bus) +
          "</rasd:ElementName>\n"
          "            <rasd:InstanceID>" +
          std::to_string(10 + d.bus) +
          "</rasd:InstanceID>\n"
          "            <rasd:ResourceSubType>lsilogic</rasd:ResourceSubType>\n"
          "            <rasd:ResourceType>6</rasd:ResourceType>\n"
          "        </ovf:Item>\n";
    }
    items += "        <ovf:Item>\n";
    // A negative unit means that none is assigned, and the element is then missing altogether
    // instead of holding -1.
    if (d.unit >= 0)
      items += "            <rasd:AddressOnParent>" + std::to_string(d.unit) +
               "</rasd:AddressOnParent>\n";
    // Instance ids are derived, so that the references fit: a disk with id 7 on bus 1 gets 3007
    // and the parent 11, which is the 10 + 1 of its controller above. On bus 0 the parent is 2.
    // The capacity is the size in bytes shifted by 20 bits, so 1073741824 becomes 1024 MiB.
    items += "            <rasd:ElementName>" + Esc(d.name) +
             "</rasd:ElementName>\n"
             "            <rasd:HostResource vcloud:busType=\"6\" vcloud:busSubType=\"lsilogic\" "
             "vcloud:capacity=\"" +
             std::to_string(d.size >> 20) + "\" vcloud:disk=\"" + Base() + "/api/disk/" +
             std::to_string(d.id) +
             "\"></rasd:HostResource>\n"
             "            <rasd:InstanceID>" +
             std::to_string(3000 + d.id) +
             "</rasd:InstanceID>\n"
             "            <rasd:Parent>" +
             std::to_string(d.bus == 0 ? 2 : 10 + d.bus) +
             "</rasd:Parent>\n"
             "            <rasd:ResourceType>17</rasd:ResourceType>\n"
             "        </ovf:Item>\n";
  }
  if (auto extra = extra_items_.find(href); extra != extra_items_.end()) items += extra->second;
  // The items go in front of the closing tag, which is put back behind them. The search text
  // includes the four blanks of indentation, so a template indented otherwise would lose the items
  // without any error.
  xml = ReplaceAll(xml, "    </ovf:VirtualHardwareSection>",
                   items + "    </ovf:VirtualHardwareSection>");
  // This runs after the extra items are in, so a {STATUS} inside them is filled too.
  return ReplaceAll(xml, "{STATUS}", std::to_string(vm.status));
}

// Nests the full document of each machine in the vApp template, after turning it from a standalone
// document into a child element. The caller must hold mu_.
std::string FakeVcd::VAppXML() const {
  std::string children;
  for (const auto& vm : vms_) {
    std::string xml = VmXML(vm);
    xml = xml.substr(xml.find('\n') + 1);  // without the declaration line
    // As the server writes a vApp: the namespaces are declared on its root, not again on
    // each machine.
    const size_t tag_end = xml.find('>');
    std::string tag = xml.substr(0, tag_end);
    // Matches both the default declaration and prefixed ones such as xmlns:ovf. close is the
    // second quote after the match, so the erase takes the name, the value and the blank in front.
    // Other attributes of the tag stay.
    for (size_t at; (at = tag.find(" xmlns")) != std::string::npos;) {
      const size_t close = tag.find('"', tag.find('"', at) + 1);
      tag.erase(at, close + 1 - at);
    }
    xml = tag + xml.substr(tag_end);
    // Shifts each line of the machine by eight blanks to fit its new depth.
    children += ReplaceAll("        " + xml, "\n", "\n        ") + "\n";
  }
  // Without machines the whole element is left out, not written empty.
  if (!children.empty()) children = "    <Children>\n" + children + "    </Children>\n";
  return ReplaceAll(Doc("vapp.xml"), "{CHILDREN}", children);
}

// Returns true once it has answered. On false the response is untouched, and Builtin goes on to
// its later routes and in the end to the 404.
bool FakeVcd::HandleVApp(const lib::http::ServerRequest& req, lib::http::ServerResponse& resp) {
  const std::string base = "/api/vApp/vapp-1";
  if (req.path.rfind(base, 0) != 0) return false;
  // The test above is only a prefix match, so /api/vApp/vapp-10 gets here as well. It leaves the
  // action 0, which is not a known one, and is refused below.
  const std::string action = req.path.substr(base.size());
  if (req.method == "GET" && action.empty()) {
    Answer(resp, 200, VAppXML());
    return true;
  }
  const bool known =
      (req.method == "DELETE" && action.empty()) ||
      (req.method == "POST" && (action == "/action/recomposeVApp" || action == "/action/deploy" ||
                                action == "/action/undeploy"));
  if (!known) return false;
  const std::string id = std::to_string(next_id_++);
  // The name is made from the last part of the action: /action/deploy gives vappdeploy, and a
  // DELETE gives vappDelete. The model itself isn't changed, so a later GET shows the vApp as
  // before.
  tasks_[id] = TaskState{
      "vapp" + (action.empty() ? std::string("Delete") : action.substr(action.rfind('/') + 1)),
      "",
      {"running", "success"},
      0,
      false};
  Answer(resp, 202, TaskXML(id));
  return true;
}

namespace {

// The text of the first element of that local name (any prefix) in a small body.
std::string ElementText(const std::string& body, const std::string& name, size_t from = 0) {
  // The bracket is part of the search text, so an element that carries attributes isn't found.
  for (size_t at = body.find(name + ">", from); at != std::string::npos;
       at = body.find(name + ">", at + 1)) {
    // The name must follow a bracket or a prefix colon. Otherwise a search for Name would stop
    // inside ElementName.
    if (at == 0 || (body[at - 1] != '<' && body[at - 1] != ':')) continue;
    const size_t open = body.rfind('<', at);
    // Skips closing tags. For a prefixed one the character before the name is a colon in both
    // cases, so the bracket that opens the tag has to be looked up.
    if (open == std::string::npos || body[open + 1] == '/') continue;
    const size_t start = at + name.size() + 1;
    const size_t end = body.find('<', start);
    return end == std::string::npos ? "" : body.substr(start, end - start);
  }
  return "";
}

// The quantity of the hardware item of that resource type in a reconfiguration body.
std::string ItemQuantity(const std::string& body, const std::string& type) {
  // The trailing bracket makes the number match in full, so 3 doesn't find 31.
  const std::string key = "ResourceType>" + type + "<";
  const size_t at = body.find(key);
  if (at == std::string::npos) return "";
  // Goes back to the tag that opens the item, so the quantity is found whether it stands before or
  // after the resource type. The search isn't bounded by the end of the item, so the item must
  // have a quantity of its own.
  const size_t item = body.rfind("Item>", at);
  return ElementText(body, "VirtualQuantity", item == std::string::npos ? 0 : item);
}

// Guards the std::stoi and std::stoll calls, which throw on text without a number. Empty text and
// signs are refused too.
bool AllDigits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

// Handles one machine and its actions, with true meaning that the request was answered. The model
// changes right here, before the client has polled the returned task even once. The caller must
// hold mu_.
bool FakeVcd::HandleVM(const lib::http::ServerRequest& req, lib::http::ServerResponse& resp) {
  const std::string prefix = "/api/vApp/vm-";
  const std::string& p = req.path;
  if (p.rfind(prefix, 0) != 0) return false;
  // Cuts the path in two: /api/vApp/vm-12/power/action/powerOn gives the digits 12 and the action
  // /power/action/powerOn. Without a further slash the action is empty and means the machine
  // itself.
  const size_t end = p.find('/', prefix.size());
  const std::string digits =
      p.substr(prefix.size(), end == std::string::npos ? std::string::npos : end - prefix.size());
  if (!AllDigits(digits)) return false;
  VmState* vm = FindVM(std::stoi(digits));
  if (vm == nullptr) {
    Answer(resp, 404, ErrorBody(404, "RESOURCE_NOT_FOUND", "No such VM."));
    return true;
  }
  const std::string action = end == std::string::npos ? "" : p.substr(end);
  if (req.method == "GET" && action.empty()) {
    Answer(resp, 200, VmXML(*vm));
    return true;
  }
  if (req.method != "POST") return false;
  const std::string vm_href = Base() + prefix + digits;
  if (action == "/disk/action/attach" || action == "/disk/action/detach") {
    // The first href in the body is taken for the disk, and only the number at its end is used.
    const std::string disk_href = AttrOf(req.body, "href");
    const std::string disk_id = disk_href.substr(disk_href.rfind('/') + 1);
    DiskState* disk = AllDigits(disk_id) ? FindDisk(std::stoi(disk_id)) : nullptr;
    if (disk == nullptr) {
      Answer(resp, 400, ErrorBody(400, "BAD_REQUEST", "No such disk: " + disk_href));
      return true;
    }
    const bool attach = action == "/disk/action/attach";
    // Just attaching is checked. Detaching a disk that is attached nowhere, or to another machine,
    // succeeds as well.
    if (attach && !disk->attached_vm.empty()) {
      Answer(resp, 400, ErrorBody(400, "BAD_REQUEST", "The disk is attached already."));
      return true;
    }
    disk->attached_vm = attach ? vm_href : "";
    // A unit that is already set is kept. After a detach it is -1, so attaching again picks the
    // lowest free unit, which may differ from the earlier one.
    if (attach && disk->unit < 0) disk->unit = FreeUnit(vm_href, disk->bus);
    if (!attach) disk->unit = -1;
  } else if (action == "/action/reconfigureVm") {
    // A reconfiguration changes just what the body carries: a missing name, or a quantity that
    // isn't all digits, leaves the old value. Type 3 is read as the processor item and type 4 as
    // the memory item.
    if (auto name = AttrOf(req.body, "name"); !name.empty()) vm->name = name;
    if (auto cpus = ItemQuantity(req.body, "3"); AllDigits(cpus)) vm->cpus = std::stoll(cpus);
    if (auto memory = ItemQuantity(req.body, "4"); AllDigits(memory))
      vm->memory_mb = std::stoll(memory);
  } else if (action == "/power/action/powerOn") {
    vm->status = 4;
  } else if (action == "/power/action/powerOff" || action == "/power/action/shutdown" ||
             action == "/action/undeploy") {
    vm->status = 8;
  } else if (action != "/action/enableNestedHypervisor" &&
             action != "/action/disableNestedHypervisor") {
    return false;
  }
  // Unknown actions have returned before this point, so they neither replace the last action nor
  // use up an id for a task.
  vm->last_action = action;
  const std::string id = std::to_string(next_id_++);
  tasks_[id] =
      TaskState{"vm" + action.substr(action.rfind('/') + 1), "", {"running", "success"}, 0, false};
  Answer(resp, 202, TaskXML(id));
  return true;
}

void FakeVcd::SetQueryRecords(int n) {
  std::lock_guard<std::mutex> lock(mu_);
  query_records_ = n;
}

// The pointer stays good until items_ changes, and the caller must hold mu_.
FakeVcd::Item* FakeVcd::FindItem(int id) {
  for (auto& item : items_) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

// The search starts behind the stale tokens. Several sessions can be valid at the same time, since
// a new login doesn't drop the earlier ones.
bool FakeVcd::Authorized(const lib::http::ServerRequest& req) const {
  const std::string token = req.headers.Get("X-Vcloud-Authorization");
  for (size_t i = expired_before_; i < tokens_.size(); ++i) {
    if (tokens_[i] == token) return true;
  }
  return false;
}

// Holds mu_ for the whole request, so requests are answered one at a time. Nothing called from
// here may use the public methods that lock, such as AddDisk or NewTask, or the thread would wait
// for itself.
void FakeVcd::Handle(const lib::http::ServerRequest& req, lib::http::ServerResponse& resp) {
  std::lock_guard<std::mutex> lock(mu_);
  Recorded rec{req.method, req.path, "", req.target, req.headers, req.body};
  const size_t q = req.target.find('?');
  if (q != std::string::npos) rec.query = req.target.substr(q + 1);
  // Journaled before any answer is chosen, so planted replies and refused logins show up too.
  journal_.push_back(rec);

  for (auto it = nth_.begin(); it != nth_.end(); ++it) {
    if (it->method != req.method || req.path.rfind(it->prefix, 0) != 0) continue;
    // Entries count down independently, but a request answered by an earlier entry returns at once
    // and isn't counted by the later ones.
    if (it->n-- > 0) continue;
    // The reply is moved out before the erase destroys its entry. The erase also ends the use of
    // the iterator, which is why the loop has to be left by returning.
    Reply reply = std::move(it->reply);
    nth_.erase(it);
    resp.status = reply.status;
    resp.headers = std::move(reply.headers);
    // Planted bodies may use {BASE} for links, just like the templates.
    resp.body = ReplaceAll(std::move(reply.body), "{BASE}", Base());
    resp.content_type = resp.body.empty() ? "" : kContentType;
    return;
  }
  auto scripted = scripted_.find({req.method, req.path});
  // A used-up queue stays in the map as an empty entry, so finding the key isn't enough. A planted
  // reply skips both the token check and the model: nothing is created, changed or deleted by that
  // request.
  if (scripted != scripted_.end() && !scripted->second.empty()) {
    Reply reply = std::move(scripted->second.front());
    scripted->second.erase(scripted->second.begin());
    resp.status = reply.status;
    resp.headers = std::move(reply.headers);
    resp.body = ReplaceAll(std::move(reply.body), "{BASE}", Base());
    resp.content_type = resp.body.empty() ? "" : kContentType;
    return;
  }
  Builtin(req, resp);
}

// The id must exist, because at throws for an unknown one. The caller must hold mu_.
std::string FakeVcd::TaskXML(const std::string& id) const {
  const TaskState& t = tasks_.at(id);
  // With the statuses running and success, the answer that creates the task shows running at 0
  // polls. The first GET makes it 1 and still picks index 0, the second makes it 2 and picks
  // success. Later polls stay at the last entry. A cancel overrides all of this with aborted.
  const std::string status =
      t.canceled
          ? "aborted"
          : t.statuses[std::min<size_t>(t.polls == 0 ? 0 : t.polls - 1, t.statuses.size() - 1)];
  const std::string href = Base() + "/api/task/" + id;
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Task xmlns=\"") + kXmlns +
         "\" cancelRequested=\"false\" expiryTime=\"2027-01-01T00:00:00.000Z\" operation=\"" +
         Esc(t.name) + "\" operationName=\"" + Esc(t.name) +
         "\" serviceNamespace=\"com.vmware.vcloud\" startTime=\"" +
         "2026-12-15T10:00:00.000Z\" status=\"" + Esc(status) + "\" name=\"" + Esc(t.name) +
         "\" id=\"urn:vcloud:task:" + id +
         "\" type=\"application/vnd.vmware.vcloud.task+xml\" href=\"" + href + "\">\n" +
         "    <Link rel=\"task:cancel\" href=\"" + href + "/action/cancel\"/>\n" +
         "    <Owner type=\"application/vnd.vmware.vcloud.media+xml\" name=\"\" href=\"" + Base() +
         "/api/media/1\"/>\n" +
         (t.description.empty() ? ""
                                : "    <Description>" + Esc(t.description) + "</Description>\n") +
         "    <User type=\"application/vnd.vmware.admin.user+xml\" name=\"user\" href=\"" + Base() +
         "/api/admin/user/1\"/>\n" +
         "    <Organization type=\"application/vnd.vmware.vcloud.org+xml\" name=\"acme\" href=\"" +
         Base() + "/api/org/1\"/>\n" + "    <Details/>\n</Task>";
}

std::string FakeVcd::CatalogXML() const {
  std::string groups[2];
  for (size_t i = 0; i < items_.size(); ++i) {
    // Deals the items out alternately, so with three items the first and third go into one
    // CatalogItems element and the second into another. A client has to gather all such elements
    // to see the whole catalog.
    groups[i % 2] +=
        "        <CatalogItem type=\"application/vnd.vmware.vcloud.catalogItem+xml\" name=\"" +
        Esc(items_[i].name) + "\" id=\"" + std::to_string(items_[i].id) + "\" href=\"" + Base() +
        "/api/catalogItem/" + std::to_string(items_[i].id) + "\"/>\n";
  }
  std::string xml =
      std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Catalog xmlns=\"") + kXmlns +
      "\" name=\"store\" id=\"urn:vcloud:catalog:1\" "
      "type=\"application/vnd.vmware.vcloud.catalog+xml\" href=\"" +
      Base() + "/api/catalog/1\">\n" +
      "    <Link rel=\"up\" type=\"application/vnd.vmware.vcloud.org+xml\" href=\"" + Base() +
      "/api/org/1\"/>\n" +
      "    <Link rel=\"add\" type=\"application/vnd.vmware.vcloud.media+xml\" href=\"" + Base() +
      "/api/catalog/1/action/upload\"/>\n" + "    <Description>The store</Description>\n";
  for (const auto& g : groups) {
    if (!g.empty()) xml += "    <CatalogItems>\n" + g + "    </CatalogItems>\n";
  }
  return xml +
         "    <IsPublished>false</IsPublished>\n    "
         "<DateCreated>2026-12-01T10:00:00.000Z</DateCreated>\n" +
         "    <VersionNumber>" + std::to_string(items_.size()) + "</VersionNumber>\n</Catalog>";
}

// The item id is reused for the media link, and MediaXML uses it again for the transfer links, so
// one number leads through the entire chain. An item without a creation time gets a fixed one
// whose last digit of the seconds is the id modulo 10: id 17 gives 10:00:07.
std::string FakeVcd::CatalogItemXML(const Item& item) const {
  const std::string id = std::to_string(item.id);
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CatalogItem xmlns=\"") + kXmlns +
         "\" size=\"" + std::to_string(item.content.size()) + "\" name=\"" + Esc(item.name) +
         "\" id=\"urn:vcloud:catalogitem:" + id +
         "\" type=\"application/vnd.vmware.vcloud.catalogItem+xml\" href=\"" + Base() +
         "/api/catalogItem/" + id + "\">\n" +
         "    <Link rel=\"up\" type=\"application/vnd.vmware.vcloud.catalog+xml\" href=\"" +
         Base() + "/api/catalog/1\"/>\n" + "    <Link rel=\"remove\" href=\"" + Base() +
         "/api/catalogItem/" + id + "\"/>\n" + "    <Description/>\n" +
         "    <Entity type=\"application/vnd.vmware.vcloud.media+xml\" name=\"" + Esc(item.name) +
         "\" href=\"" + Base() + "/api/media/" + id + "\"/>\n" + "    <DateCreated>" +
         (item.created.empty() ? "2026-12-15T10:00:0" + std::to_string(item.id % 10) + ".000Z"
                               : item.created) +
         "</DateCreated>\n" + "    <VersionNumber>1</VersionNumber>\n</CatalogItem>";
}

// The links tell the client what it can do next. The upload link is there until the content has
// arrived, and the download link appears once downloading is enabled. The size is that of the
// stored content, so it is 0 until then.
std::string FakeVcd::MediaXML(const Item& item) const {
  const std::string id = std::to_string(item.id);
  std::string file_links;
  if (!item.uploaded)
    file_links += "                <Link rel=\"upload:default\" href=\"" + Base() + "/transfer/" +
                  id + "/file\"/>\n";
  if (item.download_enabled) {
    file_links += "                <Link rel=\"download:default\" href=\"" + Base() + "/transfer/" +
                  id + "/download\"/>\n";
  }
  std::string tasks;
  // The upload task is listed only while the content is still to come.
  if (!item.upload_task.empty() && !item.uploaded) {
    tasks =
        "    <Tasks>\n        <Task status=\"running\" name=\"vdcUploadMedia\" "
        "type=\"application/vnd.vmware.vcloud.task+xml\" href=\"" +
        item.upload_task + "\"/>\n    </Tasks>\n";
  }
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Media xmlns=\"") + kXmlns +
         "\" size=\"" + std::to_string(item.content.size()) + "\" imageType=\"iso\" status=\"" +
         (item.uploaded ? "1" : "0") + "\" name=\"" + Esc(item.name) +
         "\" id=\"urn:vcloud:media:" + id +
         "\" type=\"application/vnd.vmware.vcloud.media+xml\" href=\"" + Base() + "/api/media/" +
         id + "\">\n" + "    <Link rel=\"enable\" href=\"" + Base() + "/api/media/" + id +
         "/action/enableDownload\"/>\n" + "    <Link rel=\"remove\" href=\"" + Base() +
         "/api/media/" + id + "\"/>\n" + "    <Description/>\n" + tasks +
         "    <Files>\n        <File size=\"" + std::to_string(item.content.size()) +
         "\" bytesTransferred=\"" + (item.uploaded ? std::to_string(item.content.size()) : "0") +
         "\" name=\"file\">\n" + file_links + "        </File>\n    </Files>\n" +
         "    <Owner type=\"application/vnd.vmware.vcloud.owner+xml\">\n        <User "
         "type=\"application/vnd.vmware.admin.user+xml\" name=\"user\" href=\"" +
         Base() + "/api/admin/user/1\"/>\n    </Owner>\n</Media>";
}

// Makes up the records of one page from the plain count set by SetQueryRecords; the machines of
// the model play no part. With 60 records and pages of 25, page 2 holds records 25 to 49 and links
// to page 3, which holds 50 to 59 and has no further link, as 75 is not below 60.
std::string FakeVcd::QueryXML(const std::map<std::string, std::string>& params) const {
  auto num = [&](const char* key, int def) {
    auto it = params.find(key);
    // A missing or empty value takes the default. Other values must begin with a number, or
    // std::stoi throws.
    return it == params.end() || it->second.empty() ? def : std::stoi(it->second);
  };
  const int page = std::max(1, num("page", 1));
  const int page_size = std::max(1, num("pageSize", 25));
  // Kept unescaped here and passed through Esc where it is written, since a bare & isn't allowed
  // in an attribute.
  const std::string base = Base() + "/api/query?type=vm&pageSize=" + std::to_string(page_size);
  std::string xml =
      std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<QueryResultRecords xmlns=\"") +
      kXmlns + "\" total=\"" + std::to_string(query_records_) + "\" pageSize=\"" +
      std::to_string(page_size) + "\" page=\"" + std::to_string(page) +
      "\" name=\"vm\" type=\"application/vnd.vmware.vcloud.query.records+xml\" href=\"" +
      Esc(base + "&page=" + std::to_string(page)) + "\">\n";
  if (page * page_size < query_records_) {
    xml +=
        "    <Link rel=\"nextPage\" type=\"application/vnd.vmware.vcloud.query.records+xml\" "
        "href=\"" +
        Esc(base + "&page=" + std::to_string(page + 1)) + "\"/>\n";
  }
  for (int i = (page - 1) * page_size; i < std::min(query_records_, page * page_size); ++i) {
    const std::string n = std::to_string(i);
    xml += "    <VMRecord vdc=\"" + Base() + "/api/vdc/1\" status=\"POWERED_ON\" name=\"vm-" + n +
           "\" numberOfCpus=\"2\" memoryMB=\"4096\" isDeployed=\"true\" container=\"" + Base() +
           "/api/vApp/vapp-" + n + "\" href=\"" + Base() + "/api/vApp/vm-" + n + "\"/>\n";
  }
  return xml + "</QueryResultRecords>";
}

// Tries the routes from top to bottom, and the first that fits answers. A path whose method isn't
// handled falls through to the final 404. The caller must hold mu_.
void FakeVcd::Builtin(const lib::http::ServerRequest& req, lib::http::ServerResponse& resp) {
  const std::string& m = req.method;
  const std::string& p = req.path;
  if (m == "GET" && p == "/api/versions") return Answer(resp, 200, Doc("versions.xml"));
  if (m == "POST" && p == "/api/sessions") {
    // The login name is the user and the organization joined by @, followed by the password, as
    // one Basic credential.
    const std::string want = "Basic " + lib::base64::Encode(options_.user + "@" + options_.org +
                                                            ":" + options_.password);
    if (req.headers.Get("Authorization") != want) {
      return Answer(resp, 401,
                    ErrorBody(401, "ACCESS_TO_RESOURCE_IS_FORBIDDEN", "This operation is denied."));
    }
    // The shared id counter makes each token different from the ones before.
    tokens_.push_back("token-" + std::to_string(next_id_++) + "-s3cr3t");
    resp.headers.Add("x-vcloud-authorization", tokens_.back());
    return Answer(resp, 200, Doc("session.xml"));
  }
  // The versions and login routes stand above this check because a client has no token yet when it
  // calls them. Everything below needs one, the transfer routes included.
  if (!Authorized(req)) {
    return Answer(resp, 401,
                  ErrorBody(401, "ACCESS_TO_RESOURCE_IS_FORBIDDEN", "This operation is denied."));
  }
  // The token isn't withdrawn here; a test that wants it refused calls ExpireTokens.
  if (m == "DELETE" && p == "/api/session") return Answer(resp, 204, "");
  if (m == "GET" && p == "/api/org/1") return Answer(resp, 200, Doc("org.xml"));
  if (m == "GET" && p == "/api/admin/org/1") return Answer(resp, 200, Doc("adminorg.xml"));
  if (m == "GET" && p == "/api/query")
    return Answer(resp, 200,
                  QueryXML(ParseQuery(req.target.substr(req.target.find('?') == std::string::npos
                                                            ? req.target.size()
                                                            : req.target.find('?') + 1))));
  if (p == "/api/admin/catalog/1") {
    if (m == "GET")
      return Answer(resp, 200,
                    ReplaceAll(Doc("admincatalog.xml"), "{TASK}", Base() + "/api/task/0"));
    if (m == "PUT")
      return Answer(resp, 200,
                    ReplaceAll(Doc("admincatalog.xml"), "{TASK}", Base() + "/api/task/0"));
    if (m == "DELETE") return Answer(resp, 202, "");
  }
  // Unlike the catalog routes above, this one registers a task, so the link in the answer can be
  // polled to success. No new catalog is stored.
  if (m == "POST" && p == "/api/admin/org/1/catalogs") {
    const std::string id = std::to_string(next_id_++);
    tasks_[id] = TaskState{"catalogCreateCatalog", "", {"running", "success"}, 0, false};
    return Answer(resp, 201,
                  ReplaceAll(Doc("admincatalog.xml"), "{TASK}", Base() + "/api/task/" + id));
  }
  if (m == "GET" && p == "/api/catalog/1") return Answer(resp, 200, CatalogXML());
  if (m == "POST" && p == "/api/catalog/1/action/upload") {
    Item item;
    item.name = AttrOf(req.body, "name");
    if (refuse_duplicates_ && std::any_of(items_.begin(), items_.end(),
                                          [&](const Item& i) { return i.name == item.name; })) {
      return Answer(
          resp, 400,
          ErrorBody(400, "DUPLICATE_NAME", "The name " + item.name + " is already in use."));
    }
    item.id = next_id_++;
    item.created = Now();
    const std::string task = std::to_string(next_id_++);
    // The single status keeps the task running however often it is polled. Only the PUT of the
    // content gives it a way to succeed.
    tasks_[task] = TaskState{"vdcUploadMedia", "", {"running"}, 0, false};
    item.upload_task = Base() + "/api/task/" + task;
    items_.push_back(item);
    return Answer(resp, 201, CatalogItemXML(items_.back()));
  }
  // Returns the number between prefix and suffix, or -1 when the path doesn't fit.
  // /api/media/12/action/enableDownload gives 12 with that action as the suffix, but -1 with an
  // empty one, because the rest isn't all digits. So the order of the routes that share a prefix
  // doesn't matter. The length test keeps prefix and suffix from overlapping.
  auto id_after = [&](const std::string& prefix, const std::string& suffix) -> int {
    if (p.rfind(prefix, 0) != 0 || p.size() < prefix.size() + suffix.size() ||
        p.substr(p.size() - suffix.size()) != suffix) {
      return -1;
    }
    const std::string digits = p.substr(prefix.size(), p.size() - prefix.size() - suffix.size());
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::stoi(digits);
  };
  if (int id = id_after("/api/catalogItem/", ""); id >= 0) {
    Item* item = FindItem(id);
    if (item == nullptr)
      return Answer(resp, 404, ErrorBody(404, "RESOURCE_NOT_FOUND", "No such catalog item."));
    if (m == "GET") return Answer(resp, 200, CatalogItemXML(*item));
    if (m == "PUT") {
      const std::string name = AttrOf(req.body, "name");
      if (name.empty())
        return Answer(resp, 400, ErrorBody(400, "BAD_REQUEST", "A catalog item needs a name."));
      // The item itself is left out of the comparison, so saving it under its present name is no
      // duplicate.
      if (refuse_duplicates_ && std::any_of(items_.begin(), items_.end(), [&](const Item& i) {
            return i.id != id && i.name == name;
          })) {
        return Answer(resp, 400,
                      ErrorBody(400, "DUPLICATE_NAME", "The name " + name + " is already in use."));
      }
      item->name = name;
      return Answer(resp, 200, CatalogItemXML(*item));
    }
    if (m == "DELETE") {
      // This invalidates the item pointer found above, so nothing may use it afterwards.
      std::erase_if(items_, [&](const Item& i) { return i.id == id; });
      return Answer(resp, 204, "");
    }
  }
  if (int id = id_after("/api/media/", ""); id >= 0 && m == "GET") {
    Item* item = FindItem(id);
    if (item == nullptr)
      return Answer(resp, 404, ErrorBody(404, "RESOURCE_NOT_FOUND", "No such media."));
    return Answer(resp, 200, MediaXML(*item));
  }
  if (int id = id_after("/api/media/", "/action/enableDownload"); id >= 0 && m == "POST") {
    Item* item = FindItem(id);
    if (item == nullptr)
      return Answer(resp, 404, ErrorBody(404, "RESOURCE_NOT_FOUND", "No such media."));
    // The download link is there at once, even though the task still reports running.
    item->download_enabled = true;
    const std::string task = std::to_string(next_id_++);
    tasks_[task] = TaskState{"vdcEnableDownload", "", {"running", "success"}, 0, false};
    return Answer(resp, 202, TaskXML(task));
  }
  if (int id = id_after("/transfer/", "/file"); id >= 0 && m == "PUT") {
    Item* item = FindItem(id);
    // Content is accepted once; a second PUT gets a 404, as does one for an item from AddItem,
    // which counts as uploaded from the start.
    if (item == nullptr || item->uploaded) return Answer(resp, 404, "");
    item->content = req.body;
    item->uploaded = true;
    const std::string task = item->upload_task.substr(item->upload_task.rfind('/') + 1);
    // The poll count carries over from the time of the upload. A task polled three times before
    // goes to 4 on the next GET and shows success right away, while one never polled shows running
    // first.
    tasks_[task].statuses = {"running", "success"};
    return Answer(resp, 200, "");
  }
  if (int id = id_after("/transfer/", "/download"); id >= 0 && m == "GET") {
    Item* item = FindItem(id);
    if (item == nullptr || !item->download_enabled) return Answer(resp, 404, "");
    // Filled by hand because Answer would label the bytes as XML.
    resp.status = 200;
    resp.body = item->content;
    resp.content_type = "application/octet-stream";
    return;
  }
  if (m == "GET" && p == "/api/vdc/1") return Answer(resp, 200, VdcXML());
  if (HandleVM(req, resp)) return;
  if (HandleVApp(req, resp)) return;
  if (m == "GET" && p == "/api/admin/vdc/1/edgeGateways") {
    // Two of the three records share the name gw1, with the ids 9 and 1, so a client that searches
    // by name meets more than one. Only the gateway with id 1 has a document below.
    const std::string gw = Base() + "/api/admin/edgeGateway/";
    return Answer(
        resp, 200,
        std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<QueryResultRecords xmlns=\"") +
            kXmlns +
            "\" total=\"3\" pageSize=\"25\" page=\"1\" name=\"edgeGateway\" "
            "type=\"application/vnd.vmware.vcloud.query.records+xml\">\n"
            "    <EdgeGatewayRecord vdc=\"" +
            Base() + "/api/vdc/1\" name=\"gw1\" href=\"" + gw +
            "9\" isBusy=\"false\"/>\n"
            "    <EdgeGatewayRecord vdc=\"" +
            Base() + "/api/vdc/1\" name=\"gw2\" href=\"" + gw +
            "8\" isBusy=\"false\"/>\n"
            "    <EdgeGatewayRecord vdc=\"" +
            Base() + "/api/vdc/1\" name=\"gw1\" href=\"" + gw +
            "1\" isBusy=\"false\"/>\n"
            "</QueryResultRecords>");
  }
  // For routes whose answer is the task itself. new_task further down is for those that need just
  // the id, to put into another document.
  auto task_answer = [&](const char* name, int status) {
    const std::string id = std::to_string(next_id_++);
    tasks_[id] = TaskState{name, "", {"running", "success"}, 0, false};
    Answer(resp, status, TaskXML(id));
  };
  if (m == "GET" && p == "/api/admin/edgeGateway/1")
    return Answer(resp, 200,
                  Doc(prefixed_gateway_ ? "edgegateway-prefixed.xml" : "edgegateway.xml"));
  // The posted configuration isn't applied to the gateway document. A test checks it through the
  // journal.
  if (m == "POST" && p == "/api/admin/edgeGateway/1/action/configureServices") {
    return task_answer("edgeGatewayUpdate", 202);
  }
  if (m == "GET" && p == "/api/admin/network/1") return Answer(resp, 200, Doc("network.xml"));
  // Accepts any id behind the prefix and removes nothing, so network 1 can still be read
  // afterwards.
  if (m == "DELETE" && p.rfind("/api/admin/network/", 0) == 0)
    return task_answer("networkDelete", 202);
  if (m == "POST" && p == "/api/admin/vdc/1/networks") {
    const std::string id = std::to_string(next_id_++);
    tasks_[id] = TaskState{"networkCreateOrgVdcNetwork", "", {"running", "success"}, 0, false};
    std::string xml = Doc("network.xml");
    // Cuts the template at its task section and writes a new end, so that the network links to the
    // task made here. The root element has to be closed again by hand because the cut removed its
    // end.
    const size_t tasks = xml.find("  <Tasks>");
    xml = xml.substr(0, tasks) +
          "  <Tasks>\n    <Task name=\"networkCreateOrgVdcNetwork\" status=\"running\" href=\"" +
          Base() + "/api/task/" + id + "\"></Task>\n  </Tasks>\n</OrgVdcNetwork>\n";
    return Answer(resp, 201, xml);
  }
  if (m == "POST" &&
      (p == "/api/vdc/1/action/composeVApp" || p == "/api/vdc/1/action/instantiateVAppTemplate")) {
    const std::string id = std::to_string(next_id_++);
    tasks_[id] = TaskState{"vdcComposeVapp", "", {"running", "success"}, 0, false};
    // The first name attribute in the body becomes the name of the vApp. No vApp is added to the
    // model.
    return Answer(resp, 201,
                  std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<VApp xmlns=\"") +
                      kXmlns + "\" name=\"" + Esc(AttrOf(req.body, "name")) + "\" href=\"" +
                      Base() +
                      "/api/vApp/vapp-2\">\n    <Tasks>\n        <Task status=\"running\" "
                      "name=\"vdcComposeVapp\" href=\"" +
                      Base() + "/api/task/" + id + "\"/>\n    </Tasks>\n</VApp>");
  }
  auto new_task = [&](const char* name) {
    const std::string id = std::to_string(next_id_++);
    tasks_[id] = TaskState{name, "", {"running", "success"}, 0, false};
    return id;
  };
  if (m == "POST" && p == "/api/vdc/1/disk") {
    // The id is taken before the body is checked, so a refused request leaves a gap in the
    // numbers.
    DiskState disk{next_id_++, AttrOf(req.body, "name"), 0, ""};
    const std::string size = AttrOf(req.body, "size");
    if (disk.name.empty() || size.empty() ||
        size.find_first_not_of("0123456789") != std::string::npos) {
      return Answer(resp, 400, ErrorBody(400, "BAD_REQUEST", "A disk needs a name and a size."));
    }
    disk.size = std::stoll(size);
    disks_.push_back(disk);
    // The disk is in the model already, and the task inside the answer only lets the client go
    // through its waiting.
    return Answer(resp, 201, DiskXML(disk, Base() + "/api/task/" + new_task("vdcCreateDisk")));
  }
  if (int id = id_after("/api/disk/", "/attachedVms"); id >= 0 && m == "GET") {
    DiskState* disk = FindDisk(id);
    if (disk == nullptr)
      return Answer(resp, 404, ErrorBody(404, "RESOURCE_NOT_FOUND", "No such disk."));
    std::string xml = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Vms xmlns=\"") +
                      kXmlns + "\" type=\"application/vnd.vmware.vcloud.vms+xml\" href=\"" +
                      Base() + p + "\">\n";
    // An unattached disk gives an empty list, not an error.
    if (!disk->attached_vm.empty()) {
      xml += "    <VmReference type=\"application/vnd.vmware.vcloud.vm+xml\" name=\"vm\" href=\"" +
             disk->attached_vm + "\"/>\n";
    }
    return Answer(resp, 200, xml + "</Vms>");
  }
  if (int id = id_after("/api/disk/", ""); id >= 0) {
    DiskState* disk = FindDisk(id);
    if (disk == nullptr)
      return Answer(resp, 404, ErrorBody(404, "RESOURCE_NOT_FOUND", "No such disk."));
    if (m == "GET") return Answer(resp, 200, DiskXML(*disk, ""));
    if (m == "PUT") {
      // An attribute that is missing, or a size that isn't all digits, leaves the old value, and
      // the request still succeeds.
      if (auto name = AttrOf(req.body, "name"); !name.empty()) disk->name = name;
      if (auto size = AttrOf(req.body, "size");
          !size.empty() && size.find_first_not_of("0123456789") == std::string::npos) {
        disk->size = std::stoll(size);
      }
      return Answer(resp, 202, TaskXML(new_task("vdcUpdateDisk")));
    }
    if (m == "DELETE") {
      const std::string task = new_task("vdcDeleteDisk");
      // The disk goes at once and whether or not it is attached, so a GET gives 404 while the task
      // still reports running.
      std::erase_if(disks_, [&](const DiskState& d) { return d.id == id; });
      return Answer(resp, 202, TaskXML(task));
    }
  }
  if (p.rfind("/api/task/", 0) == 0) {
    // 10 is the length of the prefix and 14 that of /action/cancel, so /api/task/7/action/cancel
    // comes down to the id 7.
    std::string id = p.substr(10);
    const bool cancel = id.size() > 14 && id.substr(id.size() - 14) == "/action/cancel";
    if (cancel) id = id.substr(0, id.size() - 14);
    auto it = tasks_.find(id);
    if (it == tasks_.end())
      return Answer(resp, 404, ErrorBody(404, "RESOURCE_NOT_FOUND", "No such task."));
    if (cancel && m == "POST") {
      it->second.canceled = true;
      return Answer(resp, 204, "");
    }
    if (m == "GET") {
      // Counted before rendering, so the first GET already sees a count of 1. TaskXML depends on
      // this order, and TaskPolls reports the same count to tests.
      ++it->second.polls;
      return Answer(resp, 200, TaskXML(id));
    }
  }
  Answer(resp, 404, ErrorBody(404, "RESOURCE_NOT_FOUND", "No resource at " + p));
}

}  // namespace tolvo::testing::fakevcd
