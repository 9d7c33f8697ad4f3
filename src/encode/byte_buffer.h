// The encoder's growable output: a block of 4096 bytes grown to the smallest power of
// two that holds what is appended, in place when the heap allows.
#pragma once

#include <cstdint>
#include <cstring>

#include "heap_allocator.h"

namespace etf {

constexpr std::uint64_t INITIAL_OUTPUT_CAPACITY = 4096;
// The capacity rule works on 32 bits, so no buffer grows beyond 2^31 bytes.
constexpr std::uint64_t MAX_OUTPUT_CAPACITY = std::uint64_t{1} << 31;

struct ByteBuffer {
  std::uint8_t* data = nullptr;
  std::uint64_t capacity = 0;
  std::uint64_t length = 0;
  Allocator allocator = HeapAllocator;
};

// A buffer over a new block of INITIAL_OUTPUT_CAPACITY bytes.
ErrorCode createByteBuffer(ByteBuffer* buffer);

// On failure the buffer is exactly as before: same block, capacity, length and bytes.
// Appends that would need more than MAX_OUTPUT_CAPACITY bytes fail with OutOfMemory.
ErrorCode appendBytes(ByteBuffer& buffer, const void* bytes, std::uint64_t length);

// Makes room for `length` more bytes without appending any; the same growth and the same
// failures as an append of that many bytes.
ErrorCode reserveBytes(ByteBuffer& buffer, std::uint64_t length);

// appendBytes for the encoder's short fixed pieces (tags, heads, numbers): the copy is
// inlined and only growth leaves the caller.
inline ErrorCode appendShortBytes(ByteBuffer& buffer, const void* bytes, std::uint64_t length) {
  if (length <= buffer.capacity - buffer.length) {
    std::memcpy(buffer.data + buffer.length, bytes, length);
    buffer.length += length;
    return ErrorCode::Ok;
  }
  return appendBytes(buffer, bytes, length);
}

inline ErrorCode appendU32BE(ByteBuffer& buffer, std::uint32_t value) {
  const std::uint8_t bytes[4] = {
      static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
      static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  return appendShortBytes(buffer, bytes, sizeof bytes);
}

inline ErrorCode appendByte(ByteBuffer& buffer, std::uint8_t byte) {
  if (buffer.length < buffer.capacity) {
    buffer.data[buffer.length++] = byte;
    return ErrorCode::Ok;
  }
  return appendBytes(buffer, &byte, 1);
}

void releaseByteBuffer(ByteBuffer& buffer);

}  // namespace etf
