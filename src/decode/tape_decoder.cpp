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
ErrorCode compileBuilder(ModuleState& state) {
  napi_env env = state.env;
  napi_value source;
  ETF_TRY(host::napi_create_string_latin1(env, kTapeBuilderSource, sizeof kTapeBuilderSource - 1,
                                          &source));
  napi_value builder;
  if (host::napi_run_script(env, source, &builder) != ErrorCode::Ok) {
    napi_value dropped;
    (void)host::napi_get_and_clear_last_exception(env, &dropped);
    return kTapeCannotCarry;
  }
  napi_ref reference;
  ETF_TRY(host::napi_create_reference(env, builder, 1u, &reference));
  state.tapeBuilder = reference;
  return ErrorCode::Ok;
}

ErrorCode obtainBuilder(ModuleState& state, napi_value* builder) {
  if (state.tapeBuilder == nullptr) ETF_TRY(compileBuilder(state));
  ETF_TRY(host::napi_get_reference_value(state.env, state.tapeBuilder, builder));
  return *builder == nullptr ? kTapeCannotCarry : ErrorCode::Ok;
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

ErrorCode buildFromTape(ModuleState& state, const TapeWriter& writer, napi_value builder,
                        napi_value* value) {
  napi_value arguments[kBuilderArgumentCount];
  bool shared = false;
  ETF_TRY(fillTapeBuffer(state, writer, &arguments[0], &shared));
  ETF_TRY(makePools(writer, &arguments[1], &arguments[2]));
  arguments[3] = writer.side != nullptr ? writer.side : state.nullValue;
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
  napi_value builder;
  ETF_TRY(obtainBuilder(state, &builder));
  ScratchBlockList unusedScratch;  // the writer keeps its inflated blocks itself
  TermReader reader{bytes, length, 1, state, bigintsAsStrings, unusedScratch};
  TapeWriter writer(reader);
  ErrorCode code = reserveBytes(writer.ops, initialTapeRoom(length)) == ErrorCode::Ok
                       ? writeWholeTerm(writer)
                       : kTapeCannotCarry;
  if (code == ErrorCode::Ok) code = buildFromTape(state, writer, builder, value);
  releaseTapeWriter(writer);
  return code;
}

}  // namespace etf
