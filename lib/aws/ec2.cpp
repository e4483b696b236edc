/*
 * Calls EC2's query API: a typed method turns its arguments into numbered form parameters, Call
 * signs and posts them, and a parser turns the XML reply into plain structs. Listings that EC2
 * splits into pages go through AllPages, which repeats Call with the token of the last reply until
 * none comes back. Failures from credentials, transport, service and parsing all leave as an
 * Error, and a listing that fails midway returns none of its items. Clients are made through New,
 * which checks the region, the credentials and the endpoint's host before any request can be
 * built.
 */
#include "lib/aws/ec2.h"

#include <pugixml.hpp>

#include <set>

namespace tolvo::lib::aws {
namespace {

// The node returned is only a handle into `doc`, so the caller must keep the document alive while
// reading it. The name of the root element is not compared with the action.
Result<pugi::xml_node> Root(pugi::xml_document& doc, std::string_view xml,
                            std::string_view action) {
  const auto parsed =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  pugi::xml_node root = doc.document_element();
  if (!parsed || !root) {
    return Fail(Error::New("SerializationError: failed to decode EC2 " + std::string(action) +
                           " reply: " + (parsed ? "no root element" : parsed.description())));
  }
  return root;
}

// pugixml lets a missing node be read like an empty one, so an absent element gives "" rather than
// an error; lookups through a missing parent, such as "placement", work the same way.
std::string Text(pugi::xml_node n, const char* child) { return n.child(child).text().get(); }

// A missing set has no children, so `f` is not called and the caller's list stays empty.
template <class F>
void Items(pugi::xml_node set, F&& f) {
  for (pugi::xml_node item : set.children("item")) f(item);
}

std::vector<Tag> Tags(pugi::xml_node n) {
  std::vector<Tag> tags;
  Items(n.child("tagSet"), [&](pugi::xml_node t) {
    tags.push_back({Text(t, "key"), Text(t, "value")});
  });
  return tags;
}

// EC2 counts list members from 1. A filter "tag:Name" with the values "a" and "b" becomes
// Filter.1.Name=tag:Name, Filter.1.Value.1=a and Filter.1.Value.2=b.
void AddFilters(Params& p, const std::vector<Filter>& filters) {
  for (size_t i = 0; i < filters.size(); ++i) {
    const std::string base = "Filter." + std::to_string(i + 1);
    p.emplace_back(base + ".Name", filters[i].name);
    for (size_t j = 0; j < filters[i].values.size(); ++j) {
      p.emplace_back(base + ".Value." + std::to_string(j + 1), filters[i].values[j]);
    }
  }
}

void AddList(Params& p, const std::string& name, const std::vector<std::string>& values) {
  for (size_t i = 0; i < values.size(); ++i)
    p.emplace_back(name + "." + std::to_string(i + 1), values[i]);
}

// Calls a paging action until its last page.
template <class T, class Parse>
Result<std::vector<T>> AllPages(const Ec2Client& c, std::string_view action, const Params& params,
                                Parse parse) {
  std::vector<T> all;
  // Tokens received so far; a repeated one means that the listing goes round in a circle, even
  // through several pages.
  std::set<std::string> seen;
  std::string token;
  for (int page = 0; page < kMaxPages; ++page) {
    // A fresh copy for each page, so a request carries one NextToken and not those of earlier
    // pages as well.
    Params p = params;
    if (!token.empty()) p.emplace_back("NextToken", token);
    auto body = c.Call(action, p);
    if (!body) return Fail(body.error());
    auto parsed = parse(*body);
    if (!parsed) return Fail(parsed.error());
    for (auto& item : parsed->items) all.push_back(std::move(item));
    // Only a missing token ends the listing; a page without items but with a token is followed
    // like the others.
    if (parsed->next_token.empty()) return all;
    // The set takes a copy here, before the token is moved out for the next request.
    if (!seen.insert(parsed->next_token).second) {
      return Fail(
          Error::New("SerializationError: EC2 " + std::string(action) + " repeats its nextToken"));
    }
    token = std::move(parsed->next_token);
  }
  return Fail(Error::New("SerializationError: EC2 " + std::string(action) + " pages past " +
                         std::to_string(kMaxPages) + " replies"));
}

}  // namespace

// Reads one page: reservations hold instances, and instances hold their block devices and tags.
// Each level is filled completely before it is moved into its parent.
Result<Page<Reservation>> ParseDescribeInstances(std::string_view xml) {
  pugi::xml_document doc;
  auto root = Root(doc, xml, "DescribeInstances");
  if (!root) return Fail(root.error());
  Page<Reservation> page;
  Items(root->child("reservationSet"), [&](pugi::xml_node r) {
    Reservation res{Text(r, "reservationId"), {}};
    Items(r.child("instancesSet"), [&](pugi::xml_node i) {
      Instance inst;
      inst.instance_id = Text(i, "instanceId");
      inst.availability_zone = Text(i.child("placement"), "availabilityZone");
      inst.private_dns_name = Text(i, "privateDnsName");
      inst.private_ip_address = Text(i, "privateIpAddress");
      Items(i.child("blockDeviceMapping"), [&](pugi::xml_node b) {
        // A mapping without an "ebs" element keeps its device name and gets an empty volume id.
        inst.block_device_mappings.push_back(
            {Text(b, "deviceName"), Text(b.child("ebs"), "volumeId")});
      });
      inst.tags = Tags(i);
      res.instances.push_back(std::move(inst));
    });
    page.items.push_back(std::move(res));
  });
  page.next_token = Text(*root, "nextToken");
  return page;
}

Result<std::vector<Address>> ParseDescribeAddresses(std::string_view xml) {
  pugi::xml_document doc;
  auto root = Root(doc, xml, "DescribeAddresses");
  if (!root) return Fail(root.error());
  std::vector<Address> out;
  Items(root->child("addressesSet"), [&](pugi::xml_node a) {
    out.push_back({Text(a, "publicIp"), Text(a, "allocationId"), Text(a, "associationId"),
                   Text(a, "instanceId")});
  });
  return out;
}

// The id returned is what DisassociateAddress takes to undo the association.
Result<std::string> ParseAssociateAddress(std::string_view xml) {
  pugi::xml_document doc;
  auto root = Root(doc, xml, "AssociateAddress");
  if (!root) return Fail(root.error());
  return Text(*root, "associationId");
}

Result<Page<NetworkInterface>> ParseDescribeNetworkInterfaces(std::string_view xml) {
  pugi::xml_document doc;
  auto root = Root(doc, xml, "DescribeNetworkInterfaces");
  if (!root) return Fail(root.error());
  Page<NetworkInterface> page;
  Items(root->child("networkInterfaceSet"), [&](pugi::xml_node n) {
    NetworkInterface ni;
    ni.network_interface_id = Text(n, "networkInterfaceId");
    ni.private_ip_address = Text(n, "privateIpAddress");
    pugi::xml_node set = n.child("privateIpAddressesSet");
    // Tells a reply that left the set out from one that sent it empty; the vector is empty in both
    // cases.
    ni.has_private_ip_list = bool(set);
    Items(set, [&](pugi::xml_node a) {
      ni.private_ip_addresses.push_back(Text(a, "privateIpAddress"));
    });
    page.items.push_back(std::move(ni));
  });
  page.next_token = Text(*root, "nextToken");
  return page;
}

namespace {
// Used for two shapes with the same fields: an item of a volume's "attachmentSet", and the root
// element of an AttachVolume reply.
VolumeAttachment Attachment(pugi::xml_node a) {
  return {Text(a, "volumeId"), Text(a, "instanceId"), Text(a, "device"), Text(a, "status")};
}
}  // namespace

Result<Page<Volume>> ParseDescribeVolumes(std::string_view xml) {
  pugi::xml_document doc;
  auto root = Root(doc, xml, "DescribeVolumes");
  if (!root) return Fail(root.error());
  Page<Volume> page;
  Items(root->child("volumeSet"), [&](pugi::xml_node v) {
    Volume vol{Text(v, "volumeId"), Text(v, "availabilityZone"), Text(v, "status"), {}};
    Items(v.child("attachmentSet"),
          [&](pugi::xml_node a) { vol.attachments.push_back(Attachment(a)); });
    page.items.push_back(std::move(vol));
  });
  page.next_token = Text(*root, "nextToken");
  return page;
}

Result<VolumeAttachment> ParseAttachVolume(std::string_view xml) {
  pugi::xml_document doc;
  auto root = Root(doc, xml, "AttachVolume");
  if (!root) return Fail(root.error());
  return Attachment(*root);
}

Ec2Client::Ec2Client(Ec2Options options)
    : options_(std::move(options)),
      endpoint_(options_.endpoint.empty() ? "https://" + ServiceHost("ec2", options_.region)
                                          : options_.endpoint),
      host_(HostOfURL(endpoint_)),
      http_(ServiceHttpOptions()) {}

Result<std::shared_ptr<Ec2Client>> Ec2Client::New(Ec2Options options) {
  // Checked even when an endpoint is given, because the region is also part of the signing scope.
  // An empty region is refused here too.
  if (!IsDnsLabel(options.region))
    return Fail(Error::New("InvalidRegion: " + options.region.substr(0, 64)));
  if (!options.credentials)
    return Fail(Error::New("NoCredentialProviders: no valid providers in chain"));
  auto c = std::shared_ptr<Ec2Client>(new Ec2Client(std::move(options)));
  // HostOfURL gives nothing for an endpoint without a scheme or one that the transport would read
  // differently; no request could be signed for it.
  if (c->host_.empty()) return Fail(Error::New("InvalidEndpoint: " + c->endpoint_));
  return c;
}

// Sends one action and returns the raw XML of a 200 reply. What is signed and what is sent are
// built side by side and must agree in host, path, content type and body, or EC2 rejects the
// signature.
Result<std::string> Ec2Client::Call(std::string_view action, const Params& params) const {
  // Asked for on every call, so that a long-lived client picks up renewed temporary keys.
  auto creds = options_.credentials->Retrieve();
  if (!creds) return Fail(creds.error());
  Params form{{"Action", std::string(action)}, {"Version", kEc2ApiVersion}};
  form.insert(form.end(), params.begin(), params.end());
  std::string body;
  for (const auto& [k, v] : form) {
    if (!body.empty()) body += '&';
    // Names and values are encoded one by one and the separators added afterwards, so only the "&"
    // and "=" written here divide the form.
    body += UriEncode(k, false) + "=" + UriEncode(v, false);
  }
  const std::string content_type = "application/x-www-form-urlencoded; charset=utf-8";
  SignRequest sreq;
  sreq.method = "POST";
  sreq.host = host_;
  sreq.path = "/";
  sreq.headers = {{"content-type", content_type}};
  // Hashed over the finished form; a change to the body after this point would no longer match the
  // signature.
  sreq.payload_sha256 = Sha256Hex(body);
  const auto& clk = options_.clock ? *options_.clock : clock::DefaultClock();
  const SignedHeaders signed_headers = Sign(sreq, *creds, {options_.region, "ec2"}, clk.Now());

  http::Request req;
  req.method = "POST";
  // The path signed is "/", so an endpoint is expected without a path or trailing slash of its
  // own.
  req.url = endpoint_ + "/";
  req.headers.Set("Host", host_);
  req.headers.Set("Content-Type", content_type);
  for (const auto& [k, v] : signed_headers.fields) req.headers.Set(k, v);
  // Moved only now, after the hash has been taken from it.
  req.body = std::move(body);
  auto resp = http_.Do(req);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200)
    return Fail(DecodeErrorReply(resp->status, resp->reason, resp->body).err);
  return std::move(resp->body);
}

// An empty list adds no InstanceId parameter, which EC2 takes as a request for all instances of
// the region.
Result<std::vector<Reservation>> Ec2Client::DescribeInstances(
    const std::vector<std::string>& instance_ids) const {
  Params p;
  AddList(p, "InstanceId", instance_ids);
  return AllPages<Reservation>(*this, "DescribeInstances", p, ParseDescribeInstances);
}

// The reply body is not read: a 200 status alone counts as success. The other methods that return
// a plain Error work this way too.
Error Ec2Client::ModifySourceDestCheck(const std::string& instance_id, bool enabled) const {
  auto r = Call("ModifyInstanceAttribute", {{"InstanceId", instance_id},
                                            {"SourceDestCheck.Value", enabled ? "true" : "false"}});
  return r ? Error() : r.error();
}

Result<std::vector<Address>> Ec2Client::DescribeAddresses(
    const std::vector<std::string>& public_ips) const {
  Params p;
  AddList(p, "PublicIp", public_ips);
  // A single call without paging; the parser returns a plain list and looks for no token.
  auto body = Call("DescribeAddresses", p);
  if (!body) return Fail(body.error());
  return ParseDescribeAddresses(*body);
}

Error Ec2Client::DisassociateAddress(const std::string& association_id) const {
  auto r = Call("DisassociateAddress", {{"AssociationId", association_id}});
  return r ? Error() : r.error();
}

Result<std::string> Ec2Client::AssociateAddress(const std::string& instance_id,
                                                const std::string& allocation_id) const {
  auto body =
      Call("AssociateAddress", {{"InstanceId", instance_id}, {"AllocationId", allocation_id}});
  if (!body) return Fail(body.error());
  return ParseAssociateAddress(*body);
}

Result<std::vector<NetworkInterface>> Ec2Client::DescribeNetworkInterfaces(
    const std::vector<Filter>& filters) const {
  Params p;
  AddFilters(p, filters);
  return AllPages<NetworkInterface>(*this, "DescribeNetworkInterfaces", p,
                                    ParseDescribeNetworkInterfaces);
}

// The addresses go out as PrivateIpAddress.1, PrivateIpAddress.2 and so on. With
// `allow_reassignment`, EC2 may take an address away from another interface that holds it; without
// it, such a request fails.
Error Ec2Client::AssignPrivateIpAddresses(const std::string& interface_id,
                                          const std::vector<std::string>& addresses,
                                          bool allow_reassignment) const {
  Params p{{"NetworkInterfaceId", interface_id}};
  AddList(p, "PrivateIpAddress", addresses);
  p.emplace_back("AllowReassignment", allow_reassignment ? "true" : "false");
  auto r = Call("AssignPrivateIpAddresses", p);
  return r ? Error() : r.error();
}

// Ids and filters narrow the result together: a volume must be among the ids and match the
// filters. With both empty, all volumes of the region are listed.
Result<std::vector<Volume>> Ec2Client::DescribeVolumes(const std::vector<std::string>& volume_ids,
                                                       const std::vector<Filter>& filters) const {
  Params p;
  AddList(p, "VolumeId", volume_ids);
  AddFilters(p, filters);
  return AllPages<Volume>(*this, "DescribeVolumes", p, ParseDescribeVolumes);
}

// EC2 answers before the device is ready, so the status returned is usually "attaching". To see
// the attachment complete, read the volume's attachments again through DescribeVolumes.
Result<VolumeAttachment> Ec2Client::AttachVolume(const std::string& instance_id,
                                                 const std::string& volume_id,
                                                 const std::string& device) const {
  auto body = Call("AttachVolume",
                   {{"InstanceId", instance_id}, {"VolumeId", volume_id}, {"Device", device}});
  if (!body) return Fail(body.error());
  return ParseAttachVolume(*body);
}

}  // namespace tolvo::lib::aws
