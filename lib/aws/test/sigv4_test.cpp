#include "lib/aws/sigv4.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/fs/tempdir.h"
#include "lib/gofmt/gofmt.h"

namespace tolvo::lib::aws {
namespace {

std::chrono::system_clock::time_point At(const char* rfc3339) {
  return *gofmt::ParseRFC3339(rfc3339);
}

std::string SignatureOf(const SignedHeaders& s) {
  const std::string& auth = s.fields.at(0).second;
  return auth.substr(auth.rfind('=') + 1);
}

// The examples AWS publishes: the Signature Version 4 test suite (get-vanilla and friends),
// the IAM walk-through, and the four S3 examples of "Signature Calculations for the
// Authorization Header".
TEST(SigV4, PublishedExamples) {
  const Credentials suite{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
  const Credentials s3{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
  const std::string empty = Sha256Hex("");
  const std::string welcome = Sha256Hex("Welcome to Amazon S3.");
  const struct {
    const char* name;
    Credentials creds;
    SigningScope scope;
    const char* when;
    SignRequest req;
    const char* signed_names;
    const char* signature;
  } cases[] = {
      {"get-vanilla",
       suite,
       {"us-east-1", "service"},
       "2015-08-30T12:36:00Z",
       {"GET", "example.amazonaws.com", "/", {}, {}, empty},
       "host;x-amz-date",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-query-order-key-case",
       suite,
       {"us-east-1", "service"},
       "2015-08-30T12:36:00Z",
       {"GET",
        "example.amazonaws.com",
        "/",
        {{"Param2", "value2"}, {"Param1", "value1"}},
        {},
        empty},
       "host;x-amz-date",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"iam ListUsers",
       suite,
       {"us-east-1", "iam"},
       "2015-08-30T12:36:00Z",
       {"GET",
        "iam.amazonaws.com",
        "/",
        {{"Action", "ListUsers"}, {"Version", "2010-05-08"}},
        {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
        empty},
       "content-type;host;x-amz-date",
       "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7"},
      {"s3 GET object",
       s3,
       {"us-east-1", "s3"},
       "2013-05-24T00:00:00Z",
       {"GET",
        "examplebucket.s3.amazonaws.com",
        "/test.txt",
        {},
        {{"Range", "bytes=0-9"}, {"x-amz-content-sha256", empty}},
        empty},
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"s3 PUT object",
       s3,
       {"us-east-1", "s3"},
       "2013-05-24T00:00:00Z",
       {"PUT",
        "examplebucket.s3.amazonaws.com",
        "/test$file.text",
        {},
        {{"Date", "Fri, 24 May 2013 00:00:00 GMT"},
         {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
         {"x-amz-content-sha256", welcome}},
        welcome},
       "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"s3 GET bucket lifecycle",
       s3,
       {"us-east-1", "s3"},
       "2013-05-24T00:00:00Z",
       {"GET",
        "examplebucket.s3.amazonaws.com",
        "/",
        {{"lifecycle", ""}},
        {{"x-amz-content-sha256", empty}},
        empty},
       "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"s3 list objects",
       s3,
       {"us-east-1", "s3"},
       "2013-05-24T00:00:00Z",
       {"GET",
        "examplebucket.s3.amazonaws.com",
        "/",
        {{"max-keys", "2"}, {"prefix", "J"}},
        {{"x-amz-content-sha256", empty}},
        empty},
       "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const auto& c : cases) {
    const SignedHeaders s = Sign(c.req, c.creds, c.scope, At(c.when));
    EXPECT_EQ(SignatureOf(s), c.signature) << c.name << "\n" << s.canonical_request;
    EXPECT_NE(s.fields.at(0).second.find(std::string("SignedHeaders=") + c.signed_names + ","),
              std::string::npos)
        << c.name << ": " << s.fields.at(0).second;
  }
  // The S3 PUT example's canonical request, line by line: the key is encoded once.
  const SignedHeaders put = Sign(cases[4].req, s3, cases[4].scope, At(cases[4].when));
  EXPECT_EQ(put.canonical_request.substr(0, put.canonical_request.find('\n', 4) + 1),
            "PUT\n/test%24file.text\n");
  EXPECT_EQ(put.fields.at(0).second,
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class, "
            "Signature=98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd");
}

TEST(SigV4, EncodingRules) {
  EXPECT_EQ(UriEncode("a b+c/d~e_f.g-h%", true), "a%20b%2Bc/d~e_f.g-h%25");
  EXPECT_EQ(UriEncode("a/b", false), "a%2Fb");
  EXPECT_EQ(UriEncode("\xc3\xa9", true), "%C3%A9");
  EXPECT_EQ(CanonicalQuery({{"b", "2"}, {"a", ""}, {"a b", "x y"}, {"A", "/"}}),
            "A=%2F&a=&a%20b=x%20y&b=2");
  EXPECT_EQ(AmzDate(At("2026-01-02T03:04:05Z")), "20260102T030405Z");
  // A session token is signed and sent.
  const SignedHeaders s = Sign({"GET", "h", "/", {}, {}, Sha256Hex("")}, {"AK", "SK", "TOKEN"},
                               {"r", "s"}, At("2026-01-02T03:04:05Z"));
  ASSERT_EQ(s.fields.size(), 3u);
  EXPECT_EQ(s.fields[2], (std::pair<std::string, std::string>{"X-Amz-Security-Token", "TOKEN"}));
  EXPECT_NE(s.canonical_request.find("x-amz-security-token:TOKEN\n"), std::string::npos);
  EXPECT_EQ(s.fields[0].second.find("SK"), std::string::npos);
}

// Random requests signed by us and by the aws4 package under node must carry the same
// Authorization value.
TEST(SigV4, AgreesWithTheAws4Package) {
  const std::string root = TOLVO_SOURCE_DIR;
  struct stat st;
  if (::stat((root + "/node_modules/aws4/aws4.js").c_str(), &st) != 0 ||
      ::access("/usr/bin/node", X_OK) != 0) {
    GTEST_SKIP() << "node or the aws4 package is missing (scripts/install-deps installs both)";
  }
  std::mt19937_64 rng(20260115);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::vector<std::string> pieces = {"a",
                                           "Z",
                                           "0",
                                           "-",
                                           "_",
                                           ".",
                                           "~",
                                           " ",
                                           "+",
                                           "%",
                                           "=",
                                           "&",
                                           "?",
                                           "#",
                                           "$",
                                           "!",
                                           "*",
                                           "'",
                                           "(",
                                           ")",
                                           ",",
                                           ";",
                                           ":",
                                           "@",
                                           "\xc3\xa9",
                                           "\xe2\x82\xac",
                                           "\xf0\x9f\x98\x80",
                                           "[",
                                           "]",
                                           "^",
                                           "\"",
                                           "<",
                                           "`"};
  auto word = [&](size_t max) {
    std::string w;
    for (size_t i = 0, n = pick(max) + 1; i < n; ++i) w += pieces[pick(pieces.size())];
    return w;
  };
  auto value = [&] {
    std::string v;
    for (size_t i = 0, n = pick(6); i < n; ++i)
      v += std::string(pick(3), ' ') + "v" + std::to_string(pick(100));
    return v + std::string(pick(2), ' ');
  };

  struct Case {
    SignRequest req;
    Credentials creds;
    SigningScope scope;
    std::chrono::system_clock::time_point when;
  };
  std::vector<Case> cases;
  std::ostringstream input;
  for (int i = 0; i < 300; ++i) {
    Case c;
    const bool s3 = i % 3 != 0;
    c.scope = {std::vector<std::string>{"us-east-1", "eu-west-1", "ap-southeast-2"}[pick(3)],
               s3 ? "s3" : "ec2"};
    c.creds = {"AKID" + std::to_string(i), word(12), i % 4 == 0 ? "tok" + word(10) : ""};
    c.when = std::chrono::system_clock::time_point(
        std::chrono::seconds(1600000000 + static_cast<int64_t>(pick(100000000))));
    c.req.method = std::vector<std::string>{"GET", "PUT", "POST", "DELETE", "HEAD"}[pick(5)];
    c.req.host =
        pick(2) ? "bucket.s3.amazonaws.com" : "127.0.0.1:" + std::to_string(1024 + pick(60000));
    if (s3) {
      c.req.path = "";
      for (size_t k = 0, n = pick(4) + 1; k < n; ++k) c.req.path += "/" + word(6);
    }
    for (size_t k = 0, n = pick(4); k < n; ++k)
      c.req.query.emplace_back("q" + std::to_string(k) + word(3), pick(3) ? word(5) : "");
    const std::string body = pick(2) ? word(20) : "";
    c.req.payload_sha256 = Sha256Hex(body);
    if (s3) c.req.headers.emplace_back("x-amz-content-sha256", c.req.payload_sha256);
    if (!body.empty()) c.req.headers.emplace_back("Content-Type", "application/octet-stream");
    for (size_t k = 0, n = pick(3); k < n; ++k)
      c.req.headers.emplace_back("X-Amz-Meta-M" + std::to_string(k), value());

    nlohmann::json headers = nlohmann::json::object();
    headers["Host"] = c.req.host;
    headers["X-Amz-Date"] = AmzDate(c.when);
    if (!c.creds.session_token.empty()) headers["X-Amz-Security-Token"] = c.creds.session_token;
    for (const auto& [k, v] : c.req.headers) headers[k] = v;
    std::string path = UriEncode(c.req.path.empty() ? "/" : c.req.path, true);
    if (!c.req.query.empty()) path += "?" + CanonicalQuery(c.req.query);
    input << nlohmann::json{{"host", c.req.host},
                            {"path", path},
                            {"method", c.req.method},
                            {"service", c.scope.service},
                            {"region", c.scope.region},
                            {"headers", headers},
                            {"body", body},
                            {"akid", c.creds.access_key_id},
                            {"secret", c.creds.secret_access_key}}
                 .dump()
          << "\n";
    cases.push_back(std::move(c));
  }
  fs::TempDir dir("aws4-oracle");
  const std::string cmd = "node '" + root + "/lib/aws/test/aws4_sign.js' < '" +
                          dir.Write("requests.jsonl", input.str()) + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0);
  std::istringstream lines(out);
  std::string line;
  size_t i = 0;
  for (; std::getline(lines, line) && i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string ours = Sign(c.req, c.creds, c.scope, c.when).fields.at(0).second;
    EXPECT_EQ(ours, nlohmann::json::parse(line).at("authorization").get<std::string>())
        << "request " << i << ": " << c.req.method << " " << c.req.path << "\n"
        << Sign(c.req, c.creds, c.scope, c.when).canonical_request;
  }
  EXPECT_EQ(i, cases.size());
}

}  // namespace
}  // namespace tolvo::lib::aws
