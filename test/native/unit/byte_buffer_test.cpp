// The heap allocator's block layout and the output buffer's growth, refusal and release.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "encode/byte_buffer.h"
#include "encode/heap_allocator.h"
#include "platform/platform.h"

namespace etf {
namespace {

// Wraps the heap allocator, counting calls; it can refuse every block and answer
// resizeInPlace with a fixed yes or no.
struct ScriptedHeap {
  bool refuseAllocate = false;
  bool growInPlace = false;
  int allocations = 0;
  int resizeQuestions = 0;
  int releases = 0;
};

// Counts the call before it may refuse, so allocations includes refused requests. The others go on
// to HeapAllocator and therefore show up in liveHeapBlocks too.
void* scriptedAllocate(void* context, std::uint64_t size, std::uint64_t alignment) {
  auto* heap = static_cast<ScriptedHeap*>(context);
  ++heap->allocations;
  if (heap->refuseAllocate) return nullptr;
  return HeapAllocator.operations->allocate(nullptr, size, alignment);
}

// Ignores the address and sizes. A yes is a promise the test must back with a block that really
// has the room, since the buffer will write into it.
bool scriptedResize(void* context, void*, std::uint64_t, std::uint64_t) {
  auto* heap = static_cast<ScriptedHeap*>(context);
  ++heap->resizeQuestions;
  return heap->growInPlace;
}

void scriptedRelease(void* context, void* address) {
  ++static_cast<ScriptedHeap*>(context)->releases;
  HeapAllocator.operations->release(nullptr, address);
}

constexpr AllocatorOperations kScriptedOperations = {scriptedAllocate, scriptedResize,
                                                     scriptedRelease};

// The allocator points at heap, so the ScriptedHeap must outlive every buffer or block that uses
// it.
Allocator scripted(ScriptedHeap& heap) { return Allocator{&heap, &kScriptedOperations}; }

// Bytes run 3, 10, 17 and so on; as 7 is odd, a value returns only after 256 bytes, so contents
// shifted by a small distance fail a comparison.
std::vector<std::uint8_t> pattern(std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return bytes;
}

// Reads the eight bytes in front of a block, where HeapAllocator keeps the pointer it got from the
// heap. The copy goes through memcpy because a block of alignment 1 need not lie on a pointer
// boundary. An empty block is off the heap and must not be passed here.
void* heapPointerStoredBefore(const void* address) {
  void* stored;
  std::memcpy(&stored, static_cast<const std::uint8_t*>(address) - 8, sizeof stored);
  return stored;
}

class ByteBufferTest : public ::testing::Test {
 protected:
  void SetUp() override { liveAtStart = liveHeapBlocks(); }
  // Fails any test that leaves a heap block unreleased, so each must give back its buffers before
  // it ends.
  void TearDown() override { EXPECT_EQ(liveHeapBlocks(), liveAtStart); }
  std::int64_t liveAtStart = 0;
};

TEST_F(ByteBufferTest, GrowsToThePowerOfTwoThatHoldsTheNeededLength) {
  struct Case {
    std::uint64_t firstAppend, secondAppend, capacityAfter;
  };
  const Case cases[] = {
      {4095, 0, 4096},    // the version byte plus 4095 still fits the first block
      {4095, 1, 8192},    // one byte more: 4097 needed
      {10000, 0, 16384},  // follows the needed length, not a doubling
      {0, 0, 4096},
  };
  for (const Case& c : cases) {
    ByteBuffer buffer;
    ASSERT_EQ(createByteBuffer(&buffer), ErrorCode::Ok);
    EXPECT_EQ(buffer.capacity, INITIAL_OUTPUT_CAPACITY);
    ASSERT_EQ(appendByte(buffer, 131), ErrorCode::Ok);
    auto first = pattern(c.firstAppend);
    ASSERT_EQ(appendBytes(buffer, first.data(), first.size()), ErrorCode::Ok);
    // The literal holds two bytes with its terminator, so secondAppend may not exceed 2.
    ASSERT_EQ(appendBytes(buffer, "x", c.secondAppend), ErrorCode::Ok);
    EXPECT_EQ(buffer.capacity, c.capacityAfter) << c.firstAppend << "+" << c.secondAppend;
    EXPECT_EQ(buffer.length, 1 + c.firstAppend + c.secondAppend);
    EXPECT_EQ(buffer.data[0], 131);
    EXPECT_EQ(std::memcmp(buffer.data + 1, first.data(), first.size()), 0);
    releaseByteBuffer(buffer);
    EXPECT_EQ(buffer.capacity, 0u);
  }
}

TEST_F(ByteBufferTest, AppendsU32MostSignificantByteFirst) {
  ByteBuffer buffer;
  ASSERT_EQ(createByteBuffer(&buffer), ErrorCode::Ok);
  // 258 is 1 * 256 + 2, hence the bytes 0, 0, 1, 2.
  ASSERT_EQ(appendU32BE(buffer, 258), ErrorCode::Ok);
  ASSERT_EQ(appendU32BE(buffer, 0xA1B2C3D4u), ErrorCode::Ok);
  const std::uint8_t expected[] = {0, 0, 1, 2, 0xA1, 0xB2, 0xC3, 0xD4};
  ASSERT_EQ(buffer.length, sizeof expected);
  EXPECT_EQ(std::memcmp(buffer.data, expected, sizeof expected), 0);
  releaseByteBuffer(buffer);
}

TEST_F(ByteBufferTest, RefusedGrowthLeavesTheBufferAsItWas) {
  ScriptedHeap heap;
  ByteBuffer buffer;
  buffer.allocator = scripted(heap);
  auto fill = pattern(4000);
  ASSERT_EQ(appendBytes(buffer, fill.data(), fill.size()), ErrorCode::Ok);  // from no block
  ASSERT_EQ(buffer.capacity, 4096u);

  heap.refuseAllocate = true;
  std::uint8_t* dataBefore = buffer.data;
  auto big = pattern(5000);
  // 4000 + 5000 = 9000 bytes do not fit in 4096, and both ways to grow are closed: resizeInPlace
  // answers no and allocation is refused.
  EXPECT_EQ(appendBytes(buffer, big.data(), big.size()), ErrorCode::OutOfMemory);
  EXPECT_EQ(buffer.data, dataBefore);
  EXPECT_EQ(buffer.capacity, 4096u);
  EXPECT_EQ(buffer.length, 4000u);
  EXPECT_EQ(std::memcmp(buffer.data, fill.data(), 4000), 0);
  // The old block may be released only once a new one is in hand; otherwise a refusal would lose
  // the data.
  EXPECT_EQ(heap.releases, 0);

  // A refused first block leaves a buffer with no block at all.
  ByteBuffer empty;
  empty.allocator = scripted(heap);
  EXPECT_EQ(appendByte(empty, 1), ErrorCode::OutOfMemory);
  EXPECT_EQ(empty.capacity, 0u);
  EXPECT_EQ(empty.length, 0u);

  releaseByteBuffer(buffer);
}

TEST_F(ByteBufferTest, GrowsInPlaceWhenTheHeapSaysYesAndMovesWhenItSaysNo) {
  // "Yes": the block must really be large enough, so it is taken at the final size.
  ScriptedHeap heap;
  heap.growInPlace = true;
  Block roomy;
  ASSERT_EQ(allocateBlock(HeapAllocator, 8192, 1, &roomy), ErrorCode::Ok);
  // The buffer is told it has only 4096 of the 8192 bytes. Appending 5000 rounds up to 8192, which
  // the block really has, so the scripted yes is true.
  ByteBuffer buffer{roomy.address, 4096, 0, scripted(heap)};
  auto bytes = pattern(5000);
  ASSERT_EQ(appendBytes(buffer, bytes.data(), bytes.size()), ErrorCode::Ok);
  EXPECT_EQ(buffer.data, roomy.address);
  EXPECT_EQ(buffer.capacity, 8192u);
  EXPECT_EQ(heap.allocations, 0);
  EXPECT_EQ(heap.resizeQuestions, 1);
  // The block was taken from HeapAllocator directly, so it goes back there with its own Block;
  // releasing the buffer as well would free it twice.
  releaseBlock(HeapAllocator, roomy, 1);

  // "No": a new block with the old contents, the old block released.
  ScriptedHeap mover;
  ByteBuffer moving;
  moving.allocator = scripted(mover);
  ASSERT_EQ(appendBytes(moving, bytes.data(), 4096), ErrorCode::Ok);
  // The first append fills 4096 exactly; these 904 bytes bring the need to 5000, so a second block
  // of 8192 is taken and the first is copied and released.
  ASSERT_EQ(appendBytes(moving, bytes.data() + 4096, 904), ErrorCode::Ok);
  EXPECT_EQ(moving.capacity, 8192u);
  EXPECT_EQ(mover.allocations, 2);
  EXPECT_EQ(mover.releases, 1);
  EXPECT_EQ(std::memcmp(moving.data, bytes.data(), bytes.size()), 0);
  releaseByteBuffer(moving);
  EXPECT_EQ(mover.releases, 2);
}

TEST_F(ByteBufferTest, RefusesPastTwoToThe31WithoutTouchingTheBlock) {
  // No write may happen, so a tiny stand-in block is enough for a huge capacity.
  ScriptedHeap heap;
  std::uint8_t standIn[4] = {9, 9, 9, 9};
  // With the length one below the limit, 2 passes it by a single byte. The largest 64-bit value
  // wraps the sum round to the limit minus 2, which would seem to fit. The third brings the sum to
  // 2^64 - 2, which does not wrap but has no power of two above it in 64 bits.
  const std::uint64_t lengths[] = {2, ~std::uint64_t{0}, ~std::uint64_t{0} - MAX_OUTPUT_CAPACITY};
  for (std::uint64_t extra : lengths) {
    ByteBuffer buffer{standIn, MAX_OUTPUT_CAPACITY, MAX_OUTPUT_CAPACITY - 1, scripted(heap)};
    EXPECT_EQ(appendBytes(buffer, standIn, extra), ErrorCode::OutOfMemory) << extra;
    EXPECT_EQ(buffer.length, MAX_OUTPUT_CAPACITY - 1);
    EXPECT_EQ(buffer.capacity, MAX_OUTPUT_CAPACITY);
  }
  EXPECT_EQ(heap.allocations + heap.resizeQuestions, 0);
  EXPECT_EQ(standIn[0], 9);
}

TEST_F(ByteBufferTest, EmptyBlocksArePlaceholdersOffTheHeap) {
  ScriptedHeap heap;
  for (std::uint64_t alignment : {1u, 8u}) {
    // Starts with values the call must replace: a null address and a size of 1.
    Block block{nullptr, 1};
    ASSERT_EQ(allocateBlock(scripted(heap), 0, alignment, &block), ErrorCode::Ok);
    EXPECT_NE(block.address, nullptr);
    EXPECT_EQ(block.size, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block.address) % alignment, 0u);
    // Release must leave the placeholder alone; the zero count after the loop covers this call
    // too.
    releaseBlock(scripted(heap), block, alignment);
  }
  EXPECT_EQ(heap.allocations + heap.releases, 0);
}

TEST_F(ByteBufferTest, RefusedBlockIsOutOfMemory) {
  ScriptedHeap heap;
  heap.refuseAllocate = true;
  Block block;
  EXPECT_EQ(allocateBlock(scripted(heap), 16, 8, &block), ErrorCode::OutOfMemory);
}

TEST_F(ByteBufferTest, BlocksAreAlignedAndKeepTheHeapPointerBeforeThem) {
  for (std::uint64_t alignment : {1u, 8u, 64u}) {
    for (std::uint64_t size : {1u, 13u, 4096u}) {
      Block block;
      ASSERT_EQ(allocateBlock(HeapAllocator, size, alignment, &block), ErrorCode::Ok);
      auto address = reinterpret_cast<std::uintptr_t>(block.address);
      auto heapPointer = reinterpret_cast<std::uintptr_t>(heapPointerStoredBefore(block.address));
      EXPECT_EQ(address % alignment, 0u);
      // The stored pointer takes 8 bytes and rounding up to the alignment adds at most alignment -
      // 1. For alignment 64 the block starts 8 to 71 bytes past the heap pointer; for alignment 1,
      // exactly 8.
      EXPECT_GE(address, heapPointer + 8);
      EXPECT_LE(address, heapPointer + alignment + 7);
      EXPECT_GE(platform::heapBlockSize(reinterpret_cast<void*>(heapPointer)) + heapPointer,
                address + size);
      std::memset(block.address, 0xAB, size);  // the whole block is writable
      releaseBlock(HeapAllocator, block, alignment);
    }
  }
}

TEST_F(ByteBufferTest, ResizeInPlaceAnswersFromTheHeapsUsableSize) {
  const AllocatorOperations& heap = *HeapAllocator.operations;
  Block block;
  ASSERT_EQ(allocateBlock(HeapAllocator, 16, 1, &block), ErrorCode::Ok);
  void* heapPointer = heapPointerStoredBefore(block.address);
  // Usable bytes counted from the block's own start: the heap's size less what lies before the
  // block. If the heap reports 40 bytes and the block starts 8 in, reach is 32, so 32 is accepted
  // and 33 refused below.
  std::uint64_t reach = platform::heapBlockSize(heapPointer) -
                        (reinterpret_cast<std::uintptr_t>(block.address) -
                         reinterpret_cast<std::uintptr_t>(heapPointer));
  EXPECT_GE(reach, 16u);
  EXPECT_TRUE(heap.resizeInPlace(nullptr, block.address, 16, 16));
  EXPECT_TRUE(heap.resizeInPlace(nullptr, block.address, 16, 1));
  EXPECT_TRUE(heap.resizeInPlace(nullptr, block.address, 16, reach));
  EXPECT_FALSE(heap.resizeInPlace(nullptr, block.address, 16, reach + 1));
  releaseBlock(HeapAllocator, block, 1);
}

TEST_F(ByteBufferTest, EveryHeapBlockIsCountedAndGivenBack) {
  std::int64_t before = liveHeapBlocks();
  ByteBuffer buffer;
  ASSERT_EQ(createByteBuffer(&buffer), ErrorCode::Ok);
  EXPECT_EQ(liveHeapBlocks(), before + 1);
  auto bytes = pattern(100000);
  ASSERT_EQ(appendBytes(buffer, bytes.data(), bytes.size()), ErrorCode::Ok);
  EXPECT_EQ(liveHeapBlocks(), before + 1);  // growth, moved or not, holds one block
  releaseByteBuffer(buffer);
  releaseByteBuffer(buffer);  // a second release of an empty buffer does nothing
  EXPECT_EQ(liveHeapBlocks(), before);
}

}  // namespace
}  // namespace etf
