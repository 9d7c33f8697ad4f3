// The sink of the tape decoder's native pass. It makes almost nothing through the host:
// it writes the structure to a tape of 32-bit words, gathers the doubles and 64-bit
// magnitudes, and appends the text to two pools (one-byte and UTF-16) that become two
// strings. Values only the host can make (big integers beyond 64 bits, text that is not
// well-formed UTF-8, text of 13 UTF-16 units or more) are made on the spot and kept, in
// tape order, in a side array. The builder (lib/tape_builder.js) reads it back.
//
// Most terms take one word: the op in its low kTapeOpBits bits and its operand (a small
// integer, a count, a text length or a name index) in the rest. Text offsets are
// implicit: each text op takes the next `length` units of its pool. The op codes come
// from lib/tape_ops.json, which the builder reads too:
//   SMALL_INT     operand: the value, signed      INT     then the value in a word
//   DOUBLE        the next eight-byte slot        TRUE, FALSE, NULL
//   LATIN1_TEXT   operand: length in the one-byte pool
//   UTF16_TEXT    operand: length in the UTF-16 pool
//   SIDE_VALUE    the next side value
//   ARRAY         operand: count; then the elements
//   OBJECT        operand: pair count; then the pairs
//   LATIN1_NAME, UTF16_NAME, SIDE_NAME   as the text ops, and the text is appended to
//                 the call's names array
//   NAME          operand: index in the names array
//   PROTO_PAIR    in place of a key spelling "__proto__": then the value
//   CONVERTED_PAIR  the key (converted to a string by the builder), then the value
//   PID           node term, then id, serial, creation words
//   PORT          node term, then id, creation words; operand 1: the id takes two
//                 words, the low one first (V4_PORT_EXT)
//   OLD_REFERENCE node term, word count, the id words, creation word
//   REFERENCE     node term, creation word, word count, the id words
//   EXPORT        module, function and arity terms
//   BIG64, NEGATIVE_BIG64   the next eight-byte slot, as an unsigned 64-bit BigInt
//                 (negated)
//   SHAPE_OBJECT  as OBJECT, and its key sequence (names all) becomes the next shape
//   SHAPED_OBJECT operand: index of a shape; then, for each of its keys, the key's NAME
//                 word and the value
//   SMALL_INT_ARRAY  as ARRAY, of elements that are all SMALL_INT words
//   DOUBLE_ARRAY  operand: count; the elements are the next `count` eight-byte slots,
//                 as doubles, and have no words of their own
// Under erlangTypes the builder is told, and makes the term model's values: DOUBLE is a
// float (a Float where it is integral), BIG64 and NEGATIVE_BIG64 a number where they are
// safe integers, OBJECT a term map, the identifier ops instances of their classes; no
// shapes, NULL or pair ops are written, and these ops are added:
//   ATOM          operand 0: the Atom of the name term that follows (a text, name or
//                 side op); operand n > 0: an improper list, its n elements, then the
//                 tail (improper lists are too rare for an op of their own)
//   TUPLE         operand: count; then the elements
//   BINARY        operand: length in the byte pool: a Buffer copy of those bytes
// Names and shapes belong to a generation, which the builder is told at every call; the
// builder keeps them from call to call until the generation changes.
#pragma once

#include <cstdint>

#include "binding/module_state.h"
#include "decode/tape_ops.h"
#include "encode/byte_buffer.h"
#include "term_grammar.h"

namespace etf {

// Operands below this fit in the op word (read back with >>> kTapeOpBits or, signed, >>).
constexpr std::uint32_t kTapeOperandLimit = std::uint32_t{1} << (32 - kTapeOpBits);

// Returned up the pass when the input is fine but the tape cannot carry it (a pool or
// the tape outgrowing its bounds, or scratch memory running out). The caller then
// decodes the same input with the direct sink. Never reaches a JavaScript caller.
constexpr ErrorCode kTapeCannotCarry = static_cast<ErrorCode>(0xFFFF);

// Text that repeats (atoms and short map keys) is made once and named by index
// afterwards, across calls: the builder keeps the strings it made for the names of one
// generation in one array, so a key met in every call is made once, and always is the
// same string. A generation ends when the table is full or a call did not build what
// its pass named (a failure, or a builder that threw). Bounded: kMaxNames names of at
// most kMaxNameLength bytes each, in kSlots slots (about 215 KiB per environment).
struct TapeNameTable {
  static constexpr unsigned kSlots = 4096;
  static constexpr unsigned kMaxNames = 2048;
  static constexpr std::size_t kMaxNameLength = 32;
  static constexpr std::size_t kMaxKeyHeader = 5;  // BINARY_EXT's tag and length
  static constexpr unsigned kProbes = 4;
  static_assert(kMaxKeyHeader + kMaxNameLength <= kMaxKeyTermLength, "a key term compares");
  struct Entry {
    std::uint32_t epoch;  // another epoch than the table's: the slot is empty
    std::uint32_t index;
    std::uint8_t length;
    std::uint8_t latin1;  // Latin-1 and UTF-8 text of the same bytes differ beyond ASCII
    // The slot of the key that last came next in a map after this one: maps of one key
    // sequence find each key after the first there, without hashing it.
    std::uint16_t nextSlot;
    // The shape (its id + 1; 0: none) of the map last met as the value of this key: a
    // map under the same key is expected to have it.
    std::uint16_t childShape;
    // The length of the header of the plain key term (binary or small UTF-8 atom) this
    // name was last read as, 0: none. Its bytes end where the text begins, so that the
    // whole term is compared at once when the key is expected.
    std::uint8_t keyHeader;
    std::uint8_t term[kMaxKeyHeader + kMaxNameLength];  // the text from kMaxKeyHeader on
    const std::uint8_t* text() const { return term + kMaxKeyHeader; }
    const std::uint8_t* keyTerm() const { return term + kMaxKeyHeader - keyHeader; }
  };
  std::uint32_t epoch;
  std::uint32_t count;
  Entry entries[kSlots];
  std::uint16_t slotOfName[kMaxNames];  // where name `index` is in `entries`
};

// Starts a new generation: every slot empty, no names.
void resetNameTable(TapeNameTable& table);

// Key sequences of maps whose keys are all names, so that the builder makes every map of
// one sequence from one shape (a cached constructor) with monomorphic stores. Bounded:
// kMaxShapes shapes of at most kMaxKeys keys, in kSlots slots, with their key scripts
// (about 180 KiB).
// A map is expected to have the shape of the map last met in its place: under the same
// key (the name's childShape), or at the top of the term (rootShape). Its keys are then
// compared with the shape's key script, a whole key term at a time, and a map that
// matches them all takes the shape without being looked up. A shape's script lists, for
// each key, its term as last read, its name index and its name slot; the scripts share
// kScriptBytes (64 KiB), and shapes beyond them have none.
struct TapeShapeTable {
  static constexpr unsigned kSlots = 2048;
  static constexpr unsigned kMaxShapes = 1024;
  static constexpr unsigned kMaxKeys = 32;
  static constexpr unsigned kProbes = 4;
  static_assert(TapeNameTable::kMaxNames <= 65536, "a name index fits a key slot");
  struct Entry {
    std::uint32_t epoch;  // another epoch than the table's: the slot is empty
    std::uint32_t hash;
    std::uint16_t id;
    std::uint16_t keyCount;
    // Where the map that made the shape is on the tape of call `call`: a map holding it
    // is read before it, and cannot use the shape in that call.
    std::uint32_t call;
    std::uint32_t opIndex;
  };
  std::uint32_t epoch;
  std::uint32_t count;
  std::uint32_t call;  // counts the passes
  Entry entries[kSlots];
  std::uint16_t keys[kMaxShapes][kMaxKeys];  // the name indices of shape `id`
  std::uint16_t keyCounts[kMaxShapes];
  std::uint16_t rootShape;  // as a name's childShape, for the maps at the top of a term
  static constexpr std::uint32_t kScriptBytes = 64 * 1024;
  // Each key's entry: its own length, the term's length, the name's index and slot, and
  // the term's bytes, in room for the longest term of the name. An entry stays where it
  // is when the script is written again (by a map within one that is reading it).
  static constexpr std::uint32_t kScriptEntryHead = 6;
  static constexpr std::uint32_t kScriptEntryRoom = kScriptEntryHead + TapeNameTable::kMaxKeyHeader;
  std::uint32_t scriptsUsed;
  // Where the room for shape `id`'s script starts, plus 1 (0: none); the room holds the
  // script of any key terms of the shape's names.
  std::uint32_t scriptAt[kMaxShapes];
  std::uint8_t scriptReady[kMaxShapes];  // the script has an entry for every key
  std::uint8_t scripts[kScriptBytes];
};

// Starts a new generation: no shapes.
void resetShapeTable(TapeShapeTable& table);

// The keys of the maps being read, innermost last, while their shapes are not known.
struct PendingKeys {
  static constexpr unsigned kCapacity = 4096;
  std::uint32_t top;
  std::uint16_t keys[kCapacity];
};

// What the pass hands to the builder.
struct TapeBuffers {
  ByteBuffer ops;
  ByteBuffer eightBytes;  // doubles and 64-bit magnitudes, in tape order
  ByteBuffer latin1;
  ByteBuffer utf16;
  ByteBuffer side;  // the napi_value of each side value, in tape order
  ByteBuffer bytes;  // the bytes of binaries under erlangTypes
  std::uint32_t sideCount = 0;
};

void releaseTapeBuffers(TapeBuffers& buffers);

// Empties the buffers for the next call, keeping their blocks up to a bound, so that a
// steady stream of decodes allocates nothing.
void recycleTapeBuffers(TapeBuffers& buffers);

// What the tape decoder keeps across the calls of one environment.
struct TapeScratch {
  TapeBuffers buffers;
  TapeNameTable names;
  TapeShapeTable shapes;
  PendingKeys pendingKeys;
  // The builder's generation of names and shapes: 0 for a scratch of one call, whose
  // names and shapes the builder keeps only for that call.
  std::int32_t generation;
  bool busy;  // a pass or its builder is running
};

class TapeSink {
 public:
  // Nothing: the value is on the tape.
  struct Slot {};
  using Value = Slot;
  // A list or tuple while its elements are read: where its op word is, so that an array
  // of numbers alone can be marked as one when it ends.
  struct Array {
    std::uint32_t opIndex = 0;
    std::uint32_t count = 0;
  };

  // A map while its pairs are read: where its op word is, and the names of its keys so
  // far, while they may still make a shape.
  struct Object {
    std::uint32_t opIndex = 0;
    std::uint32_t keysAt = 0;
    std::uint32_t keyCount = 0;
    std::uint32_t pairCount = 0;
    std::uint32_t keysHash = 0;  // of the key sequence so far, while shapeable
    std::int32_t lastKeySlot = -1;  // the name slot of the key before, if it was a name
    // The shape whose keys the pairs so far have matched (keyCount of them), or -1 once
    // a key differed or when none was expected; the keys are not pending meanwhile.
    std::int32_t predicted = -1;
    const std::uint8_t* expected = nullptr;  // the predicted shape's script, at this key
    std::uint16_t* shapeCell = nullptr;  // where the shape of maps in this place is kept
    bool shapeable = false;
  };

  TapeSink(const ModuleState& state, OptionalBool bigintsAsStrings, TapeScratch& scratch,
           bool erlangTypes = false)
      : state_(state),
        bigintsAsStrings_(isTrue(bigintsAsStrings)),
        erlangTypes_(erlangTypes),
        tape_(scratch.buffers),
        names_(scratch.names),
        shapes_(scratch.shapes),
        pendingKeys_(scratch.pendingKeys),
        context_(&scratch.shapes.rootShape) {}

  ErrorCode makeInteger(std::int32_t number, Value*);
  ErrorCode makeDouble(double number, Value*) { return putEightBytes(TAPE_DOUBLE, &number); }
  ErrorCode makeAtomWord(AtomWord word, Value*);
  // The grammar calls with a role it knows, so each call comes down to one of the three.
  ErrorCode makeText(const std::uint8_t* bytes, std::size_t length, AtomEncoding encoding,
                     TextRole role, Value*) {
    if (role == TextRole::Key) return putKeyText(bytes, length, encoding, 0);
    if (role == TextRole::Atom) return putAtomText(bytes, length, encoding);
    return putBinaryText(bytes, length, encoding);
  }
  ErrorCode makeBigInteger(bool negative, const std::uint8_t* digits, std::uint32_t digitCount,
                           Value*);

  ErrorCode beginArray(std::uint32_t count, std::uint32_t reserve, Array*);
  ErrorCode setElement(Array&, std::uint32_t, Value) { return ErrorCode::Ok; }
  ErrorCode putIntegers(Array&, std::uint32_t, const std::int32_t* numbers, std::uint32_t count);
  ErrorCode finishArray(Array& array, Value*);
  ErrorCode setArrayLength(Array& array, std::uint32_t length);
  ErrorCode beginTuple(std::uint32_t count, std::uint32_t reserve, Array* array);
  ErrorCode finishTuple(Array& array, Value* value) {
    return erlangTypes_ ? ErrorCode::Ok : finishArray(array, value);
  }
  ErrorCode finishImproperList(Array& array, std::uint32_t length, Value, Value*) {
    rewriteOp(array, TAPE_ATOM, length);  // ATOM with a count: an improper list
    return ErrorCode::Ok;
  }
  ErrorCode makeBitString(const std::uint8_t* bytes, std::uint32_t byteCount, std::uint8_t bits,
                          Value*);

  ErrorCode beginObject(Object*) { return ErrorCode::Ok; }
  ErrorCode announcePairs(Object& object, std::uint32_t count);
  ErrorCode beginPair(Object& object, PairKind kind);
  ErrorCode setPair(Object&, PairKind, Value, Value) { return ErrorCode::Ok; }
  ErrorCode finishObject(Object& object, Value*);
  ErrorCode makeKeyText(const std::uint8_t* text, std::size_t length, std::uint32_t headerLength,
                        Value*) {
    return putKeyText(text, length, AtomEncoding::Utf8, headerLength);
  }
  bool predictKey(Object& object, const std::uint8_t** term, std::uint32_t* termLength);
  ErrorCode takePredictedKey(Object& object, Value*);
  void missPrediction(Object& object);

  ErrorCode beginIdentifier(IdentifierKind kind, Object*);
  ErrorCode setField(Object&, Field, Value) { return ErrorCode::Ok; }
  ErrorCode setFieldNumber(Object&, Field, std::uint32_t number) {
    return putWord(static_cast<std::int32_t>(number));
  }
  ErrorCode setWideFieldNumber(Object&, Field, std::uint64_t number) {
    ETF_TRY(putWord(static_cast<std::int32_t>(static_cast<std::uint32_t>(number))));
    return putWord(static_cast<std::int32_t>(static_cast<std::uint32_t>(number >> 32)));
  }
  ErrorCode beginIdWords(std::uint32_t count, Array*) { return putWord(static_cast<std::int32_t>(count)); }
  ErrorCode setIdWord(Array&, std::uint32_t, std::uint32_t word) {
    return putWord(static_cast<std::int32_t>(word));
  }
  ErrorCode setIdWords(Object&, Array&) { return ErrorCode::Ok; }
  ErrorCode finishIdentifier(Object&, IdentifierKind, Value*) { return ErrorCode::Ok; }

 private:
  enum class TextUse : std::uint8_t { Value, Name };

  ErrorCode putWord(std::int32_t word);
  ErrorCode putOp(TapeOp op, std::uint32_t operand);
  ErrorCode putCountOp(TapeOp op, std::uint32_t count);
  ErrorCode putEightBytes(TapeOp op, const void* bytes);
  ErrorCode putSideValue(TapeOp op, napi_value value);
  ErrorCode putTextByHost(const std::uint8_t* bytes, std::size_t length, AtomEncoding encoding,
                          TextUse use);
  ErrorCode putLatin1Text(const std::uint8_t* bytes, std::size_t length, TextUse use);
  ErrorCode putNonAsciiUtf8Text(const std::uint8_t* bytes, std::size_t length,
                                std::size_t asciiLength, TextUse use);
  ErrorCode putNewText(const std::uint8_t* bytes, std::size_t length, AtomEncoding encoding,
                       TextUse use);
  // Gives the name's index, or -1 when the text went on the tape unnamed.
  ErrorCode putNameText(const std::uint8_t* bytes, std::size_t length, AtomEncoding encoding,
                        std::int32_t* index, std::int32_t* slot);
  // The key after the slot `previous`, if it is the name that came next last time.
  bool putPredictedKey(std::int32_t previous, const std::uint8_t* bytes, std::size_t length,
                       std::uint8_t latin1, std::int32_t* index, std::int32_t* slot);
  void noteKey(std::int32_t index);
  std::int32_t settleShape(const Object& object);
  void writeShapeOp(const Object& object, TapeOp op, std::uint32_t operand);
  void writeKeyScript(std::uint32_t id);
  ErrorCode putDecimalText(bool negative, std::uint64_t magnitude);
  ErrorCode putBinary(const std::uint8_t* bytes, std::size_t length);
  ErrorCode putLargeMapKey(const std::uint8_t* bytes, std::size_t length, AtomEncoding encoding);
  // `headerLength`: that of the plain key term the text ends, 0 for any other key.
  ErrorCode putKeyText(const std::uint8_t* bytes, std::size_t length, AtomEncoding encoding,
                       std::uint32_t headerLength);
  ErrorCode putAtomText(const std::uint8_t* bytes, std::size_t length, AtomEncoding encoding);
  ErrorCode putBinaryText(const std::uint8_t* bytes, std::size_t length, AtomEncoding encoding);
  void rewriteOp(const Array& array, TapeOp op, std::uint32_t operand);

  const ModuleState& state_;
  bool bigintsAsStrings_;
  bool erlangTypes_;
  TapeBuffers& tape_;
  TapeNameTable& names_;
  TapeShapeTable& shapes_;
  PendingKeys& pendingKeys_;
  Object* keyOwner_ = nullptr;  // the map whose key is being read
  // The shape cell of the place of the next map to begin: the key just read, or the top.
  std::uint16_t* context_;
  // Whether the keys of large maps are made as property keys, known at the first.
  enum class PropertyKeys : std::uint8_t { Unknown, Made, None };
  PropertyKeys propertyKeys_ = PropertyKeys::Unknown;
  // Each property key is a host value held until the build ends, where pooled text costs
  // a few bytes: past this many in one decode, keys are pooled text again, so that a map
  // of millions of short keys costs what it did before keys were made by the host.
  static constexpr std::uint32_t kMaxPropertyKeys = 1u << 16;
  std::uint32_t propertyKeysLeft_ = kMaxPropertyKeys;
};

// Writes the tape of the one term at the reader, which must use every byte; the grammar
// is instantiated here, beside the sink, so that the sink's calls inline.
ErrorCode writeWholeTape(TermReader& reader, TapeSink& sink);

}  // namespace etf
