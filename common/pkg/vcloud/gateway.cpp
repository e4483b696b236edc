// Edge gateways: lookup, refresh, the configure-services request with its busy retry, DHCP
// pools, firewall rules, IPsec, NAT port mappings and one-to-one mappings.
//
// Sections are read into records that keep what they do not model, and edits change only the
// rule lists they are about, so a section posted back carries the gateway's other rules and
// services as they were read, in order.
#include "common/pkg/vcloud/internal.h"
#include "common/pkg/vcloud/vcloud.h"

namespace tolvo::vcloud {
namespace {

// Written without the character that ends the server's sentence, because EndsWithBusy expects
// exactly one more after the phrase. Adding a full stop here would stop "...an operation." from
// matching, and busy answers would no longer be retried.
constexpr std::string_view kGatewayBusy = "is busy completing an operation";
// Both defaults are in seconds: one hour, and two hours at most. PoolLease writes them into pool
// descriptions that name no lease time.
constexpr int64_t kDefaultLeaseTime = 3600;
constexpr int64_t kDefaultMaxLeaseTime = 7200;

// For log lines only: secrets are masked, so the text must not be posted back. A missing record
// shows as "<nil>".
template <class R>
std::string Shown(const types::Ptr<R>& rec) {
  return rec ? types::ToXml(*rec, detail::Indented(true)) : "<nil>";
}

}  // namespace

EdgeGateway NewEdgeGateway(Client& c) {
  return EdgeGateway{std::make_shared<types::EdgeGateway>(), &c};
}

// Takes three steps: the query link in the Vdc's record, the list of gateway records behind it,
// then the full gateway behind the matching record's HREF. The list entries only serve to find
// that HREF; the returned object holds the full record.
Result<EdgeGateway> Vdc::FindEdgeGateway(std::string_view name) const {
  auto link = record->Link.ForType(types::kMimeQueryRecords, "edgeGateways");
  if (!link) return Fail(tolvo::Error::New("can't find Edge Gateway"));
  auto page = detail::GetRecord<types::QueryResultEdgeGatewayRecordsType>(
      *client, link->HREF, "error decoding vdc response: ",
      "error retrieving edge gateway records: ", "error decoding edge gateway query response: ");
  if (!page) return Fail(page.error());
  std::string href;
  for (const auto& rec : (*page)->EdgeGatewayRecord) {
    if (rec && rec->Name == name) href = rec->HREF;  // the last record of the name wins
  }
  // Empty means that no record had the name, or that the last one that did carried no HREF.
  if (href.empty())
    return Fail(tolvo::Error::New("can't find edge gateway with name: " + std::string(name)));
  auto gw = detail::GetRecord<types::EdgeGateway>(
      *client, href, "error decoding edge gateway query response: ",
      "error retrieving edge gateway: ", "error decoding edge gateway response: ");
  if (!gw) return Fail(gw.error());
  return EdgeGateway{*gw, client};
}

tolvo::Error EdgeGateway::Refresh() {
  if (!record || record->HREF.empty()) return tolvo::Error::New("cannot refresh, Object is empty");
  // Replaced only when the answer decodes: a half-read section posted back would cut the
  // gateway's configuration.
  auto fresh = detail::GetRecord<types::EdgeGateway>(
      *client, record->HREF, "error retreiving Edge Gateway: ", "error retreiving Edge Gateway: ",
      "error decoding Edge Gateway response: ");
  if (!fresh) return fresh.error();
  record = *fresh;
  return {};
}

// The last uplink in the list wins: with uplinks A and then B the result is B's network. If that
// last uplink has no network the result is empty, even when an earlier one had an address. The NAT
// methods use this text to tell which rules sit on the uplink, so it has to come from the same
// record as the rules.
std::string EdgeGateway::UplinkHREF() const {
  std::string href;
  if (!record->Configuration || !record->Configuration->GatewayInterfaces) return href;
  for (const auto& i : record->Configuration->GatewayInterfaces->GatewayInterface) {
    if (i && i->InterfaceType == "uplink") href = i->Network ? i->Network->HREF : "";
  }
  return href;
}

namespace {

// Gives the record's own section, not a copy, so a change made through the pointer changes the
// record. Null when the record has no configuration or no services in it.
types::Ptr<types::GatewayFeatures> FeaturesOf(const types::EdgeGateway& gw) {
  return gw.Configuration ? gw.Configuration->EdgeGatewayServiceConfiguration : nullptr;
}

// The record's service section, made when it is missing.
types::GatewayFeatures& EnsureFeatures(types::EdgeGateway& gw) {
  if (!gw.Configuration) gw.Configuration = std::make_shared<types::GatewayConfiguration>();
  // A reference, so that the new section is stored in the record itself and not in a local
  // pointer.
  auto& f = gw.Configuration->EdgeGatewayServiceConfiguration;
  if (!f) f = std::make_shared<types::GatewayFeatures>();
  return *f;
}

struct Post {
  std::string encoded;  // the record as sent
  std::string masked;   // the same with its secrets masked, for diagnostics
  // False for callers that write out the masked text on their own, so that it is not logged twice.
  bool log_request = true;
};

// The configure-services request. A failed response check stores its error in `check` and
// gives "error reconfiguring Edge Gateway: %s".
Result<Task> ConfigureServices(const EdgeGateway& gw, const Post& post, tolvo::Error& check) {
  auto url = lib::url::ParseRequestURI(gw.record->HREF);
  if (!url)
    return Fail(
        detail::Embed("error reconfiguring Edge Gateway: " + url.error().Text(), url.error()));
  url->AppendPath("/action/configureServices");
  Request req = gw.client->NewRequest({}, "POST", *url, detail::WithDeclaration(post.encoded));
  req.headers.Add("Content-Type", types::kMimeEdgeGatewayServiceConfiguration);
  // Only the masked text may reach the log; `encoded` carries the secrets in the clear.
  if (post.log_request) {
    gw.client->RawLog("[DEBUG] POSTING TO URL: " + url->path);
    gw.client->RawLog("[DEBUG] XML TO SEND:\n" + detail::WithDeclaration(post.masked));
  }
  auto resp = gw.client->Do(req);
  // The one place that sets `check`. RetryWhileBusy repeats an attempt only when `check` is set
  // and its text ends as busy, so a bad address or an undecodable answer ends the loop at once.
  if (!resp) {
    check = resp.error();
    return Fail(
        detail::Embed("error reconfiguring Edge Gateway: " + resp.error().Text(), resp.error()));
  }
  auto task = std::make_shared<types::Task>();
  // The server has already accepted the request by now. Leaving `check` empty keeps the retry loop
  // from posting the same change again.
  if (auto err = types::FromXml(resp->body, *task)) {
    return Fail(detail::Embed("error decoding Task response: " + err.Text(), err));
  }
  return Task{task, gw.client};
}

// The record is encoded twice, since masking is an option of the writer: once for sending and once
// for diagnostics.
Post Services(const types::EdgeGatewayServiceConfiguration& config, bool log_request = true) {
  return Post{types::ToXml(config, detail::Indented()),
              types::ToXml(config, detail::Indented(true)), log_request};
}

types::EdgeGatewayServiceConfiguration NewServiceConfiguration() {
  types::EdgeGatewayServiceConfiguration c;
  c.Xmlns = types::kXmlnsVCloud;
  return c;
}

// The pool description's value under the key: text, or an integer.
Result<std::string> PoolText(const DhcpPool& pool, const char* key, size_t index) {
  // A missing key and an integer value give the same error. Any text passes, as its form as an
  // address is not examined here. The index in the message counts from 0.
  auto it = pool.find(key);
  if (it == pool.end() || !std::holds_alternative<std::string>(it->second)) {
    return Fail(tolvo::Error::New("DHCP pool " + std::to_string(index) + ": \"" + key +
                                  "\" must be an address"));
  }
  return std::get<std::string>(it->second);
}

// A missing lease time is added to the caller's own pool description, which is why the pool is not
// const. A key that is present but holds text is an error and is not replaced by the fallback.
Result<int64_t> PoolLease(DhcpPool& pool, const char* key, int64_t fallback, size_t index) {
  auto it = pool.find(key);
  if (it == pool.end()) it = pool.emplace(key, fallback).first;
  if (!std::holds_alternative<int64_t>(it->second)) {
    return Fail(tolvo::Error::New("DHCP pool " + std::to_string(index) + ": \"" + key +
                                  "\" must be a number of seconds"));
  }
  return std::get<int64_t>(it->second);
}

}  // namespace

// Replaces the network's pools and keeps those of other networks. If the gateway has pools for A,
// B and A, and one pool is added for A, the list sent is B and then the new A. To keep several
// pools for one network, pass them all in a single call. The section is built from the record as
// held, without a refresh, so call Refresh first if it may be out of date.
Result<Task> EdgeGateway::AddDhcpPool(const types::OrgVDCNetwork& network,
                                      std::vector<DhcpPool>& pools) {
  // The descriptions are checked (and their lease times filled in) before anything is sent.
  std::vector<types::Ptr<types::DhcpPoolService>> added;
  for (size_t i = 0; i < pools.size(); ++i) {
    auto low = PoolText(pools[i], "start_address", i);
    auto high = PoolText(pools[i], "end_address", i);
    auto lease = PoolLease(pools[i], "default_lease_time", kDefaultLeaseTime, i);
    auto max_lease = PoolLease(pools[i], "max_lease_time", kDefaultMaxLeaseTime, i);
    // All four values are read before any error is looked at, so lease defaults may be filled in
    // even when the call fails. The first error in the order start, end, default lease, maximum
    // lease is the one reported.
    for (const tolvo::Error* err :
         {low ? nullptr : &low.error(), high ? nullptr : &high.error(),
          lease ? nullptr : &lease.error(), max_lease ? nullptr : &max_lease.error()}) {
      if (err) return Fail(tolvo::Error::New("error reconfiguring Edge Gateway: " + err->Text()));
    }
    auto pool = std::make_shared<types::DhcpPoolService>();
    pool->IsEnabled = true;
    pool->Network = std::make_shared<types::Reference>();
    pool->Network->HREF = network.HREF;
    pool->Network->Name = network.Name;
    pool->DefaultLeaseTime = *lease;
    pool->MaxLeaseTime = *max_lease;
    pool->LowIPAddress = *low;
    pool->HighIPAddress = *high;
    added.push_back(pool);
  }
  // `added` is built once and the lambda leaves the record alone, so each repeat after a busy
  // answer posts the same pools and does not pile them up.
  return detail::RetryWhileBusy<Task>(
      *client, kGatewayBusy, [&](tolvo::Error& check) -> Result<Task> {
        auto features = FeaturesOf(*record);
        auto old = features ? features->GatewayDhcpService : nullptr;
        client->RawLog("[DEBUG] EDGE GATEWAY: " + Shown(features));
        client->RawLog("[DEBUG] EDGE GATEWAY SERVICE: " + Shown(old));
        auto dhcp = std::make_shared<types::GatewayDhcpService>();
        if (!old) {
          dhcp->IsEnabled = true;
        } else {
          *dhcp = *old;
          // Copying the service first keeps its other settings. Clearing empties only the copy's
          // list; `old` still has its pools for the loop below.
          dhcp->Pool.clear();
          for (const auto& pool : old->Pool) {
            // A pool that names no network counts as having an empty HREF, so it is kept whenever
            // the given network has an address.
            const std::string href = pool && pool->Network ? pool->Network->HREF : "";
            if (pool && href != network.HREF) dhcp->Pool.push_back(pool);
          }
        }
        dhcp->Pool.insert(dhcp->Pool.end(), added.begin(), added.end());
        auto config = NewServiceConfiguration();
        config.GatewayDhcpService = dhcp;
        return ConfigureServices(*this, Services(config), check);
      });
}

// The rules passed in become the whole list. The gateway's present firewall rules are not merged
// in, so a caller who wants to keep them must include them. The default action is set and logged
// in every case.
Result<Task> EdgeGateway::CreateFirewallRules(
    std::string_view default_action, const std::vector<types::Ptr<types::FirewallRule>>& rules) {
  return detail::RetryWhileBusy<Task>(
      *client, kGatewayBusy, [&](tolvo::Error& check) -> Result<Task> {
        // Refreshed in each attempt, but only the record's HREF is used afterwards. A failed
        // refresh leaves `check` empty, so it ends the call without a retry.
        if (auto err = Refresh()) return Fail(tolvo::Error::New("error: " + err.Text() + "\n"));
        auto config = NewServiceConfiguration();
        config.FirewallService = std::make_shared<types::FirewallService>();
        config.FirewallService->IsEnabled = true;
        config.FirewallService->DefaultAction = std::string(default_action);
        config.FirewallService->LogDefaultAction = true;
        config.FirewallService->FirewallRule = rules;
        return ConfigureServices(*this, Services(config), check);
      });
}

// A failed refresh is only printed: the configuration comes wholly from the argument, and the held
// record supplies just the address to post to. There is one attempt, with no retry on a busy
// answer. Logging inside ConfigureServices is switched off because the masked text is logged here.
Result<Task> EdgeGateway::AddIpsecVPN(const types::EdgeGatewayServiceConfiguration& config) {
  if (auto err = Refresh()) detail::PrintOut("error: " + err.Text() + "\n");
  Post post = Services(config, false);
  if (detail::VcloudDebug()) detail::PrintOut("\n\nXML DEBUG: " + post.masked + "\n\n");
  client->RawLog("[DEBUG] ipsecVPN configuration: " + detail::WithDeclaration(post.masked));
  tolvo::Error check;
  return ConfigureServices(*this, post, check);
}

namespace {

// The rule's NAT body when it has one on that interface.
const types::GatewayNatRule* OnInterface(const types::Ptr<types::NatRule>& rule,
                                         const std::string& uplink) {
  // The result points into the rule and is valid only while the rule is. Null covers a rule
  // without a NAT body, one without an interface and one on another interface, so callers need a
  // single test.
  if (!rule || !rule->GatewayNatRule || !rule->GatewayNatRule->Interface) return nullptr;
  return rule->GatewayNatRule->Interface->HREF == uplink ? rule->GatewayNatRule.get() : nullptr;
}

// A copy of the record's NAT service (an enabled, empty one when it has none) with its rule
// list emptied, for the caller to refill.
types::Ptr<types::NatService> NatCopy(const types::EdgeGateway& gw, bool enabled_when_missing) {
  // The service is copied but its rules are shared pointers, so callers filter the list and must
  // not edit a rule in place. When the service is missing, adding a mapping asks for an enabled
  // one and removing asks for a disabled one.
  auto features = FeaturesOf(gw);
  auto nat = std::make_shared<types::NatService>();
  if (features && features->NatService) {
    *nat = *features->NatService;
    nat->NatRule.clear();
  } else {
    nat->IsEnabled = enabled_when_missing;
  }
  return nat;
}

// Shared end of the port mapping methods. Because the record is changed before the request is
// sent, after a failure it holds rules the server may not have; Refresh brings back the server's
// state.
Result<Task> PostNat(EdgeGateway& gw, types::Ptr<types::NatService> nat) {
  // The record takes the new service whatever happens to the request.
  EnsureFeatures(*gw.record).NatService = nat;
  auto config = NewServiceConfiguration();
  config.NatService = nat;
  tolvo::Error check;
  auto task = ConfigureServices(gw, Services(config), check);
  // Logged only when the response check failed. Address and decoding errors leave `check` empty
  // and reach the caller through the task result alone.
  if (!task && check) gw.client->RawLog("[DEBUG] Error is: " + detail::Detailed(check));
  return task;
}

// Original and translated follow the direction of the type. For a DNAT rule the original side is
// external and the translated side internal; for SNAT Create1to1Mapping passes them the other way
// round.
types::Ptr<types::NatRule> NewNatRule(std::string_view type, std::string_view description,
                                      const std::string& uplink, std::string_view original_ip,
                                      std::string_view original_port,
                                      std::string_view translated_ip,
                                      std::string_view translated_port, std::string_view protocol) {
  auto rule = std::make_shared<types::NatRule>();
  rule->RuleType = std::string(type);
  rule->Description = std::string(description);
  rule->IsEnabled = true;
  rule->GatewayNatRule = std::make_shared<types::GatewayNatRule>();
  auto& body = *rule->GatewayNatRule;
  body.Interface = std::make_shared<types::Reference>();
  body.Interface->HREF = uplink;
  body.OriginalIP = std::string(original_ip);
  body.OriginalPort = std::string(original_port);
  body.TranslatedIP = std::string(translated_ip);
  body.TranslatedPort = std::string(translated_port);
  body.Protocol = std::string(protocol);
  return rule;
}

// IsAllow tests for exactly this shape. A change to the policy, protocols or port ranges here has
// to be made there too, or Remove1to1Mapping will no longer recognise the rules that
// Create1to1Mapping added.
types::Ptr<types::FirewallRule> AllowRule(std::string_view description, std::string_view source_ip,
                                          std::string_view destination_ip) {
  auto rule = std::make_shared<types::FirewallRule>();
  rule->Description = std::string(description);
  rule->IsEnabled = true;
  rule->Policy = "allow";
  rule->Protocols = std::make_shared<types::FirewallRuleProtocols>();
  rule->Protocols->Any = true;
  rule->DestinationPortRange = "Any";
  rule->DestinationIP = std::string(destination_ip);
  rule->SourcePortRange = "Any";
  rule->SourceIP = std::string(source_ip);
  return rule;
}

// The description and the enabled flag are not compared, so a renamed or disabled rule of this
// shape matches as well.
bool IsAllow(const types::Ptr<types::FirewallRule>& r, std::string_view source_ip,
             std::string_view destination_ip) {
  return r && r->Policy == "allow" && r->Protocols && r->Protocols->Any &&
         r->DestinationPortRange == "Any" && r->SourcePortRange == "Any" &&
         r->SourceIP == source_ip && r->DestinationIP == destination_ip;
}

}  // namespace

// An equal rule is left out while copying and the new one goes at the end, so repeating a call
// does not add a second copy. With rules X, M, Y and M added again, the result is X, Y, M. Works
// from the held record without refreshing it.
Result<Task> EdgeGateway::AddNATPortMapping(std::string_view type, std::string_view external_ip,
                                            std::string_view external_port,
                                            std::string_view internal_ip,
                                            std::string_view internal_port) {
  const std::string uplink = UplinkHREF();
  auto nat = NatCopy(*record, true);
  // NatCopy has emptied only its copy's list, so the rules are read here from the record, which
  // still has them until PostNat replaces the service.
  if (auto features = FeaturesOf(*record); features && features->NatService) {
    for (const auto& rule : features->NatService->NatRule) {
      const types::GatewayNatRule* body = OnInterface(rule, uplink);
      const bool duplicate =
          body != nullptr && rule->RuleType == type && body->OriginalIP == external_ip &&
          body->OriginalPort == external_port && body->TranslatedIP == internal_ip &&
          body->TranslatedPort == internal_port;
      if (!duplicate) nat->NatRule.push_back(rule);
    }
  }
  nat->NatRule.push_back(
      NewNatRule(type, "", uplink, external_ip, external_port, internal_ip, internal_port, "tcp"));
  return PostNat(*this, nat);
}

// One port serves both sides: 443 maps external 443 to internal 443.
Result<Task> EdgeGateway::AddNATMapping(std::string_view type, std::string_view external_ip,
                                        std::string_view internal_ip, std::string_view port) {
  return AddNATPortMapping(type, external_ip, port, internal_ip, port);
}

// A mapping is found by type, external address and external port on the uplink. The internal
// address and port are accepted but not compared, so a rule for external port 443 is removed
// whichever machine it leads to.
Result<Task> EdgeGateway::RemoveNATPortMapping(std::string_view type, std::string_view external_ip,
                                               std::string_view external_port,
                                               std::string_view /*internal_ip*/,
                                               std::string_view /*internal_port*/) {
  const std::string uplink = UplinkHREF();
  auto nat = NatCopy(*record, false);
  if (auto features = FeaturesOf(*record); features && features->NatService) {
    for (const auto& rule : features->NatService->NatRule) {
      if (!rule) continue;
      const types::GatewayNatRule* body = OnInterface(rule, uplink);
      const bool match = body != nullptr && rule->RuleType == type &&
                         body->OriginalIP == external_ip && body->OriginalPort == external_port;
      // Each rule is logged with the decision taken on it, which leaves a trace of what a removal
      // dropped.
      client->RawLog(std::string(match ? "[DEBUG] REMOVING " : "[DEBUG] KEEPING ") +
                     rule->RuleType + " Rule: " + Shown(rule->GatewayNatRule));
      if (!match) nat->NatRule.push_back(rule);
    }
  }
  // Posted even when no rule matched, in which case the kept list goes back as it was.
  return PostNat(*this, nat);
}

Result<Task> EdgeGateway::RemoveNATMapping(std::string_view type, std::string_view external_ip,
                                           std::string_view internal_ip, std::string_view port) {
  return RemoveNATPortMapping(type, external_ip, port, internal_ip, port);
}

namespace {

// Refreshes the gateway for a whole-section post; its section and its NAT and firewall
// services must be there. Nothing is posted otherwise: a section not read just now, or one
// without these services, would undo or cut the gateway's configuration.
Result<types::Ptr<types::GatewayFeatures>> FreshFeatures(EdgeGateway& gw) {
  if (auto err = gw.Refresh()) {
    detail::PrintOut("error: " + err.Text() + "\n");
    return Fail(detail::Embed(
        "error reconfiguring Edge Gateway: the gateway could not be read again: " + err.Text(),
        err));
  }
  auto features = FeaturesOf(*gw.record);
  if (!features || !features->NatService || !features->FirewallService) {
    return Fail(tolvo::Error::New("error reconfiguring Edge Gateway: " + gw.record->Name +
                                  " has no NAT and firewall services to change"));
  }
  // This is the record's own section, not a copy: what the one-to-one methods change through it
  // shows in the gateway's record at once.
  return features;
}

Result<Task> PostWholeSection(EdgeGateway& gw, const types::GatewayFeatures& features) {
  // A copy, so that filling in the namespace does not touch the record. The services inside are
  // still shared with it.
  types::GatewayFeatures sent = features;
  // The section's own namespace comes first, then that of the element name it was read with, and
  // the vCloud one only when both are empty.
  if (sent.Xmlns.empty())
    sent.Xmlns = sent.XMLName.space.empty() ? types::kXmlnsVCloud : sent.XMLName.space;
  Post post{types::ToXml(sent, detail::Indented()), types::ToXml(sent, detail::Indented(true)),
            false};
  if (detail::VcloudDebug()) detail::PrintOut("\n\nXML DEBUG: " + post.masked + "\n\n");
  tolvo::Error check;
  return ConfigureServices(gw, post, check);
}

}  // namespace

// Appends four entries: SNAT from internal to external, DNAT back, and one firewall rule for each
// direction. They go into the held record before the request is sent, so they stay there if it
// fails; the next one-to-one call reads the gateway again before changing anything.
Result<Task> EdgeGateway::Create1to1Mapping(std::string_view internal_ip,
                                            std::string_view external_ip,
                                            std::string_view description) {
  auto features = FreshFeatures(*this);
  if (!features) return Fail(features.error());
  // Must follow FreshFeatures, which replaces the record: an uplink read earlier could belong to
  // the old one.
  const std::string uplink = UplinkHREF();
  auto& nat = (*features)->NatService->NatRule;
  nat.push_back(NewNatRule("SNAT", description, uplink, internal_ip, "", external_ip, "", "any"));
  nat.push_back(
      NewNatRule("DNAT", description, uplink, external_ip, "any", internal_ip, "any", "any"));
  auto& firewall = (*features)->FirewallService->FirewallRule;
  // The inbound rule names the external address as destination and the outbound rule the internal
  // one as source. Remove1to1Mapping looks for the same pairs.
  firewall.push_back(AllowRule(description, "Any", external_ip));
  firewall.push_back(AllowRule(description, internal_ip, "Any"));
  return PostWholeSection(*this, **features);
}

// Takes out what Create1to1Mapping adds and keeps the other rules in order. Both lists are rebuilt
// in new service objects, which are put into the section only when complete, so the loops never
// read a list while it is being changed.
Result<Task> EdgeGateway::Remove1to1Mapping(std::string_view internal_ip,
                                            std::string_view external_ip) {
  auto features = FreshFeatures(*this);
  if (!features) return Fail(features.error());
  const std::string uplink = UplinkHREF();
  auto nat = NatCopy(*record, false);
  for (const auto& rule : (*features)->NatService->NatRule) {
    const types::GatewayNatRule* b = OnInterface(rule, uplink);
    // The inbound test wants "any" for both ports and the protocol, as Create1to1Mapping writes
    // them, so a DNAT port mapping between the same two addresses, say on port 443, is kept. The
    // outbound test compares only the type and the addresses.
    const bool inbound = b != nullptr && rule->RuleType == "DNAT" && b->OriginalIP == external_ip &&
                         b->TranslatedIP == internal_ip && b->OriginalPort == "any" &&
                         b->TranslatedPort == "any" && b->Protocol == "any";
    const bool outbound = b != nullptr && rule->RuleType == "SNAT" &&
                          b->OriginalIP == internal_ip && b->TranslatedIP == external_ip;
    if (rule && !inbound && !outbound) nat->NatRule.push_back(rule);
  }
  // NAT is posted as enabled whatever the gateway had, while the firewall copy below keeps its
  // flag and default action as read.
  nat->IsEnabled = true;
  auto firewall = std::make_shared<types::FirewallService>(*(*features)->FirewallService);
  firewall->FirewallRule.clear();
  for (const auto& rule : (*features)->FirewallService->FirewallRule) {
    if (rule && !IsAllow(rule, "Any", external_ip) && !IsAllow(rule, internal_ip, "Any")) {
      firewall->FirewallRule.push_back(rule);
    }
  }
  (*features)->NatService = nat;
  (*features)->FirewallService = firewall;
  return PostWholeSection(*this, **features);
}

}  // namespace tolvo::vcloud
