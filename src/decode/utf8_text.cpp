#include "utf8_text.h"

#include <cstring>

#include "platform/ascii_runs.h"

namespace etf {
namespace {

using platform::asciiBlocksLength;
using platform::kByteHighBits;
using platform::widenAsciiRun;

}  // namespace

std::size_t asciiPrefixLength(const std::uint8_t* bytes, std::size_t length) {
  // Whole 64-byte blocks first (by vector where the build has one), then the block where
  // the run ends, and the tail, in words and bytes.
  std::size_t i = asciiBlocksLength(bytes, length);
  for (; i + 32 <= length; i += 32) {
    std::uint64_t words[4];
    std::memcpy(words, bytes + i, sizeof words);
    if (((words[0] | words[1] | words[2] | words[3]) & kByteHighBits) != 0) break;
  }
  for (; i + 8 <= length; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + i, sizeof word);
    if ((word & kByteHighBits) != 0) break;
  }
  while (i < length && bytes[i] < 0x80) ++i;
  return i;
}

std::size_t transcodeUtf8ToUtf16(const std::uint8_t* bytes, std::size_t length,
                                 char16_t* units) {
  // One branch per sequence, on its lead: within a run of one script it is predicted,
  // and a predicted branch is cheaper here than any table lookup or vector work.
  std::size_t in = 0;
  std::size_t out = 0;
  while (in < length) {
    std::uint32_t lead = bytes[in];
    if (lead < 0x80) {
      // A lone ASCII byte, such as a space between words, is not worth the vector work.
      // `out` never passes `in`, so 16 units fit wherever 16 bytes remain.
      if (in + 16 <= length && bytes[in + 1] < 0x80) {
        std::size_t run = widenAsciiRun(bytes + in, units + out);
        in += run;
        out += run;
        continue;
      }
      units[out++] = static_cast<char16_t>(lead);
      ++in;
      continue;
    }
    if (lead < 0xC2) return kNotWellFormed;  // a continuation byte, or an overlong lead
    if (lead < 0xE0) {
      // A run of 2-byte sequences in a loop of its own, as Cyrillic or Greek words are.
      do {
        if (in + 1 >= length) return kNotWellFormed;
        std::uint32_t second = bytes[in + 1];
        if ((second & 0xC0) != 0x80) return kNotWellFormed;
        units[out++] = static_cast<char16_t>(((lead & 0x1F) << 6) | (second & 0x3F));
        in += 2;
        lead = in < length ? bytes[in] : 0;
      } while (lead >= 0xC2 && lead < 0xE0);
      continue;
    }
    if (lead < 0xF0) {
      // A run of 3-byte sequences in a loop of its own, as CJK text is.
      do {
        if (in + 2 >= length) return kNotWellFormed;
        std::uint32_t second = bytes[in + 1];
        std::uint32_t third = bytes[in + 2];
        // E0 needs A0..BF (shortest form), ED needs 80..9F (no surrogates).
        std::uint32_t low = lead == 0xE0 ? 0xA0 : 0x80;
        std::uint32_t high = lead == 0xED ? 0x9F : 0xBF;
        if (second < low || second > high || (third & 0xC0) != 0x80) return kNotWellFormed;
        units[out++] = static_cast<char16_t>(((lead & 0x0F) << 12) | ((second & 0x3F) << 6) |
                                             (third & 0x3F));
        in += 3;
        lead = in < length ? bytes[in] : 0;
      } while (lead >= 0xE0 && lead < 0xF0);
      continue;
    }
    if (lead > 0xF4 || in + 3 >= length) return kNotWellFormed;
    std::uint32_t second = bytes[in + 1];
    std::uint32_t third = bytes[in + 2];
    std::uint32_t fourth = bytes[in + 3];
    // F0 needs 90..BF (shortest form), F4 needs 80..8F (at most U+10FFFF).
    std::uint32_t low = lead == 0xF0 ? 0x90 : 0x80;
    std::uint32_t high = lead == 0xF4 ? 0x8F : 0xBF;
    if (second < low || second > high || (third & 0xC0) != 0x80 || (fourth & 0xC0) != 0x80) {
      return kNotWellFormed;
    }
    std::uint32_t codePoint = ((lead & 0x07) << 18) | ((second & 0x3F) << 12) |
                              ((third & 0x3F) << 6) | (fourth & 0x3F);
    codePoint -= 0x10000;
    units[out++] = static_cast<char16_t>(0xD800 | (codePoint >> 10));
    units[out++] = static_cast<char16_t>(0xDC00 | (codePoint & 0x3FF));
    in += 4;
  }
  return out;
}

}  // namespace etf
