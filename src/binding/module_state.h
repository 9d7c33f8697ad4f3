// The per-environment record, and the call frame shared by the exported callbacks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "error_code.h"
#include "node_api_headers.h"

namespace etf {

// One per environment, owned by the host as instance data from registration on.
struct ModuleState {
  napi_env env;
  napi_value nullValue;  // V8 keeps null in a root slot, so this handle stays valid.
  // The tape decoder's builder function, compiled at the first decode that needs it.
  napi_ref tapeBuilder;
  // Gathers its arguments into an array: one call hands the builder thousands of side
  // values, where storing them one by one costs a host call each.
  napi_ref tapeCollector;
  // A small tape buffer kept for reuse, since making an ArrayBuffer costs more than a
  // short decode. Busy while the builder reads it: a decode started from inside the
  // builder (by a key's toString, say) takes a buffer of its own.
  napi_ref tapeBuffer;
  void* tapeBufferData;
  bool tapeBufferBusy;
};

// One boolean option: consumers act only on True; Absent has the effect of False.
enum class OptionalBool : std::uint8_t { Absent, False, True };

inline bool isTrue(OptionalBool option) { return option == OptionalBool::True; }

// What the common frame hands a callback: its state, its two arguments and the host
// type of the second one.
struct CallFrame {
  ModuleState* state;
  napi_value value;
  napi_value options;
  napi_valuetype optionsType;
};

// Frame steps 1..3. Does not return when the instance data cannot be fetched.
ErrorCode enterCall(napi_env env, napi_callback_info info, CallFrame* frame);

// Reads options[key] as absent, false or true; a value that is not a boolean is the
// host's "boolean_expected".
ErrorCode readOptionalBool(const ModuleState& state, napi_value options, const char* key,
                           std::size_t keyLength, OptionalBool* option);

// The callback's option: not read at all when the options argument is undefined.
ErrorCode readCallOption(const CallFrame& frame, const char* key, std::size_t keyLength,
                         OptionalBool* option);

// Raises an Error with `message` and gives ExceptionThrown, or the host's refusal when
// an exception is already pending.
ErrorCode throwError(const ModuleState& state, const char* message);

// The one way out of a callback after a failure: throws the code's name (refused by the
// host when a more specific exception is already pending) and returns no value.
napi_value failureTail(const ModuleState& state, ErrorCode code);

napi_value decodeCallback(napi_env env, napi_callback_info info);
napi_value encodeCallback(napi_env env, napi_callback_info info);

}  // namespace etf
