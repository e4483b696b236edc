/*
 * Looks up links and references in lists, converts a virtual hardware section to its prefixed OVF
 * form, names status codes, and carries the XML entry points for the record types. Link lookups
 * funnel through one first-match search: the by-type and by-name calls build a predicate, the
 * search runs it, and the URL variants then parse the HREF of the link found. A plain lookup
 * reports a miss as null, while the URL variants turn it into an error. Reading and writing XML is
 * delegated to lib::xmlrec, and the templates for it are instantiated here for a fixed list of
 * records.
 */
#include "common/pkg/vcloud/types/v56/types.h"

#include <array>

#include "common/pkg/vcloud/types/v56/schemas.h"
#include "lib/xmlrec/xmlrec.h"

namespace tolvo::vcloud::types {

// An empty rel means "down", so this predicate cannot be used to ask for links whose Rel is empty.
// The strings are moved into the closure, which therefore stays valid after the caller's arguments
// are gone. A null link is no match.
LinkPredicate ByTypeAndRel(std::string type, std::string rel) {
  if (rel.empty()) rel = "down";
  return [type = std::move(type), rel = std::move(rel)](const Link* l) {
    return l != nullptr && l->Type == type && l->Rel == rel;
  };
}

LinkPredicate ByNameTypeAndRel(std::string name, std::string type, std::string rel) {
  auto by_type = ByTypeAndRel(std::move(type), std::move(rel));
  // The type check runs first in the closure because it also rejects a null link; swapping the two
  // operands would dereference null when reading Name.
  return [name = std::move(name), by_type = std::move(by_type)](const Link* l) {
    return by_type(l) && l->Name == name;
  };
}

// Null entries are handed to the predicate, unlike in ReferenceList::Find, so a custom predicate
// has to test for null itself. With several matches the earliest in list order wins.
Ptr<Link> LinkList::Find(const LinkPredicate& pred) const {
  for (const auto& l : *this) {
    if (pred(l.get())) return l;
  }
  return nullptr;
}

Ptr<Link> LinkList::ForType(std::string_view type, std::string_view rel) const {
  return Find(ByTypeAndRel(std::string(type), std::string(rel)));
}

Ptr<Link> LinkList::ForName(std::string_view name, std::string_view type,
                            std::string_view rel) const {
  return Find(ByNameTypeAndRel(std::string(name), std::string(type), std::string(rel)));
}

namespace {

// The href is put into the error text, so a failure shows which address the server's document
// held.
Result<lib::url::Url> ParseHref(const std::string& href) {
  auto u = lib::url::ParseRequestURI(href);
  if (!u) return Fail(tolvo::Error::Wrap(u.error(), "cannot parse url: " + href));
  return u;
}

}  // namespace

Result<lib::url::Url> LinkList::URLForType(std::string_view type, std::string_view rel) const {
  auto l = ForType(type, rel);
  if (!l) {
    // The message prints rel as the caller passed it: with an empty rel the search used "down" but
    // the text ends in "rel=".
    return Fail(tolvo::Error::WithStack("cannot find link: type=" + std::string(type) +
                                        ", rel=" + std::string(rel)));
  }
  return ParseHref(l->HREF);
}

Result<lib::url::Url> LinkList::URLForName(std::string_view name, std::string_view type,
                                           std::string_view rel) const {
  auto l = ForName(name, type, rel);
  if (!l) {
    return Fail(tolvo::Error::WithStack("cannot find link: name=" + std::string(name) + ", type=" +
                                        std::string(type) + ", rel=" + std::string(rel)));
  }
  return ParseHref(l->HREF);
}

Ptr<Reference> ReferenceList::Find(const ReferencePredicate& pred) const {
  for (const auto& r : *this) {
    if (r && pred(r.get())) return r;
  }
  return nullptr;
}

Ptr<Reference> ReferenceList::ForName(std::string_view name) const {
  // Capturing a view is enough here, since the predicate is used only while Find runs. It needs no
  // null test because Find skips null entries before calling it.
  return Find([name](const Reference* r) { return r->Name == name; });
}

std::string Error::Text() const {
  return "API Error: " + std::to_string(MajorErrorCode) + ": " + Message;
}

// Builds a new section and leaves the source unchanged. Fields are copied one by one, so a field
// added to both forms is lost in conversion until it is also listed here. Null items, connections
// and host resources are dropped, so positions can shift: items {a, null, b} become {a, b}.
template <>
Ptr<OVFVirtualHardwareSection> VirtualHardwareSection::ConvertToOVF() const {
  // The two forms share their fields and the local names of their elements, so what a record
  // kept goes back beside the element it followed; the prefixed form's elements come in the
  // order its schema wants, whatever the order they were read in.
  auto out = std::make_shared<OVFVirtualHardwareSection>();
  out->Xmlns = Xmlns;
  out->Vcloud = Vcloud;
  out->Ovf = Ovf;
  out->Rasd = Rasd;
  out->Vmw = Vmw;
  out->Vssd = Vssd;
  out->Xsi = Xsi;
  out->Info = Info;
  out->HREF = HREF;
  out->Type = Type;
  out->Extra = Extra;
  for (const auto& item : Item) {
    if (!item) continue;
    auto o = std::make_shared<OVFVirtualHardwareItem>();
    o->ResourceType = item->ResourceType;
    o->ResourceSubType = item->ResourceSubType;
    o->ElementName = item->ElementName;
    o->Description = item->Description;
    o->InstanceID = item->InstanceID;
    o->Parent = item->Parent;
    o->AutomaticAllocation = item->AutomaticAllocation;
    o->Address = item->Address;
    o->AddressOnParent = item->AddressOnParent;
    o->AllocationUnits = item->AllocationUnits;
    o->Reservation = item->Reservation;
    o->VirtualQuantity = item->VirtualQuantity;
    o->Weight = item->Weight;
    o->CoresPerSocket = item->CoresPerSocket;
    // The copy has to come before the clear below, or it would bring the recorded order back.
    // Clearing touches only the new item, and the other kept content in Extra stays.
    o->Extra = item->Extra;
    o->Extra.order.clear();  // the prefixed form is written in the order its schema wants
    for (const auto& c : item->Connection) {
      if (!c) continue;
      auto oc = std::make_shared<OVFVirtualHardwareConnection>();
      oc->IPAddress = c->IPAddress;
      oc->PrimaryConnection = c->PrimaryConnection;
      oc->IpAddressingMode = c->IpAddressingMode;
      oc->NetworkName = c->NetworkName;
      oc->Extra = c->Extra;
      o->Connection.push_back(std::move(oc));
    }
    for (const auto& h : item->HostResource) {
      if (!h) continue;
      auto oh = std::make_shared<OVFVirtualHardwareHostResource>();
      oh->BusType = h->BusType;
      oh->BusSubType = h->BusSubType;
      oh->Capacity = h->Capacity;
      oh->StorageProfile = h->StorageProfile;
      oh->OverrideVmDefault = h->OverrideVmDefault;
      oh->Disk = h->Disk;
      oh->Extra = h->Extra;
      o->HostResource.push_back(std::move(oh));
    }
    out->Item.push_back(std::move(o));
  }
  return out;
}

// Takes the options by value and returns the altered copy, so the caller's own set still writes
// unmasked. A secret_elements list already present is replaced, not extended; other settings pass
// through.
lib::xmlrec::WriteOptions Loggable(lib::xmlrec::WriteOptions options) {
  options.mask_secrets = true;
  options.secret_elements.assign(std::begin(kSecretElements), std::end(kSecretElements));
  return options;
}

// Codes start at -1, so the table index is status + 1: 4 gives index 5, "POWERED_ON", and -1 gives
// index 0, "FAILED_CREATION". The views point at string literals and do not expire.
std::string_view VAppStatusText(int64_t status) {
  static constexpr std::array<std::string_view, 21> kNames = {"FAILED_CREATION",
                                                              "UNRESOLVED",
                                                              "RESOLVED",
                                                              "DEPLOYED",
                                                              "SUSPENDED",
                                                              "POWERED_ON",
                                                              "WAITING_FOR_INPUT",
                                                              "UNKNOWN",
                                                              "UNRECOGNIZED",
                                                              "POWERED_OFF",
                                                              "INCONSISTENT_STATE",
                                                              "MIXED",
                                                              "DESCRIPTOR_PENDING",
                                                              "COPYING_CONTENTS",
                                                              "DISK_CONTENTS_PENDING",
                                                              "QUARANTINED",
                                                              "QUARANTINE_EXPIRED",
                                                              "REJECTED",
                                                              "TRANSFER_TIMEOUT",
                                                              "VAPP_UNDEPLOYED",
                                                              "VAPP_PARTIALLY_DEPLOYED"};
  // The range test must precede the cast, as -2 would become a huge unsigned index. Its upper
  // bound is the table size minus 2 and has to move with the table; an unknown code yields an
  // empty view.
  if (status < -1 || status > 19) return "";
  return kNames[static_cast<size_t>(status + 1)];
}

// Same offset as for vApps but a different table, so the codes are not interchangeable: 1 is
// "READY" here and "RESOLVED" there. Codes from 4 up give an empty view.
std::string_view VdcStatusText(int64_t status) {
  static constexpr std::array<std::string_view, 5> kNames = {"FAILED_CREATION", "NOT_READY",
                                                             "READY", "UNKNOWN", "UNRECOGNIZED"};
  if (status < -1 || status > 3) return "";
  return kNames[static_cast<size_t>(status + 1)];
}

// The body of this template is visible only in this source file, so callers elsewhere link against
// the instantiations at the end.
template <class R>
tolvo::Error FromXml(std::string_view body, R& rec) {
  return lib::xmlrec::Decode(body, rec);
}

template <class R>
std::string ToXml(const R& rec, const lib::xmlrec::WriteOptions& options, std::string_view name) {
  return lib::xmlrec::Encode(rec, options, name);
}

// Explicit instantiation needs the template bodies above it. A record type missing from
// TOLVO_VCLOUD_RECORD_TYPES compiles in callers but fails at link time when passed to FromXml or
// ToXml.
#define TOLVO_VCLOUD_INSTANTIATE(T)                       \
  template tolvo::Error FromXml<T>(std::string_view, T&); \
  template std::string ToXml<T>(const T&, const lib::xmlrec::WriteOptions&, std::string_view);
TOLVO_VCLOUD_RECORD_TYPES(TOLVO_VCLOUD_INSTANTIATE)
#undef TOLVO_VCLOUD_INSTANTIATE

}  // namespace tolvo::vcloud::types
