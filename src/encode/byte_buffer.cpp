/*
 * Grows one contiguous block on demand so that the encoder can append without knowing the final
 * size. Appending first reserves room, and reserving allocates only when the free tail is too
 * short. The block may move then, so a pointer into the data must be taken again after any reserve
 * or append.
 */
#include "byte_buffer.h"

#include <cstring>

namespace etf {
namespace {

// The smallest power of two at or above `needed` (1 <= needed <= 2^31), on 32 bits.
std::uint64_t capacityFor(std::uint64_t needed) {
  // Smearing the top set bit downwards gives all ones, and adding 1 the power: 5000 becomes 4999,
  // then 8191, then 8192. Subtracting first keeps an exact 4096 at 4096.
  auto bits = static_cast<std::uint32_t>(needed - 1);
  bits |= bits >> 1;
  bits |= bits >> 2;
  bits |= bits >> 4;
  bits |= bits >> 8;
  bits |= bits >> 16;
  return std::uint64_t{bits} + 1;
}

// Capacity changes only after the block is secured, and the old block is released only after its
// bytes are copied, so a failed allocation leaves the buffer intact.
ErrorCode growTo(ByteBuffer& buffer, std::uint64_t newCapacity) {
  if (buffer.capacity == 0) {
    Block block;
    ETF_TRY(allocateBlock(buffer.allocator, newCapacity, 1, &block));
    buffer.data = block.address;
  } else if (!buffer.allocator.operations->resizeInPlace(buffer.allocator.context, buffer.data,
                                                         buffer.capacity, newCapacity)) {
    void* moved = buffer.allocator.operations->allocate(buffer.allocator.context, newCapacity, 1);
    if (moved == nullptr) return ErrorCode::OutOfMemory;
    std::memcpy(moved, buffer.data, buffer.capacity);
    buffer.allocator.operations->release(buffer.allocator.context, buffer.data);
    buffer.data = static_cast<std::uint8_t*>(moved);
  }
  buffer.capacity = newCapacity;
  return ErrorCode::Ok;
}

}  // namespace

ErrorCode createByteBuffer(ByteBuffer* buffer) {
  Block block;
  ETF_TRY(allocateBlock(HeapAllocator, INITIAL_OUTPUT_CAPACITY, 1, &block));
  *buffer = ByteBuffer{block.address, block.size, 0, HeapAllocator};
  return ErrorCode::Ok;
}

ErrorCode reserveBytes(ByteBuffer& buffer, std::uint64_t length) {
  if (length <= buffer.capacity - buffer.length) return ErrorCode::Ok;
  // Beyond 2^31 the 32-bit capacity rule would wrap to 0; refuse before touching anything.
  if (length > MAX_OUTPUT_CAPACITY - buffer.length) return ErrorCode::OutOfMemory;
  return growTo(buffer, capacityFor(buffer.length + length));
}

ErrorCode appendBytes(ByteBuffer& buffer, const void* bytes, std::uint64_t length) {
  ETF_TRY(reserveBytes(buffer, length));
  if (length != 0) std::memcpy(buffer.data + buffer.length, bytes, length);
  buffer.length += length;
  return ErrorCode::Ok;
}

void releaseByteBuffer(ByteBuffer& buffer) {
  // Capacity 0 means no block is owned, which makes a repeated release harmless.
  if (buffer.capacity == 0) return;
  releaseBlock(buffer.allocator, Block{buffer.data, buffer.capacity}, 1);
  buffer.data = nullptr;
  buffer.capacity = 0;
  buffer.length = 0;
}

}  // namespace etf
