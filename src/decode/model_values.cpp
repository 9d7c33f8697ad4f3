/*
 * Makes JavaScript values for the term model through the host's calls, with a few pure helpers for
 * big-integer digits and floats. installTermFactoryCallback keeps a reference to the factory
 * function in ModuleState, and obtainTermFactory turns that reference into a handle. The caller
 * passes the handle on to makeModelValue or makeBitStringValue, so the factory must be installed
 * before either can be used. Host calls report through ErrorCode, while the digit and float
 * helpers touch neither the host nor the module state.
 */
#include "model_values.h"

#include <cmath>

#include "binding/host_table.h"

namespace etf {

// A const at namespace scope is private to its source file by default; the extern declaration in
// the header is what lets other files link to this one.
const char kNoTermFactoryMessage[] =
    "erlangTypes needs the term model: load the module through the package's entry";

bool hasTermFactory(const ModuleState& state) { return state.termFactory != nullptr; }

// Fails with the same message in two cases: no function was ever installed, or the reference no
// longer leads to one. On success the handle lives only as long as the current handle scope, so it
// must not be stored between calls.
ErrorCode obtainTermFactory(const ModuleState& state, napi_value* factory) {
  if (state.termFactory == nullptr) return throwError(state, kNoTermFactoryMessage);
  ETF_TRY(host::napi_get_reference_value(state.env, state.termFactory, factory));
  // The host reports success with a null handle when a reference's object is gone, so the error
  // code alone does not prove there is a function to call.
  if (*factory == nullptr) return throwError(state, kNoTermFactoryMessage);
  return ErrorCode::Ok;
}

ErrorCode makeModelValue(const ModuleState& state, napi_value factory, TapeOp kind,
                         std::size_t argumentCount, const napi_value* arguments, napi_value* value) {
  // Slot 0 is the kind and the other four are the arguments. The call is given argumentCount + 1
  // values, so a bitstring's two arguments make a call with three, and a count above four would
  // not fit here.
  napi_value all[5];
  ETF_TRY(host::napi_create_int32(state.env, static_cast<std::int32_t>(kind), &all[0]));
  for (std::size_t i = 0; i < argumentCount && i < 4; ++i) all[i + 1] = arguments[i];
  return host::napi_call_function(state.env, state.nullValue, factory, argumentCount + 1,
                                  static_cast<const napi_value*>(all), value);
}

ErrorCode makeBinaryCopy(const ModuleState& state, const std::uint8_t* bytes, std::size_t length,
                         napi_value* value) {
  // The host can hand back the address of the copy, but the bytes are already in place, so nothing
  // reads it.
  void* data = nullptr;
  return host::napi_create_buffer_copy(state.env, length, static_cast<const void*>(bytes), &data,
                                       value);
}

// Calls the factory with TAPE_BINARY, the copied bytes and the bit count, in that order. The copy
// keeps the whole last byte; only the count says how many of its bits belong to the value.
ErrorCode makeBitStringValue(const ModuleState& state, napi_value factory,
                             const std::uint8_t* bytes, std::size_t byteCount, std::uint8_t bits,
                             napi_value* value) {
  napi_value arguments[2];
  ETF_TRY(makeBinaryCopy(state, bytes, byteCount, &arguments[0]));
  ETF_TRY(host::napi_create_uint32(state.env, bits, &arguments[1]));
  return makeModelValue(state, factory, TAPE_BINARY, 2, arguments, value);
}

// The limit itself is still a number: 9007199254740991 converts to a double exactly, and
// 9007199254740992 is the first to become a BigInt.
ErrorCode makeWideNumber(const ModuleState& state, std::uint64_t number, napi_value* value) {
  if (number <= kMaxSafeInteger) {
    return host::napi_create_double(state.env, static_cast<double>(number), value);
  }
  // Sign bit 0 means non-negative, and one 64-bit word holds any value of the parameter.
  return host::napi_create_bigint_words(state.env, 0, std::size_t{1}, &number, value);
}

// Digits 5, 0, 0 give 1. All zeros give 0, and a count of 0 returns before any digit is read.
std::uint32_t significantDigitCount(const std::uint8_t* digits, std::uint32_t digitCount) {
  while (digitCount != 0 && digits[digitCount - 1] == 0) digitCount -= 1;
  return digitCount;
}

// Walks from the most significant digit down: 0x34, 0x12 goes through 0x12 to 0x1234. No digits
// give 0, and a ninth digit would shift the top one out.
std::uint64_t smallMagnitude(const std::uint8_t* digits, std::uint32_t digitCount) {
  std::uint64_t magnitude = 0;
  for (std::uint32_t i = digitCount; i > 0; --i) magnitude = (magnitude << 8) | digits[i - 1];
  return magnitude;
}

bool isIntegralFloat(double number) {
  return std::fabs(number) <= static_cast<double>(kMaxSafeInteger) && std::trunc(number) == number;
}

// Each step runs only while code is still Ok, so the first failure is the one reported at the end.
napi_value installTermFactoryCallback(napi_env env, napi_callback_info info) {
  ModuleState& state = moduleStateOf(env);
  // On entry this is the room for arguments, on return the number the caller passed. With none,
  // type stays napi_undefined and the call fails with function_expected.
  size_t argumentCount = 1;
  napi_value factory = nullptr;
  ErrorCode code = host::napi_get_cb_info(env, info, &argumentCount, &factory,
                                          static_cast<napi_value*>(nullptr),
                                          static_cast<void**>(nullptr));
  napi_valuetype type = napi_undefined;
  if (code == ErrorCode::Ok && argumentCount >= 1) code = host::napi_typeof(env, factory, &type);
  if (code == ErrorCode::Ok && type != napi_function) code = ErrorCode::function_expected;
  napi_ref reference = nullptr;
  if (code == ErrorCode::Ok) code = host::napi_create_reference(env, factory, 1u, &reference);
  if (code != ErrorCode::Ok) return failureTail(state, code);
  // The old reference goes only after the new one exists, so a failed install leaves the earlier
  // factory working. Swapping these steps would lose it.
  releaseTermFactory(env, state);
  state.termFactory = reference;
  return nullptr;
}

// Clearing the pointer makes a second call do nothing and makes hasTermFactory report false. The
// result of the deletion is ignored, as the reference is given up either way.
void releaseTermFactory(napi_env env, ModuleState& state) {
  if (state.termFactory != nullptr) (void)host::napi_delete_reference(env, state.termFactory);
  state.termFactory = nullptr;
}

}  // namespace etf
