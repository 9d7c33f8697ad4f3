// The decoder's cursor over the input, its bounds-tested primitives and the recursive
// entry that turns one term into a JavaScript value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "binding/error_code.h"
#include "binding/module_state.h"

namespace etf {

// Deeper input fails with "Reached nesting limit" instead of exhausting the native stack.
constexpr std::uint32_t MAX_DECODE_DEPTH = 1024;

// Blocks that compressed envelopes were inflated into. The reader may stand on any of
// them until the decode call ends, so they are released together at its end.
struct ScratchBlockList {
  struct Node;
  Node* head = nullptr;
};

void releaseScratchBlocks(ScratchBlockList& blocks);

// Map keys already made in this call, by their bytes: a key that repeats across the maps
// of one input is made once. Direct-mapped; entries live as long as the call's handles.
struct KeyCache {
  static constexpr unsigned kSlots = 256;
  static constexpr std::size_t kMaxKeyLength = 32;
  struct Entry {
    const std::uint8_t* bytes;
    std::uint32_t length;
    std::uint8_t latin1;  // Latin-1 and UTF-8 text of the same bytes differ beyond ASCII
    napi_value value;     // null: the slot is empty
  };
  bool cleared = false;  // the slots are wiped at the first key, not for every call
  Entry entries[kSlots];
};

struct TermReader {
  const std::uint8_t* data;
  std::uint64_t size;
  std::uint64_t position;
  const ModuleState& moduleState;
  OptionalBool bigintsAsStrings;
  ScratchBlockList& scratchBlocks;
  std::uint32_t depth = 0;
  KeyCache* keyCache = nullptr;
};

inline ErrorCode readU8(TermReader& reader, std::uint8_t* value) {
  if (reader.position >= reader.size) return ErrorCode::BufferSizeMismatch;
  *value = reader.data[reader.position];
  reader.position += 1;
  return ErrorCode::Ok;
}

inline ErrorCode readU16BE(TermReader& reader, std::uint16_t* value) {
  if (reader.position + 2 > reader.size) return ErrorCode::BufferSizeMismatch;
  const std::uint8_t* bytes = reader.data + reader.position;
  *value = static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
  reader.position += 2;
  return ErrorCode::Ok;
}

inline ErrorCode readU32BE(TermReader& reader, std::uint32_t* value) {
  if (reader.position + 4 > reader.size) return ErrorCode::BufferSizeMismatch;
  const std::uint8_t* bytes = reader.data + reader.position;
  *value = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
  reader.position += 4;
  return ErrorCode::Ok;
}

// An in-place view of the next `length` bytes; nothing is copied.
inline ErrorCode takeBytes(TermReader& reader, std::uint64_t length, const std::uint8_t** bytes) {
  if (reader.position + length > reader.size) return ErrorCode::BufferSizeMismatch;
  *bytes = reader.data + reader.position;
  reader.position += length;
  return ErrorCode::Ok;
}

inline std::uint64_t remainingBytes(const TermReader& reader) {
  return reader.size - reader.position;
}

// Reads one tag and the term it starts, recursing for nested terms.
ErrorCode decodeTerm(TermReader& reader, napi_value* value);

// decodeTerm for the key of a map pair: binary and atom text comes from the call's key
// cache when the same bytes were a key before.
ErrorCode decodeMapKey(TermReader& reader, napi_value* value);

}  // namespace etf
