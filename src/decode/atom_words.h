// What both decoders need to know of short texts before making a string of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace etf {

// The atoms that are not strings. Texts of 6 bytes or more are never compared.
enum class AtomWord : std::uint8_t { None, True, False, Null };

inline AtomWord atomWordOf(const void* text, std::size_t length) {
  auto is = [&](const char* word, std::size_t wordLength) {
    return length == wordLength && std::memcmp(text, word, wordLength) == 0;
  };
  if (length >= 6) return AtomWord::None;
  if (is("true", 4)) return AtomWord::True;
  if (is("false", 5)) return AtomWord::False;
  if (is("nil", 3) || is("null", 4)) return AtomWord::Null;
  return AtomWord::None;
}

// Unaligned loads of a text's bytes, in the machine's order.
inline std::uint64_t loadWord64(const std::uint8_t* at) {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

inline std::uint32_t loadWord32(const std::uint8_t* at) {
  std::uint32_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// Mixes the first and last eight bytes and the length of a short text; the callers'
// caches take its top bits as their slot. Short texts are read in whole words (4-byte or
// 8-byte loads that may overlap) rather than copied byte by byte into one, which would
// make the word's load wait for the bytes' stores.
inline std::uint64_t hashShortText(const std::uint8_t* bytes, std::size_t length) {
  std::uint64_t head;
  std::uint64_t tail;
  if (length >= 8) {
    head = loadWord64(bytes);
    tail = loadWord64(bytes + length - 8);
  } else if (length >= 4) {
    head = loadWord32(bytes);
    tail = loadWord32(bytes + length - 4);
  } else if (length > 0) {
    head = (std::uint64_t{bytes[0]} << 16) | (std::uint64_t{bytes[length >> 1]} << 8) |
           bytes[length - 1];
    tail = 0;
  } else {
    head = 0;
    tail = 0;
  }
  return (head * 0x9E3779B97F4A7C15ull) ^ ((tail + length) * 0xC2B2AE3D27D4EB4Full);
}

}  // namespace etf
