// The per-environment record, and the call frame shared by the exported callbacks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "error_code.h"
#include "node_api_headers.h"

namespace etf {

struct TapeScratch;

// One per environment, owned by the host as instance data from registration on.
struct ModuleState {
  napi_env env;
  napi_value nullValue;  // V8 keeps null in a root slot, so this handle stays valid.
  // The tape decoder's builder and the collector of its side values, handed over by the
  // package's entry (lib/index.js); null until then, and the direct sink decodes all.
  napi_ref tapeBuilder;
  napi_ref tapeCollector;
  std::uint32_t tapeMinInput;  // inputs this long or longer go through the tape
  // A small tape buffer kept for reuse, since making an ArrayBuffer costs more than a
  // short decode. Busy while the builder reads it.
  napi_ref tapeBuffer;
  void* tapeBufferData;
  std::uint64_t tapeBufferSize;
  bool tapeBufferBusy;
  // The tape pass's buffers and name table, kept across calls; made at the first decode
  // through the tape.
  TapeScratch* tapeScratch;
  // Makes the values of the erlangTypes term model (decode/model_values.h); null until
  // the package's entry hands it over.
  napi_ref termFactory;
  // Buffer.prototype.latin1Slice, handed over with the tape builder: large text of the
  // input is made by Node.js's own code, whose copy is freed as soon as the string is
  // collected. Null until then, and large text is copied by the engine.
  napi_ref latin1Slice;
  // The input of the decode under way (saved and restored around a nested one), from
  // which latin1Slice makes large text.
  struct {
    napi_value value;
    const std::uint8_t* data;
    std::uint64_t size;
  } input;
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

// The module's state for `env`. Does not return when the instance data cannot be fetched.
ModuleState& moduleStateOf(napi_env env);

// Frame steps 1..3. Does not return when the instance data cannot be fetched.
ErrorCode enterCall(napi_env env, napi_callback_info info, CallFrame* frame);

// Reads options[key] as absent, false or true; a value that is not a boolean is the
// host's "boolean_expected".
ErrorCode readOptionalBool(const ModuleState& state, napi_value options, const char* key,
                           std::size_t keyLength, OptionalBool* option);

// The callback's option: not read at all when the options argument is undefined.
ErrorCode readCallOption(const CallFrame& frame, const char* key, std::size_t keyLength,
                         OptionalBool* option);

// Raises an Error with `message`, and the `code` of that message (error_code.h), and gives ExceptionThrown, or the host's refusal when
// an exception is already pending.
ErrorCode throwError(const ModuleState& state, const char* message);

// The one way out of a callback after a failure: throws the code's name (refused by the
// host when a more specific exception is already pending) and returns no value.
napi_value failureTail(const ModuleState& state, ErrorCode code);

// What a callback makes of its frame: its result, or the first failure.
using CallStep = ErrorCode (*)(const CallFrame& frame, napi_value* result);

// A whole callback: enters the frame, runs `step` and leaves through failureTail when
// either fails.
napi_value runCall(napi_env env, napi_callback_info info, CallStep step);

napi_value decodeCallback(napi_env env, napi_callback_info info);
// decodeFirst(buffer, options) -> { value, used }; decodeMultiple(buffer, options) -> values.
napi_value decodeFirstCallback(napi_env env, napi_callback_info info);
napi_value decodeMultipleCallback(napi_env env, napi_callback_info info);
// decodeWithFlags(buffer, flags, maxInflatedLength, maxElements): any of the three, with
// options the package's entry has read and checked (decode_entry.cpp gives the flags).
napi_value decodeWithFlagsCallback(napi_env env, napi_callback_info info);
napi_value encodeCallback(napi_env env, napi_callback_info info);
// The compressed envelope of term bytes that the JavaScript encoder wrote.
napi_value compressTermCallback(napi_env env, napi_callback_info info);

}  // namespace etf
