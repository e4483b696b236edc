// Virtual machines: lookup, refresh, status, disk attachment, actions and reconfiguration.
#include "common/pkg/vcloud/internal.h"
#include "common/pkg/vcloud/vcloud.h"

namespace tolvo::vcloud {

// The HREF is parsed before a request is built, so a malformed one fails without network traffic
// and its parse error is embedded in the one returned.
Result<VM> Vdc::GetVMByHREF(std::string_view href) const {
  auto url = lib::url::ParseRequestURI(href);
  if (!url)
    return Fail(detail::Embed("error decoding vm HREF: " + url.error().Text(), url.error()));
  auto rec = detail::SendDecode<types::VM>(*client, client->NewRequest({}, "GET", *url),
                                           "error retrieving VM: ", "error decoding VM response: ");
  if (!rec) return Fail(rec.error());
  return VM{*rec, client};
}

// Swaps in the server's current record, which discards edits made through the setters and not yet
// sent. On failure the existing record, edits included, stays as it was.
tolvo::Error VM::Refresh() {
  if (!record || record->HREF.empty())
    return tolvo::Error::New("cannot refresh VM, Object is empty");
  auto url = lib::url::ParseRequestURI(record->HREF);
  if (!url) return url.error();
  auto fresh =
      detail::SendDecode<types::VM>(*client, client->NewRequest({}, "GET", *url),
                                    "error retrieving VM: ", "error decoding VM response: ");
  if (!fresh) return fresh.error();
  record = *fresh;
  return {};
}

// Refreshes first, so the text reflects the server's current status code rather than the one last
// held. Pending edits to the record are lost by this call.
Result<std::string> VM::GetStatus() {
  if (auto err = Refresh()) return Fail(detail::Embed("error refreshing VM: " + err.Text(), err));
  return std::string(types::VAppStatusText(record->Status));
}

// Shared by AttachDisk and DetachDisk, which differ only in the link relation they pass. The POST
// address comes from a link in the record, so the operation is possible only while the record
// carries that link.
Result<Task> VM::AttachOrDetachDisk(types::DiskAttachOrDetachParams params,
                                    std::string_view rel) const {
  types::Ptr<types::Link> chosen;
  for (const auto& link : record->Link) {
    // The loop doesn't stop at a match, so with two matching links the later one is used.
    if (link && link->Rel == rel && link->Type == types::kMimeDiskAttachOrDetachParams)
      chosen = link;
  }
  if (!chosen) {
    return Fail(tolvo::Error::New(
        "cannot find link: type=" + std::string(types::kMimeDiskAttachOrDetachParams) +
        ", rel=" + std::string(rel)));
  }
  auto url = lib::url::ParseRequestURI(chosen->HREF);
  if (!url)
    return Fail(detail::Embed("cannot parse url: " + chosen->HREF + ": " + url.error().Text(),
                              url.error()));
  // params was taken by value, so stamping the namespace here leaves the caller's object
  // unchanged.
  params.Xmlns = types::kXmlnsVCloud;
  Request req = client->NewRequest(
      {}, "POST", *url, std::string(lib::xmlrec::kDeclaration) + "\n" + types::ToXml(params));
  // The chosen link's type was matched above, so this header is always the disk attach or detach
  // type.
  req.headers.Add("Content-Type", chosen->Type);
  auto task = detail::SendDecode<types::Task>(
      *client, req, "error attach or detach disk: ", "error decoding Task response: ");
  if (!task) return Fail(task.error());
  return Task{*task, client};
}

Result<Task> VM::AttachDisk(const types::DiskAttachOrDetachParams& params) const {
  return AttachOrDetachDisk(params, "disk:attach");
}

Result<Task> VM::DetachDisk(const types::DiskAttachOrDetachParams& params) const {
  return AttachOrDetachDisk(params, "disk:detach");
}

// Sends the edits collected in the record by the setters as one request. Nothing those setters
// change reaches the server until this runs, and a Refresh in between would drop them.
Result<Task> VM::Reconfigure() {
  // The section is dereferenced below to build its OVF form, so its absence has to end the call
  // here.
  if (!record->VirtualHardwareSection) {
    return Fail(tolvo::Error::New("cannot reconfigure VM " + record->Name +
                                  ": it has no virtual hardware section"));
  }
  // Must precede the copy, so that the body sent carries the namespace declarations too.
  SetXMLNamespaces();
  // The form sent is a copy: the record keeps its plain section and no prefixed one.
  types::VM sent = *record;
  sent.OVFVirtualHardwareSection = record->VirtualHardwareSection->ConvertToOVF();
  // Clears only the copy's pointer, so the body carries the section once, in its OVF form.
  sent.VirtualHardwareSection = nullptr;
  const std::string body = types::ToXml(sent, detail::Indented());
  // Rendered separately from the body because its formatting options differ; only this text goes
  // to the log and only body goes to the server.
  const std::string logged = types::ToXml(sent, detail::Indented(true));
  client->RawLog("[DEBUG] Reconfigured VM: \n" + logged);
  return ExecuteRequest(body, record->HREF + "/action/reconfigureVm", "POST", types::kMimeVM,
                        *client);
}

// The action address is built by appending to the VM's HREF, not looked up among its links: an
// HREF ending in "/vm-1" gives "/vm-1/power/action/powerOn". The request has an empty body, and
// the record isn't updated by it.
Result<Task> VM::PowerOn() const {
  return ExecuteRequest("", record->HREF + "/power/action/powerOn", "POST", types::kMimeVM,
                        *client);
}

Result<Task> VM::PowerOff() const {
  return ExecuteRequest("", record->HREF + "/power/action/powerOff", "POST", types::kMimeVM,
                        *client);
}

Result<Task> VM::Shutdown() const {
  return ExecuteRequest("", record->HREF + "/power/action/shutdown", "POST", types::kMimeVM,
                        *client);
}

// power_action is copied into the request body unchecked, so the caller must pass a value the
// server accepts.
Result<Task> VM::Undeploy(std::string_view power_action) const {
  types::UndeployVAppParams params{types::kXmlnsVCloud, std::string(power_action)};
  return ExecuteRequest(types::ToXml(params, detail::Indented()), record->HREF + "/action/undeploy",
                        "POST", types::kMimeUndeployVAppParams, *client);
}

// Asks the server for the change directly, with the flag choosing the address.
// SetNestedHypervisor, by contrast, only edits the record for a later Reconfigure.
Result<Task> VM::SetNestedHypervisorWithRequest(bool enable) const {
  const char* action =
      enable ? "/action/enableNestedHypervisor" : "/action/disableNestedHypervisor";
  return ExecuteRequest("", record->HREF + action, "POST", types::kMimeVM, *client);
}

}  // namespace tolvo::vcloud
