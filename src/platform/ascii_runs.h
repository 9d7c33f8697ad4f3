// Vector work on runs of ASCII text, for the UTF-8 transcoder and the search for ASCII
// text: one version per instruction set the builds meet (SSE2 on x86-64, NEON on arm64)
// and a portable one, all giving the same results. The portable one stays visible
// everywhere, so that tests can hold the vector version of the build to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#define ETFCODEC_ASCII_RUNS_SSE2 1
#include <emmintrin.h>
#elif defined(__ARM_NEON) && (defined(__aarch64__) || defined(_M_ARM64))
#define ETFCODEC_ASCII_RUNS_NEON 1
#include <arm_neon.h>
#endif

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif

namespace etf::platform {

// The top bit of each byte of a word: a word of ASCII has none of them set.
inline constexpr std::uint64_t kByteHighBits = 0x8080808080808080ull;

namespace portable {

// Copies the ASCII run at `bytes` to `units`, up to 16 bytes of it, and gives its length.
// All 16 bytes must be readable and all 16 units writable; units past the run may be
// overwritten with anything.
inline std::size_t widenAsciiRun(const std::uint8_t* bytes, char16_t* units) {
  std::size_t run = 0;
  while (run < 16 && bytes[run] < 0x80) {
    units[run] = bytes[run];
    ++run;
  }
  return run;
}

// The length of the leading run of whole 64-byte blocks that hold only ASCII: a multiple
// of 64, at most `length`. The caller finds where in the next block the run ends.
inline std::size_t asciiBlocksLength(const std::uint8_t* bytes, std::size_t length) {
  std::size_t at = 0;
  for (; at + 64 <= length; at += 64) {
    std::uint64_t words[8];
    std::memcpy(words, bytes + at, sizeof words);
    std::uint64_t any = 0;
    for (std::uint64_t word : words) any |= word;
    if ((any & kByteHighBits) != 0) break;
  }
  return at;
}

}  // namespace portable

namespace detail {

// Index of the lowest set bit of a value that is not zero.
inline unsigned lowestSetBit(std::uint64_t bits) {
#if defined(_MSC_VER) && !defined(__clang__)
  unsigned long index;
  _BitScanForward64(&index, bits);
  return static_cast<unsigned>(index);
#else
  return static_cast<unsigned>(__builtin_ctzll(bits));
#endif
}

}  // namespace detail

#if defined(ETFCODEC_ASCII_RUNS_SSE2)

inline constexpr const char* kAsciiRunInstructions = "SSE2";

inline std::size_t widenAsciiRun(const std::uint8_t* bytes, char16_t* units) {
  __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
  __m128i zero = _mm_setzero_si128();
  // The whole block is widened: units past the run are overwritten by what follows.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(units), _mm_unpacklo_epi8(block, zero));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(units + 8), _mm_unpackhi_epi8(block, zero));
  unsigned highBits = static_cast<unsigned>(_mm_movemask_epi8(block));
  return highBits == 0 ? 16 : detail::lowestSetBit(highBits);
}

inline std::size_t asciiBlocksLength(const std::uint8_t* bytes, std::size_t length) {
  std::size_t at = 0;
  for (; at + 64 <= length; at += 64) {
    const auto* blocks = reinterpret_cast<const __m128i*>(bytes + at);
    __m128i low = _mm_or_si128(_mm_loadu_si128(blocks), _mm_loadu_si128(blocks + 1));
    __m128i high = _mm_or_si128(_mm_loadu_si128(blocks + 2), _mm_loadu_si128(blocks + 3));
    __m128i any = _mm_or_si128(low, high);
    if (_mm_movemask_epi8(any) != 0) break;
  }
  return at;
}

#elif defined(ETFCODEC_ASCII_RUNS_NEON)

inline constexpr const char* kAsciiRunInstructions = "NEON";

inline std::size_t widenAsciiRun(const std::uint8_t* bytes, char16_t* units) {
  uint8x16_t block = vld1q_u8(bytes);
  // The whole block is widened: units past the run are overwritten by what follows.
  vst1q_u16(reinterpret_cast<std::uint16_t*>(units), vmovl_u8(vget_low_u8(block)));
  vst1q_u16(reinterpret_cast<std::uint16_t*>(units + 8), vmovl_u8(vget_high_u8(block)));
  // NEON has no byte mask like SSE2's movemask: narrowing the 16-bit lanes of the
  // comparison by 4 bits leaves one nibble per byte, in byte order, in 64 bits.
  uint8x16_t high = vcgeq_u8(block, vdupq_n_u8(0x80));
  uint8x8_t nibbles = vshrn_n_u16(vreinterpretq_u16_u8(high), 4);
  std::uint64_t highNibbles = vget_lane_u64(vreinterpret_u64_u8(nibbles), 0);
  return highNibbles == 0 ? 16 : detail::lowestSetBit(highNibbles) / 4;
}

inline std::size_t asciiBlocksLength(const std::uint8_t* bytes, std::size_t length) {
  std::size_t at = 0;
  for (; at + 64 <= length; at += 64) {
    uint8x16_t any = vorrq_u8(vorrq_u8(vld1q_u8(bytes + at), vld1q_u8(bytes + at + 16)),
                              vorrq_u8(vld1q_u8(bytes + at + 32), vld1q_u8(bytes + at + 48)));
    if (vmaxvq_u8(any) >= 0x80) break;
  }
  return at;
}

#else

inline constexpr const char* kAsciiRunInstructions = "portable";

inline std::size_t widenAsciiRun(const std::uint8_t* bytes, char16_t* units) {
  return portable::widenAsciiRun(bytes, units);
}

inline std::size_t asciiBlocksLength(const std::uint8_t* bytes, std::size_t length) {
  return portable::asciiBlocksLength(bytes, length);
}

#endif

}  // namespace etf::platform
