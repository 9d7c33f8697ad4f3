#include "compressed_envelope.h"

#include <climits>

#include "binding/host_table.h"
#include "decode/term_handlers.h"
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

ErrorCode compressInto(TermWriter& writer, napi_value* result) {
  const ByteBuffer& plain = writer.buffer;
  std::uint64_t termLength = plain.length - 1;
  // The length field holds 32 bits and zlib's lengths are uLong (32 bits on Windows):
  // refuse what either cannot carry rather than let it wrap.
  if (termLength > UINT32_MAX || termLength > kMaxZlibLength) {
    return throwError(writer.state, "Failed to compress");
  }
  std::uint64_t bound = host::zlibCompressBound(static_cast<ZlibLength>(termLength));
  // A bound below the input length has wrapped inside a 32-bit uLong.
  if (bound < termLength) return throwError(writer.state, "Failed to compress");
  if (bound > UINT64_MAX - ENVELOPE_HEADER_SIZE) return ErrorCode::OutOfMemory;

  Block envelope;
  ETF_TRY(allocateBlock(plain.allocator, bound + ENVELOPE_HEADER_SIZE, kByteAlignment, &envelope));
  ZlibLength streamLength = static_cast<ZlibLength>(bound);
  ErrorCode code = ErrorCode::Ok;
  if (host::zlibCompress(envelope.address + ENVELOPE_HEADER_SIZE, &streamLength, plain.data + 1,
                         static_cast<ZlibLength>(termLength)) != kZlibOk) {
    code = throwError(writer.state, "Failed to compress");
  } else {
    writeHeader(envelope.address, static_cast<std::uint32_t>(termLength));
    code = host::napi_create_buffer_copy(writer.state.env,
                                         std::uint64_t{streamLength} + ENVELOPE_HEADER_SIZE,
                                         static_cast<const void*>(envelope.address),
                                         static_cast<void**>(nullptr), result);
  }
  releaseBlock(plain.allocator, envelope, kByteAlignment);
  return code;
}

// Inflates the rest of the input into `destination` and checks that the stream filled
// all `termLength` bytes of it.
ErrorCode inflateInto(TermReader& reader, std::uint8_t* destination, std::uint32_t termLength) {
  // uncompress stops at the end of the stream, so clamping the remainder to uLong loses
  // nothing for a real stream of fewer than 2^32 bytes; a longer one fails below.
  std::uint64_t remainder = remainingBytes(reader);
  auto sourceLength = static_cast<ZlibLength>(remainder > kMaxZlibLength ? kMaxZlibLength : remainder);
  // With no room zlib inflates into a byte of its own and reports success for a stream of
  // exactly one byte, leaving the count at 0; one byte of real room shows such a stream.
  std::uint8_t spare;
  bool empty = termLength == 0;
  ZlibLength inflated = empty ? 1 : termLength;
  if (host::zlibUncompress(empty ? &spare : destination, &inflated, reader.data + reader.position,
                           sourceLength) != kZlibOk ||
      inflated > termLength) {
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
  ErrorCode code = compressInto(writer, result);
  releaseByteBuffer(writer.buffer);
  return code;
}

ErrorCode openCompressedTerm(TermReader& reader) {
  std::uint32_t termLength;
  ETF_TRY(readU32BE(reader, &termLength));
  // An empty envelope takes no memory; the reader then stands on nothing and fails at
  // the tag.
  static const std::uint8_t kNoBytes = 0;
  std::uint8_t* inflated = const_cast<std::uint8_t*>(&kNoBytes);
  if (termLength != 0) ETF_TRY(takeScratchBlock(reader, termLength, &inflated));
  ETF_TRY(inflateInto(reader, inflated, termLength));

  // One way: whatever the enclosing terms read next comes from the inflated bytes.
  reader.data = inflated;
  reader.size = termLength;
  reader.position = 0;
  return ErrorCode::Ok;
}

ErrorCode decodeCompressedTerm(TermReader& reader, napi_value* value) {
  ETF_TRY(openCompressedTerm(reader));
  return decodeTerm(reader, value);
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
