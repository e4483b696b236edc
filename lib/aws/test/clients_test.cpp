#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lib/aws/api.h"
#include "lib/aws/credentials.h"
#include "lib/aws/ec2.h"
#include "lib/aws/imds.h"
#include "lib/aws/s3.h"
#include "lib/clock/fake.h"
#include "lib/fs/tempdir.h"
#include "lib/gofmt/gofmt.h"
#include "testing/awsfixture/fake_aws.h"

namespace tolvo::lib::aws {
namespace {

using testing::FakeAws;

// The Host field signed is the host the transport connects to; a URL that another parser
// reads otherwise signs nothing (the client refuses it as an endpoint).
TEST(HostOfURL, SignsWhatTheTransportDials) {
  const std::pair<const char*, const char*> rows[] = {
      {"https://s3.example/b", "s3.example"},
      {"https://s3.example:443/b", "s3.example"},
      {"http://127.0.0.1:9000/b", "127.0.0.1:9000"},
      {"https://[fd00::5]:8443/", "[fd00::5]:8443"},
      {"https://S3.Example.", "S3.Example."},
      {"https://s3.example#@other/", "s3.example"},  // both end the host at '#'
      {"https://u@s3.example/", ""},                 // user information
      {"https://other:1\\@s3.example/", ""},         // the transport dials s3.example
      {"https://a@b@s3.example/", ""},
      {"s3.example", ""},
  };
  for (const auto& [url, want] : rows) EXPECT_EQ(HostOfURL(url), want) << url;
  EXPECT_FALSE(S3Client::New({.endpoint = "https://u@s3.example",
                              .region = "eu-west-1",
                              .credentials = StaticCredentials({"AKID", "SECRET", ""})}));
}

TEST(Imds, SessionTokensAndIdentity) {
  FakeAws aws;
  aws.SetIdentity("i-0123456789abcdef0", "eu-west-1", "eu-west-1b");
  aws.SetMetadata("meta-data/local-ipv4", "10.1.2.3");
  clock::FakeClock clk;
  ImdsClient imds({aws.Url(), &clk});
  auto id = imds.GetInstanceIdentityDocument();
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(id->instance_id, "i-0123456789abcdef0");
  EXPECT_EQ(id->region, "eu-west-1");
  EXPECT_EQ(id->availability_zone, "eu-west-1b");
  EXPECT_EQ(*imds.GetMetadata("local-ipv4"), "10.1.2.3");
  EXPECT_EQ(aws.TokensIssued(), 1);  // one token serves both reads
  auto reqs = aws.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].headers.Get("X-aws-ec2-metadata-token-ttl-seconds"), "21600");
  // The token is taken again once its lifetime is nearly over.
  clk.Advance(kImdsTokenTTL);
  EXPECT_TRUE(imds.GetMetadata("local-ipv4"));
  EXPECT_EQ(aws.TokensIssued(), 2);
  auto missing = imds.GetMetadata("public-ipv4");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());
  EXPECT_EQ(missing.error().Text(),
            "EC2MetadataError: failed to make EC2Metadata request for meta-data/public-ipv4: "
            "status 404 Not Found");
  EXPECT_EQ(missing.error().Text().find("fixture-session-token"), std::string::npos);

  aws.SetMetadata("dynamic/instance-identity/document", "{\"region\": \"x\"}");
  EXPECT_EQ(imds.GetInstanceIdentityDocument().error().Text(),
            "instance identity document lacks instanceId or region");
  aws.SetMetadata("dynamic/instance-identity/document", "[");
  EXPECT_EQ(imds.GetInstanceIdentityDocument().error().Text(),
            "instance identity document is not a JSON object");
}

TEST(Imds, UnreachableServiceFailsWithinItsLimit) {
  // A port that nothing listens on: connection refused at once.
  ImdsClient imds({"http://127.0.0.1:1", nullptr});
  auto r = imds.GetMetadata("local-ipv4");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("EC2MetadataError: failed to get a metadata session token"),
            std::string::npos);
}

class ChainTest : public ::testing::Test {
 protected:
  CredentialsProviderPtr Chain(std::map<std::string, std::string> env,
                               ImdsClientPtr imds = nullptr) {
    return NewDefaultCredentialChain({[env](const char* n) -> std::optional<std::string> {
                                        auto it = env.find(n);
                                        if (it == env.end()) return std::nullopt;
                                        return it->second;
                                      },
                                      std::move(imds), &clk_});
  }
  fs::TempDir tmp_{"aws-chain"};
  const std::string dir_ = tmp_.path();
  clock::FakeClock clk_;
};

TEST_F(ChainTest, SourcesInOrder) {
  std::ofstream(dir_ + "/credentials")
      << "[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = FILESECRET\n"
      << "[other]\naws_access_key_id=OTHER\naws_secret_access_key=OS\naws_session_token=OT\n"
      << "[half]\naws_access_key_id=ONLY\n";
  const std::string file = dir_ + "/credentials";
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    const char* key;  // "" for an error
    const char* token_or_error;
  } cases[] = {
      {"environment first",
       {{"AWS_ACCESS_KEY_ID", "ENVKEY"},
        {"AWS_SECRET_ACCESS_KEY", "ES"},
        {"AWS_SESSION_TOKEN", "ET"},
        {"AWS_SHARED_CREDENTIALS_FILE", file}},
       "ENVKEY",
       "ET"},
      {"old environment names", {{"AWS_ACCESS_KEY", "OLD"}, {"AWS_SECRET_KEY", "OS"}}, "OLD", ""},
      {"half an environment falls through",
       {{"AWS_ACCESS_KEY_ID", "ENVKEY"}, {"AWS_SHARED_CREDENTIALS_FILE", file}},
       "FILEKEY",
       ""},
      {"profile", {{"AWS_SHARED_CREDENTIALS_FILE", file}, {"AWS_PROFILE", "other"}}, "OTHER", "OT"},
      {"home directory",
       {{"HOME", dir_ + "/home"}},
       "",
       "NoCredentialProviders: no valid providers in chain"},
      {"broken profile",
       {{"AWS_SHARED_CREDENTIALS_FILE", file}, {"AWS_PROFILE", "half"}},
       "",
       "SharedCredsAccessKey: shared credentials half in "},
      {"missing profile",
       {{"AWS_SHARED_CREDENTIALS_FILE", file}, {"AWS_PROFILE", "none"}},
       "",
       "NoCredentialProviders: no valid providers in chain"},
  };
  for (const auto& c : cases) {
    auto r = Chain(c.env)->Retrieve();
    if (*c.key) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
      EXPECT_EQ(r->access_key_id, c.key) << c.name;
      EXPECT_EQ(r->session_token, c.token_or_error) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Text().rfind(c.token_or_error, 0), 0u)
          << c.name << ": " << r.error().Text();
    }
  }
  ::mkdir((dir_ + "/home").c_str(), 0700);
  ::mkdir((dir_ + "/home/.aws").c_str(), 0700);
  std::ofstream(dir_ + "/home/.aws/credentials")
      << "[default]\naws_access_key_id=HOMEKEY\naws_secret_access_key=HS\n";
  EXPECT_EQ(Chain({{"HOME", dir_ + "/home"}})->Retrieve()->access_key_id, "HOMEKEY");
  std::ofstream(dir_ + "/bad") << "[default\nx\n";
  EXPECT_EQ(Chain({{"AWS_SHARED_CREDENTIALS_FILE", dir_ + "/bad"}})->Retrieve().error().Text(),
            "SharedCredsLoad: failed to load shared credentials file " + dir_ +
                "/bad: parse error on line 1");
}

TEST_F(ChainTest, InstanceRoleRenewedBeforeExpiry) {
  FakeAws aws;
  auto imds = std::make_shared<ImdsClient>(ImdsOptions{aws.Url(), &clk_});
  const std::string expires = gofmt::FormatRFC3339(clk_.Now() + std::chrono::hours(1));
  aws.SetMetadata("meta-data/iam/security-credentials/", "node-role\n");
  aws.SetMetadata("meta-data/iam/security-credentials/node-role",
                  "{\"Code\": \"Success\", \"Type\": \"AWS-HMAC\", \"AccessKeyId\": \"ROLEKEY1\", "
                  "\"SecretAccessKey\": \"RS\","
                  " \"Token\": \"RT\", \"Expiration\": \"" +
                      expires + "\"}");
  auto chain = Chain({}, imds);
  auto first = chain->Retrieve();
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->access_key_id, "ROLEKEY1");
  EXPECT_EQ(first->session_token, "RT");
  aws.SetMetadata("meta-data/iam/security-credentials/node-role",
                  "{\"Code\": \"Success\", \"AccessKeyId\": \"ROLEKEY2\", \"SecretAccessKey\": "
                  "\"RS\", \"Token\": \"RT2\","
                  " \"Expiration\": \"" +
                      gofmt::FormatRFC3339(clk_.Now() + std::chrono::hours(7)) + "\"}");
  clk_.Advance(std::chrono::minutes(50));
  EXPECT_EQ(chain->Retrieve()->access_key_id, "ROLEKEY1");  // still valid for 10 minutes
  clk_.Advance(std::chrono::minutes(6));
  EXPECT_EQ(chain->Retrieve()->access_key_id, "ROLEKEY2");  // within the margin: renewed

  // A role name that is not IAM's is refused before it reaches a URL.
  aws.SetMetadata("meta-data/iam/security-credentials/", "../../user-data");
  auto bad = Chain({}, imds)->Retrieve();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "EC2RoleRequestError: the metadata service names an invalid role \"../../user-data\"");
  EXPECT_EQ(ParseRoleCredentials("{\"Code\": \"AssumeRoleUnauthorizedAccess\"}").error().Text(),
            "EC2RoleRequestError: the role credentials report \"AssumeRoleUnauthorizedAccess\"");
  aws.RemoveMetadata("meta-data/iam/security-credentials/");
  EXPECT_EQ(Chain({}, imds)->Retrieve().error().Text().rfind(
                "EC2RoleRequestError: no EC2 instance role found: ", 0),
            0u);
}

TEST(Ec2, FormBodiesSignaturesAndReplies) {
  FakeAws aws;
  clock::FakeClock clk;
  auto ec2 = Ec2Client::New(
      {aws.Url(), "eu-west-1", StaticCredentials({"AKID", "SECRET", "TOKEN"}), &clk});
  ASSERT_TRUE(ec2);
  aws.OnAction("DescribeAddresses", [](const FakeAws::Form&) {
    return FakeAws::Xml("DescribeAddresses",
                        "<addressesSet><item><publicIp>203.0.113.7</"
                        "publicIp><allocationId>eipalloc-1</allocationId>"
                        "<domain>vpc</domain><instanceId>i-other</"
                        "instanceId><associationId>eipassoc-9</associationId>"
                        "</item></addressesSet>");
  });
  auto addrs = (*ec2)->DescribeAddresses({"203.0.113.7"});
  ASSERT_TRUE(addrs) << addrs.error().Text();
  ASSERT_EQ(addrs->size(), 1u);
  EXPECT_EQ((*addrs)[0].allocation_id, "eipalloc-1");
  EXPECT_EQ((*addrs)[0].association_id, "eipassoc-9");
  EXPECT_EQ((*addrs)[0].instance_id, "i-other");
  const auto req = aws.Requests().at(0);
  EXPECT_EQ(req.form, (FakeAws::Form{{"Action", "DescribeAddresses"},
                                     {"Version", "2016-11-15"},
                                     {"PublicIp.1", "203.0.113.7"}}));
  EXPECT_EQ(req.headers.Get("Authorization"),
            Sign({"POST",
                  aws.Url().substr(7),
                  "/",
                  {},
                  {{"content-type", "application/x-www-form-urlencoded; charset=utf-8"}},
                  Sha256Hex("Action=DescribeAddresses&Version=2016-11-15&PublicIp.1=203.0.113.7")},
                 {"AKID", "SECRET", "TOKEN"}, {"eu-west-1", "ec2"}, clk.Now())
                .fields[0]
                .second);
  EXPECT_EQ(req.headers.Get("X-Amz-Security-Token"), "TOKEN");

  aws.OnAction("AssignPrivateIpAddresses", [](const FakeAws::Form&) {
    return FakeAws::Ec2Error(400, "InvalidParameterValue", "Address 10.0.0.9 is in use.");
  });
  EXPECT_EQ((*ec2)->AssignPrivateIpAddresses("eni-1", {"10.0.0.9"}, false).Text(),
            "InvalidParameterValue: Address 10.0.0.9 is in use.");
  EXPECT_EQ(aws.Requests().back().form.at("AllowReassignment"), "false");
  EXPECT_EQ((*ec2)->DisassociateAddress("x").Text(),
            "InvalidAction: The action DisassociateAddress is not valid for this web service.");
  EXPECT_EQ(Ec2Client::New(
                {aws.Url(), "eu-west-1.evil.example/", StaticCredentials({"A", "B", ""}), &clk})
                .error()
                .Text(),
            "InvalidRegion: eu-west-1.evil.example/");
}

// Listings follow nextToken to the end, and a token that comes back is an error, not a loop.
TEST(Ec2, PagingFollowsTokensToTheEnd) {
  FakeAws aws;
  auto ec2 = *Ec2Client::New({aws.Url(), "us-east-1", StaticCredentials({"A", "B", ""}), nullptr});
  aws.OnAction("DescribeVolumes", [](const FakeAws::Form& f) {
    const std::string token = f.count("NextToken") ? f.at("NextToken") : "";
    const std::string id = token.empty() ? "vol-1" : token == "t1" ? "vol-2" : "vol-3";
    const std::string next = token.empty() ? "t1" : token == "t1" ? "t2" : "";
    return FakeAws::Xml(
        "DescribeVolumes",
        "<volumeSet><item><volumeId>" + id +
            "</volumeId><status>available</status>"
            "<availabilityZone>us-east-1a</availabilityZone><attachmentSet/></item></volumeSet>" +
            (next.empty() ? "" : "<nextToken>" + next + "</nextToken>"));
  });
  auto vols = ec2->DescribeVolumes({}, {{"tag:Name", {"c-vol-master"}}});
  ASSERT_TRUE(vols) << vols.error().Text();
  ASSERT_EQ(vols->size(), 3u);
  EXPECT_EQ((*vols)[2].volume_id, "vol-3");
  EXPECT_EQ(aws.Requests().at(0).form.at("Filter.1.Name"), "tag:Name");
  EXPECT_EQ(aws.Requests().at(0).form.at("Filter.1.Value.1"), "c-vol-master");
  aws.OnAction("DescribeVolumes", [](const FakeAws::Form&) {
    return FakeAws::Xml("DescribeVolumes", "<volumeSet/><nextToken>again</nextToken>");
  });
  EXPECT_EQ(ec2->DescribeVolumes({}, {}).error().Text(),
            "SerializationError: EC2 DescribeVolumes repeats its nextToken");
}

TEST(Ec2, HostileReplies) {
  const std::string deep = std::string(100000, '<');
  std::string nested;
  for (int i = 0; i < 20000; ++i) nested += "<item>";
  const std::string cases[] = {
      "",
      "not xml",
      deep,
      nested,
      "<a><b></a>",
      std::string(1 << 20, 'x'),
      "<DescribeVolumesResponse><volumeSet><item><attachmentSet><item/><item>"};
  for (const auto& c : cases) {
    (void)ParseDescribeVolumes(c);
    (void)ParseDescribeInstances(c);
    (void)ParseDescribeNetworkInterfaces(c);
    (void)ParseListObjectsV2(c);
    (void)DecodeErrorReply(500, "Internal Server Error", c);
  }
  EXPECT_EQ(
      ParseDescribeVolumes("not xml").error().Text(),
      "SerializationError: failed to decode EC2 DescribeVolumes reply: No document element found");
  const auto e = DecodeErrorReply(503, "Service Unavailable", "<html>busy</html>");
  EXPECT_EQ(e.err.Text(), "ServiceUnavailable: Service Unavailable");
}

TEST(S3, NamesDatesAndTags) {
  for (const char* ok : {"abc", "my.bucket-1", "0a0"}) EXPECT_TRUE(IsValidBucketName(ok)) << ok;
  for (const char* bad : {"", "ab", "Abc", "a..b", "-ab", "ab-", "a/b", "a b", "evil.com:80/x"}) {
    EXPECT_FALSE(IsValidBucketName(bad)) << bad;
  }
  auto page = ParseListObjectsV2(
      "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>n1</"
      "NextContinuationToken>"
      "<Contents><Key>a</Key><LastModified>2026-01-02T03:04:05.678Z</LastModified><ETag>\"e\"</"
      "ETag><Size>3</Size></Contents>"
      "<Contents><Key>b</Key></Contents></ListBucketResult>");
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->truncated);
  EXPECT_EQ(page->next_continuation_token, "n1");
  ASSERT_EQ(page->contents.size(), 2u);
  EXPECT_EQ(*page->contents[0].size, 3);
  EXPECT_EQ(gofmt::FormatRFC3339Nano(*page->contents[0].last_modified), "2026-01-02T03:04:05.678Z");
  EXPECT_FALSE(page->contents[1].size);
}

// The region's partition names the DNS suffix of every service address: the China regions are
// reached under ".amazonaws.com.cn", the isolated partitions under their own domains.
TEST(Endpoints, ThePartitionOfTheRegionNamesTheSuffix) {
  struct Case {
    const char* region;
    const char* suffix;
  };
  const std::vector<Case> cases = {
      {"us-east-1", "amazonaws.com"},       {"eu-west-1", "amazonaws.com"},
      {"ap-southeast-2", "amazonaws.com"},  {"us-gov-west-1", "amazonaws.com"},
      {"cn-north-1", "amazonaws.com.cn"},   {"cn-northwest-1", "amazonaws.com.cn"},
      {"us-iso-east-1", "c2s.ic.gov"},      {"us-isob-east-1", "sc2s.sgov.gov"},
      {"eu-isoe-west-1", "cloud.adc-e.uk"}, {"us-isof-south-1", "csp.hci.ic.gov"},
      {"cnx-north-1", "amazonaws.com"},
  };
  auto creds = StaticCredentials({"AKID", "secret", ""});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.region);
    EXPECT_EQ(DnsSuffix(c.region), c.suffix);
    const std::string region = c.region;
    auto ec2 = Ec2Client::New({.region = region, .credentials = creds});
    ASSERT_TRUE(ec2) << ec2.error().Text();
    EXPECT_EQ((*ec2)->Endpoint(), "https://ec2." + region + "." + c.suffix);
    auto s3 = S3Client::New({.region = region, .credentials = creds});
    ASSERT_TRUE(s3) << s3.error().Text();
    EXPECT_EQ((*s3)->BucketAddress("tolvo-secrets"),
              (std::pair<std::string, std::string>{
                  "https://tolvo-secrets.s3." + region + "." + c.suffix, ""}));
    // A dotted name is addressed by path, on the regional host of the same partition.
    EXPECT_EQ((*s3)->BucketAddress("tolvo.secrets"),
              (std::pair<std::string, std::string>{"https://s3." + region + "." + c.suffix,
                                                   "/tolvo.secrets"}));
  }
  // An endpoint given (a test's, a private one) is used as it is.
  auto local = S3Client::New(
      {.endpoint = "http://127.0.0.1:9000", .region = "cn-north-1", .credentials = creds});
  ASSERT_TRUE(local);
  EXPECT_EQ((*local)->BucketAddress("b1b"),
            (std::pair<std::string, std::string>{"http://127.0.0.1:9000", "/b1b"}));
}

}  // namespace
}  // namespace tolvo::lib::aws
