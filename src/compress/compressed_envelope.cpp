#include "compressed_envelope.h"

#include <climits>

#include "binding/host_table.h"
#include "encode/heap_allocator.h"
#include "decode/term_tags.h"

namespace etf {

// One allocation per envelope: this header, then the inflated term.
struct ScratchBlockList::Node {
  Node* next;
  std::uint64_t blockSize;
};

namespace {

using host::ZlibLength;

constexpr int kZlibOk = 0;
constexpr std::uint64_t kByteAlignment = 1;
constexpr std::uint64_t kNodeAlignment = alignof(ScratchBlockList::Node);
constexpr std::uint64_t kMaxZlibLength = ULONG_MAX;

void writeHeader(std::uint8_t* header, std::uint32_t termLength) {
  header[0] = VERSION_MAGIC;
  header[1] = COMPRESSED;
  header[2] = static_cast<std::uint8_t>(termLength >> 24);
  header[3] = static_cast<std::uint8_t>(termLength >> 16);
  header[4] = static_cast<std::uint8_t>(termLength >> 8);
  header[5] = static_cast<std::uint8_t>(termLength);
}

ErrorCode compressInto(const ModuleState& state, const std::uint8_t* term, std::uint64_t termLength,
                       napi_value* result) {
  // The length field holds 32 bits and zlib's lengths are uLong (32 bits on Windows):
  // refuse what either cannot carry rather than let it wrap.
  if (termLength > UINT32_MAX || termLength > kMaxZlibLength) {
    return throwError(state, "Failed to compress");
  }
  std::uint64_t bound = host::zlibCompressBound(static_cast<ZlibLength>(termLength));
  // A bound below the input length has wrapped inside a 32-bit uLong.
  if (bound < termLength) return throwError(state, "Failed to compress");
  if (bound > UINT64_MAX - ENVELOPE_HEADER_SIZE) return ErrorCode::OutOfMemory;

  Block envelope;
  ETF_TRY(allocateBlock(HeapAllocator, bound + ENVELOPE_HEADER_SIZE, kByteAlignment, &envelope));
  ZlibLength streamLength = static_cast<ZlibLength>(bound);
  ErrorCode code = ErrorCode::Ok;
  if (host::zlibCompress(envelope.address + ENVELOPE_HEADER_SIZE, &streamLength, term,
                         static_cast<ZlibLength>(termLength)) != kZlibOk) {
    code = throwError(state, "Failed to compress");
  } else {
    writeHeader(envelope.address, static_cast<std::uint32_t>(termLength));
    code = host::napi_create_buffer_copy(state.env,
                                         std::uint64_t{streamLength} + ENVELOPE_HEADER_SIZE,
                                         static_cast<const void*>(envelope.address),
                                         static_cast<void**>(nullptr), result);
  }
  releaseBlock(HeapAllocator, envelope, kByteAlignment);
  return code;
}

// The JavaScript encoder's way to the envelope: its term bytes (behind the version
// byte), as a Buffer or any Uint8Array, in one call.
ErrorCode compressTermBytes(const CallFrame& frame, napi_value* result) {
  void* data = nullptr;
  size_t length = 0;
  ETF_TRY(host::napi_get_buffer_info(frame.state->env, frame.value, &data, &length));
  return compressInto(*frame.state, static_cast<const std::uint8_t*>(data), length, result);
}

// Inflates the rest of the input into `destination` and checks that the stream filled
// all `termLength` bytes of it. With `streamLength`, also learns how many input bytes the
// stream took (uncompress2, looked up only by callers that need it).
ErrorCode inflateInto(TermReader& reader, std::uint8_t* destination, std::uint32_t termLength,
                      std::uint64_t* streamLength) {
  // uncompress stops at the end of the stream, so clamping the remainder to uLong loses
  // nothing for a real stream of fewer than 2^32 bytes; a longer one fails below.
  std::uint64_t remainder = remainingBytes(reader);
  auto sourceLength = static_cast<ZlibLength>(remainder > kMaxZlibLength ? kMaxZlibLength : remainder);
  // With no room zlib inflates into a byte of its own and reports success for a stream of
  // exactly one byte, leaving the count at 0; one byte of real room shows such a stream.
  std::uint8_t spare;
  bool empty = termLength == 0;
  ZlibLength inflated = empty ? 1 : termLength;
  std::uint8_t* target = empty ? &spare : destination;
  const std::uint8_t* source = reader.data + reader.position;
  int status;
  if (streamLength != nullptr) {
    ZlibLength taken = sourceLength;
    status = host::zlibUncompress2(target, &inflated, source, &taken);
    *streamLength = taken;
  } else {
    status = host::zlibUncompress(target, &inflated, source, sourceLength);
  }
  if (status != kZlibOk || inflated > termLength) {
    return throwError(reader.moduleState, "Failed to uncompress");
  }
  if (inflated < termLength) return ErrorCode::BufferSizeMismatch;
  return ErrorCode::Ok;
}

// Takes the block for an envelope of `termLength` bytes and keeps it in the call's list
// at once, so that every later way out of the call releases it.
ErrorCode takeScratchBlock(TermReader& reader, std::uint32_t termLength, std::uint8_t** bytes) {
  Block block;
  if (allocateBlock(HeapAllocator, sizeof(ScratchBlockList::Node) + std::uint64_t{termLength},
                    kNodeAlignment, &block) != ErrorCode::Ok) {
    return throwError(reader.moduleState, "Out of memory");
  }
  auto* node = reinterpret_cast<ScratchBlockList::Node*>(block.address);
  node->next = reader.scratchBlocks.head;
  node->blockSize = block.size;
  reader.scratchBlocks.head = node;
  *bytes = block.address + sizeof(ScratchBlockList::Node);
  return ErrorCode::Ok;
}

}  // namespace

ErrorCode compressEnvelope(TermWriter& writer, napi_value* result) {
  ErrorCode code =
      compressInto(writer.state, writer.buffer.data + 1, writer.buffer.length - 1, result);
  releaseByteBuffer(writer.buffer);
  return code;
}

ErrorCode openCompressedTerm(TermReader& reader) {
  DecodeRequest& request = reader.request;
  std::uint64_t tagOffset = reader.position - 1;
  std::uint32_t termLength;
  ETF_TRY(readU32BE(reader, &termLength));
  // The declared length is what would be allocated, so the bound applies to it.
  if (termLength > request.maxInflatedLength - request.inflatedSoFar) {
    reader.position -= 4;
    return throwError(reader.moduleState, "Compressed term exceeds maxInflatedLength");
  }
  request.inflatedSoFar += termLength;
  // An empty envelope takes no memory; the reader then stands on nothing and fails at
  // the tag.
  static const std::uint8_t kNoBytes = 0;
  std::uint8_t* inflated = const_cast<std::uint8_t*>(&kNoBytes);
  if (termLength != 0) ETF_TRY(takeScratchBlock(reader, termLength, &inflated));
  // Leaving the input, a term at the front of several learns where its bytes end there:
  // behind the zlib stream.
  bool leavingInput = onInput(reader);
  std::uint64_t streamLength = 0;
  ETF_TRY(inflateInto(reader, inflated, termLength,
                      leavingInput && request.frontOnly ? &streamLength : nullptr));
  if (leavingInput) {
    request.envelopeOffset = tagOffset;
    request.used = reader.position + streamLength;
  }

  // One way: whatever the enclosing terms read next comes from the inflated bytes.
  reader.data = inflated;
  reader.size = termLength;
  reader.position = 0;
  return ErrorCode::Ok;
}

napi_value compressTermCallback(napi_env env, napi_callback_info info) {
  return runCall(env, info, compressTermBytes);
}

void releaseScratchBlocks(ScratchBlockList& blocks) {
  while (blocks.head != nullptr) {
    ScratchBlockList::Node* node = blocks.head;
    blocks.head = node->next;
    releaseBlock(HeapAllocator, Block{reinterpret_cast<std::uint8_t*>(node), node->blockSize},
                 kNodeAlignment);
  }
}

}  // namespace etf
