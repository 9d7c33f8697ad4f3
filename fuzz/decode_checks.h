// The decode targets' one input: decode the bytes, check what came out, then decode
// them again with one host call made to fail.
#pragma once

#include <cstddef>
#include <cstdint>

namespace etfcodec_fuzz {

void fuzzDecode(const std::uint8_t* data, std::size_t size, bool bigintsAsStrings);

}  // namespace etfcodec_fuzz
