/*
 * Over-allocates from malloc, rounds the address up to the requested alignment and stores malloc's
 * pointer just below it. Resizing and releasing read that pointer back, so they accept only
 * addresses that the allocate operation returned. Empty blocks never reach the heap, neither when
 * made nor when released.
 */
#include "heap_allocator.h"

#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

#ifdef ETFCODEC_BLOCK_ACCOUNTING
#include <atomic>
#endif

namespace etf {
namespace {

#ifdef ETFCODEC_BLOCK_ACCOUNTING
std::atomic<std::int64_t> liveBlocks{0};
inline void countBlock(std::int64_t delta) { liveBlocks.fetch_add(delta, std::memory_order_relaxed); }
#else
inline void countBlock(std::int64_t) {}
#endif

constexpr std::uint64_t kHeaderSize = sizeof(void*);

// Copied with memcpy because a block of alignment 1 may leave the stored pointer misaligned.
void* heapPointerOf(void* address) {
  void* heapPointer;
  std::memcpy(&heapPointer, static_cast<std::uint8_t*>(address) - kHeaderSize, sizeof heapPointer);
  return heapPointer;
}

void* heapAllocate(void*, std::uint64_t size, std::uint64_t alignment) {
  // size + alignment + 7 cannot wrap for any size the callers ask for (at most 2^32 + 8).
  void* heapPointer = std::malloc(static_cast<std::size_t>(size + alignment + kHeaderSize - 1));
  if (heapPointer == nullptr) return nullptr;
  auto start = reinterpret_cast<std::uintptr_t>(heapPointer) + kHeaderSize;
  // Alignment must be a power of two for this mask. With 8-byte pointers and alignment 64,
  // malloc's 0x1010 gives start 0x1018 and block 0x1040, leaving room for the pointer at 0x1038.
  auto aligned = (start + alignment - 1) & ~static_cast<std::uintptr_t>(alignment - 1);
  auto* address = reinterpret_cast<std::uint8_t*>(aligned);
  std::memcpy(address - kHeaderSize, &heapPointer, sizeof heapPointer);
  countBlock(1);
  return address;
}

// Nothing is resized here: the answer is whether the heap's block already has the room, and on
// false the caller must move the bytes itself.
bool heapResizeInPlace(void*, void* address, std::uint64_t oldSize, std::uint64_t newSize) {
  if (newSize <= oldSize) return true;
  void* heapPointer = heapPointerOf(address);
  std::uint64_t offset =
      reinterpret_cast<std::uintptr_t>(address) - reinterpret_cast<std::uintptr_t>(heapPointer);
  // The usable size counts from malloc's pointer, so the header and padding before the block are
  // taken off.
  return newSize <= platform::heapBlockSize(heapPointer) - offset;
}

void heapRelease(void*, void* address) {
  countBlock(-1);
  std::free(heapPointerOf(address));
}

constexpr AllocatorOperations kHeapOperations = {heapAllocate, heapResizeInPlace, heapRelease};

}  // namespace

const Allocator HeapAllocator = {nullptr, &kHeapOperations};

ErrorCode allocateBlock(const Allocator& allocator, std::uint64_t size,
                        std::uint64_t alignment, Block* block) {
  if (size == 0) {
    // All address bits set, rounded down to the alignment: never dereferenced.
    auto placeholder = ~std::uintptr_t{0} & ~static_cast<std::uintptr_t>(alignment - 1);
    *block = Block{reinterpret_cast<std::uint8_t*>(placeholder), 0};
    return ErrorCode::Ok;
  }
  void* address = allocator.operations->allocate(allocator.context, size, alignment);
  if (address == nullptr) return ErrorCode::OutOfMemory;
  *block = Block{static_cast<std::uint8_t*>(address), size};
  return ErrorCode::Ok;
}

void releaseBlock(const Allocator& allocator, Block block, std::uint64_t) {
  // A placeholder has no stored pointer before it, so it must not reach the release operation.
  if (block.size == 0) return;
  allocator.operations->release(allocator.context, block.address);
}

std::int64_t liveHeapBlocks() {
#ifdef ETFCODEC_BLOCK_ACCOUNTING
  return liveBlocks.load(std::memory_order_relaxed);
#else
  return 0;
#endif
}

}  // namespace etf
