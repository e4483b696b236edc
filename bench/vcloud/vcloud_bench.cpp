// The vCloud Director client's hot paths: decoding large replies, and the catalog store's
// listing (one catalog fetch, then per item a catalog refresh and an item fetch, as the
// store's object-info lookup does) against the loopback fake over plain HTTP.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "common/pkg/vcloud/vcloud.h"
#include "testing/fakevcd/fake_vcd.h"

namespace {

using namespace tolvo;

// Builds a catalog with one CatalogItem per number, each on its own line: two items give
// data/object-0 and data/object-1. The names have the same form as those BM_StoreListing adds to
// the fake.
std::string CatalogDoc(int items) {
  std::string xml =
      R"(<?xml version="1.0" encoding="UTF-8"?><Catalog xmlns="http://www.vmware.com/vcloud/v1.5" name="store" href="https://vcd.example/api/catalog/1"><CatalogItems>)";
  for (int i = 0; i < items; ++i) {
    const std::string n = std::to_string(i);
    xml +=
        "\n  <CatalogItem type=\"application/vnd.vmware.vcloud.catalogItem+xml\" "
        "name=\"data/object-" +
        n + "\" id=\"urn:vcloud:catalogitem:" + n +
        "\" href=\"https://vcd.example/api/catalogItem/" + n + "\"/>";
  }
  return xml + "</CatalogItems><VersionNumber>7</VersionNumber></Catalog>";
}

// Each record carries its data in attributes and not in child elements, so decoding it is mostly
// attribute work. The total and pageSize in the header are fixed at 1000 and agree with the
// document only when 1000 records are asked for, as the benchmark below does.
std::string QueryDoc(int records) {
  std::string xml =
      R"(<QueryResultRecords xmlns="http://www.vmware.com/vcloud/v1.5" total="1000" page="1" pageSize="1000">)";
  for (int i = 0; i < records; ++i) {
    const std::string n = std::to_string(i);
    xml += "\n  <VMRecord href=\"https://vcd.example/api/vApp/vm-" + n + "\" name=\"vm-" + n +
           "\" isDeployed=\"true\" status=\"POWERED_ON\" isBusy=\"false\" isDeleted=\"false\" "
           "isInMaintenanceMode=\"false\" "
           "isPublished=\"false\" isVAppTemplate=\"false\" isVdcEnabled=\"true\" "
           "vdc=\"https://vcd.example/api/vdc/1\" "
           "container=\"https://vcd.example/api/vApp/vapp-" +
           n + "\" containerName=\"vapp-" + n +
           "\" hardwareVersion=\"14\" pvdcHighestSupportedHardwareVersion=\"17\" "
           "vmToolsVersion=\"11296\" "
           "guestOs=\"Ubuntu Linux (64-bit)\" memoryMB=\"4096\" numberOfCpus=\"2\" "
           "storageProfileName=\"gold\" "
           "networkName=\"net-a\" task=\"https://vcd.example/api/task/" +
           n +
           "\" taskStatusName=\"vappDeploy\" "
           "taskDetails=\"\" taskStatus=\"success\"/>";
  }
  return xml + "</QueryResultRecords>";
}

// A VDC with many entities, as the utility client refetches it on every lookup.
std::string VdcDoc(int entities) {
  std::string xml =
      R"(<Vdc xmlns="http://www.vmware.com/vcloud/v1.5" name="vdc1" href="https://vcd.example/api/vdc/1" status="1"><ResourceEntities>)";
  for (int i = 0; i < entities; ++i) {
    const std::string n = std::to_string(i);
    // Every fourth entity is a disk, starting with number 0, so both types are mixed through the
    // list: 5000 entities make 1250 disks and 3750 vApps.
    const bool disk = i % 4 == 0;
    xml += std::string("\n  <ResourceEntity type=\"application/vnd.vmware.vcloud.") +
           (disk ? "disk" : "vApp") + "+xml\" name=\"object-" + n +
           "\" href=\"https://vcd.example/api/" + (disk ? "disk/" : "vApp/vapp-") + n + "\"/>";
  }
  return xml +
         "</ResourceEntities><VdcStorageProfiles><VdcStorageProfile name=\"gold\" "
         "href=\"https://vcd.example/api/sp/1\"/></VdcStorageProfiles></Vdc>";
}

// A vApp with its machines, each a full machine document, as FindVMByName decodes it.
std::string VAppDoc(const std::string& vm_doc, int machines) {
  std::string xml =
      R"(<VApp xmlns="http://www.vmware.com/vcloud/v1.5" xmlns:ovf="http://schemas.dmtf.org/ovf/envelope/1" name="cluster" href="https://vcd.example/api/vApp/vapp-1" status="4"><Children>)";
  // Drops the first line of the machine document, since an XML declaration may not stand inside
  // another element. Without a newline, find returns npos, npos + 1 wraps to 0 and the whole text
  // is kept.
  std::string vm = vm_doc.substr(vm_doc.find('\n') + 1);
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"{HREF}", "https://vcd.example/api/vApp/vm-1"},
           {"{NAME}", "node"},
           {"{ID}", "1"},
           {"{CPU}", "2"},
           {"{MEMORY}", "4096"},
           {"{STATUS}", "4"}}) {
    // Searches from the start after each replacement until the key is gone. This ends because no
    // value contains its own key; a value that did would loop for ever.
    for (size_t at = vm.find(key); at != std::string::npos; at = vm.find(key))
      vm.replace(at, key.size(), value);
  }
  // The placeholders are filled once and the same text is repeated, so all machines share one name
  // and one href. That is enough for decoding, which is all this document is used for.
  for (int i = 0; i < machines; ++i) xml += vm;
  return xml + "</Children></VApp>";
}

// The document is built before the loop, so only decoding is timed. The other decode benchmarks
// follow the same pattern.
void BM_DecodeVdc(benchmark::State& state) {
  const std::string doc = VdcDoc(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // A fresh object for each iteration, so every decode starts from an empty one and nothing
    // piles up from the last.
    vcloud::types::Vdc vdc;
    if (vcloud::types::FromXml(doc, vdc)) state.SkipWithError("decode failed");
    // Marks the result as used; otherwise the optimizer could drop work whose outcome nobody
    // reads.
    benchmark::DoNotOptimize(vdc.ResourceEntities);
  }
  // The total over all iterations, from which the library reports bytes per second. This makes
  // documents of different sizes comparable.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_DecodeVdc)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_DecodeVApp(benchmark::State& state) {
  // The fake is started only for its machine template, vm.xml. No request is sent to it in the
  // timed loop.
  auto fake = testing::fakevcd::FakeVcd::Start({});
  if (!fake) return state.SkipWithError(fake.error().Text().c_str());
  const std::string doc = VAppDoc((*fake)->Doc("vm.xml"), static_cast<int>(state.range(0)));
  for (auto _ : state) {
    vcloud::types::VApp vapp;
    if (vcloud::types::FromXml(doc, vapp)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(vapp.Children);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
// 50 machines, far fewer than the entries of the other documents, because each one is a full
// machine document.
BENCHMARK(BM_DecodeVApp)->Arg(50)->Unit(benchmark::kMillisecond);

void BM_DecodeCatalog(benchmark::State& state) {
  const std::string doc = CatalogDoc(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    vcloud::types::Catalog cat;
    if (vcloud::types::FromXml(doc, cat)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(cat.CatalogItems);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_DecodeCatalog)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_DecodeQueryPage(benchmark::State& state) {
  const std::string doc = QueryDoc(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    vcloud::types::QueryResultRecordsType page;
    if (vcloud::types::FromXml(doc, page)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(page.VMRecord);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
// Keep this equal to the total and pageSize that QueryDoc writes into its header.
BENCHMARK(BM_DecodeQueryPage)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_StoreListing(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto fake = testing::fakevcd::FakeVcd::Start({});
  if (!fake) return state.SkipWithError(fake.error().Text().c_str());
  // The items are added before the login and outside the loop, so filling the catalog is not
  // timed.
  for (int i = 0; i < n; ++i) (*fake)->AddItem("data/object-" + std::to_string(i), "x");
  vcloud::ClientOptions options;
  // Keeps a proxy set in the environment out of the way; the requests are meant to reach the fake
  // on loopback directly.
  options.proxy_from_environment = false;
  auto vcd = vcloud::NewVCDClient((*fake)->API(), false, options);
  if (!vcd || (*vcd)->Authenticate("user", "pw", "acme"))
    return state.SkipWithError("login failed");
  auto org = (*vcd)->GetOrg();
  if (!org) return state.SkipWithError("no org");
  // Declared outside the loop because it is read after it, when the counter is set.
  size_t requests = 0;
  for (auto _ : state) {
    (*fake)->ClearJournal();
    // The first lookup supplies the list of names to walk. With 200 items an iteration makes 201
    // calls of FindCatalog and 200 of FindCatalogItem.
    auto cat = org->FindCatalog("store");
    if (!cat) return state.SkipWithError(cat.error().Text().c_str());
    for (const auto& group : cat->record->CatalogItems) {
      for (const auto& ref : group->CatalogItem) {
        // Fetched anew for each item on purpose: this repeated refresh is the cost being measured,
        // so moving it out of the loop would measure something else.
        auto again = org->FindCatalog("store");
        if (!again || !again->FindCatalogItem(ref->Name))
          return state.SkipWithError("lookup failed");
      }
    }
    // The journal is cleared at the start of each iteration, so this is the request count of one
    // listing and not a running sum.
    requests = (*fake)->Journal().size();
  }
  state.counters["requests"] = static_cast<double>(requests);
}
// One iteration per size, as a single listing already makes many requests. The two sizes show how
// time and request count grow when the catalog is five times as large.
BENCHMARK(BM_StoreListing)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
