/*
 * Checks the module against a fake AWS server and a temporary hypervisor file instead of the real
 * ones. The fixture's settings lead metadata and EC2 requests to the fake, and since SetSettings
 * also empties the process-wide cache, each fixture test starts cold. The tests compare results
 * and also count the requests the fake received, which shows what was kept and what was fetched
 * again.
 */
#include "core/pkg/utils/aws/awsutil.h"

#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "lib/fs/tempdir.h"
#include "testing/awsfixture/fake_aws.h"

namespace tolvo::awsutil {
namespace {

using testing::FakeAws;

constexpr const char* kInstanceId = "i-0123456789abcdef0";

// The tags argument is spliced in as raw XML, so a test can supply duplicate keys, empty values or
// an item without a value element.
std::string InstanceXml(const std::string& tags) {
  return "<reservationSet><item><reservationId>r-1</reservationId><instancesSet><item>"
         "<instanceId>" +
         std::string(kInstanceId) +
         "</instanceId>"
         "<placement><availabilityZone>eu-west-1a</availabilityZone></placement>"
         "<privateDnsName>ip-10-0-0-5.eu-west-1.compute.internal</privateDnsName>"
         "<blockDeviceMapping><item><deviceName>/dev/xvda</deviceName><ebs><volumeId>vol-root</"
         "volumeId></ebs></item>"
         "</blockDeviceMapping><tagSet>" +
         tags + "</tagSet></item></instancesSet></item></reservationSet>";
}

class AwsUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    aws_.SetIdentity(kInstanceId, "eu-west-1", "eu-west-1a");
    Settings s;
    s.imds_endpoint = aws_.Url();
    s.ec2_endpoint = aws_.Url();
    // Supplies the two key variables and reports every other one as unset, so lookups through this
    // function do not depend on the environment of the machine running the test.
    s.getenv = [](const char* n) -> std::optional<std::string> {
      if (std::string(n) == "AWS_ACCESS_KEY_ID") return "AKID";
      if (std::string(n) == "AWS_SECRET_ACCESS_KEY") return "SECRET";
      return std::nullopt;
    };
    SetSettings(s);
  }
  // Runs before aws_ is destroyed, so the cache holds no client of this fake when the next test
  // begins.
  void TearDown() override { SetSettings({}); }
  size_t Count(const std::string& path) {
    size_t n = 0;
    for (const auto& r : aws_.Requests()) n += r.path == path;
    return n;
  }
  FakeAws aws_;
};

TEST(AwsUtil, IsAWSCloud) {
  lib::fs::TempDir dir("hypervisor");
  const std::string path = dir / "uuid";
  // The match is a case-sensitive prefix: "ec2" alone is enough, two bytes are too few, and "ec2"
  // at the end does not count.
  const struct {
    const char* content;  // null: no file
    bool aws;
  } cases[] = {{"ec2e1916-9099-7caf-fd21-012345abcdef\n", true},
               {"ec2\n", true},
               {"ec2", true},
               {"EC2E1916-9099", false},
               {"ec", false},
               {"", false},
               {"4d4a2f8a-ec2", false},
               {nullptr, false}};
  for (const auto& c : cases) {
    ::unlink(path.c_str());
    // The temporary stream is closed at the end of this statement, so the content is written out
    // before IsAWSCloud reads it. With null content the unlink above leaves no file.
    if (c.content) std::ofstream(path) << c.content;
    SetSettings({.hypervisor_uuid_path = path});
    EXPECT_EQ(IsAWSCloud(), c.aws) << (c.content ? c.content : "(missing)");
  }
  SetSettings({});
}

TEST_F(AwsUtilTest, ClientsAreKeptAndFailuresRetried) {
  aws_.RemoveMetadata("dynamic/instance-identity/document");
  auto failed = GetEc2();
  ASSERT_FALSE(failed);
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(
      failed.error().Text().rfind("Cannot get instance identity document: EC2MetadataError: ", 0),
      0u)
      << failed.error().Text();
  aws_.SetIdentity(kInstanceId, "eu-west-1", "eu-west-1a");
  auto ec2 = GetEc2();
  ASSERT_TRUE(ec2) << ec2.error().Text();
  EXPECT_EQ((*ec2)->Region(), "eu-west-1");
  // Equal pointers show that the second call returned the kept client, not a new one for the same
  // region.
  EXPECT_EQ(GetEc2()->get(), ec2->get());
  auto s3 = GetS3();
  ASSERT_TRUE(s3);
  EXPECT_EQ((*s3)->Region(), "eu-west-1");
  EXPECT_EQ(GetS3()->get(), s3->get());
  EXPECT_EQ(GetInstanceIdentity()->instance_id, kInstanceId);
  // GetS3 and GetInstanceIdentity add no request, since they reuse the document that the second
  // GetEc2 stored.
  EXPECT_EQ(Count("/latest/dynamic/instance-identity/document"), 2u);  // the failure, then once
}

TEST_F(AwsUtilTest, CurrentInstanceAndTags) {
  aws_.OnAction("DescribeInstances", [](const FakeAws::Form& f) {
    EXPECT_EQ(f.at("InstanceId.1"), kInstanceId);
    return FakeAws::Xml(
        "DescribeInstances",
        InstanceXml("<item><key>tolvo.io/node-group</key><value>masters</value></item>"
                    "<item><key>Tolvo.io/node-group</key><value>other</value></item>"
                    "<item><key>tolvo.io/eip</key><value></value></item>"
                    "<item><key>tolvo.io/eip</key><value>203.0.113.9</value></item>"
                    "<item><key>tolvo.io/empty</key></item>"));
  });
  // Several threads at once: one description is fetched and kept.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back(
        [] { EXPECT_EQ(*GetCurrentInstanceTagValue("tolvo.io/node-group"), "masters"); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(*GetCurrentInstanceTagValue("Tolvo.io/node-group"), "other");
  EXPECT_EQ(*GetCurrentInstanceTagValue("tolvo.io/eip"), "203.0.113.9");  // the first with a value
  EXPECT_EQ(*GetCurrentInstanceTagValue("tolvo.io/empty"), "");
  EXPECT_EQ(*GetCurrentInstanceTagValue("tolvo.io/none"), "");
  auto inst = GetCurrentInstance();
  ASSERT_TRUE(inst);
  EXPECT_EQ(inst->private_dns_name, "ip-10-0-0-5.eu-west-1.compute.internal");
  EXPECT_EQ(inst->availability_zone, "eu-west-1a");
  ASSERT_EQ(inst->block_device_mappings.size(), 1u);
  EXPECT_EQ(inst->block_device_mappings[0].volume_id, "vol-root");
  // Nine lookups, four from the threads and five after them, led to one request.
  EXPECT_EQ(aws_.Actions(), std::vector<std::string>{"DescribeInstances"});
}

TEST_F(AwsUtilTest, InstanceLookupFailures) {
  aws_.OnAction("DescribeInstances", [](const FakeAws::Form&) {
    return FakeAws::Ec2Error(400, "InvalidInstanceID.NotFound",
                             "The instance ID 'i-0123456789abcdef0' does not exist");
  });
  EXPECT_EQ(GetCurrentInstance().error().Text(),
            "Cannot describe instance: InvalidInstanceID.NotFound: The instance ID "
            "'i-0123456789abcdef0' does not exist");
  EXPECT_EQ(GetCurrentInstanceTagValue("x").error().Text(), GetCurrentInstance().error().Text());
  // The replies cover both halves of the emptiness check: no reservation, and a reservation
  // without instances. Each new handler is reached because the earlier failures were not kept.
  for (const char* reply :
       {"<reservationSet/>", "<reservationSet><item><instancesSet/></item></reservationSet>"}) {
    aws_.OnAction("DescribeInstances", [reply](const FakeAws::Form&) {
      return FakeAws::Xml("DescribeInstances", reply);
    });
    EXPECT_EQ(GetCurrentInstance().error().Text(),
              "Information for instance i-0123456789abcdef0 cannot be read");
  }
}

}  // namespace
}  // namespace tolvo::awsutil
