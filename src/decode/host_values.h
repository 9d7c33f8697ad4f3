// Values that only the host can make, made the same way whichever sink asks: strings of
// input text and big integers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "binding/module_state.h"
#include "term_grammar.h"

namespace etf {

// The JavaScript string of `length` bytes of text, as the host's UTF-8 (or Latin-1) call
// makes it.
ErrorCode makeText(const ModuleState& state, const std::uint8_t* bytes, std::size_t length,
                   AtomEncoding encoding, napi_value* value);

// The same string as makeText's, made as the host makes property keys (internalized):
// storing it as a key costs the engine no lookup of its own. Only where
// hostMakesPropertyKeys(), which hosts before Node.js 20.18 and 22.9 are not.
bool hostMakesPropertyKeys();
ErrorCode makePropertyKey(const ModuleState& state, const std::uint8_t* bytes, std::size_t length,
                          AtomEncoding encoding, napi_value* value);

// The BigInt of `digitCount` base-256 digits, least significant first, or under
// `asStrings` its decimal text.
ErrorCode makeBigInteger(const ModuleState& state, bool negative, const std::uint8_t* digits,
                         std::uint32_t digitCount, bool asStrings, napi_value* value);

}  // namespace etf
