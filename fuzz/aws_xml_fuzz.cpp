// The decoders of EC2 and S3 replies, and of their error bodies: the first byte picks the
// decoder, the rest is the reply.
#include "fuzz/fuzz_input.h"
#include "lib/aws/api.h"
#include "lib/aws/ec2.h"
#include "lib/aws/s3.h"

using namespace tolvo::lib::aws;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view xml(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0: (void)ParseDescribeInstances(xml); break;
    case 1: (void)ParseDescribeAddresses(xml); break;
    case 2: (void)ParseAssociateAddress(xml); break;
    case 3: (void)ParseDescribeNetworkInterfaces(xml); break;
    case 4: (void)ParseDescribeVolumes(xml); break;
    case 5: (void)ParseAttachVolume(xml); break;
    case 6: {
      if (auto page = ParseListObjectsV2(xml)) {
        // A truncated page always names where to go on, or the client stops with an error.
        (void)page->next_continuation_token;
      }
      break;
    }
    default: {
      const ApiError e = DecodeErrorReply(400, "Bad Request", xml);
      // Every error has a code and the "<Code>: <Message>" text.
      if (e.code.empty() || e.err.Text().rfind(e.code + ": ", 0) != 0) __builtin_trap();
      break;
    }
  }
  return 0;
}
