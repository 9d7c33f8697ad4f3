// How a map key is recognised before it is decoded, so that no key can reach the
// host's __proto__ setter and ordinary keys cost no extra host call.
#pragma once

#include <cstdint>
#include <cstring>

#include "atom_words.h"
#include "term_reader.h"
#include "term_tags.h"

namespace etf {

constexpr char kProtoName[] = "__proto__";
constexpr std::size_t kProtoLength = sizeof kProtoName - 1;

enum class KeyKind : std::uint8_t {
  // Numbers, big integers, and arrays of byte numbers: never spell "__proto__".
  Ordinary,
  // Binaries and atoms: their bytes are the property name.
  NamedByBytes,
  // Lists, tuples, maps, identifiers and compressed terms: the host would run
  // ToPropertyKey on the value, and ["__proto__"] converts to "__proto__".
  NeedsConversion,
};

inline KeyKind classifyKey(std::uint8_t tag) {
  switch (tag) {
    case SMALL_INTEGER_EXT:
    case INTEGER_EXT:
    case NEW_FLOAT_EXT:
    case FLOAT_EXT:
    case SMALL_BIG_EXT:
    case LARGE_BIG_EXT:
    case NIL_EXT:
    case STRING_EXT:
      return KeyKind::Ordinary;
    case BINARY_EXT:
    case ATOM_EXT:
    case ATOM_UTF8_EXT:
    case SMALL_ATOM_EXT:
    case SMALL_ATOM_UTF8_EXT:
      return KeyKind::NamedByBytes;
    default:
      return KeyKind::NeedsConversion;
  }
}

// Looks, without moving the reader, at the binary or atom term at `position`: the length
// of the whole term when it holds exactly the text "__proto__", else 0. A cut-off term
// gives 0; its decode fails anyway.
inline std::uint64_t protoKeyTermLength(const TermReader& reader) {
  const std::uint8_t* term = reader.data + reader.position;
  std::uint64_t available = remainingBytes(reader);
  std::uint64_t header;
  std::uint64_t length;
  switch (term[0]) {
    case BINARY_EXT:
      header = 5;
      if (available < header) return 0;
      length = (std::uint64_t{term[1]} << 24) | (std::uint64_t{term[2]} << 16) |
               (std::uint64_t{term[3]} << 8) | term[4];
      break;
    case ATOM_EXT:
    case ATOM_UTF8_EXT:
      header = 3;
      if (available < header) return 0;
      length = (std::uint64_t{term[1]} << 8) | term[2];
      break;
    default:
      header = 2;
      if (available < header) return 0;
      length = term[1];
      break;
  }
  bool spellsProto = length == kProtoLength && available >= header + length &&
                     std::memcmp(term + header, kProtoName, kProtoLength) == 0;
  return spellsProto ? header + length : 0;
}

// Compares a key term of 2 to kMaxKeyTermLength bytes with the input's bytes, in whole
// words that may overlap but never reach past either. Inline: it runs for nearly every
// key of a predicted map.
constexpr std::size_t kMaxKeyTermLength = 40;
inline bool sameKeyTerm(const std::uint8_t* term, const std::uint8_t* input, std::size_t length) {
  if (length >= 8) {
    std::uint64_t difference = loadWord64(term + length - 8) ^ loadWord64(input + length - 8);
    for (std::size_t at = 0; at + 8 < length; at += 8) {
      difference |= loadWord64(term + at) ^ loadWord64(input + at);
    }
    return difference == 0;
  }
  if (length >= 4) {
    return ((loadWord32(term) ^ loadWord32(input)) |
            (loadWord32(term + length - 4) ^ loadWord32(input + length - 4))) == 0;
  }
  // Two or three bytes: the first two and the last two are every byte.
  return term[0] == input[0] && term[1] == input[1] && term[length - 1] == input[length - 1];
}

}  // namespace etf
