// The tape decoder's native pass run on its own, without the JavaScript builder: it must
// fail exactly where and how the direct sink fails, since both are driven by the one
// grammar, and it must bound arrays by what the input really holds.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "binding/module_state.h"
#include "decode/tape_decoder.h"
#include "module_fixture.h"

namespace {

using etfcodec_test::Bytes;
using etfcodec_test::ModuleTest;

class TapePassTest : public ModuleTest {
 protected:
  // "ok", or "throws " and the message (the code's name when nothing was thrown).
  std::string tapeOutcome(const Bytes& bytes) {
    const auto& state = *static_cast<const etf::ModuleState*>(env_.instanceData());
    std::int64_t before = etf::liveHeapBlocks();
    etf::TapeScratch* scratch = etf::createTapeScratch();
    etf::ErrorCode code =
        etf::writeTape(state, bytes.data(), bytes.size(), etf::OptionalBool::Absent, *scratch);
    etf::releaseTapeScratch(env_.env(), scratch);
    EXPECT_EQ(etf::liveHeapBlocks(), before) << "heap blocks left behind by the pass";
    if (code == etf::ErrorCode::Ok) return "ok";
    if (env_.exceptionPending()) return "throws " + env_.errorMessage(env_.takeException());
    return std::string("throws ") + etf::errorName(code);
  }

  static Bytes u32(std::uint32_t n) {
    return {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
  }

  // 131, then the envelope of `inner` (a term without its version byte).
  static Bytes envelope(const Bytes& inner) {
    uLongf streamLength = compressBound(inner.size());
    Bytes out = {131, 80};
    Bytes length = u32(static_cast<std::uint32_t>(inner.size()));
    out.insert(out.end(), length.begin(), length.end());
    std::size_t at = out.size();
    out.resize(at + streamLength);
    EXPECT_EQ(compress2(out.data() + at, &streamLength, inner.data(), inner.size(), 1), Z_OK);
    out.resize(at + streamLength);
    return out;
  }

  // A large tuple announcing `count` elements, holding `present` empty lists.
  static Bytes tupleOfNils(std::uint32_t count, std::uint32_t present) {
    Bytes inner = {105};
    Bytes field = u32(count);
    inner.insert(inner.end(), field.begin(), field.end());
    inner.resize(inner.size() + present, 106);
    return inner;
  }
};

TEST_F(TapePassTest, FailsAsTheDirectSinkFails) {
  const Bytes cases[] = {
      {131, 105, 255, 255, 255, 255},  // 2^32 - 1 elements announced, none there
      {131, 108, 127, 255, 255, 255, 97, 1},
      {131, 104, 3, 97, 1},
      {131, 116, 0, 0, 0, 1, 97, 1},
      {131, 116, 0, 0, 0, 1, 109, 0, 0, 0, 9, '_', '_', 'p', 'r', 'o', 't', 'o', '_', '_'},
      {131, 108, 0, 0, 0, 1, 97, 1, 97, 2},
      {131, 103, 119, 1, 'n', 0, 0, 128, 0, 0, 0, 0, 2, 3},
      {131, 114, 0, 4},
      {131, 113, 119, 1, 'm', 119, 1, 'f', 98, 255, 255, 255, 255},  // a negative arity
      {131, 111, 255, 255, 255, 255, 0, 1},
      {131, 99, '1', '.', '5', 'x'},
      {131, 97, 1, 0},
      {131, 77},
      {131, 112},
      {131, 80, 0, 0, 0, 5, 1, 2, 3},
      {131, 104, 1, 97, 1},
      {131, 116, 0, 0, 0, 1, 119, 1, 'a', 110, 1, 0, 5},
  };
  for (const Bytes& input : cases) {
    std::string direct = decode(input);
    std::string expected = direct.rfind("throws ", 0) == 0 ? direct : "ok";
    EXPECT_EQ(tapeOutcome(input), expected) << "input of " << input.size() << " bytes";
  }
}

// Every decode seed and regression input of the fuzz corpus, through both sinks.
TEST_F(TapePassTest, AgreesWithTheDirectSinkOnTheFuzzCorpus) {
  std::size_t inputs = 0;
  for (const char* corpus : {"seeds/decode", "regressions/decode"}) {
    for (const auto& entry : std::filesystem::directory_iterator(std::string(ETFCODEC_FUZZ_DIR) + "/" + corpus)) {
      std::ifstream file(entry.path(), std::ios::binary);
      Bytes input{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
      if (input.empty() || input[0] != 131) continue;  // refused before either sink runs
      std::string direct = decode(input);
      std::string expected = direct.rfind("throws ", 0) == 0 ? direct : "ok";
      EXPECT_EQ(tapeOutcome(input), expected) << entry.path();
      inputs += 1;
    }
  }
  EXPECT_GT(inputs, 100u);
}

// 2^26 elements fit; the next one, really there, does not. A count beyond the elements
// present fails at the end of the inflated bytes, whatever the count.
TEST_F(TapePassTest, BoundsArraysByTheElementsReallyHeld) {
  constexpr std::uint32_t kLimit = std::uint32_t{1} << 26;
  EXPECT_EQ(tapeOutcome(envelope(tupleOfNils(kLimit, kLimit))), "ok");
  EXPECT_EQ(tapeOutcome(envelope(tupleOfNils(kLimit + 1, kLimit + 1))), "throws OutOfMemory");
  EXPECT_EQ(tapeOutcome(envelope(tupleOfNils(kLimit + 1, kLimit))), "throws BufferSizeMismatch");
  EXPECT_EQ(tapeOutcome(envelope(tupleOfNils(0xFFFFFFFF, 1000))), "throws BufferSizeMismatch");
}

}  // namespace
