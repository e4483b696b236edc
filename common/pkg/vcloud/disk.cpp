// Independent disks: create, find, refresh, update, delete, and the machine one is attached to.
#include "common/pkg/vcloud/vcloud.h"

namespace tolvo::vcloud {
namespace {

std::string Body(const std::string& encoded) {
  return std::string(lib::xmlrec::kDeclaration) + "\n" + encoded;
}

}  // namespace

// The returned Disk keeps a plain pointer to the client, so the client must outlive it. A refused
// address, a failed request and an undecodable answer all end here as an error, and no half-filled
// Disk is given out.
Result<Disk> FindDiskByHREF(Client& c, std::string_view href) {
  auto url = lib::url::ParseRequestURI(href);
  if (!url) return Fail(detail::Embed("error parse URI: " + url.error().Text(), url.error()));
  auto rec = detail::SendDecode<types::Disk>(
      c, c.NewRequest({}, "GET", *url), "error find disk: ", "error decoding find disk response: ");
  if (!rec) return Fail(rec.error());
  return Disk{*rec, &c};
}

Result<Disk> Vdc::FindDiskByHREF(std::string_view href) const {
  return vcloud::FindDiskByHREF(*client, href);
}

// Searches the resource list of the record already held and asks the server only for the disk it
// finds. A disk created after that record was read is therefore not found until the Vdc's record
// is read again. When two disks share a name, the first in list order is taken.
Result<Disk> Vdc::FindDiskByName(std::string_view name) const {
  for (const auto& group : record->ResourceEntities) {
    if (!group) continue;
    for (const auto& entity : group->ResourceEntity) {
      if (entity && entity->Type == types::kMimeDisk && entity->Name == name)
        return FindDiskByHREF(entity->HREF);
    }
  }
  return Fail(tolvo::Error::New("disk '" + std::string(name) + "' was not found"));
}

// The parameters are taken by value because the namespace is written into them before encoding;
// the caller's copy stays as it was.
Result<Task> Vdc::CreateDisk(types::DiskCreateParams params) const {
  auto url = record->Link.URLForType(types::kMimeDiskCreateParams, "add");
  if (!url) return Fail(url.error());
  params.Xmlns = types::kXmlnsVCloud;
  Request req = client->NewRequest({}, "POST", *url, Body(types::ToXml(params)));
  req.headers.Add("Content-Type", types::kMimeDiskCreateParams);
  // The server answers with the new disk, not with a task. The task to wait for is the first one
  // in that disk's own list.
  auto disk = detail::SendDecode<types::Disk>(
      *client, req, "error create disk: ", "error decoding create disk params response: ");
  if (!disk) return Fail(disk.error());
  const auto& tasks = (*disk)->Tasks;
  if (!tasks || tasks->Task.empty() || !tasks->Task.front()) {
    // The disk may exist now; without a task there is nothing to wait for.
    return Fail(
        tolvo::Error::New("error create disk: the answer names no task for disk " + (*disk)->Name));
  }
  return Task{tasks->Task.front(), client};
}

// The record is replaced only after a successful lookup, so a failure leaves the earlier one in
// place.
tolvo::Error Disk::Refresh() {
  auto fresh = FindDiskByHREF(*client, record ? record->HREF : "");
  if (!fresh) return fresh.error();
  record = fresh->record;
  return {};
}

// The address comes from this disk's edit link, never from `changes`. Only the five fields copied
// below are sent; links, tasks or an HREF in `changes` are dropped, so a record read earlier can
// be edited and passed in whole. The held record is not altered: call Refresh once the task is
// done.
Result<Task> Disk::Update(const types::Disk& changes) const {
  auto url = record->Link.URLForType(types::kMimeDisk, "edit");
  if (!url) return Fail(url.error());
  types::Disk sent;
  sent.Xmlns = types::kXmlnsVCloud;
  sent.Name = changes.Name;
  sent.Size = changes.Size;
  sent.Description = changes.Description;
  sent.Owner = changes.Owner;
  sent.StorageProfile = changes.StorageProfile;
  Request req = client->NewRequest({}, "PUT", *url, Body(types::ToXml(sent)));
  req.headers.Add("Content-Type", types::kMimeDisk);
  auto task = detail::SendDecode<types::Task>(
      *client, req, "error update disk: ", "error decoding update disk response: ");
  if (!task) return Fail(task.error());
  return Task{*task, client};
}

Result<Task> Disk::Delete() const {
  // The remove link carries no type: a typed one does not match.
  auto url = record->Link.URLForType("", "remove");
  if (!url) return Fail(url.error());
  auto task = detail::SendDecode<types::Task>(
      *client, client->NewRequest({}, "DELETE", *url),
      "error delete disk: ", "error decoding delete disk params response: ");
  if (!task) return Fail(task.error());
  return Task{*task, client};
}

// Success means that the answer was decoded. The reference is passed on as the answer gave it, so
// test the pointer before using it.
Result<types::Ptr<types::Reference>> Disk::AttachedVM() const {
  auto url = record->Link.URLForType(types::kMimeVms, "down");
  if (!url) return Fail(detail::Embed("exec link not found: " + url.error().Text(), url.error()));
  Request req = client->NewRequest({}, "GET", *url);
  req.headers.Add("Content-Type", types::kMimeVms);
  auto vms = detail::SendDecode<types::Vms>(
      *client, req, "error attached vms: ", "error decoding find disk response: ");
  if (!vms) return Fail(vms.error());
  return (*vms)->VmReference;
}

}  // namespace tolvo::vcloud
