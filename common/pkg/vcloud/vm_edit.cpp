// Virtual machine hardware and guest customisation: the count readers and the in-memory edits.
#include <algorithm>

#include "common/pkg/vcloud/vcloud.h"

namespace tolvo::vcloud {
namespace {

// Backs both count getters. The lookup refreshes the VM, so the number is the server's, and a
// count set but not yet sent is overwritten.
Result<int64_t> SingleQuantity(VM& vm, int64_t type, std::string_view what) {
  auto items = vm.GetVirtualHardwareItemsByResourceType(type);
  if (!items) return Fail(items.error());
  // Exactly one matching item is required: none and two or more both give this error.
  if (items->size() != 1 || !items->front()) {
    return Fail(tolvo::Error::New("error: Did not find any " + std::string(what) +
                                  " on the given vm (" + vm.record->Name + ")"));
  }
  return items->front()->VirtualQuantity;
}

// Updates each item of the type, not just the first, and does nothing if there is no hardware
// section or no match. The name is rewritten with the quantity to keep them in step: 4 with "
// virtual CPU(s)" becomes "4 virtual CPU(s)".
void SetQuantity(types::VM& rec, int64_t type, int64_t quantity, std::string_view unit) {
  if (!rec.VirtualHardwareSection) return;
  for (auto& item : rec.VirtualHardwareSection->Item) {
    if (item && item->ResourceType == type) {
      item->ElementName = std::to_string(quantity) + std::string(unit);
      item->VirtualQuantity = quantity;
    }
  }
}

}  // namespace

Result<std::vector<types::Ptr<types::VirtualHardwareItem>>>
VM::GetVirtualHardwareItemsByResourceType(int64_t type) {
  // Refreshing replaces the record, so call this before making edits, not between an edit and
  // Reconfigure.
  if (auto err = Refresh()) {
    return Fail(
        detail::Embed("error refreshing VM before running customization: " + err.Text(), err));
  }
  std::vector<types::Ptr<types::VirtualHardwareItem>> out;
  // A VM without a hardware section yields an empty list, not an error; SingleQuantity then turns
  // that into its own error.
  if (!record->VirtualHardwareSection) return out;
  for (const auto& item : record->VirtualHardwareSection->Item) {
    // The pointer is copied, not the item, so a change made through the result also shows in the
    // record until the next refresh.
    if (item && item->ResourceType == type) out.push_back(item);
  }
  return out;
}

Result<int64_t> VM::GetCPUCount() { return SingleQuantity(*this, kResourceTypeProcessor, "CPU"); }

Result<int64_t> VM::GetMemoryCount() {
  return SingleQuantity(*this, kResourceTypeMemory, "Memory");
}

void VM::SetCPUCount(int64_t count) {
  SetQuantity(*record, kResourceTypeProcessor, count, " virtual CPU(s)");
}

// The value is in megabytes and isn't converted: 2048 is stored as 2048 and named "2048 MB of
// memory".
void VM::SetMemoryCount(int64_t megabytes) {
  SetQuantity(*record, kResourceTypeMemory, megabytes, " MB of memory");
}

// Removes all items of the type from the record in memory; null entries are kept. The server sees
// the removal only after Reconfigure.
void VM::RemoveVirtualHardwareItemByResourceType(int64_t type) {
  if (!record->VirtualHardwareSection) return;
  std::erase_if(record->VirtualHardwareSection->Item,
                [type](const auto& item) { return item && item->ResourceType == type; });
}

// Reconfigure calls this itself before serialising, so callers going through it needn't.
void VM::SetXMLNamespaces() {
  record->Xmlns = types::kXmlnsVCloud;
  record->Vcloud = types::kXmlnsVCloud;
  record->Ovf = types::kXmlnsOVF;
  record->Vmw = types::kXmlnsVMW;
  record->Xsi = types::kXmlnsXSI;
  record->Rasd = types::kXmlnsRASD;
  record->Vssd = types::kXmlnsVSSD;
}

void VM::SetNestedHypervisor(bool enabled) { record->NestedHypervisorEnabled = enabled; }

// Stores a fresh copy, so later changes to the caller's reference don't affect the record.
void VM::SetStorageProfile(const types::Reference& profile) {
  record->StorageProfile = std::make_shared<types::Reference>(profile);
}

// Takes the pointer itself, so a caller that keeps its own copy still shares the section with the
// record; passing null clears it.
void VM::SetNetworkConnectionSection(types::Ptr<types::NetworkConnectionSection> section) {
  record->NetworkConnectionSection = std::move(section);
}

void VM::SetName(std::string name) { record->Name = std::move(name); }

void VM::SetDescription(std::string description) { record->Description = std::move(description); }

void VM::SetNeedsCustomization(bool needs) { record->NeedsCustomization = needs; }

// Takes effect only if the record already has a guest customisation section; none is created, and
// without one the value is dropped with no error. The three setters below follow the same rule.
void VM::SetInitscript(std::string script) {
  if (record->GuestCustomizationSection)
    record->GuestCustomizationSection->CustomizationScript = std::move(script);
}

void VM::SetAdminPasswordAuto(bool automatic) {
  if (record->GuestCustomizationSection)
    record->GuestCustomizationSection->AdminPasswordAuto = automatic;
}

// Doesn't touch the automatic password flag, which SetAdminPasswordAuto sets separately.
void VM::SetAdminPassword(std::string password) {
  if (record->GuestCustomizationSection)
    record->GuestCustomizationSection->AdminPassword = std::move(password);
}

void VM::SetHostName(std::string host_name) {
  if (record->GuestCustomizationSection)
    record->GuestCustomizationSection->ComputerName = std::move(host_name);
}

}  // namespace tolvo::vcloud
