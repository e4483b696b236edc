#include "common/pkg/object-store/signing.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "lib/fs/tempdir.h"

namespace tolvo::objectstore {
namespace {

const std::string kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Runs `openssl dgst -sha256 [extra]` over the data and returns the hex digest it prints: the
// expected values come from the openssl command-line tool, not from our code.
std::string OpensslDigest(const std::string& data, const std::string& extra = "") {
  const lib::fs::TempDir dir("sign-vec");
  const std::string path = dir.Write("data", data);
  std::string cmd = "openssl dgst -sha256 -r " + extra + " '" + path + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[256] = {0};
  std::string out;
  if (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out = buf;
  if (p != nullptr) ::pclose(p);
  return out.substr(0, out.find(' '));
}

SignableRequest GetNodeTgz() {
  SignableRequest r;
  r.method = "GET";
  r.url = "/secret-store/data/node/node.tgz";
  r.AddHeader("Date", "Tue, 10 Mar 2020 08:05:09 UTC");
  r.AddHeader("X-Tolvo-Content-Sha256", kEmpty);
  r.AddHeader("Authorization", "ignored");
  r.AddHeader("Accept", "ignored too");
  return r;
}

std::string Expected(const std::string& canonical, const std::string& stamp, const std::string& day,
                     const std::string& key) {
  const std::string to_sign = "TOLVO-HMAC-SHA256\n" + stamp + "\n" + day +
                              "/tolvo/secret-store/tolvo_request01\n" + OpensslDigest(canonical);
  return OpensslDigest(to_sign, "-hmac '" + key + "'");
}

TEST(Signing, VectorsFromOpenssl) {
  const std::string canonical =
      "GET\n/secret-store/data/node/node.tgz\n\ndate:Tue, 10 Mar 2020 08:05:09 UTC\n"
      "x-tolvo-content-sha256:" +
      kEmpty + "\n\ndate;x-tolvo-content-sha256\n" + kEmpty;
  const std::string sig = Expected(canonical, "20200310T080509Z", "20200310", "s3cret");
  ASSERT_EQ(sig.size(), 64u);
  auto got = SignRequest(GetNodeTgz(), "AKID", "s3cret", kEmpty);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got,
            "TOLVO-HMAC-SHA256 Credential=AKID/20200310/tolvo/secret-store/tolvo_request01,"
            "SignedHeaders=date;x-tolvo-content-sha256,Signature=" +
                sig);

  SignableRequest list;
  list.method = "GET";
  list.url = "/secret-store?pref=data%2Fnode%2F";
  list.AddHeader("date", "Tue, 10 Mar 2020 23:59:59 UTC");
  list.AddHeader("Content-Type", "  application/json ");
  const std::string canonical2 =
      "GET\n/secret-store\npref=data%2Fnode%2F\ncontent-type:application/json\ndate:Tue, 10 Mar "
      "2020 23:59:59 UTC\n"
      "\ncontent-type;date\n" +
      kEmpty;
  auto got2 = SignRequest(list, "k", "key with blanks", kEmpty);
  ASSERT_TRUE(got2);
  EXPECT_NE(got2->find("Signature=" +
                       Expected(canonical2, "20200310T235959Z", "20200310", "key with blanks")),
            std::string::npos)
      << *got2;
}

TEST(Signing, CanonicalQuery) {
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"", ""},
      {"pref=data/node/", "pref=data%2Fnode%2F"},
      {"b=2&a=1", "a=1&b=2"},
      {"a=2&a=1", "a=2&a=1"},
      {"a=1&a=2", "a=1&a=2"},
      {"k", "k="},
      {"x=a+b%20c", "x=a+b+c"},
      {"x=%zz&y=1", "y=1"},
      {"t=~._-*", "t=~._-%2A"},
      // Keys alike in their first eight bytes, one a prefix of another, bytes over 0x7F.
      {"keyname_b=1&keyname_a=2&keyname=3&keyname%00=4&keynam=5&%FF=6&%80=7&z=8&y%80=9",
       "keynam=5&keyname=3&keyname%00=4&keyname_a=2&keyname_b=1&y%80=9&z=8&%80=7&%FF=6"},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalQuery(c.raw), c.want) << c.raw;
}

TEST(Signing, DayBoundaryAndHeaderForms) {
  SignableRequest a;
  a.method = "PUT";
  a.url = "/secret-store/x";
  a.AddHeader("Date", "Tue, 10 Mar 2020 23:59:59 UTC");
  SignableRequest b = a;
  b.headers[0].second = "Wed, 11 Mar 2020 00:00:00 UTC";
  EXPECT_NE(SignRequest(a, "k", "s", kEmpty)->find("/20200310/"), std::string::npos);
  EXPECT_NE(SignRequest(b, "k", "s", kEmpty)->find("/20200311/"), std::string::npos);

  SignableRequest padded = a, trimmed = a;
  padded.AddHeader("X-Tolvo-A", "  v ");
  trimmed.AddHeader("x-tolvo-a", "v");
  EXPECT_EQ(*SignRequest(padded, "k", "s", kEmpty), *SignRequest(trimmed, "k", "s", kEmpty));
  SignableRequest two = a, swapped = a;
  two.AddHeader("X-Tolvo-A", "1");
  two.AddHeader("X-Tolvo-A", "2");
  swapped.AddHeader("X-Tolvo-A", "2");
  swapped.AddHeader("X-Tolvo-A", "1");
  EXPECT_NE(*SignRequest(two, "k", "s", kEmpty), *SignRequest(swapped, "k", "s", kEmpty));
}

TEST(Signing, DateErrors) {
  SignableRequest r;
  r.method = "GET";
  r.url = "/secret-store";
  EXPECT_EQ(SignRequest(r, "k", "s", kEmpty).error().Text(),
            "Authorization error: There is no Date header in the request");
  r.AddHeader("Date", "2020-03-10T08:05:09Z");
  auto e = SignRequest(r, "k", "s", kEmpty);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text().rfind(
                "Authorization error: Error parsing Date header in the request: parsing time ", 0),
            0u)
      << e.error().Text();
  EXPECT_FALSE(ParseHTTPDate("Tue, 31 Feb 2020 08:05:09 UTC"));
  auto t = ParseHTTPDate(FormatHTTPDateUTC(std::chrono::system_clock::from_time_t(1583827509)));
  ASSERT_TRUE(t);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*t), 1583827509);
  EXPECT_EQ(FormatHTTPDateUTC(std::chrono::system_clock::from_time_t(1583827509)),
            "Tue, 10 Mar 2020 08:05:09 UTC");
}

// Years no time point holds fail as a bad date, before any key is looked at.
TEST(Signing, DatesOutsideTheRepresentableRange) {
  for (const char* date : {"Mon, 01 Jan 3000 00:00:00 UTC", "Fri, 31 Dec 9999 23:59:59 GMT",
                           "Mon, 01 Jan 0001 00:00:00 UTC", "Tue, 01 Jan 1600 00:00:00 UTC",
                           "Sat, 12 Apr 2262 00:00:00 UTC"}) {
    auto t = ParseHTTPDate(date);
    ASSERT_FALSE(t) << date;
    EXPECT_EQ(t.error().Text(), std::string("parsing time \"") + date + "\": value out of range");
    SignableRequest r = GetNodeTgz();
    r.headers.clear();
    r.AddHeader("Date", date);
    EXPECT_EQ(VerifyRequest(r, "AKID", "s3cret", kEmpty,
                            "TOLVO-HMAC-SHA256 Credential=a/b,SignedHeaders=date,Signature=ff")
                  .Text(),
              std::string("Authorization error: Error parsing Date header in the request: ") +
                  t.error().Text());
  }
  auto edge = ParseHTTPDate("Fri, 11 Apr 2262 23:47:16 UTC");
  ASSERT_TRUE(edge);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*edge), 9223372036);
}

// A Date that fails to parse is quoted in the error whole up to 64 bytes, beyond that as its
// first 64 bytes and "...": the 401 that carries the error stays small.
TEST(Signing, RequestDateErrorsQuoteAnExcerpt) {
  const std::string layout = "\"Mon, 02 Jan 2006 15:04:05 MST\"";
  auto quoted = [&](const std::string& v) {
    return "Error parsing Date header in the request: parsing time \"" + v + "\" as " + layout +
           ": cannot parse \"" + v + "\" as " + layout;
  };
  const std::string at_limit(64, 'd');
  struct Case {
    std::string value, error;
  };
  const std::vector<Case> cases = {
      {"yesterday", quoted("yesterday")},
      {at_limit, quoted(at_limit)},
      {at_limit + "e", quoted(at_limit + "...")},
      {std::string(30000, 'd'), quoted(at_limit + "...")},
      {"Mon, 31 Feb 2020 00:00:00 GMT",
       "Error parsing Date header in the request: parsing time "
       "\"Mon, 31 Feb 2020 00:00:00 GMT\": value out of range"},
  };
  for (const auto& c : cases) {
    auto t = ParseRequestDate(c.value);
    ASSERT_FALSE(t) << c.value.size();
    EXPECT_EQ(t.error().Text(), c.error) << c.value.size();
  }
  auto good = ParseRequestDate("Tue, 10 Mar 2020 08:05:09 GMT");
  ASSERT_TRUE(good);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*good), 1583827509);
}

TEST(Signing, ParseTable) {
  const std::string misspelled =
      "Authorization error: invalid structure of the Authorizaiton header";
  const std::string spelled = "Authorization error: invalid structure of the Authorization header";
  struct Case {
    std::string value, error, credential, signature;
    std::vector<std::string> names;
  } cases[] = {
      {"TOLVO-HMAC-SHA256 Credential=a/b,SignedHeaders=date;x,Signature=ff",
       "",
       "a/b",
       "ff",
       {"date", "x"}},
      {"TOLVO-HMAC-SHA256 Signature=ff,Credential=a/b,SignedHeaders=date",
       "",
       "a/b",
       "ff",
       {"date"}},
      {"TOLVO-HMAC-SHA256 Credential=a,Credential=b", "", "b", "", {}},
      {"TOLVO-HMAC-SHA256 SignedHeaders=", "", "", "", {""}},
      {"TOLVO-HMAC-SHA256 Credential=a/b,", spelled, "", "", {}},
      {"TOLVO-HMAC-SHA256  Credential=a/b", misspelled, "", "", {}},
      {"AWS4-HMAC-SHA256 Credential=a/b", misspelled, "", "", {}},
      {"TOLVO-HMAC-SHA256 Other=x", misspelled, "", "", {}},
      {"TOLVO-HMAC-SHA256 ", misspelled, "", "", {}},
      {"TOLVO-HMAC-SHA256 Credential=a,,Signature=b", misspelled, "", "", {}},
      {"tolvo-hmac-sha256 Credential=a", misspelled, "", "", {}},
      {"TOLVO-HMAC-SHA256 Credential=a\nb=c", "", "a\nb=c", "", {}},
      {"", misspelled, "", "", {}},
  };
  for (const auto& c : cases) {
    auto a = ParseAuthorization(c.value);
    // The parts a server reads are the same, left in the value.
    auto parts = ParseAuthorizationParts(c.value);
    if (!c.error.empty()) {
      ASSERT_FALSE(a) << c.value;
      EXPECT_EQ(a.error().Text(), c.error) << c.value;
      ASSERT_FALSE(parts) << c.value;
      EXPECT_EQ(parts.error().Text(), c.error) << c.value;
      continue;
    }
    ASSERT_TRUE(a) << c.value << ": " << a.error().Text();
    EXPECT_EQ(a->Algorithm, "TOLVO-HMAC-SHA256");
    EXPECT_EQ(a->Credential, c.credential);
    EXPECT_EQ(a->Signature, c.signature);
    EXPECT_EQ(a->SignedHeaders, c.names);
    ASSERT_TRUE(parts) << c.value;
    EXPECT_EQ(parts->algorithm, "TOLVO-HMAC-SHA256");
    EXPECT_EQ(parts->credential, c.credential);
    EXPECT_EQ(parts->signature, c.signature);
    // No SignedHeaders item lists no name at all, not even the empty one.
    EXPECT_EQ(parts->signed_headers.has_value(),
              c.value.find("SignedHeaders=") != std::string::npos);
    for (const auto& n : c.names) EXPECT_TRUE(parts->Signs(n)) << c.value << ": " << n;
    EXPECT_FALSE(parts->Signs("da")) << c.value;
    EXPECT_EQ(parts->Signs(""), c.names == std::vector<std::string>{""}) << c.value;
  }
}

// The target as signing and serving split it: the path decoded (as sent when an escape is bad),
// the query raw, a fragment and an absolute URL's scheme and host dropped. A copy holds its own
// decoded path.
TEST(Signing, TargetSplit) {
  struct Case {
    std::string target, path, query;
  } cases[] = {
      {"/secret-store/data/node/a", "/secret-store/data/node/a", ""},
      {"/secret-store?pref=data%2Fnode%2F", "/secret-store", "pref=data%2Fnode%2F"},
      {"/secret-store/a%20b%2Fc?x=1#frag", "/secret-store/a b/c", "x=1"},
      {"/secret-store/a+b", "/secret-store/a+b", ""},
      {"/secret-store/bad%zz", "/secret-store/bad%zz", ""},
      {"/secret-store/cut%4", "/secret-store/cut%4", ""},
      {"https://host:8443/secret-store/o?q", "/secret-store/o", "q"},
      {"https://host", "", ""},
      {"/a#b?c", "/a", ""},
  };
  for (const auto& c : cases) {
    std::optional<ParsedTarget> original(std::in_place, c.target);
    const ParsedTarget copy = *original;
    original.reset();
    EXPECT_EQ(copy.Path(), c.path) << c.target;
    EXPECT_EQ(copy.Query(), c.query) << c.target;
    EXPECT_EQ(SplitRequestTarget(c.target), std::make_pair(c.path, c.query)) << c.target;
  }
}

TEST(Signing, VerifyTable) {
  SignableRequest req = GetNodeTgz();
  const std::string good = *SignRequest(req, "AKID", "s3cret", kEmpty);
  const std::string mismatch = "Authorization error: signature does not match";
  // A signature over fewer headers than the request carries still verifies; listing a name
  // outside the signable set drops it on the receiving side.
  SignableRequest narrow;
  narrow.method = "GET";
  narrow.url = req.url;
  narrow.AddHeader("Date", "Tue, 10 Mar 2020 08:05:09 UTC");
  const std::string date_only = *SignRequest(narrow, "AKID", "s3cret", kEmpty);
  std::string with_auth = date_only;
  with_auth.replace(with_auth.find("SignedHeaders=date"), 18, "SignedHeaders=authorization;date");
  SignableRequest tampered = req;
  tampered.url = "/secret-store/data/node/other.tgz";
  SignableRequest query = req;
  query.url += "?a=1";
  struct Case {
    const SignableRequest* request;
    std::string id, key, payload, auth, error;
  } cases[] = {
      {&req, "AKID", "s3cret", kEmpty, good, ""},
      {&req, "AKID", "s3cret", kEmpty, date_only, ""},
      {&req, "AKID", "s3cret", kEmpty, with_auth, ""},
      {&req, "OTHER", "s3cret", kEmpty, good, mismatch},
      // The credential is the whole key identifier: neither a prefix nor a longer one matches.
      {&req, "AKI", "s3cret", kEmpty, good, mismatch},
      {&req, "AKIDX", "s3cret", kEmpty, good, mismatch},
      // A comma in the identifier: the credential it gives does not parse back.
      {&req, "AK,ID", "s3cret", kEmpty, good,
       "Authorization error: invalid structure of the Authorizaiton header"},
      {&req, "AKID", "wrong", kEmpty, good, mismatch},
      {&req, "AKID", "s3cret", std::string(64, 'a'), good, mismatch},
      {&tampered, "AKID", "s3cret", kEmpty, good, mismatch},
      {&query, "AKID", "s3cret", kEmpty, good, mismatch},
      {&req, "AKID", "s3cret", kEmpty, good.substr(0, good.size() - 1) + "0", mismatch},
      {&req, "AKID", "s3cret", kEmpty, "garbage",
       "Authorization error: invalid structure of the Authorizaiton header"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VerifyRequest(*c.request, c.id, c.key, c.payload, c.auth).Text(), c.error) << c.auth;
    // The same answer from the value's parts under the key prepared once.
    auto parts = ParseAuthorizationParts(c.auth);
    if (!parts) {
      EXPECT_EQ(parts.error().Text(), c.error) << c.auth;
      continue;
    }
    const lib::digest::HmacSha256Key key(c.key);
    EXPECT_EQ(VerifyRequest(*c.request, c.id, key, c.payload, *parts).Text(), c.error) << c.auth;
  }
}

// The bytes of the request's head as a client sends it: request line, fields, blank line.
size_t HeadBytes(const SignableRequest& r) {
  size_t n = r.method.size() + 1 + r.url.size() + 11 + 2;
  for (const auto& [name, value] : r.headers) n += name.size() + 2 + value.size() + 2;
  return n;
}

std::string Repeat(std::string_view piece, size_t times, std::string_view sep = "") {
  std::string out;
  for (size_t i = 0; i < times; ++i) out.append(i > 0 ? sep : "").append(piece);
  return out;
}

// A SignedHeaders list names each field once (without regard to case: the names signing would
// merge) and holds at most 16 names: any other is no signer's and is refused as it is parsed,
// with an error a server answers with 400, before any field is looked at.
TEST(Signing, SignedHeadersListsNameEachFieldOnce) {
  std::string sixteen, seventeen;
  for (int i = 0; i < 17; ++i) {
    (i < 16 ? sixteen : seventeen) += (i > 0 ? ";x-tolvo-" : "x-tolvo-") + std::to_string(i);
    if (i < 16) seventeen = sixteen;
  }
  const std::string twice = "Authorization error: SignedHeaders lists a name twice";
  const std::string many = "Authorization error: SignedHeaders lists more than 16 names";
  struct Case {
    std::string list, error;
  };
  const std::vector<Case> cases = {
      {"date;x-tolvo-content-sha256", ""},
      {"", ""},
      {sixteen, ""},
      {"date;date", twice},
      {"date;x-tolvo-content-sha256;date", twice},
      {"date;Date", twice},
      {"X-TOLVO-A;x-tolvo-a", twice},
      {";", twice},
      {"authorization;Authorization", twice},
      {"date" + Repeat(";date", 1600), twice},
      {seventeen, many},
      {Repeat("x-tolvo-", 1) + Repeat("a;x-tolvo-b", 300, ";x-tolvo-"), twice},
  };
  SignableRequest req = GetNodeTgz();
  for (int i = 0; i < 600; ++i) req.AddHeader("Date", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list.substr(0, 80));
    const std::string value =
        "TOLVO-HMAC-SHA256 Credential=AKID/20200310/tolvo/secret-store/tolvo_request01,"
        "SignedHeaders=" +
        c.list + ",Signature=" + std::string(64, '0');
    auto parts = ParseAuthorizationParts(value);
    auto whole = ParseAuthorization(value);
    auto canonical = VerifiedCanonicalRequest(req, c.list, kEmpty);
    const Error verified = VerifyRequest(req, "AKID", "s3cret", kEmpty, value);
    if (c.error.empty()) {
      ASSERT_TRUE(parts) << parts.error().Text();
      ASSERT_TRUE(whole);
      ASSERT_TRUE(canonical);
      // Refused for what the list covers (no date, or the signature), not for its form.
      EXPECT_TRUE(verified);
      EXPECT_FALSE(IsMalformedAuthorization(verified)) << verified.Text();
      continue;
    }
    for (const Error& e : {parts ? Error() : parts.error(), whole ? Error() : whole.error(),
                           canonical ? Error() : canonical.error(), verified}) {
      EXPECT_EQ(e.Text(), c.error);
      EXPECT_TRUE(IsMalformedAuthorization(e));
    }
  }
  // The other refusals of a value are no malformed list.
  EXPECT_FALSE(IsMalformedAuthorization(ParseAuthorizationParts("garbage").error()));
  EXPECT_FALSE(IsMalformedAuthorization(Error::New("Authorization error: x")));
}

// What verification signs for a received list: each listed signable name's fields, gathered in
// one pass in the order received (every spelling of the name, empty values too), the names
// sorted; names outside the signable set or not carried are dropped. Its size stays within
// three times the head's bytes (and the payload hash) however the fields repeat.
TEST(Signing, VerificationGathersTheListedFieldsOnce) {
  const std::string date = "Tue, 10 Mar 2020 08:05:09 UTC";
  auto request = [&](std::vector<std::pair<std::string, std::string>> fields) {
    SignableRequest r;
    r.method = "GET";
    r.url = "/secret-store/data/node/node.tgz";
    r.headers = std::move(fields);
    return r;
  };
  auto canonical = [&](const std::string& headers, const std::string& names) {
    return "GET\n/secret-store/data/node/node.tgz\n\n" + headers + "\n" + names + "\n" + kEmpty;
  };
  std::vector<std::pair<std::string, std::string>> hundreds = {{"Date", date}};
  for (int i = 0; i < 700; ++i) hundreds.emplace_back("date", "");
  std::vector<std::pair<std::string, std::string>> variants = {
      {"DATE", "1"}, {"x-tolvo-a", " a "}, {"Date", "2"}, {"dAtE", "3"}, {"X-Tolvo-A", ""}};
  struct Case {
    std::string name;
    SignableRequest req;
    std::string list, want;
  };
  const std::vector<Case> cases = {
      {"one field a name", request({{"Date", date}, {"X-Tolvo-Content-Sha256", kEmpty}}),
       "date;x-tolvo-content-sha256",
       canonical("date:" + date + "\nx-tolvo-content-sha256:" + kEmpty + "\n",
                 "date;x-tolvo-content-sha256")},
      {"listed in another order", request({{"Date", date}, {"X-Tolvo-Content-Sha256", kEmpty}}),
       "x-tolvo-content-sha256;date",
       canonical("date:" + date + "\nx-tolvo-content-sha256:" + kEmpty + "\n",
                 "date;x-tolvo-content-sha256")},
      {"case variants of one name, in the order received", request(variants), "x-tolvo-a;date",
       canonical("date:1\ndate:2\ndate:3\nx-tolvo-a:a\nx-tolvo-a:\n", "date;x-tolvo-a")},
      {"a listed name in upper case", request(variants), "DATE",
       canonical("date:1\ndate:2\ndate:3\n", "date")},
      {"unsignable and absent names dropped", request(variants),
       "authorization;accept;x-tolvo-b;date", canonical("date:1\ndate:2\ndate:3\n", "date")},
      {"empty and blank values", request({{"x-tolvo-e", ""}, {"x-tolvo-e", "   "}}), "x-tolvo-e",
       canonical("x-tolvo-e:\nx-tolvo-e:\n", "x-tolvo-e")},
      {"no signable name", request(variants), "accept", canonical("", "")},
      {"hundreds of fields of one name", request(hundreds), "date",
       canonical("date:" + date + "\n" + Repeat("date:\n", 700), "date")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = VerifiedCanonicalRequest(c.req, c.list, kEmpty);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
    EXPECT_LE(got->size(), 3 * HeadBytes(c.req) + kEmpty.size()) << got->size();
    // A signer's value over these fields verifies; its list names each once.
    const auto dates = c.req.HeaderValues("Date");
    if (dates.empty() || !ParseHTTPDate(dates.front())) continue;
    auto auth = SignRequest(c.req, "AKID", "s3cret", kEmpty);
    ASSERT_TRUE(auth) << auth.error().Text();
    EXPECT_FALSE(VerifyRequest(c.req, "AKID", "s3cret", kEmpty, *auth)) << *auth;
  }
}

// A request's query goes into the canonical request at most three bytes for each one sent,
// whatever its pairs repeat; its first "pref" is found in one pass, as ParseQuery gives it.
TEST(Signing, QueriesCostTheirBytes) {
  const std::vector<std::string> queries = {
      Repeat("a", 8000, "&"),       Repeat("=", 8000, "&"),
      Repeat("%2F=%2F", 2000, "&"), Repeat("k=v", 5000, "&"),
      Repeat("z&y&x&w", 2000, "&"), Repeat("&", 16000),
      Repeat("%zz", 3000, "&"),     "pref=a&pref=b&" + Repeat("q;", 3000),
  };
  for (const auto& q : queries) {
    SCOPED_TRACE(q.substr(0, 40));
    const std::string c = CanonicalQuery(q);
    EXPECT_LE(c.size(), 3 * q.size());
    // As the form decoding gives the pairs: keys sorted, a key's values in the order sent.
    std::string want;
    for (const auto& [key, values] : ParseQuery(q)) {
      for (const auto& v : values)
        want += (want.empty() ? "" : "&") + QueryEscape(key) + "=" + QueryEscape(v);
    }
    EXPECT_EQ(c, want);
  }
  EXPECT_EQ(QueryValue("a=1&pref=data%2Fnode%2F&pref=x", "pref"), "data/node/");
  EXPECT_EQ(QueryValue("pref;=1&pref=%zz&pref", "pref"), "");
  EXPECT_EQ(QueryValue("prefix=1", "pref"), std::nullopt);
}

// A request with more signable names than a list may hold is not signed: what we sign, we
// verify.
TEST(Signing, SignerListsAtMostSixteenNames) {
  SignableRequest r = GetNodeTgz();
  for (int i = 0; i < 14; ++i) r.AddHeader("x-tolvo-" + std::to_string(i), "v");
  auto sixteen = SignRequest(r, "AKID", "s3cret", kEmpty);
  ASSERT_TRUE(sixteen) << sixteen.error().Text();
  EXPECT_FALSE(VerifyRequest(r, "AKID", "s3cret", kEmpty, *sixteen));
  r.AddHeader("X-Tolvo-14", "v");
  auto seventeen = SignRequest(r, "AKID", "s3cret", kEmpty);
  ASSERT_FALSE(seventeen);
  EXPECT_EQ(seventeen.error().Text(),
            "Authorization error: SignedHeaders lists more than 16 names");
}

}  // namespace
}  // namespace tolvo::objectstore
