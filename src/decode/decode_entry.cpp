#include "binding/host_table.h"
#include "tape_decoder.h"
#include "term_reader.h"
#include "term_tags.h"

namespace etf {
namespace {

constexpr char kBigintsAsStrings[] = "bigintsAsStrings";

// Decodes the one term behind the version byte and checks that it used every byte of
// the buffer the reader ends on.
ErrorCode decodeWholeTerm(TermReader& reader, napi_value* value) {
  ETF_TRY(decodeTerm(reader, value));
  if (reader.position != reader.size) {
    return throwError(reader.moduleState, "BufferSizeMismatch: Items leftover.");
  }
  return ErrorCode::Ok;
}

#if ETFCODEC_TAPE_DECODER
// Below this size the tape's fixed cost (the call into the builder above all) outweighs
// the host calls it saves. A build may set it lower, e.g. to 0 to send every input
// through the tape when testing it.
#ifndef ETFCODEC_TAPE_MIN_INPUT
#define ETFCODEC_TAPE_MIN_INPUT 48
#endif
constexpr std::size_t kMinTapeInput = ETFCODEC_TAPE_MIN_INPUT;
#endif

ErrorCode decodeBuffer(const CallFrame& frame, napi_value* value) {
  ModuleState& state = *frame.state;
  OptionalBool bigintsAsStrings;
  ETF_TRY(readCallOption(frame, kBigintsAsStrings, sizeof kBigintsAsStrings - 1,
                         &bigintsAsStrings));

  void* data = nullptr;
  size_t length = 0;
  ETF_TRY(host::napi_get_buffer_info(state.env, frame.value, &data, &length));
  if (data == nullptr || length == 0) return throwError(state, "Buffer is empty");
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  if (bytes[0] != VERSION_MAGIC) return ErrorCode::WrongFormatVersion;
#if ETFCODEC_TAPE_DECODER
  if (length >= kMinTapeInput) {
    ErrorCode tapeCode = decodeThroughTape(state, bytes, length, bigintsAsStrings, value);
    if (tapeCode != kTapeCannotCarry) return tapeCode;
  }
#endif

  ScratchBlockList scratchBlocks;
  KeyCache keyCache;
  TermReader reader{bytes, length, 1, state, bigintsAsStrings, scratchBlocks};
  reader.keyCache = &keyCache;
  ErrorCode code = decodeWholeTerm(reader, value);
  releaseScratchBlocks(scratchBlocks);
  return code;
}

}  // namespace

napi_value decodeCallback(napi_env env, napi_callback_info info) {
  CallFrame frame;
  ErrorCode code = enterCall(env, info, &frame);
  napi_value value = nullptr;
  if (code == ErrorCode::Ok) code = decodeBuffer(frame, &value);
  if (code != ErrorCode::Ok) return failureTail(*frame.state, code);
  return value;
}

}  // namespace etf
