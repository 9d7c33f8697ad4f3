// decode(buffer, { bigintsAsStrings: true }): big integers become decimal text.
#include "decode_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  etfcodec_fuzz::fuzzDecode(data, size, true);
  return 0;
}
