/*
 * Learns about the EC2 instance the process runs on and builds AWS clients for it, filling one
 * process-wide record step by step. The metadata service yields the identity document, its region
 * goes into the EC2 and S3 clients, and the EC2 client describes the instance whose tags are
 * looked up. The public getters take the record's mutex and call helpers ending in Locked, which
 * expect it to be held and never lock it themselves. A field is stored only once its step has
 * succeeded, so a failed step runs again on the next call.
 */
#include "core/pkg/utils/aws/awsutil.h"

#include <mutex>

#include "core/pkg/log/log.h"
#include "lib/fs/fs.h"

namespace tolvo::awsutil {
namespace aws = lib::aws;
namespace {

const log::Logger& Logger() {
  static const log::Logger logger = log::New("awsutil");
  return logger;
}

// The process-wide record. Each field is set by the first successful call of its getter.
struct TolvoAwsContext {
  // Guards the settings as well as the kept values. It stays held during a getter's network
  // requests, so threads that arrive together wait for one fetch and then find its result.
  std::mutex mu;
  Settings settings;
  aws::ImdsClientPtr metadata_service;
  std::optional<aws::InstanceIdentityDocument> instance_identity;
  aws::CredentialsProviderPtr credentials;
  aws::Ec2ClientPtr ec2_service;
  std::optional<aws::Instance> instance;
  aws::S3ClientPtr s3_service;
};

TolvoAwsContext& Context() {
  // Allocated once and never deleted, so threads still running while static objects are destroyed
  // at exit can use it.
  static TolvoAwsContext* c = new TolvoAwsContext();
  return *c;
}

using Lock = std::unique_lock<std::mutex>;

Result<aws::ImdsClientPtr> MetadataLocked(TolvoAwsContext& c) {
  if (!c.metadata_service) {
    c.metadata_service = std::make_shared<aws::ImdsClient>(
        aws::ImdsOptions{c.settings.imds_endpoint, c.settings.clock});
  }
  return c.metadata_service;
}

Result<aws::InstanceIdentityDocument> IdentityLocked(TolvoAwsContext& c) {
  if (c.instance_identity) return *c.instance_identity;
  auto md = MetadataLocked(c);
  if (!md) return Fail(md.error());
  auto doc = (*md)->GetInstanceIdentityDocument();
  if (!doc) {
    Error err =
        Error::New(lib::gofmt::Sprintf("Cannot get instance identity document: %v", doc.error()));
    Logger().Error(err);
    return Fail(err);
  }
  c.instance_identity = *doc;
  return *doc;
}

// The session's credential chain, shared by the EC2 and S3 clients.
aws::CredentialsProviderPtr CredentialsLocked(TolvoAwsContext& c) {
  // Passes c.metadata_service as it stands instead of creating it. Both callers run IdentityLocked
  // first, and a kept identity implies a metadata client, because SetSettings clears the two
  // together.
  if (!c.credentials) {
    c.credentials =
        aws::NewDefaultCredentialChain({c.settings.getenv, c.metadata_service, c.settings.clock});
  }
  return c.credentials;
}

Result<aws::Ec2ClientPtr> Ec2Locked(TolvoAwsContext& c) {
  if (c.ec2_service) return c.ec2_service;
  auto id = IdentityLocked(c);
  if (!id) return Fail(id.error());
  auto ec2 = aws::Ec2Client::New(
      {c.settings.ec2_endpoint, id->region, CredentialsLocked(c), c.settings.clock});
  if (!ec2) {
    Error err =
        Error::New(lib::gofmt::Sprintf("Cannot get aws session for ec2 client: %v", ec2.error()));
    Logger().Error(err);
    return Fail(err);
  }
  c.ec2_service = *ec2;
  return *ec2;
}

}  // namespace

std::string MetadataEndpoint() {
  auto& c = Context();
  Lock lock(c.mu);
  return c.settings.imds_endpoint;
}

void SetSettings(Settings settings) {
  auto& c = Context();
  Lock lock(c.mu);
  c.settings = std::move(settings);
  // All kept values were built from or fetched through the old settings, so a field added to the
  // record needs a reset here too.
  c.metadata_service.reset();
  c.instance_identity.reset();
  c.credentials.reset();
  c.ec2_service.reset();
  c.instance.reset();
  c.s3_service.reset();
}

bool IsAWSCloud() {
  std::string path;
  {
    auto& c = Context();
    Lock lock(c.mu);
    path = c.settings.hypervisor_uuid_path;
  }
  auto content = lib::fs::ReadFile(path);
  return content && content->size() >= 3 && content->compare(0, 3, "ec2") == 0;
}

Result<aws::ImdsClientPtr> GetMetadata() {
  Logger().Debugf("%s", "GetMetadata");
  auto& c = Context();
  Lock lock(c.mu);
  return MetadataLocked(c);
}

Result<aws::InstanceIdentityDocument> GetInstanceIdentity() {
  Logger().Debugf("%s", "GetInstanceIdentity");
  auto& c = Context();
  Lock lock(c.mu);
  return IdentityLocked(c);
}

Result<aws::Ec2ClientPtr> GetEc2() {
  Logger().Debugf("%s", "GetEc2");
  auto& c = Context();
  Lock lock(c.mu);
  return Ec2Locked(c);
}

Result<aws::S3ClientPtr> GetS3() {
  Logger().Debugf("%s", "GetS3");
  auto& c = Context();
  Lock lock(c.mu);
  if (c.s3_service) return c.s3_service;
  auto id = IdentityLocked(c);
  if (!id) return Fail(id.error());
  auto s3 = aws::S3Client::New(
      {c.settings.s3_endpoint, id->region, CredentialsLocked(c), c.settings.clock});
  if (!s3) {
    Error err =
        Error::New(lib::gofmt::Sprintf("Cannot get aws session for s3 client: %v", s3.error()));
    Logger().Error(err);
    return Fail(err);
  }
  c.s3_service = *s3;
  return *s3;
}

Result<aws::Instance> GetCurrentInstance() {
  Logger().Debugf("%s", "GetCurrentInstance");
  auto& c = Context();
  Lock lock(c.mu);
  if (c.instance) return *c.instance;
  auto id = IdentityLocked(c);
  if (!id) return Fail(id.error());
  auto ec2 = Ec2Locked(c);
  if (!ec2) return Fail(ec2.error());
  auto reservations = (*ec2)->DescribeInstances({id->instance_id});
  if (!reservations) {
    Error err =
        Error::New(lib::gofmt::Sprintf("Cannot describe instance: %v", reservations.error()));
    Logger().Error(err);
    return Fail(err);
  }
  // Both levels are tested because front() on an empty container is undefined. Nothing is kept in
  // this case.
  if (reservations->empty() || reservations->front().instances.empty()) {
    return Fail(Error::New("Information for instance " + id->instance_id + " cannot be read"));
  }
  // Kept until SetSettings, so tags changed on the instance later are not seen by this process.
  c.instance = reservations->front().instances.front();
  return *c.instance;
}

Result<std::string> GetCurrentInstanceTagValue(const std::string& key) {
  // Called without holding the lock: GetCurrentInstance takes it, and one thread cannot lock a
  // std::mutex twice.
  auto inst = GetCurrentInstance();
  if (!inst) {
    Logger().Errorf("GetCurrentInstanceTagValue(%s)=%s", key, "");
    return Fail(inst.error());
  }
  std::string value;
  for (const auto& tag : inst->tags) {
    // An empty value does not end the search: if a key occurs with "" and then "x", the result is
    // "x". A tag with only empty values gives the same "" as a missing one.
    if (!tag.value.empty() && tag.key == key) {
      value = tag.value;
      break;
    }
  }
  Logger().Debugf("GetCurrentInstanceTagValue(%s)=%s", key, value);
  return value;
}

}  // namespace tolvo::awsutil
