#include "tape_decoder.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "binding/host_table.h"

namespace etf {
namespace {

// The tape's buffer starts with two words: the eight-byte slot count, and a word kept at
// zero so that the slots behind them stay 8-byte aligned.
constexpr std::uint64_t kTapeHeaderSize = 8;
constexpr std::uint64_t kMinInitialTapeRoom = 64;
constexpr std::uint64_t kMaxInitialTapeRoom = 64 * 1024;
// The reusable buffer grows to the largest tape met, up to this bound.
constexpr std::uint64_t kMinSharedTapeBuffer = 64 * 1024;
constexpr std::uint64_t kMaxSharedTapeBuffer = 2 * 1024 * 1024;
// The collector gathers this many side values per call (the builder's `>>> 12`).
constexpr std::uint32_t kSideChunkLength = 4096;
// Up to this many side values go to the builder as its last arguments, which spares the
// collector's call and two arrays of a short decode.
constexpr std::uint32_t kInlineSideValues = 64;
// Below this size the tape's fixed cost (the call into the builder above all) outweighs
// the host calls it saves, unless the builder's installer asks otherwise.
constexpr std::uint32_t kDefaultMinTapeInput = 48;

enum BuilderArgument : std::size_t {
  kTape, kLatin1Pool, kUtf16Pool, kSideChunks, kGeneration, kBytePool, kErlangTypes, kArgumentCount
};

ErrorCode obtainFunction(napi_env env, napi_ref reference, napi_value* function) {
  ETF_TRY(host::napi_get_reference_value(env, reference, function));
  return *function == nullptr ? kTapeCannotCarry : ErrorCode::Ok;
}

// The builder; the collector is looked up only for a tape with many side values.
ErrorCode obtainBuilder(const ModuleState& state, napi_value* builder) {
  if (state.tapeBuilder == nullptr || state.tapeCollector == nullptr) return kTapeCannotCarry;
  return obtainFunction(state.env, state.tapeBuilder, builder);
}

std::uint64_t tapeSize(const TapeBuffers& tape) {
  std::uint64_t size = kTapeHeaderSize + tape.eightBytes.length + tape.ops.length;
  return (size + 7) & ~std::uint64_t{7};  // whole eight-byte slots for the builder's views
}

void dropReference(napi_env env, napi_ref* reference) {
  if (*reference != nullptr) (void)host::napi_delete_reference(env, *reference);
  *reference = nullptr;
}

std::uint64_t sharedBufferSizeFor(std::uint64_t size) {
  std::uint64_t room = kMinSharedTapeBuffer;
  while (room < size) room *= 2;
  return room;
}

// The reusable buffer of at least `size` bytes, made (or made anew, larger) when needed;
// nothing when it is taken or cannot be had.
bool takeSharedBuffer(ModuleState& state, std::uint64_t size, napi_value* buffer, void** data) {
  if (state.tapeBufferBusy || size > kMaxSharedTapeBuffer) return false;
  napi_env env = state.env;
  if (state.tapeBuffer != nullptr && state.tapeBufferSize < size) {
    dropReference(env, &state.tapeBuffer);
  }
  if (state.tapeBuffer == nullptr) {
    std::uint64_t room = sharedBufferSizeFor(size);
    if (host::napi_create_arraybuffer(env, static_cast<std::size_t>(room), &state.tapeBufferData,
                                      buffer) != ErrorCode::Ok ||
        host::napi_create_reference(env, *buffer, 1u, &state.tapeBuffer) != ErrorCode::Ok) {
      state.tapeBuffer = nullptr;
      return false;
    }
    state.tapeBufferSize = room;
  } else if (host::napi_get_reference_value(env, state.tapeBuffer, buffer) != ErrorCode::Ok ||
             *buffer == nullptr) {
    return false;
  }
  *data = state.tapeBufferData;
  return true;
}

ErrorCode fillTapeBuffer(ModuleState& state, const TapeBuffers& tape, napi_value* buffer,
                         bool* shared) {
  std::uint64_t size = tapeSize(tape);
  void* data = nullptr;
  *shared = takeSharedBuffer(state, size, buffer, &data);
  if (!*shared && host::napi_create_arraybuffer(state.env, static_cast<std::size_t>(size), &data,
                                                buffer) != ErrorCode::Ok) {
    return kTapeCannotCarry;
  }
  auto* bytes = static_cast<std::uint8_t*>(data);
  const auto slotCount = static_cast<std::int32_t>(tape.eightBytes.length / 8);
  std::memset(bytes, 0, kTapeHeaderSize);
  std::memcpy(bytes, &slotCount, sizeof slotCount);
  if (tape.eightBytes.length != 0) {
    std::memcpy(bytes + kTapeHeaderSize, tape.eightBytes.data, tape.eightBytes.length);
  }
  if (tape.ops.length != 0) {
    std::memcpy(bytes + kTapeHeaderSize + tape.eightBytes.length, tape.ops.data, tape.ops.length);
  }
  return ErrorCode::Ok;
}

// An empty pool is never read, so it is passed as whatever value is at hand.
ErrorCode makePools(const ModuleState& state, const TapeBuffers& tape, napi_value* latin1,
                    napi_value* utf16) {
  napi_env env = state.env;
  *latin1 = state.nullValue;
  *utf16 = *latin1;
  if (tape.latin1.length != 0) {
    ETF_TRY(host::napi_create_string_latin1(env, reinterpret_cast<const char*>(tape.latin1.data),
                                            static_cast<std::size_t>(tape.latin1.length), latin1));
  }
  if (tape.utf16.length != 0) {
    ETF_TRY(host::napi_create_string_utf16(env, reinterpret_cast<const char16_t*>(tape.utf16.data),
                                           static_cast<std::size_t>(tape.utf16.length / 2), utf16));
  }
  return ErrorCode::Ok;
}

// The side values as arrays of kSideChunkLength, each gathered by one call: storing
// thousands of values one by one would cost a host call each.
ErrorCode makeSideChunks(const ModuleState& state, const TapeBuffers& tape, napi_value* chunks) {
  *chunks = state.nullValue;
  if (tape.sideCount == 0) return ErrorCode::Ok;
  napi_env env = state.env;
  napi_value collector;
  ETF_TRY(obtainFunction(env, state.tapeCollector, &collector));
  ETF_TRY(host::napi_create_array(env, chunks));
  const auto* values = reinterpret_cast<const napi_value*>(tape.side.data);
  std::uint32_t chunkIndex = 0;
  for (std::uint32_t at = 0; at < tape.sideCount; at += kSideChunkLength, ++chunkIndex) {
    std::uint32_t count = tape.sideCount - at;
    if (count > kSideChunkLength) count = kSideChunkLength;
    napi_value chunk;
    ETF_TRY(host::napi_call_function(env, state.nullValue, collector, count, values + at, &chunk));
    ETF_TRY(host::napi_set_element(env, *chunks, chunkIndex, chunk));
  }
  return ErrorCode::Ok;
}


// Forgets every name and shape, here and, at its next call, in the builder.
void startGeneration(TapeScratch& scratch) {
  resetNameTable(scratch.names);
  resetShapeTable(scratch.shapes);
  scratch.generation = scratch.generation == INT32_MAX ? 1 : scratch.generation + 1;
}

// The bytes of the binaries as one Buffer; nothing when there are none.
ErrorCode makeBytePool(const ModuleState& state, const TapeBuffers& tape, napi_value* pool) {
  *pool = state.nullValue;
  if (tape.bytes.length == 0) return ErrorCode::Ok;
  void* data = nullptr;
  return host::napi_create_buffer_copy(state.env, static_cast<std::size_t>(tape.bytes.length),
                                       static_cast<const void*>(tape.bytes.data), &data, pool);
}

ErrorCode buildFromTape(ModuleState& state, TapeScratch& scratch, napi_value builder,
                        bool erlangTypes, napi_value* value) {
  const TapeBuffers& tape = scratch.buffers;
  napi_value arguments[kArgumentCount + kInlineSideValues];
  std::size_t argumentCount = kArgumentCount;
  bool shared = false;
  ETF_TRY(fillTapeBuffer(state, tape, &arguments[kTape], &shared));
  ETF_TRY(makePools(state, tape, &arguments[kLatin1Pool], &arguments[kUtf16Pool]));
  if (tape.sideCount <= kInlineSideValues) {
    arguments[kSideChunks] = state.nullValue;
    if (tape.sideCount != 0) {
      std::memcpy(&arguments[kArgumentCount], tape.side.data, tape.sideCount * sizeof(napi_value));
    }
    argumentCount += tape.sideCount;
  } else {
    ETF_TRY(makeSideChunks(state, tape, &arguments[kSideChunks]));
  }
  ETF_TRY(host::napi_create_int32(state.env, scratch.generation, &arguments[kGeneration]));
  ETF_TRY(makeBytePool(state, tape, &arguments[kBytePool]));
  ETF_TRY(host::napi_get_boolean(state.env, erlangTypes, &arguments[kErlangTypes]));
  // A decode started from inside the builder (by a key's toString, say) takes a buffer
  // of its own while this one is read.
  if (shared) state.tapeBufferBusy = true;
  ErrorCode code = host::napi_call_function(state.env, state.nullValue, builder,
                                            argumentCount,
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

ErrorCode takeFunction(napi_env env, napi_value function, napi_ref* reference) {
  napi_valuetype type;
  ETF_TRY(host::napi_typeof(env, function, &type));
  if (type != napi_function) return ErrorCode::function_expected;
  return host::napi_create_reference(env, function, 1u, reference);
}

ErrorCode installTapeBuilder(ModuleState& state, napi_callback_info info) {
  napi_env env = state.env;
  size_t argumentCount = 4;
  napi_value arguments[4];
  ETF_TRY(host::napi_get_cb_info(env, info, &argumentCount, arguments,
                                 static_cast<napi_value*>(nullptr), static_cast<void**>(nullptr)));
  if (argumentCount < 2) return ErrorCode::invalid_arg;
  std::uint32_t minInput = kDefaultMinTapeInput;
  if (argumentCount >= 3) {
    napi_valuetype type;
    ETF_TRY(host::napi_typeof(env, arguments[2], &type));
    if (type != napi_undefined) {
      double number;
      ETF_TRY(host::napi_get_value_double(env, arguments[2], &number));
      if (!(number >= 0)) return ErrorCode::invalid_arg;
      minInput = number < 4294967295.0 ? static_cast<std::uint32_t>(number) : UINT32_MAX;
    }
  }
  bool slicerGiven = false;
  if (argumentCount >= 4) {
    napi_valuetype type;
    ETF_TRY(host::napi_typeof(env, arguments[3], &type));
    slicerGiven = type != napi_undefined;
  }
  napi_ref builder = nullptr;
  napi_ref collector = nullptr;
  napi_ref slicer = nullptr;
  ErrorCode code = takeFunction(env, arguments[0], &builder);
  if (code == ErrorCode::Ok) code = takeFunction(env, arguments[1], &collector);
  if (code == ErrorCode::Ok && slicerGiven) code = takeFunction(env, arguments[3], &slicer);
  if (code != ErrorCode::Ok) {
    dropReference(env, &builder);
    dropReference(env, &collector);
    return code;
  }
  dropReference(env, &state.tapeBuilder);
  dropReference(env, &state.tapeCollector);
  state.tapeBuilder = builder;
  state.tapeCollector = collector;
  if (slicerGiven) {
    dropReference(env, &state.latin1Slice);
    state.latin1Slice = slicer;
  }
  state.tapeMinInput = minInput;
  // A new builder knows no names or shapes yet.
  if (state.tapeScratch != nullptr) startGeneration(*state.tapeScratch);
  return ErrorCode::Ok;
}

}  // namespace

TapeScratch* createTapeScratch() {
  // Zeroed: epoch 0 marks every slot empty for the table's first epoch, 1.
  auto* scratch = static_cast<TapeScratch*>(std::calloc(1, sizeof(TapeScratch)));
  if (scratch == nullptr) return nullptr;
  new (&scratch->buffers) TapeBuffers();
  scratch->names.epoch = 1;
  scratch->shapes.epoch = 1;
  return scratch;
}

void releaseTapeScratch(napi_env env, TapeScratch* scratch) {
  if (scratch == nullptr) return;
  (void)env;
  releaseTapeBuffers(scratch->buffers);
  std::free(scratch);
}

ErrorCode writeTape(const ModuleState& state, const std::uint8_t* bytes, std::uint64_t length,
                    OptionalBool bigintsAsStrings, TapeScratch& scratch) {
  DecodeRequest request;
  request.bigintsAsStrings = bigintsAsStrings;
  return writeTape(state, bytes, length, request, scratch);
}

ErrorCode writeTape(const ModuleState& state, const std::uint8_t* bytes, std::uint64_t length,
                    DecodeRequest& request, TapeScratch& scratch) {
  OptionalBool bigintsAsStrings = request.bigintsAsStrings;
  TapeBuffers& buffers = scratch.buffers;
  recycleTapeBuffers(buffers);
  if (reserveBytes(buffers.ops, initialTapeRoom(length)) != ErrorCode::Ok) return kTapeCannotCarry;
  ScratchBlockList scratchBlocks;
  TermReader reader{bytes, length, 1, state, bigintsAsStrings, scratchBlocks, request};
  scratch.pendingKeys.top = 0;
  scratch.shapes.call += 1;
  TapeSink sink(state, bigintsAsStrings, scratch, request.erlangTypes);
  ErrorCode code = writeWholeTape(reader, sink);
  releaseScratchBlocks(scratchBlocks);
  return code;
}

// The environment's scratch, unless it is in use: a decode started from inside the
// builder (by a key's toString, say) gets scratch of its own for that call.
TapeScratch* takeScratch(ModuleState& state, bool* keep) {
  *keep = false;
  if (state.tapeScratch == nullptr) state.tapeScratch = createTapeScratch();
  if (state.tapeScratch == nullptr) return nullptr;
  if (!state.tapeScratch->busy) {
    *keep = true;
    if (state.tapeScratch->generation == 0) state.tapeScratch->generation = 1;
    return state.tapeScratch;
  }
  return createTapeScratch();  // generation 0: the builder keeps nothing of it
}

ErrorCode decodeThroughTape(ModuleState& state, const std::uint8_t* bytes, std::uint64_t length,
                            DecodeRequest& request, napi_value* value) {
  napi_value builder;
  ETF_TRY(obtainBuilder(state, &builder));
  bool keep = false;
  TapeScratch* scratch = takeScratch(state, &keep);
  if (scratch == nullptr) return kTapeCannotCarry;
  scratch->busy = true;
  if (keep && (scratch->names.count >= TapeNameTable::kMaxNames ||
               scratch->shapes.count >= TapeShapeTable::kMaxShapes)) {
    startGeneration(*scratch);
  }
  std::uint32_t namesBefore = scratch->names.count;
  std::uint32_t shapesBefore = scratch->shapes.count;
  ErrorCode code = writeTape(state, bytes, length, request, *scratch);
  if (code == ErrorCode::Ok) code = buildFromTape(state, *scratch, builder, request.erlangTypes, value);
  // Names and shapes the builder may not have taken in are forgotten on both sides.
  if (code != ErrorCode::Ok &&
      (scratch->names.count != namesBefore || scratch->shapes.count != shapesBefore)) {
    startGeneration(*scratch);
  }
  recycleTapeBuffers(scratch->buffers);
  scratch->busy = false;
  if (!keep) releaseTapeScratch(state.env, scratch);
  return code;
}

bool prefersTape(const ModuleState& state, std::uint64_t length) {
  return state.tapeBuilder != nullptr && length >= state.tapeMinInput;
}

napi_value installTapeBuilderCallback(napi_env env, napi_callback_info info) {
  ModuleState& state = moduleStateOf(env);
  ErrorCode code = installTapeBuilder(state, info);
  if (code != ErrorCode::Ok) return failureTail(state, code);
  return nullptr;
}

void releaseTapeState(napi_env env, ModuleState& state) {
  dropReference(env, &state.tapeBuilder);
  dropReference(env, &state.tapeCollector);
  dropReference(env, &state.tapeBuffer);
  dropReference(env, &state.latin1Slice);
  releaseTapeScratch(env, state.tapeScratch);
  state.tapeScratch = nullptr;
}

}  // namespace etf
