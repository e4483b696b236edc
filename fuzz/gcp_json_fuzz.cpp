// The decoders of Google replies: metadata tokens, service-account key files, Compute Engine
// instances, disks and operations, Cloud Storage objects and listing pages, error bodies, the
// Base64 of md5Hash, and the Range header of a resumable session. The first byte picks the
// decoder, the rest is the reply.
#include "fuzz/fuzz_input.h"
#include "lib/gcp/gcp.h"

using namespace tolvo::lib::gcp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 10) {
    case 0: {
      // A token is never empty and never expires before it was taken.
      if (auto t = ParseTokenReply(text, {});
          t && (t->access_token.empty() || t->expiry.time_since_epoch().count() <= 0)) {
        __builtin_trap();
      }
      break;
    }
    case 1: (void)ParseServiceAccountKey(text); break;
    case 2: (void)ParseInstance(text); break;
    case 3: (void)ParseDisk(text); break;
    case 4: {
      if (auto op = ParseOperation(text); op && op->name.empty()) __builtin_trap();
      break;
    }
    case 5: (void)ParseStorageObject(text); break;
    case 6: {
      if (auto page = ParseObjectPage(text)) {
        for (const auto& o : page->items) {
          if (o.name.empty()) __builtin_trap();
        }
      }
      break;
    }
    case 7: {
      const ApiError e = DecodeErrorReply(400, "400 Bad Request", text);
      if (e.err.Text().rfind("googleapi: Error ", 0) != 0) __builtin_trap();
      break;
    }
    case 8: (void)Base64Decode(text); break;
    default: {
      // What a session holds lies within the object.
      if (auto kept = ParseUploadRange(text, 1 << 20); kept && (*kept < 0 || *kept > (1 << 20)))
        __builtin_trap();
      break;
    }
  }
  return 0;
}
