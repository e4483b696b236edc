#include "common/pkg/vcloud/types/v56/types.h"

#include <set>

#include <gtest/gtest.h>

#include "common/pkg/vcloud/types/v56/schemas.h"
#include "common/pkg/vcloud/types/v56/test/docs.h"
#include "lib/fs/fs.h"

namespace tolvo::vcloud::types {
namespace {

using testdocs::ReadDoc;  // from TOLVO_TEST_DATA_DIR/docs

// The document as one line: the blanks between tags dropped.
std::string Compact(const std::string& doc) {
  std::string out;
  for (size_t i = 0; i < doc.size(); ++i) {
    const char c = doc[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      size_t j = i;
      while (j < doc.size() &&
             (doc[j] == ' ' || doc[j] == '\t' || doc[j] == '\n' || doc[j] == '\r'))
        ++j;
      const bool between_tags =
          (out.empty() || out.back() == '>') && (j == doc.size() || doc[j] == '<');
      if (!between_tags) out.append(doc, i, j - i);
      i = j - 1;
      continue;
    }
    out += c;
  }
  return out;
}

// Documents written from the API's tables: each decodes and encodes back to the same
// elements, attributes and order (kept elements keep their own blanks, so both sides are
// compared without the blanks between tags). Request records, which are only sent, cannot
// read their prefixed namespace declarations: `sent` sets them as the operations do.
template <class R>
void ExpectRoundTrip(const std::string& file, void (*sent)(R&) = nullptr) {
  const std::string doc = ReadDoc(file);
  ASSERT_FALSE(doc.empty()) << file;
  R rec;
  tolvo::Error err = FromXml(doc, rec);
  ASSERT_FALSE(err) << file << ": " << err.Text();
  if (sent) sent(rec);
  EXPECT_EQ(Compact(ToXml(rec)), Compact(doc)) << file;
}

template <class R>
void SetOvfXsi(R& rec) {
  rec.Ovf = kXmlnsOVF;
  rec.Xsi = kXmlnsXSI;
}

TEST(VcloudTypes, FixtureDocumentsRoundTrip) {
  ExpectRoundTrip<Task>("task.xml");
  ExpectRoundTrip<Org>("org.xml");
  ExpectRoundTrip<AdminOrg>("adminorg.xml");
  ExpectRoundTrip<SupportedVersions>("versions.xml");
  ExpectRoundTrip<Session>("session.xml");
  ExpectRoundTrip<VirtualHardwareSection>("hardware.xml");
  ExpectRoundTrip<Catalog>("catalog.xml");
  ExpectRoundTrip<CatalogItem>("catalogitem.xml");
  ExpectRoundTrip<Media>("media.xml");
  ExpectRoundTrip<AdminCatalog>("admincatalog.xml");
  ExpectRoundTrip<QueryResultRecordsType>("query.xml");
  ExpectRoundTrip<QueryResultEdgeGatewayRecordsType>("edgequery.xml");
  ExpectRoundTrip<Vdc>("vdc.xml");
  ExpectRoundTrip<Disk>("disk.xml");
  ExpectRoundTrip<DiskCreateParams>("diskcreate.xml");
  ExpectRoundTrip<DiskAttachOrDetachParams>("diskattach.xml");
  ExpectRoundTrip<Vms>("vms.xml");
  ExpectRoundTrip<VApp>("vapp.xml");
  ExpectRoundTrip<VAppTemplate>("vapptemplate.xml");
  ExpectRoundTrip<ComposeVAppParams>("composevapp.xml", SetOvfXsi<ComposeVAppParams>);
  ExpectRoundTrip<ReComposeVAppParams>("recomposevapp.xml", SetOvfXsi<ReComposeVAppParams>);
  ExpectRoundTrip<InstantiateVAppTemplateParams>(
      "instantiate.xml", [](InstantiateVAppTemplateParams& p) { p.Ovf = kXmlnsOVF; });
  ExpectRoundTrip<DeployVAppParams>("deployvapp.xml");
  ExpectRoundTrip<EdgeGateway>("edgegateway.xml");
  ExpectRoundTrip<EdgeGatewayServiceConfiguration>("edgeservices.xml");
  ExpectRoundTrip<OrgVDCNetwork>("orgvdcnetwork.xml");
  VCloudExtension ext;
  ASSERT_FALSE(FromXml(R"(<VCloudExtension required=" true "/>)", ext));
  EXPECT_EQ(ToXml(ext), R"(<VCloudExtension required="true"></VCloudExtension>)");
}

// Every field of every record gets a distinct value, is written, and reads back: this catches
// a descriptor wired to the wrong member or a field left out of a table. Fields that are only
// written (prefixed names) are not filled. The walk goes over the records' descriptions, the
// same data the engine reads.
using lib::xmlrec::FieldInfo;
using lib::xmlrec::RecordType;
using lib::xmlrec::Type;

void Fill(const RecordType& t, void* rec, int& n, int depth, std::vector<std::string>& values) {
  for (const FieldInfo& f : t.fields) {
    const std::string_view name = f.name;
    if (name.find(':') != std::string_view::npos && (f.flags & lib::xmlrec::kRead) == 0) continue;
    void* m = static_cast<char*>(rec) + f.offset;
    switch (f.type) {
      case Type::kString:
        *static_cast<std::string*>(m) = "v" + std::to_string(++n) + "x";
        values.push_back(*static_cast<std::string*>(m));
        break;
      case Type::kBool: *static_cast<bool*>(m) = true; break;
      case Type::kInt:
        *static_cast<int64_t*>(m) = 1000 + ++n;
        values.push_back(std::to_string(1000 + n));
        break;
      case Type::kOptInt:
        *static_cast<std::optional<int64_t>*>(m) = 1000 + ++n;
        values.push_back(std::to_string(1000 + n));
        break;
      case Type::kDouble: *static_cast<double*>(m) = ++n + 0.25; break;
      case Type::kRecord:
        if (depth < 2) Fill(f.ops->type(), f.ops->ensure(m), n, depth + 1, values);
        break;
      case Type::kRecordList:
        for (int i = 0; i < 2 && depth < 2; ++i)
          Fill(f.ops->type(), f.ops->append(m), n, depth + 1, values);
        break;
      case Type::kStringList:
        for (int i = 0; i < 2; ++i) {
          auto* item = static_cast<std::string*>(f.ops->append(m));
          *item = "v" + std::to_string(++n) + "x";
          values.push_back(*item);
        }
        break;
      case Type::kRest:
      case Type::kName: break;
    }
  }
}

// The checks run on the description alone (one function for every record), so that the
// table of records costs one small instantiation each.
void ExpectFilledRoundTrip(const char* type, const RecordType& t, void* rec, void* back) {
  std::vector<std::string> values;
  int n = 0;
  Fill(t, rec, n, 0, values);
  const std::string once = lib::xmlrec::EncodeAs(t, rec, {}, {});
  tolvo::Error err = lib::xmlrec::DecodeAs(once, t, back, {});
  ASSERT_FALSE(err) << type << ": " << err.Text() << "\n" << once;
  EXPECT_EQ(lib::xmlrec::EncodeAs(t, back, {}, {}), once) << type;
  for (const auto& v : values) {
    EXPECT_NE(once.find(v), std::string::npos) << type << " lost " << v << "\n" << once;
  }
  // Distinct XML names within one record.
  std::set<std::string> names;
  for (const FieldInfo& f : t.fields) {
    if (*f.name != 0) {
      EXPECT_TRUE(names.insert(f.name).second) << type << " repeats " << f.name;
    }
  }
  // Every record that is read and may be sent back keeps what it does not model; query
  // pages are only read.
  if (std::string_view(type).find("QueryResult") == std::string_view::npos) {
    EXPECT_NE(t.rest, nullptr) << type << " drops what it does not model";
  }
}

void ExpectFilledRoundTrip(const char* type, const RecordType& t) {
  ASSERT_NE(t.make, nullptr) << type;
  auto rec = t.make();
  auto back = t.make();
  ExpectFilledRoundTrip(type, t, rec.get(), back.get());
}

TEST(VcloudTypes, EveryRecordRoundTripsWithEveryFieldSet) {
#define TOLVO_CHECK(T) ExpectFilledRoundTrip(#T, lib::xmlrec::Schema<T>::Type());
  TOLVO_VCLOUD_RECORD_TYPES(TOLVO_CHECK)
#undef TOLVO_CHECK
}

}  // namespace
}  // namespace tolvo::vcloud::types
