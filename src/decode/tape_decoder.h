// Decoding through the tape: one native pass over the input (tape_sink.h), then one call
// into the JavaScript builder (lib/tape_builder.js), which makes the arrays and objects
// with plain stores. The builder is handed over once per environment; a module loaded
// without it decodes everything through the direct sink.
#pragma once

#include <cstdint>

#include "binding/module_state.h"
#include "tape_sink.h"

namespace etf {

// Scratch for the native pass, with an empty name table; null when the heap refuses.
TapeScratch* createTapeScratch();
void releaseTapeScratch(napi_env env, TapeScratch* scratch);

// The native pass alone: writes the tape of the term behind the version byte of `bytes`
// into the scratch's buffers (emptied first), naming text in its table, with exactly the
// failures of the direct sink (or kTapeCannotCarry). Side values are made through the
// host; the builder is not needed.
ErrorCode writeTape(const ModuleState& state, const std::uint8_t* bytes, std::uint64_t length,
                    OptionalBool bigintsAsStrings, TapeScratch& scratch);
// The same for one term of a decode call, with its limits, and where it ended or failed.
ErrorCode writeTape(const ModuleState& state, const std::uint8_t* bytes, std::uint64_t length,
                    DecodeRequest& request, TapeScratch& scratch);

// Decodes through the tape into `value`, with exactly the direct sink's result or
// failure. Gives kTapeCannotCarry, with nothing thrown, when the input is better left
// to the direct sink or no builder was handed over.
ErrorCode decodeThroughTape(ModuleState& state, const std::uint8_t* bytes, std::uint64_t length,
                            DecodeRequest& request, napi_value* value);

// Whether this input goes through the tape at all.
bool prefersTape(const ModuleState& state, std::uint64_t length);

// installTapeBuilder(build, collect, minInput): takes the builder's two functions for
// this environment, and the input size from which the tape is used.
napi_value installTapeBuilderCallback(napi_env env, napi_callback_info info);

// Drops what the environment holds for the tape; the finaliser's part.
void releaseTapeState(napi_env env, ModuleState& state);

}  // namespace etf
