#include "tape_decoder.h"

#include <cstring>

#include "binding/host_table.h"
#include "tape_builder_source.h"

namespace etf {
namespace {

// The tape's buffer starts with the eight-byte slot count in a word of its own, padded so
// that the slots behind it stay 8-byte aligned.
constexpr std::uint64_t kTapeHeaderSize = 8;
constexpr std::uint64_t kMinInitialTapeRoom = 64;
constexpr std::uint64_t kMaxInitialTapeRoom = 64 * 1024;
constexpr std::uint64_t kSharedTapeBufferSize = 64 * 1024;
constexpr std::size_t kBuilderArgumentCount = 4;

// A host that cannot compile the builder (or an embedder that forbids it) leaves the
// decode to the direct decoder, and whatever the compiler threw is not the caller's. The
// attempt is made again at every decode, so that each decode makes the same host calls
// whatever came before it. Any other failing call fails the decode as it would fail the
// direct decoder.
template <std::size_t N>
ErrorCode compileFunction(napi_env env, const char (&text)[N], napi_ref* reference) {
  napi_value source;
  ETF_TRY(host::napi_create_string_latin1(env, text, N - 1, &source));
  napi_value function;
  if (host::napi_run_script(env, source, &function) != ErrorCode::Ok) {
    napi_value dropped;
    (void)host::napi_get_and_clear_last_exception(env, &dropped);
    return kTapeCannotCarry;
  }
  return host::napi_create_reference(env, function, 1u, reference);
}

ErrorCode obtainFunction(napi_env env, napi_ref reference, napi_value* function) {
  ETF_TRY(host::napi_get_reference_value(env, reference, function));
  return *function == nullptr ? kTapeCannotCarry : ErrorCode::Ok;
}

struct TapeFunctions {
  napi_value builder;
  napi_value collector;
};

ErrorCode obtainFunctions(ModuleState& state, TapeFunctions* functions) {
  napi_env env = state.env;
  if (state.tapeBuilder == nullptr) ETF_TRY(compileFunction(env, kTapeBuilderSource, &state.tapeBuilder));
  if (state.tapeCollector == nullptr) {
    ETF_TRY(compileFunction(env, kTapeCollectorSource, &state.tapeCollector));
  }
  ETF_TRY(obtainFunction(env, state.tapeBuilder, &functions->builder));
  return obtainFunction(env, state.tapeCollector, &functions->collector);
}

ErrorCode writeWholeTerm(TapeWriter& writer) {
  ETF_TRY(writeTapeTerm(writer));
  const TermReader& reader = writer.reader;
  if (reader.position != reader.size) {
    return throwError(reader.moduleState, "BufferSizeMismatch: Items leftover.");
  }
  return ErrorCode::Ok;
}

std::uint64_t tapeSize(const TapeWriter& writer) {
  std::uint64_t size = kTapeHeaderSize + writer.eightBytes.length + writer.ops.length;
  return (size + 7) & ~std::uint64_t{7};  // whole eight-byte slots for the builder's views
}

// The reusable buffer, made at its first use; nothing when it is taken or cannot be had.
bool takeSharedBuffer(ModuleState& state, napi_value* buffer, void** data) {
  if (state.tapeBufferBusy) return false;
  napi_env env = state.env;
  if (state.tapeBuffer == nullptr) {
    if (host::napi_create_arraybuffer(env, static_cast<std::size_t>(kSharedTapeBufferSize),
                                      &state.tapeBufferData, buffer) != ErrorCode::Ok ||
        host::napi_create_reference(env, *buffer, 1u, &state.tapeBuffer) != ErrorCode::Ok) {
      state.tapeBuffer = nullptr;
      return false;
    }
  } else if (host::napi_get_reference_value(env, state.tapeBuffer, buffer) != ErrorCode::Ok ||
             *buffer == nullptr) {
    return false;
  }
  *data = state.tapeBufferData;
  return true;
}

ErrorCode fillTapeBuffer(ModuleState& state, const TapeWriter& writer, napi_value* buffer,
                         bool* shared) {
  std::uint64_t size = tapeSize(writer);
  void* data = nullptr;
  *shared = size <= kSharedTapeBufferSize && takeSharedBuffer(state, buffer, &data);
  if (!*shared && host::napi_create_arraybuffer(state.env, static_cast<std::size_t>(size), &data,
                                                buffer) != ErrorCode::Ok) {
    return kTapeCannotCarry;
  }
  auto* bytes = static_cast<std::uint8_t*>(data);
  const auto slotCount = static_cast<std::int32_t>(writer.eightBytes.length / 8);
  std::memset(bytes, 0, kTapeHeaderSize);
  std::memcpy(bytes, &slotCount, sizeof slotCount);
  if (writer.eightBytes.length != 0) {
    std::memcpy(bytes + kTapeHeaderSize, writer.eightBytes.data, writer.eightBytes.length);
  }
  if (writer.ops.length != 0) {
    std::memcpy(bytes + kTapeHeaderSize + writer.eightBytes.length, writer.ops.data,
                writer.ops.length);
  }
  return ErrorCode::Ok;
}

// An empty pool is never read, so it is passed as whatever value is at hand.
ErrorCode makePools(const TapeWriter& writer, napi_value* latin1, napi_value* utf16) {
  napi_env env = writer.reader.moduleState.env;
  const ByteBuffer& oneByte = writer.latin1;
  const ByteBuffer& twoByte = writer.utf16;
  *latin1 = writer.reader.moduleState.nullValue;
  *utf16 = *latin1;
  if (oneByte.length != 0) {
    ETF_TRY(host::napi_create_string_latin1(env, reinterpret_cast<const char*>(oneByte.data),
                                            static_cast<std::size_t>(oneByte.length), latin1));
  }
  if (twoByte.length != 0) {
    ETF_TRY(host::napi_create_string_utf16(env, reinterpret_cast<const char16_t*>(twoByte.data),
                                           static_cast<std::size_t>(twoByte.length / 2), utf16));
  }
  return ErrorCode::Ok;
}

// The side values as arrays of kSideChunkLength, each gathered by one call; nothing read
// when there are none.
ErrorCode makeSideChunks(const TapeWriter& writer, napi_value collector, napi_value* chunks) {
  const ModuleState& state = writer.reader.moduleState;
  *chunks = state.nullValue;
  if (writer.sideCount == 0) return ErrorCode::Ok;
  napi_env env = state.env;
  ETF_TRY(host::napi_create_array(env, chunks));
  const auto* values = reinterpret_cast<const napi_value*>(writer.side.data);
  std::uint32_t chunkIndex = 0;
  for (std::uint32_t at = 0; at < writer.sideCount; at += kSideChunkLength, ++chunkIndex) {
    std::uint32_t count = writer.sideCount - at;
    if (count > kSideChunkLength) count = kSideChunkLength;
    napi_value chunk;
    ETF_TRY(host::napi_call_function(env, state.nullValue, collector, count, values + at, &chunk));
    ETF_TRY(host::napi_set_element(env, *chunks, chunkIndex, chunk));
  }
  return ErrorCode::Ok;
}

ErrorCode buildFromTape(ModuleState& state, const TapeWriter& writer,
                        const TapeFunctions& functions, napi_value* value) {
  napi_value arguments[kBuilderArgumentCount];
  bool shared = false;
  ETF_TRY(fillTapeBuffer(state, writer, &arguments[0], &shared));
  ETF_TRY(makePools(writer, &arguments[1], &arguments[2]));
  ETF_TRY(makeSideChunks(writer, functions.collector, &arguments[3]));
  napi_value builder = functions.builder;
  if (shared) state.tapeBufferBusy = true;
  ErrorCode code = host::napi_call_function(state.env, state.nullValue, builder,
                                            kBuilderArgumentCount,
                                            static_cast<const napi_value*>(arguments), value);
  if (shared) state.tapeBufferBusy = false;
  return code;
}

// Room for the words of a typical input, so that the tape seldom grows while written.
std::uint64_t initialTapeRoom(std::uint64_t inputLength) {
  std::uint64_t room = inputLength * 2;
  if (room < kMinInitialTapeRoom) return kMinInitialTapeRoom;
  return room < kMaxInitialTapeRoom ? room : kMaxInitialTapeRoom;
}

}  // namespace

ErrorCode decodeThroughTape(ModuleState& state, const std::uint8_t* bytes, std::uint64_t length,
                            OptionalBool bigintsAsStrings, napi_value* value) {
  TapeFunctions functions;
  ETF_TRY(obtainFunctions(state, &functions));
  ScratchBlockList scratchBlocks;
  TermReader reader{bytes, length, 1, state, bigintsAsStrings, scratchBlocks};
  TapeWriter writer(reader);
  ErrorCode code = reserveBytes(writer.ops, initialTapeRoom(length)) == ErrorCode::Ok
                       ? writeWholeTerm(writer)
                       : kTapeCannotCarry;
  if (code == ErrorCode::Ok) code = buildFromTape(state, writer, functions, value);
  releaseTapeWriter(writer);
  releaseScratchBlocks(scratchBlocks);
  return code;
}

}  // namespace etf
