// The decoder's cursor over the input and its bounds-tested primitives. The grammar that
// reads terms with them is term_grammar.h.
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

constexpr std::uint64_t kUnbounded = UINT64_MAX;
constexpr std::uint64_t kNowhere = UINT64_MAX;

// Where the reader stands in the caller's terms: an offset in the input, and, once it has
// moved onto an envelope's inflated bytes, the offset of that envelope's tag in the input
// and the reader's offset in the bytes it stands on. Nowhere for a failure that is not
// the grammar's (the builder's, say).
struct TermPlace {
  std::uint64_t offset = kNowhere;
  std::uint64_t inflatedOffset = kNowhere;
};

// What one term's decode is asked beyond its bytes, and what it tells the call about
// where it stopped. One per term; the grammar reads the limits and fills the rest.
struct DecodeRequest {
  OptionalBool bigintsAsStrings = OptionalBool::Absent;
  // The values of the term model (term_grammar.h says what the grammar does otherwise).
  bool erlangTypes = false;
  // The inflated bytes all the term's envelopes together may declare.
  std::uint64_t maxInflatedLength = kUnbounded;
  // The elements of lists, tuples and byte strings and the pairs of maps allowed.
  std::uint64_t elementsLeft = kUnbounded;
  // Whether the term may end before the input does, as at the front of several terms.
  bool frontOnly = false;

  // Set where the reader first left the input for an envelope's inflated bytes.
  std::uint64_t envelopeOffset = kNowhere;
  std::uint64_t inflatedSoFar = 0;
  // The input bytes the term took, version byte included; set once it has ended.
  std::uint64_t used = 0;
  // Where a failure was found; set only when the term fails.
  TermPlace fault;
};

struct TermReader {
  const std::uint8_t* data;
  std::uint64_t size;
  std::uint64_t position;
  const ModuleState& moduleState;
  OptionalBool bigintsAsStrings;
  ScratchBlockList& scratchBlocks;
  DecodeRequest& request;
  std::uint32_t depth = 0;
};

inline bool onInput(const TermReader& reader) {
  return reader.request.envelopeOffset == kNowhere;
}

// Records where the reader stands, as the place of the failure that ends the decode.
inline void noteFault(TermReader& reader) {
  TermPlace& fault = reader.request.fault;
  if (onInput(reader)) {
    fault.offset = reader.position;
    fault.inflatedOffset = kNowhere;
  } else {
    fault.offset = reader.request.envelopeOffset;
    fault.inflatedOffset = reader.position;
  }
}

// Steps the reader back over the `consumed` bytes of the item that failed, so that the
// failure is reported at its start. Nothing is read after a failure.
inline ErrorCode failBehind(TermReader& reader, std::uint64_t consumed, ErrorCode code) {
  reader.position -= consumed;
  return code;
}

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

}  // namespace etf
