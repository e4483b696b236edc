// Virtual data centres: lookup from the organisation, refresh, storage profiles, the owner.
#include "common/pkg/vcloud/vcloud.h"

namespace tolvo::vcloud {

// The link must match on name, VDC type and the "down" relation together; a VDC the organisation
// record doesn't link to is reported as missing before any fetch is tried.
Result<Vdc> Org::FindVDC(std::string_view name) const {
  auto link = record->Link.ForName(name, types::kMimeVdc, "down");
  if (!link) {
    return Fail(tolvo::Error::New("cannot find VDC endpoint: name=" + std::string(name) +
                                  ", type=" + types::kMimeVdc + ", rel=down"));
  }
  auto rec = Fetch<types::Vdc>(*client, link->HREF, false);
  if (!rec) return Fail(rec.error());
  return Vdc{*rec, client};
}

// Replaces the record with a newly fetched one. The assignment comes only after the response has
// decoded, so a bad HREF, failed request or undecodable reply leaves the old record in place.
tolvo::Error Vdc::Refresh() {
  if (!record || record->HREF.empty()) return tolvo::Error::New("cannot refresh, Object is empty");
  auto url = lib::url::ParseRequestURI(record->HREF);
  if (!url) return url.error();
  auto fresh =
      detail::SendDecode<types::Vdc>(*client, client->NewRequest({}, "GET", *url),
                                     "error retrieving vdc: ", "error decoding vdc response: ");
  if (!fresh) return fresh.error();
  record = *fresh;
  return {};
}

// Searches the groups in order and returns the first profile with this name. It reads the record
// already held, so call Refresh first if profiles may have changed.
Result<types::Reference> Vdc::FindStorageProfileReference(std::string_view name) const {
  for (const auto& group : record->VdcStorageProfiles) {
    if (!group) continue;
    if (auto ref = group->VdcStorageProfile.ForName(name)) return *ref;
  }
  return Fail(tolvo::Error::New("can't find VDC Storage_profile: " + std::string(name)));
}

// Follows the record's own "up" link back to the owner, then fetches it; the Org returned works
// through the same client as this VDC.
Result<Org> Vdc::GetVDCOrg() const {
  auto link = record->Link.ForType(types::kMimeOrg, "up");
  if (!link) return Fail(tolvo::Error::New("can't find VDC Org"));
  auto url = lib::url::ParseRequestURI(link->HREF);
  if (!url)
    return Fail(detail::Embed("error decoding vdc response: " + url.error().Text(), url.error()));
  auto rec =
      detail::SendDecode<types::Org>(*client, client->NewRequest({}, "GET", *url),
                                     "error retreiving org: ", "error decoding org response: ");
  if (!rec) return Fail(rec.error());
  return Org{*rec, client};
}

}  // namespace tolvo::vcloud
