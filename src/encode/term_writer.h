// The encoder's state for one call and the recursive entry that appends one value's term.
#pragma once

#include <cstdint>

#include "binding/module_state.h"
#include "byte_buffer.h"

namespace etf {

// The nesting budget of the top-level value: anything inside 255 containers is refused,
// which also ends the recursion on values that contain themselves.
constexpr std::uint16_t MAX_ENCODE_DEPTH = 256;

struct TermWriter {
  ByteBuffer buffer;  // starts with the version byte
  const ModuleState& state;
};

// Appends the term of `value`. On failure the bytes already appended stay in the buffer,
// which the caller discards.
ErrorCode encodeTerm(TermWriter& writer, napi_value value, std::uint16_t budget);

}  // namespace etf
