#include "platform/ascii_runs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using Block = std::array<std::uint8_t, 16>;

// The vector version of this build and the portable one: the same run length, and the
// same units over the run (past it, either may write anything).
void expectSameRun(const Block& block) {
  std::array<char16_t, 16> vector{};
  std::array<char16_t, 16> portable{};
  std::size_t run = etf::platform::widenAsciiRun(block.data(), vector.data());
  ASSERT_EQ(run, etf::platform::portable::widenAsciiRun(block.data(), portable.data()));
  for (std::size_t i = 0; i < run; ++i) {
    ASSERT_EQ(vector[i], portable[i]) << "unit " << i;
    ASSERT_EQ(vector[i], block[i]) << "unit " << i;
  }
}

TEST(AsciiRuns, EveryRunLengthEndsAtItsFirstHighByte) {
  RecordProperty("instructions", etf::platform::kAsciiRunInstructions);
  std::printf("ascii runs: %s\n", etf::platform::kAsciiRunInstructions);
  std::mt19937 random(3);
  for (std::size_t run = 0; run <= 16; ++run) {
    for (int high : {0x80, 0xA9, 0xC3, 0xE6, 0xF0, 0xFF}) {
      for (int round = 0; round < 50; ++round) {
        Block block;
        for (std::size_t i = 0; i < 16; ++i) {
          // ASCII before the high byte (0x7F and 0 included); anything after it.
          block[i] = static_cast<std::uint8_t>(i < run ? random() % 0x80 : random() % 0x100);
        }
        if (run < 16) block[run] = static_cast<std::uint8_t>(high);
        std::array<char16_t, 16> units{};
        ASSERT_EQ(etf::platform::widenAsciiRun(block.data(), units.data()), run);
        expectSameRun(block);
      }
    }
  }
}

TEST(AsciiRuns, RandomBlocksAgreeWithThePortableVersion) {
  std::mt19937 random(5);
  for (int round = 0; round < 200000; ++round) {
    Block block;
    // Mostly ASCII, so that long runs are common.
    for (auto& byte : block) byte = static_cast<std::uint8_t>(random() % 64 == 0 ? 0x80 | random() : random() % 0x80);
    expectSameRun(block);
  }
}

// Whole 64-byte blocks of ASCII: both versions stop at the block of the first high byte,
// or at the last whole block, for every length around the block edges.
TEST(AsciiRuns, BlocksEndAtTheBlockOfTheFirstHighByte) {
  std::mt19937 random(7);
  std::vector<std::uint8_t> text(300);
  for (std::size_t length = 0; length <= 300; ++length) {
    for (std::size_t high = 0; high <= length; high += (high < 140 ? 1 : 37)) {
      for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<std::uint8_t>(random() % 0x80);
      if (high < length) text[high] = static_cast<std::uint8_t>(0x80 | random());
      std::size_t expected = std::min(high, length) / 64 * 64;
      ASSERT_EQ(etf::platform::asciiBlocksLength(text.data(), length), expected) << length << " " << high;
      ASSERT_EQ(etf::platform::portable::asciiBlocksLength(text.data(), length), expected) << length << " " << high;
    }
  }
}

}  // namespace
