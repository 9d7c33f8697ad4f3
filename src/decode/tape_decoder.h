// Decoding through the tape: one native pass over the input (tape_writer.h), then one
// call into a JavaScript builder that makes the arrays and objects with plain stores.
#pragma once

#include <cstdint>

#include "binding/module_state.h"
#include "tape_writer.h"

namespace etf {

// Decodes the term behind the version byte of `bytes` into `value`, with exactly the
// direct decoder's result or failure. Gives kTapeCannotCarry, with nothing thrown, when
// the input is better left to the direct decoder or the builder cannot be had.
ErrorCode decodeThroughTape(ModuleState& state, const std::uint8_t* bytes, std::uint64_t length,
                            OptionalBool bigintsAsStrings, napi_value* value);

}  // namespace etf
