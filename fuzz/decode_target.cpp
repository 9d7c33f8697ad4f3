// decode(buffer): any bytes at all.
#include "decode_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  etfcodec_fuzz::fuzzDecode(data, size, false);
  return 0;
}
