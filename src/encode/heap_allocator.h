// Aligned blocks from the C heap. malloc's own pointer is kept in the 8 bytes just
// before each block, so that a block can be sized and freed from its address alone.
#pragma once

#include <cstddef>
#include <cstdint>

#include "binding/error_code.h"

namespace etf {

struct AllocatorOperations {
  void* (*allocate)(void* context, std::uint64_t size, std::uint64_t alignment);
  bool (*resizeInPlace)(void* context, void* address, std::uint64_t oldSize,
                        std::uint64_t newSize);
  void (*release)(void* context, void* address);
};

struct Allocator {
  void* context;
  const AllocatorOperations* operations;
};

// The module's one allocator: stateless, over malloc, free and the heap's usable size.
extern const Allocator HeapAllocator;

struct Block {
  std::uint8_t* address;
  std::uint64_t size;
};

// Size 0 gives a non-null placeholder that is never touched and not from the heap.
ErrorCode allocateBlock(const Allocator& allocator, std::uint64_t size,
                        std::uint64_t alignment, Block* block);
void releaseBlock(const Allocator& allocator, Block block, std::uint64_t alignment);

// Number of heap blocks handed out and not yet released; counted only in builds made
// with ETFCODEC_BLOCK_ACCOUNTING (the native tests and fuzz targets), else always 0.
std::int64_t liveHeapBlocks();

}  // namespace etf
