// vApps: refresh, recomposition, deployment, status, child lookups, composition and
// instantiation; the VDC's vApp and machine lookups; the vApp template of a catalog item.
#include "common/pkg/vcloud/internal.h"
#include "common/pkg/vcloud/vcloud.h"
#include "lib/gofmt/gofmt.h"

namespace tolvo::vcloud {
namespace {

// Turns vApp operations into REST requests and decodes the answers into records. Changes to an
// existing vApp go to addresses built from its record's href, while a new vApp goes to an add link
// found in the VDC's record. Lookups that refresh first swap in a new record, so what they hand
// out belongs to the record of that moment. Operations that return a Task leave the waiting to the
// caller; ComposeRawVApp and InstantiateVAppTemplate wait themselves. Error texts mostly embed the
// cause, so a caller sees both the step and the reason.
tolvo::Error NoEndpoint(std::string_view type, std::string_view rel) {
  return tolvo::Error::WithStack("cannot find endpoint: type=" + std::string(type) +
                                 ", rel=" + std::string(rel));
}

// A POST of the encoded record, with that Content-Type, to the VDC's first link of the type
// with rel "add" (its href parsed as a general URL).
Result<Request> AddRequest(const Client& c, const types::Vdc& vdc, std::string_view type,
                           std::string_view encoded) {
  // Searches the VDC record as held, with no refresh, so a record without the link fails before
  // anything is sent.
  auto link = vdc.Link.ForType(type, "add");
  if (!link) return Fail(NoEndpoint(type, "add"));
  auto url = lib::url::Parse(link->HREF);
  if (!url) return Fail(tolvo::Error::Wrap(url.error(), "cannot parse url: " + link->HREF));
  // Empty params leave the request without a query. NewRequest adds the session headers while a
  // token is held, so only the content type remains to be set.
  Request req = c.NewRequest({}, "POST", *url, detail::WithDeclaration(encoded));
  req.headers.Add("Content-Type", std::string(type));
  return req;
}

// Sets just the declarations that every recomposition shares. Name, description, items and
// sections stay at their defaults until the caller fills them.
types::ReComposeVAppParams NewRecompose() {
  types::ReComposeVAppParams p;
  p.Ovf = types::kXmlnsOVF;
  p.Xsi = types::kXmlnsXSI;
  p.Xmlns = types::kXmlnsVCloud;
  return p;
}

}  // namespace

// Starts with an empty record, not a null one, so callers can set HREF on it and then Refresh.
// Until then Refresh answers that the object is empty.
VApp NewVApp(Client& c) { return VApp{std::make_shared<types::VApp>(), &c}; }

tolvo::Error VApp::Refresh() {
  // The null test has to come first, because the second test reads through the pointer.
  if (!record || record->HREF.empty()) return tolvo::Error::New("cannot refresh, Object is empty");
  auto url = lib::url::ParseRequestURI(record->HREF);
  if (!url) return detail::Embed("error retrieving vApp: " + url.error().Text(), url.error());
  auto resp = client->Do(client->NewRequest({}, "GET", *url));
  if (!resp) {
    client->RawLog("[DEBUG] Error from HTTP Request: " + detail::Detailed(resp.error()));
    return detail::Embed("error retrieving vApp: " + resp.error().Text(), resp.error());
  }
  // A record that did not decode whole is not kept: sent back, it would cut the vApp.
  auto fresh = std::make_shared<types::VApp>();
  if (auto err = types::FromXml(resp->body, *fresh))
    return detail::Embed("error decoding vApp: " + err.Text(), err);
  // Swaps the pointer and leaves the old object alone: children and network configurations handed
  // out earlier stay valid but no longer follow this vApp.
  record = fresh;
  return {};
}

namespace {

// Waits for the tasks the vApp lists, after a refresh whose failure leaves the record held.
tolvo::Error WaitForRunningTasks(VApp& vapp) {
  (void)vapp.Refresh();
  return detail::WaitForEach(*vapp.client, vapp.record->Tasks, "error performing task: ");
}

// Common last step of the four recompositions. The action is appended to the record's href, so "H"
// becomes "H/action/recomposeVApp"; the record must therefore already hold its address. The
// returned task has not been waited for.
Result<Task> Recompose(const VApp& vapp, const types::ReComposeVAppParams& params) {
  return ExecuteRequest(types::ToXml(params, detail::Indented()),
                        vapp.record->HREF + "/action/recomposeVApp", "POST",
                        types::kMimeRecomposeVAppParams, *vapp.client);
}

}  // namespace

Result<Task> VApp::AddVMs(
    const std::vector<types::Ptr<types::SourcedCompositionItemParam>>& items) {
  if (auto err = WaitForRunningTasks(*this)) return Fail(err);
  types::ReComposeVAppParams p = NewRecompose();
  p.Vcloud = types::kXmlnsVCloud;
  p.Rasd = types::kXmlnsRASD;
  p.Vssd = types::kXmlnsVSSD;
  p.Vmw = types::kXmlnsVMW;
  // Read after the refresh inside WaitForRunningTasks. When that refresh succeeded, a name or
  // description changed elsewhere is sent back as it now stands, not as this wrapper last saw it.
  p.Name = record->Name;
  p.Description = record->Description;
  p.SourcedItem = items;
  return Recompose(*this, p);
}

// Only the href of each machine is used, and null entries are skipped: three entries with one null
// give two DeleteItem elements. Name and description are left unset here, unlike in AddVMs. An
// empty list still posts a recomposition.
Result<Task> VApp::RemoveVMs(const std::vector<types::Ptr<types::VM>>& vms) {
  if (auto err = WaitForRunningTasks(*this)) return Fail(err);
  types::ReComposeVAppParams p = NewRecompose();
  for (const auto& vm : vms) {
    if (vm)
      p.DeleteItem.push_back(std::make_shared<types::DeleteItem>(types::DeleteItem{vm->HREF}));
  }
  return Recompose(*this, p);
}

// The section is built from `networks` alone, without merging in what the record holds: if the
// vApp has A and B, passing only C sends only C. To add a network, pass the current ones along
// with it.
Result<Task> VApp::SetNetworkConfigurations(
    const std::vector<types::Ptr<types::VAppNetworkConfiguration>>& networks) const {
  types::ReComposeVAppParams p = NewRecompose();
  p.Name = record->Name;
  p.Description = record->Description;
  p.InstantiationParams = std::make_shared<types::InstantiationParams>();
  p.InstantiationParams->NetworkConfigSection = std::make_shared<types::NetworkConfigSection>();
  p.InstantiationParams->NetworkConfigSection->NetworkConfig = networks;
  return Recompose(*this, p);
}

// The held record keeps its old description after this call. Refresh once the task is done, or a
// later SetNetworkConfigurations will send the old text back.
Result<Task> VApp::SetDescription(std::string_view description) const {
  types::ReComposeVAppParams p = NewRecompose();
  p.Name = record->Name;
  p.Description = std::string(description);
  return Recompose(*this, p);
}

Result<Task> VApp::Deploy() const {
  types::DeployVAppParams p;
  p.Xmlns = types::kXmlnsVCloud;
  return ExecuteRequest(types::ToXml(p, detail::Indented()), record->HREF + "/action/deploy",
                        "POST", types::kMimeDeployVAppParams, *client);
}

Result<Task> VApp::Undeploy() const {
  // Initialised by position, so this depends on the member order of the struct: the namespace
  // first, then the power action.
  types::UndeployVAppParams p{types::kXmlnsVCloud, "powerOff"};
  return ExecuteRequest(types::ToXml(p, detail::Indented()), record->HREF + "/action/undeploy",
                        "POST", types::kMimeUndeployVAppParams, *client);
}

Result<Task> VApp::Delete() const {
  // Addresses the vApp itself, not an action below it, with no payload and hence no content type.
  return ExecuteRequest("", record->HREF, "DELETE", "", *client);
}

Result<std::string> VApp::GetStatus() {
  if (auto err = Refresh()) return Fail(detail::Embed("error refreshing vapp: " + err.Text(), err));
  return std::string(types::VAppStatusText(record->Status));
}

namespace {

// After a refresh of the vApp, the first child machine that `pick` accepts.
template <class Pick>
Result<std::optional<VM>> FindChild(VApp& vapp, Pick pick) {
  // A failed refresh ends the lookup here, whereas WaitForRunningTasks carries on with the record
  // held.
  if (auto err = vapp.Refresh())
    return Fail(detail::Embed("error refreshing vapp: " + err.Text(), err));
  if (vapp.record->Children) {
    for (const auto& vm : vapp.record->Children->VM) {
      // The VM shares the child object inside the vApp's record, so in-memory edits made through
      // it show there too, until a refresh of either one separates them.
      if (vm && pick(*vm)) return std::optional<VM>(VM{vm, vapp.client});
    }
  }
  // A vApp without a Children section ends here as well: no match is a successful, empty result,
  // not an error.
  return std::optional<VM>();
}

}  // namespace

Result<std::optional<VM>> VApp::GetVmByName(std::string_view name) {
  return FindChild(*this, [&](const types::VM& vm) { return vm.Name == name; });
}

Result<std::optional<VM>> VApp::GetVmByHREF(std::string_view href) {
  return FindChild(*this, [&](const types::VM& vm) { return vm.HREF == href; });
}

// Success can still carry a null pointer, so callers must test the Result and then the pointer.
Result<types::Ptr<types::VAppNetworkConfiguration>> VApp::GetNetworkByName(std::string_view name) {
  if (auto err = Refresh()) return Fail(detail::Embed("error refreshing vapp: " + err.Text(), err));
  if (record->NetworkConfigSection) {
    for (const auto& net : record->NetworkConfigSection->NetworkConfig) {
      if (net && net->NetworkName == name) return net;
    }
  }
  return types::Ptr<types::VAppNetworkConfiguration>();
}

// A vApp without a network section gives an empty list. Repeated names are kept, and null entries
// are skipped.
Result<std::vector<std::string>> VApp::GetNetworkNames() {
  if (auto err = Refresh()) return Fail(detail::Embed("error refreshing vapp: " + err.Text(), err));
  std::vector<std::string> names;
  if (record->NetworkConfigSection) {
    for (const auto& net : record->NetworkConfigSection->NetworkConfig) {
      if (net) names.push_back(net->NetworkName);
    }
  }
  return names;
}

Result<VApp> Vdc::FindVAppByName(std::string_view name) {
  if (auto err = Refresh()) return Fail(detail::Embed("error refreshing vdc: " + err.Text(), err));
  types::Ptr<types::ResourceReference> found;
  for (const auto& group : record->ResourceEntities) {
    if (!group) continue;
    for (const auto& entity : group->ResourceEntity) {
      // Groups can list other kinds of entity, so the type must match too; an entity of another
      // type with the same name is passed over.
      if (entity && entity->Name == name && entity->Type == types::kMimeVApp) {
        found = entity;  // a later group's match replaces an earlier one
        // Leaves only the inner loop. With "web" twice in group 1 and once in group 2, group 1
        // yields its first "web", then group 2 replaces it.
        break;
      }
    }
  }
  if (!found) return Fail(tolvo::Error::New("can't find vApp: " + std::string(name)));
  // The entity is only a reference, so the full vApp is fetched from its href.
  auto rec = detail::GetRecord<types::VApp>(
      *client, found->HREF,
      "error decoding vdc response: ", "error retrieving vApp: ", "error decoding vApp response: ");
  if (!rec) return Fail(rec.error());
  return VApp{*rec, client};
}

Result<VM> Vdc::FindVMByName(const VApp& vapp, std::string_view name) {
  if (auto err = Refresh()) return Fail(detail::Embed("error refreshing vdc: " + err.Text(), err));
  // The copy shares the caller's record only until its Refresh swaps in a new one, which leaves
  // the caller's vApp untouched.
  VApp copy = vapp;
  if (auto err = copy.Refresh())
    return Fail(detail::Embed("error refreshing vapp: " + err.Text(), err));
  if (!copy.record->Children) return Fail(tolvo::Error::New("VApp Has No VMs"));
  client->RawLog("[TRACE] Looking for VM: " + std::string(name));
  for (const auto& child : copy.record->Children->VM) {
    if (!child || child->Name != name) continue;
    auto rec = detail::GetRecord<types::VM>(
        *client, child->HREF,
        "error decoding vdc response: ", "error retrieving vm: ", "error decoding vm response: ");
    if (!rec) return Fail(rec.error());
    // Holds a separately fetched record, unlike the VM from GetVmByName, so edits to it do not
    // show in any vApp record.
    return VM{*rec, client};
  }
  return Fail(tolvo::Error::New("can't find vm: " + std::string(name)));
}

// Uses only the client, so it works whatever the VDC's record holds and does not refresh it.
Result<VApp> Vdc::GetVAppByHREF(std::string_view href) const {
  auto rec =
      detail::GetRecord<types::VApp>(*client, href, "error decoding vApp reference: ",
                                     "error retrieving VApp: ", "error decoding VApp response: ");
  if (!rec) return Fail(rec.error());
  return VApp{*rec, client};
}

namespace {

// Shared start of both compositions: the namespace declarations and the name. ComposeRawVApp sends
// it as it is, while ComposeVApp adds a description and networks.
types::ComposeVAppParams NewCompose(std::string_view name) {
  types::ComposeVAppParams p;
  p.Ovf = types::kXmlnsOVF;
  p.Xsi = types::kXmlnsXSI;
  p.Xmlns = types::kXmlnsVCloud;
  p.Name = std::string(name);
  return p;
}

}  // namespace

tolvo::Error Vdc::ComposeRawVApp(std::string_view name) const {
  const types::ComposeVAppParams p = NewCompose(name);
  // This unmasked text is what gets sent. The masked encoding below is for output only, and the
  // two must not be swapped: one way prints secrets, the other posts masked values to the server.
  const std::string encoded = types::ToXml(p, detail::Indented());
  if (detail::VcloudDebug())
    detail::PrintOut("\n\nXML DEBUG: " + types::ToXml(p, detail::Indented(true)) + "\n\n");
  auto req = AddRequest(*client, *record, types::kMimeComposeVAppParams, encoded);
  if (!req) return req.error();
  auto task = detail::SendDecode<types::Task>(
      *client, *req, "error instantiating a new vApp: ", "error decoding task response: ");
  if (!task) return task.error();
  Task t{*task, client};
  if (auto err = t.WaitTaskCompletion())
    return tolvo::Error::New("Error performing task: " + detail::Detailed(err));
  return {};
}

Result<Task> Vdc::ComposeVApp(
    std::string_view name, std::string_view description,
    const std::vector<types::Ptr<types::VAppNetworkConfiguration>>& networks) const {
  types::ComposeVAppParams p = NewCompose(name);
  p.Description = std::string(description);
  p.InstantiationParams = std::make_shared<types::InstantiationParams>();
  p.InstantiationParams->NetworkConfigSection = std::make_shared<types::NetworkConfigSection>();
  p.InstantiationParams->NetworkConfigSection->NetworkConfig = networks;
  const std::string encoded = types::ToXml(p, detail::Indented());
  // The trace line shows the request with its secrets masked.
  client->RawLog("[TRACE] XML vApp: " + types::ToXml(p, detail::Indented(true)) + "\n");
  auto req = AddRequest(*client, *record, types::kMimeComposeVAppParams, encoded);
  if (!req) return Fail(req.error());
  auto resp = client->Do(*req);
  if (!resp) {
    client->RawLog("[DEBUG] Error from HTTP Request: " + detail::Detailed(resp.error()));
    return Fail(
        detail::Embed("error instantiating a new vApp: " + resp.error().Text(), resp.error()));
  }
  types::VApp made;
  if (auto err = types::FromXml(resp->body, made)) {
    return Fail(detail::Embed("error decoding vApp response: " + err.Text(), err));
  }
  // The order of the tests matters: each makes the next one valid, since front() on an empty
  // vector is undefined.
  if (!made.Tasks || made.Tasks->Task.empty() || !made.Tasks->Task.front()) {
    return Fail(tolvo::Error::New(
        "error instantiating a new vApp: the composition answered without a task"));
  }
  // Only the first task is handed back, and the decoded vApp is dropped. Its task record stays
  // alive through the shared pointer. A caller who needs the vApp looks it up once the task has
  // ended.
  return Task{made.Tasks->Task.front(), client};
}

tolvo::Error Vdc::InstantiateVAppTemplate(
    const types::InstantiateVAppTemplateParams& params) const {
  // The parameters are encoded as given; unlike NewCompose, nothing here fills in namespaces or a
  // name, so the caller must have set them.
  const std::string encoded = types::ToXml(params, {"", "  "});
  auto req = AddRequest(*client, *record, types::kMimeInstantiateVAppTemplateParams, encoded);
  if (!req) return req.error();
  auto made = detail::SendDecode<types::VAppTemplate>(
      *client, *req,
      "error instantiating a new template: ", "error decoding vApp template response: ");
  if (!made) return made.error();
  // The server has already accepted the request by now, so an error from this wait does not mean
  // that nothing was created.
  return detail::WaitForEach(*client, (*made)->Tasks, "Error performing task: ");
}

Result<VAppTemplate> CatalogItem::GetVAppTemplate() const {
  // An item without an entity passes an empty href to Fetch, which avoids reading through a null
  // pointer.
  auto rec = Fetch<types::VAppTemplate>(*client, record->Entity ? record->Entity->HREF : "");
  if (!rec) return Fail(rec.error());
  return VAppTemplate{*rec, client};
}

}  // namespace tolvo::vcloud
