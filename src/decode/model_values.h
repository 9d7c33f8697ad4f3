// The values of the `erlangTypes` term model (lib/terms.js) that native code makes: the
// package's entry hands over one JavaScript function per environment, which makes a
// model value of a kind from its parts. The direct sink makes every model value through
// it; the tape's builder makes them itself, and the tape sink asks it only for rare ones
// (bitstrings). The kinds are tape ops of lib/tape_ops.json:
//   ATOM (name)   TUPLE (elements)   ARRAY (elements, tail): an improper list
//   DOUBLE (number): a float   BINARY (bytes, bits): a bitstring
//   OBJECT (keys and values, one after the other): a term map
//   PID, PORT, OLD_REFERENCE, REFERENCE, EXPORT (the object of fields): the identifier
#pragma once

#include <cstddef>
#include <cstdint>

#include "binding/module_state.h"
#include "decode/tape_ops.h"

namespace etf {

// Whether a decode under erlangTypes can make its values: without the function (a
// module file required on its own) it fails with this message instead.
bool hasTermFactory(const ModuleState& state);
extern const char kNoTermFactoryMessage[];

// The function, fetched once per decode call.
ErrorCode obtainTermFactory(const ModuleState& state, napi_value* factory);

// factory(kind, ...arguments), at most four arguments.
ErrorCode makeModelValue(const ModuleState& state, napi_value factory, TapeOp kind,
                         std::size_t argumentCount, const napi_value* arguments, napi_value* value);

// A Buffer holding a copy of the bytes.
ErrorCode makeBinaryCopy(const ModuleState& state, const std::uint8_t* bytes, std::size_t length,
                         napi_value* value);

// A BitString of `byteCount` bytes whose last holds `bits` (1 to 7) bits.
ErrorCode makeBitStringValue(const ModuleState& state, napi_value factory,
                             const std::uint8_t* bytes, std::size_t byteCount, std::uint8_t bits,
                             napi_value* value);

// A number where it is a safe integer, otherwise a BigInt.
ErrorCode makeWideNumber(const ModuleState& state, std::uint64_t number, napi_value* value);

// Big-integer digits (least significant first) without the zero digits on top, which
// Erlang ignores: the count of the digits that matter.
std::uint32_t significantDigitCount(const std::uint8_t* digits, std::uint32_t digitCount);

// The magnitude of at most eight digits.
std::uint64_t smallMagnitude(const std::uint8_t* digits, std::uint32_t digitCount);

constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;

// Whether a float is one JavaScript would take for an integer (-0 included): such floats
// are Float values under erlangTypes, so that they encode as floats again.
bool isIntegralFloat(double number);

// installTermFactory(makeTerm): takes the function for this environment.
napi_value installTermFactoryCallback(napi_env env, napi_callback_info info);

void releaseTermFactory(napi_env env, ModuleState& state);

}  // namespace etf
