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

// Mixes the first and last eight bytes and the length of a short text; the callers'
// caches take its top bits as their slot.
inline std::uint64_t hashShortText(const std::uint8_t* bytes, std::size_t length) {
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
  std::size_t part = length < 8 ? length : 8;
  std::memcpy(&head, bytes, part);
  std::memcpy(&tail, bytes + length - part, part);
  return (head * 0x9E3779B97F4A7C15ull) ^ ((tail + length) * 0xC2B2AE3D27D4EB4Full);
}

}  // namespace etf
