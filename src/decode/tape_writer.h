// The native pass of the tape decoder: reads and checks the whole term exactly as the
// direct decoder does (same failures, in the same order), but instead of making each
// value through the host it writes the structure to a tape of 32-bit words, gathers the
// doubles, and appends the text to two pools (one-byte and UTF-16) that become two
// strings. Values only the host can make (big integers, text that is not well-formed
// UTF-8, text of 13 UTF-16 units or more) are made on the spot and kept, in tape order,
// in a side array.
#pragma once

#include <cstdint>

#include "encode/byte_buffer.h"
#include "term_reader.h"

namespace etf {

// The words of the tape. Most terms take one word: the op in its low five bits and its
// operand (a small integer, a count, a text length or a name index) in the rest. Text
// offsets are implicit: each text op takes the next `length` units of its pool. The
// builder (tape_builder_source.h) reads the same numbers.
enum TapeOp : std::int32_t {
  TAPE_SMALL_INT = 1,        // operand: the value, signed
  TAPE_INT = 2,              // then the value in a word of its own
  TAPE_DOUBLE = 3,           // the next eight-byte slot, as a double
  TAPE_LATIN1_TEXT = 4,      // operand: length in the one-byte pool
  TAPE_UTF16_TEXT = 5,       // operand: length in the UTF-16 pool
  TAPE_SIDE_VALUE = 6,       // the next side value
  TAPE_TRUE = 7,
  TAPE_FALSE = 8,
  TAPE_NULL = 9,
  TAPE_ARRAY = 10,           // operand: count; then the elements
  TAPE_OBJECT = 11,          // operand: pair count; then the pairs
  TAPE_LATIN1_NAME = 12,     // as TAPE_LATIN1_TEXT, and becomes the next name
  TAPE_UTF16_NAME = 13,      // as TAPE_UTF16_TEXT, and becomes the next name
  TAPE_SIDE_NAME = 14,       // as TAPE_SIDE_VALUE, and becomes the next name
  TAPE_NAME = 15,            // operand: index of a name made before
  TAPE_PROTO_PAIR = 16,      // in place of a key spelling "__proto__": then the value
  TAPE_CONVERTED_PAIR = 17,  // the key (converted to a string by the builder), the value
  TAPE_PID = 18,             // node term, then id, serial, creation words
  TAPE_PORT = 19,            // node term, then id, creation words
  TAPE_OLD_REFERENCE = 20,   // node term, then the id word, creation
  TAPE_REFERENCE = 21,       // node term, then creation, word count, the words
  TAPE_EXPORT = 22,          // module, function and arity terms
  TAPE_BIG64 = 23,           // the next eight-byte slot, as an unsigned 64-bit BigInt
  TAPE_NEGATIVE_BIG64 = 24,  // the same, negated
};

constexpr int kTapeOpBits = 5;
// Operands below this fit in the op word (read back with >>> 5 or, signed, >> 5).
constexpr std::uint32_t kTapeOperandLimit = std::uint32_t{1} << (32 - kTapeOpBits);

// Returned up the pass when the input is fine but the tape cannot carry it (a pool or
// the tape outgrowing its bounds, or scratch memory running out). The caller then
// decodes the same input with the direct decoder. Never reaches a JavaScript caller.
constexpr ErrorCode kTapeCannotCarry = static_cast<ErrorCode>(0xFFFF);

// Text that repeats (atoms and short map keys) is made once per call and named by index
// afterwards. Direct-mapped: a collision only makes the text once more.
struct TapeNameTable {
  static constexpr unsigned kSlots = 1024;
  static constexpr std::size_t kMaxNameLength = 32;
  struct Entry {
    const std::uint8_t* bytes;
    std::uint32_t length;
    std::uint8_t latin1;
    std::int32_t index;  // -1: empty
  };
  std::int32_t count = 0;
  bool cleared = false;
  Entry entries[kSlots];
};

struct TapeWriter {
  // The name table is left uninitialised: it is cleared at its first use, so that the
  // many inputs without a name cost nothing for it.
  explicit TapeWriter(TermReader& termReader) : reader(termReader) {}

  TermReader& reader;
  ByteBuffer ops;
  ByteBuffer eightBytes;  // doubles and 64-bit magnitudes, in tape order
  ByteBuffer latin1;
  ByteBuffer utf16;
  ByteBuffer side;  // the napi_value of each side value, in tape order
  std::uint32_t sideCount = 0;
  TapeNameTable names;
};

// Writes the one term at the reader's position. On failure the error is the one the
// direct decoder gives for the same input (or kTapeCannotCarry).
ErrorCode writeTapeTerm(TapeWriter& writer);

// Releases the writer's buffers.
void releaseTapeWriter(TapeWriter& writer);

}  // namespace etf
