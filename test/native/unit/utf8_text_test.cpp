#include "decode/utf8_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

void appendUtf8(std::uint32_t codePoint, Bytes& bytes) {
  if (codePoint < 0x80) {
    bytes.push_back(static_cast<std::uint8_t>(codePoint));
  } else if (codePoint < 0x800) {
    bytes.push_back(static_cast<std::uint8_t>(0xC0 | (codePoint >> 6)));
    bytes.push_back(static_cast<std::uint8_t>(0x80 | (codePoint & 0x3F)));
  } else if (codePoint < 0x10000) {
    bytes.push_back(static_cast<std::uint8_t>(0xE0 | (codePoint >> 12)));
    bytes.push_back(static_cast<std::uint8_t>(0x80 | ((codePoint >> 6) & 0x3F)));
    bytes.push_back(static_cast<std::uint8_t>(0x80 | (codePoint & 0x3F)));
  } else {
    bytes.push_back(static_cast<std::uint8_t>(0xF0 | (codePoint >> 18)));
    bytes.push_back(static_cast<std::uint8_t>(0x80 | ((codePoint >> 12) & 0x3F)));
    bytes.push_back(static_cast<std::uint8_t>(0x80 | ((codePoint >> 6) & 0x3F)));
    bytes.push_back(static_cast<std::uint8_t>(0x80 | (codePoint & 0x3F)));
  }
}

void appendUtf16(std::uint32_t codePoint, std::u16string& units) {
  if (codePoint < 0x10000) {
    units.push_back(static_cast<char16_t>(codePoint));
  } else {
    units.push_back(static_cast<char16_t>(0xD800 + ((codePoint - 0x10000) >> 10)));
    units.push_back(static_cast<char16_t>(0xDC00 + ((codePoint - 0x10000) & 0x3FF)));
  }
}

// Code points of every encoded length, with runs of one length as real scripts have.
std::uint32_t randomCodePoint(std::mt19937& random, int& length) {
  if (random() % 4 == 0) length = 1 + static_cast<int>(random() % 4);
  switch (length) {
    case 1: return random() % 0x80;
    case 2: return 0x80 + random() % (0x800 - 0x80);
    case 3: {
      std::uint32_t codePoint = 0x800 + random() % (0x10000 - 0x800 - 0x800);
      return codePoint < 0xD800 ? codePoint : codePoint + 0x800;  // skip the surrogates
    }
    default: return 0x10000 + random() % (0x110000 - 0x10000);
  }
}

struct Text {
  Bytes utf8;
  std::u16string utf16;
};

Text randomText(std::mt19937& random, std::size_t minimumBytes) {
  Text text;
  int length = 1;
  while (text.utf8.size() < minimumBytes) {
    std::uint32_t codePoint = randomCodePoint(random, length);
    appendUtf8(codePoint, text.utf8);
    appendUtf16(codePoint, text.utf16);
  }
  return text;
}

// The transcoder writes into room of `length` units and no more: the buffer is exact.
std::size_t transcode(const Bytes& bytes, std::u16string& units) {
  std::vector<char16_t> room(bytes.size());
  std::size_t count = etf::transcodeUtf8ToUtf16(bytes.data(), bytes.size(), room.data());
  if (count != etf::kNotWellFormed) units.assign(room.begin(), room.begin() + count);
  return count;
}

TEST(Utf8Text, WellFormedTextOfEveryLengthAndMixTranscodesExactly) {
  std::mt19937 random(7);
  for (std::size_t bytes = 0; bytes < 300; ++bytes) {
    for (int round = 0; round < 20; ++round) {
      Text text = randomText(random, bytes);
      std::u16string units;
      ASSERT_EQ(transcode(text.utf8, units), text.utf16.size()) << "bytes " << bytes;
      ASSERT_EQ(units, text.utf16) << "bytes " << bytes;
    }
  }
  Text longText = randomText(random, 1 << 20);
  std::u16string units;
  ASSERT_EQ(transcode(longText.utf8, units), longText.utf16.size());
  EXPECT_EQ(units, longText.utf16);
}

// Whether a sequence of two or three bytes (a third of 0x80 when only two are given is
// added) is one well-formed character, by decoding it and checking the code point.
bool isOneCharacter(const Bytes& sequence) {
  std::uint8_t lead = sequence[0];
  std::size_t length = lead < 0x80 ? 1 : lead >= 0xC0 && lead < 0xE0 ? 2
                       : lead >= 0xE0 && lead < 0xF0 ? 3 : lead >= 0xF0 && lead < 0xF8 ? 4 : 0;
  if (length != sequence.size()) return false;
  std::uint32_t codePoint = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((sequence[i] & 0xC0) != 0x80) return false;
    codePoint = (codePoint << 6) | (sequence[i] & 0x3F);
  }
  static const std::uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
  return codePoint >= shortest[length] && codePoint <= 0x10FFFF &&
         !(codePoint >= 0xD800 && codePoint <= 0xDFFF);
}

// Every pair of a lead and a second byte, completed to the lead's length with
// continuation bytes, and placed so that it falls at each offset of a 16-byte block,
// after ASCII and after multi-byte text.
TEST(Utf8Text, EveryLeadAndSecondByteIsJudgedAsTheUnicodeDefinitionSays) {
  // `offset` bytes of ASCII, or of Greek with one ASCII byte when the offset is odd.
  auto textBefore = [](std::size_t offset, bool wide) {
    Bytes bytes;
    if (wide) {
      for (std::size_t i = 0; i < offset / 2; ++i) appendUtf8(0x3B1, bytes);
    }
    bytes.resize(offset, 'a');
    return bytes;
  };
  for (int lead = 0x80; lead < 256; ++lead) {
    for (int second = 0; second < 256; ++second) {
      Bytes sequence{static_cast<std::uint8_t>(lead), static_cast<std::uint8_t>(second)};
      if (lead >= 0xE0) sequence.push_back(0x80);
      if (lead >= 0xF0) sequence.push_back(0xBF);
      bool expected = isOneCharacter(sequence);
      for (bool wide : {false, true}) {
        for (std::size_t offset : {0, 1, 5, 14, 15, 16, 17}) {
          Bytes bytes = textBefore(offset, wide);
          bytes.insert(bytes.end(), sequence.begin(), sequence.end());
          bytes.insert(bytes.end(), 20, 'z');
          std::u16string units;
          bool wellFormed = transcode(bytes, units) != etf::kNotWellFormed;
          ASSERT_EQ(wellFormed, expected)
              << std::hex << "lead " << lead << " second " << second << std::dec
              << " offset " << offset;
        }
      }
    }
  }
}

TEST(Utf8Text, AFaultAtAnyPositionOfLongTextIsFound) {
  const Bytes faults[] = {
      {0x80},             // a stray continuation
      {0xC3},             // a lead without its continuation
      {0xE6, 0x97},       // cut short
      {0xF0, 0x9F, 0x98}, // cut short
      {0xED, 0xA0, 0x80}, // a surrogate
      {0xC1, 0xBF},       // overlong
      {0xFF},
  };
  std::mt19937 random(11);
  for (const Bytes& fault : faults) {
    for (std::size_t position = 0; position < 70; ++position) {
      Text before = randomText(random, position);
      Text after = randomText(random, random() % 40);
      Bytes bytes = before.utf8;
      bytes.insert(bytes.end(), fault.begin(), fault.end());
      // A continuation right after the fault would make some faults whole again.
      bytes.push_back('.');
      bytes.insert(bytes.end(), after.utf8.begin(), after.utf8.end());
      std::u16string units;
      ASSERT_EQ(transcode(bytes, units), etf::kNotWellFormed)
          << "fault " << std::hex << int(fault[0]) << std::dec << " at " << before.utf8.size();
      // Cut off at the very end, too.
      Bytes cut = before.utf8;
      cut.insert(cut.end(), fault.begin(), fault.end());
      ASSERT_EQ(transcode(cut, units), etf::kNotWellFormed);
    }
  }
}

TEST(Utf8Text, AsciiPrefixStopsAtTheFirstHighByte) {
  // Past two 64-byte blocks, so that the whole blocks, the block where the run ends and
  // the tail all meet the high byte.
  for (std::size_t length = 0; length < 200; ++length) {
    for (std::size_t high = 0; high <= length; ++high) {
      Bytes bytes(length, 'x');
      if (high < length) bytes[high] = 0x80;
      ASSERT_EQ(etf::asciiPrefixLength(bytes.data(), bytes.size()), high);
    }
  }
}

}  // namespace
