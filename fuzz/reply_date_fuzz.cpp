// The Date of a reply as the clients of the remote stores read it (the server's clock the
// secrets pass compares its own with). Input: reply header fields ("name:value"), one a line.
//
// What must hold: a reading only from Date fields (any case of the name) that all say the same
// and parse, and then exactly that time; the recorder keeps the last reading and nothing else.
#include <chrono>
#include <optional>
#include <string>

#include "fuzz/fuzz_input.h"
#include "lib/http/http.h"

using namespace tolvo;
namespace http = lib::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  http::Headers reply;
  std::optional<std::string> value;
  bool agree = true;
  while (!in.done()) {
    const std::string_view line = in.Next("\n");
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name(line.substr(0, colon));
    const std::string v(line.substr(colon + 1));
    if (http::EqualFold(name, "Date")) {
      if (value && *value != v) agree = false;
      value = v;
    }
    reply.Add(name, v);
  }
  const auto got = http::ReplyServerDate(reply);
  std::optional<std::chrono::system_clock::time_point> want;
  if (value && agree) {
    if (auto t = http::ParseHTTPDate(*value)) want = *t;
  }
  if (got != want) __builtin_trap();

  http::LastReplyDate last;
  const auto received = std::chrono::system_clock::from_time_t(1800000000);
  last.Note(reply, received);
  const auto reading = last.Get();
  if (reading.has_value() != want.has_value()) __builtin_trap();
  if (reading && (reading->server != *want || reading->received != received)) __builtin_trap();
  return 0;
}
