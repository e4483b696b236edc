// Go's fmt over our values: a format text from the input applied to arguments of every kind,
// and the time and number texts read from it.
#include <cstring>

#include "fuzz/fuzz_input.h"
#include "lib/errors/errors.h"
#include "lib/gofmt/gofmt.h"
#include "lib/value/value.h"

using namespace tolvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const std::string format(in.Next("\n"));
  const std::string rest(in.Rest());
  const lib::value::Value list(
      lib::value::List{lib::value::Value(1), lib::value::Value("a"), lib::value::Value()});
  const lib::value::Value map(
      lib::value::Map{{"k", lib::value::Value(2.5)}, {"n", lib::value::Value()}});
  const lib::errors::Error err = lib::errors::Error::New("boom");
  const std::vector<std::string> strings{"x", rest};
  const unsigned char byte = size > 0 ? data[0] : 0;
  int64_t number = 0;
  std::memcpy(&number, data, std::min(size, sizeof number));
  double real = 0;
  std::memcpy(&real, data, std::min(size, sizeof real));
  (void)lib::gofmt::Sprintf(format, number, real, rest, list, map, err, strings, byte, true,
                            nullptr);
  (void)lib::gofmt::Errorf(format, err, number, rest);
  (void)lib::gofmt::Sprint(rest, number, list);
  if (auto t = lib::gofmt::ParseRFC3339(rest)) (void)lib::gofmt::FormatRFC3339Nano(*t);
  (void)lib::gofmt::ParseRFC3339OrZero(format);
  (void)lib::gofmt::FormatDuration(number);
  (void)lib::gofmt::FormatFloat(real, 'g', -1);
  (void)lib::gofmt::FormatFloat(real, 'f', static_cast<int>(byte % 40) - 1);
  return 0;
}
