#include "tape_sink.h"

#include <cstring>

#include "host_values.h"
#include "model_values.h"
#include "platform/ascii_runs.h"
#include "utf8_text.h"

namespace etf {
namespace {

// V8 makes a substring of 13 units or more as a slice that keeps its whole parent alive,
// so a longer pooled text would pin every other text of the call for as long as the
// caller keeps it. Shorter substrings are copies; longer text is made by the host on its
// own, as the direct sink makes it.
constexpr std::size_t kMaxPooledUnits = 12;
// UTF-8 takes at most three bytes per UTF-16 unit: longer non-ASCII text can never pool.
constexpr std::size_t kMaxPoolableUtf8Bytes = kMaxPooledUnits * 3;
// Each pool becomes one string, which must stay well inside the host's string limit.
constexpr std::uint64_t kMaxPoolUnits = std::uint64_t{1} << 28;
// Big integers of up to eight digit bytes go on the tape as their 64-bit magnitude, or
// under bigintsAsStrings as their decimal text; longer ones are the host's to make.
constexpr std::uint32_t kMaxTapeDigits = 8;
// Binaries up to this length go to the byte pool, which the builder copies them out of;
// longer ones are copied once, by the host, on their own.
constexpr std::size_t kMaxPooledBinary = 4096;
// Keys of maps with more pairs than this are not names.
constexpr std::uint32_t kMaxNamedMapPairs = 256;
// A key sequence's hash (FNV-1a over the name indices, seeded with the count), kept up
// as the keys are read so that a finished map only looks its shape up.
constexpr std::uint32_t kKeysHashBasis = 2166136261u;
constexpr std::uint32_t kKeysHashPrime = 16777619u;

// Tape growth failing is the tape's limit, not the input's: the direct sink takes over.
ErrorCode carried(ErrorCode code) { return code == ErrorCode::Ok ? code : kTapeCannotCarry; }

TapeOp nameOp(TapeOp valueOp) {
  switch (valueOp) {
    case TAPE_LATIN1_TEXT: return TAPE_LATIN1_NAME;
    case TAPE_UTF16_TEXT: return TAPE_UTF16_NAME;
    default: return TAPE_SIDE_NAME;
  }
}

// Eight digit bytes, least significant first, as the integer they spell: the common
// big integer (a 64-bit identifier), written so that compilers make it one load.
std::uint64_t littleEndian64(const std::uint8_t* bytes) {
  return std::uint64_t{bytes[0]} | (std::uint64_t{bytes[1]} << 8) |
         (std::uint64_t{bytes[2]} << 16) | (std::uint64_t{bytes[3]} << 24) |
         (std::uint64_t{bytes[4]} << 32) | (std::uint64_t{bytes[5]} << 40) |
         (std::uint64_t{bytes[6]} << 48) | (std::uint64_t{bytes[7]} << 56);
}

// Compares text of at most kMaxNameLength bytes with a name's bytes in whole words,
// loads that may overlap but never read past either text. Inline: it runs for nearly
// every key, and a call cost about as much as the comparison.
inline bool sameShortText(const std::uint8_t* name, const std::uint8_t* text,
                          std::size_t length) {
  if (length >= 8) {
    std::uint64_t difference = 0;
    for (std::size_t at = 0; at + 8 <= length; at += 8) {
      difference |= loadWord64(name + at) ^ loadWord64(text + at);
    }
    return (difference | (loadWord64(name + length - 8) ^ loadWord64(text + length - 8))) == 0;
  }
  if (length >= 4) {
    return ((loadWord32(name) ^ loadWord32(text)) |
            (loadWord32(name + length - 4) ^ loadWord32(text + length - 4))) == 0;
  }
  // Below four bytes the first, middle and last byte are every byte.
  if (length == 0) return true;
  return name[0] == text[0] && name[length >> 1] == text[length >> 1] &&
         name[length - 1] == text[length - 1];
}

// Copies 1 to 16 bytes in two loads and two stores that may overlap, rather than by a
// call of memcpy for a length it cannot know.
inline void copyShortText(std::uint8_t* to, const std::uint8_t* from, std::size_t length) {
  if (length >= 8) {
    std::uint64_t head = loadWord64(from);
    std::uint64_t tail = loadWord64(from + length - 8);
    std::memcpy(to, &head, sizeof head);
    std::memcpy(to + length - 8, &tail, sizeof tail);
  } else if (length >= 4) {
    std::uint32_t head = loadWord32(from);
    std::uint32_t tail = loadWord32(from + length - 4);
    std::memcpy(to, &head, sizeof head);
    std::memcpy(to + length - 4, &tail, sizeof tail);
  } else {
    to[0] = from[0];
    to[length >> 1] = from[length >> 1];
    to[length - 1] = from[length - 1];
  }
}

// The leading ASCII run of text, with text that may pool checked in place, a word at a
// time (the last word overlapping the one before).
std::size_t asciiLengthOf(const std::uint8_t* bytes, std::size_t length) {
  using platform::kByteHighBits;
  if (length >= 8 && length <= kMaxPoolableUtf8Bytes) {
    std::uint64_t high = 0;
    for (std::size_t at = 0; at + 8 <= length; at += 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes + at, 8);
      high |= word;
    }
    std::uint64_t tail;
    std::memcpy(&tail, bytes + length - 8, 8);
    if (((high | tail) & kByteHighBits) == 0) return length;
  } else if (length < 8) {
    std::uint8_t high = 0;
    for (std::size_t i = 0; i < length; ++i) high |= bytes[i];
    if (high < 0x80) return length;
  }
  return asciiPrefixLength(bytes, length);
}

// The top bits of the hash, as many as the table has slots for: fewer would leave slots
// that no name can reach.
constexpr unsigned kNameSlotBits = 12;
static_assert((1u << kNameSlotBits) == TapeNameTable::kSlots, "one hash bit per slot bit");

std::size_t nameSlot(const std::uint8_t* bytes, std::size_t length) {
  return static_cast<std::size_t>(hashShortText(bytes, length) >> (64 - kNameSlotBits));
}

}  // namespace

void resetNameTable(TapeNameTable& table) {
  table.count = 0;
  table.epoch += 1;
  if (table.epoch == 0) {
    // After 2^32 generations the oldest epochs come round again.
    std::memset(table.entries, 0, sizeof table.entries);
    table.epoch = 1;
  }
}

void resetShapeTable(TapeShapeTable& table) {
  table.count = 0;
  table.scriptsUsed = 0;
  table.epoch += 1;
  if (table.epoch == 0) {
    std::memset(table.entries, 0, sizeof table.entries);
    table.epoch = 1;
  }
}

// Blocks above this are returned after the call rather than kept for the next one.
constexpr std::uint64_t kMaxKeptBufferCapacity = std::uint64_t{1} << 20;

void recycleTapeBuffers(TapeBuffers& buffers) {
  for (ByteBuffer* buffer : {&buffers.ops, &buffers.eightBytes, &buffers.latin1, &buffers.utf16,
                             &buffers.side, &buffers.bytes}) {
    if (buffer->capacity > kMaxKeptBufferCapacity) releaseByteBuffer(*buffer);
    buffer->length = 0;
  }
  buffers.sideCount = 0;
}

void releaseTapeBuffers(TapeBuffers& buffers) {
  releaseByteBuffer(buffers.ops);
  releaseByteBuffer(buffers.eightBytes);
  releaseByteBuffer(buffers.latin1);
  releaseByteBuffer(buffers.utf16);
  releaseByteBuffer(buffers.side);
  releaseByteBuffer(buffers.bytes);
}

ErrorCode TapeSink::putWord(std::int32_t word) {
  ByteBuffer& ops = tape_.ops;
  if (ops.capacity - ops.length >= sizeof word) {
    std::memcpy(ops.data + ops.length, &word, sizeof word);
    ops.length += sizeof word;
    return ErrorCode::Ok;
  }
  return carried(appendBytes(ops, &word, sizeof word));
}

// One word: the op and an operand below kTapeOperandLimit (the caller makes sure).
ErrorCode TapeSink::putOp(TapeOp op, std::uint32_t operand) {
  return putWord(static_cast<std::int32_t>((operand << kTapeOpBits) | std::uint32_t(op)));
}

// A count or index beyond one word's operand is beyond any tape worth building.
ErrorCode TapeSink::putCountOp(TapeOp op, std::uint32_t count) {
  if (count >= kTapeOperandLimit) return kTapeCannotCarry;
  return putOp(op, count);
}

ErrorCode TapeSink::putEightBytes(TapeOp op, const void* bytes) {
  ETF_TRY(putWord(op));
  return carried(appendShortBytes(tape_.eightBytes, bytes, 8));
}

ErrorCode TapeSink::putSideValue(TapeOp op, napi_value value) {
  if (tape_.sideCount == UINT32_MAX) return kTapeCannotCarry;
  ETF_TRY(carried(appendShortBytes(tape_.side, &value, sizeof value)));
  tape_.sideCount += 1;
  return putWord(op);
}

ErrorCode TapeSink::makeInteger(std::int32_t number, Value*) {
  constexpr std::int32_t kSmallLimit = std::int32_t{1} << (31 - kTapeOpBits);
  if (number >= -kSmallLimit && number < kSmallLimit) {
    return putOp(TAPE_SMALL_INT, static_cast<std::uint32_t>(number));
  }
  ETF_TRY(putWord(TAPE_INT));
  return putWord(number);
}

// As makeInteger for each, with room for the widest case taken once.
ErrorCode TapeSink::putIntegers(Array&, std::uint32_t, const std::int32_t* numbers,
                                std::uint32_t count) {
  constexpr std::int32_t kSmallLimit = std::int32_t{1} << (31 - kTapeOpBits);
  ByteBuffer& ops = tape_.ops;
  const std::uint64_t widest = std::uint64_t{count} * 2 * sizeof(std::int32_t);
  if (ops.capacity - ops.length < widest) ETF_TRY(carried(reserveBytes(ops, widest)));
  std::uint8_t* out = ops.data + ops.length;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::int32_t number = numbers[i];
    std::int32_t word;
    if (number >= -kSmallLimit && number < kSmallLimit) {
      word = static_cast<std::int32_t>((static_cast<std::uint32_t>(number) << kTapeOpBits) |
                                       std::uint32_t(TAPE_SMALL_INT));
    } else {
      word = TAPE_INT;
      std::memcpy(out, &word, sizeof word);
      out += sizeof word;
      word = number;
    }
    std::memcpy(out, &word, sizeof word);
    out += sizeof word;
  }
  ops.length = static_cast<std::uint64_t>(out - ops.data);
  return ErrorCode::Ok;
}

ErrorCode TapeSink::makeAtomWord(AtomWord word, Value*) {
  switch (word) {
    case AtomWord::True: return putWord(TAPE_TRUE);
    case AtomWord::False: return putWord(TAPE_FALSE);
    default: return putWord(TAPE_NULL);
  }
}

ErrorCode TapeSink::putTextByHost(const std::uint8_t* bytes, std::size_t length,
                                  AtomEncoding encoding, TextUse use) {
  napi_value text;
  ETF_TRY(etf::makeText(state_, bytes, length, encoding, &text));
  return putSideValue(use == TextUse::Name ? TAPE_SIDE_NAME : TAPE_SIDE_VALUE, text);
}

ErrorCode TapeSink::putLatin1Text(const std::uint8_t* bytes, std::size_t length, TextUse use) {
  ByteBuffer& pool = tape_.latin1;
  if (pool.length + length > kMaxPoolUnits) return kTapeCannotCarry;
  // Empty text takes nothing from the pool, which may have no block yet.
  if (length - 1 < kMaxPooledUnits && length <= pool.capacity - pool.length) {
    copyShortText(pool.data + pool.length, bytes, length);
    pool.length += length;
  } else if (length != 0) {
    ETF_TRY(carried(appendShortBytes(pool, bytes, length)));
  }
  TapeOp op = use == TextUse::Name ? nameOp(TAPE_LATIN1_TEXT) : TAPE_LATIN1_TEXT;
  return putOp(op, static_cast<std::uint32_t>(length));
}

// Well-formed UTF-8 with a byte of 0x80 or above goes to the UTF-16 pool; anything else
// is the host's to decode, so that its replacement characters stay the host's.
ErrorCode TapeSink::putNonAsciiUtf8Text(const std::uint8_t* bytes, std::size_t length,
                                        std::size_t asciiLength, TextUse use) {
  ByteBuffer& pool = tape_.utf16;
  if (pool.length / 2 + length > kMaxPoolUnits) return kTapeCannotCarry;
  ETF_TRY(carried(reserveBytes(pool, std::uint64_t{length} * 2)));
  auto* units = reinterpret_cast<char16_t*>(pool.data + pool.length);
  for (std::size_t i = 0; i < asciiLength; ++i) units[i] = bytes[i];
  std::size_t tail =
      transcodeUtf8ToUtf16(bytes + asciiLength, length - asciiLength, units + asciiLength);
  if (tail == kNotWellFormed || asciiLength + tail > kMaxPooledUnits) {
    return putTextByHost(bytes, length, AtomEncoding::Utf8, use);
  }
  pool.length += (asciiLength + tail) * 2;
  TapeOp op = use == TextUse::Name ? nameOp(TAPE_UTF16_TEXT) : TAPE_UTF16_TEXT;
  return putOp(op, static_cast<std::uint32_t>(asciiLength + tail));
}

ErrorCode TapeSink::putNewText(const std::uint8_t* bytes, std::size_t length,
                               AtomEncoding encoding, TextUse use) {
  if (length > kMaxPoolableUtf8Bytes) return putTextByHost(bytes, length, encoding, use);
  if (encoding == AtomEncoding::Utf8) {
    std::size_t asciiLength = asciiLengthOf(bytes, length);
    if (asciiLength != length) return putNonAsciiUtf8Text(bytes, length, asciiLength, use);
  }
  // One unit per byte from here on: ASCII is the same text read as Latin-1, which the
  // host copies without looking at it again.
  if (length > kMaxPooledUnits) return putTextByHost(bytes, length, AtomEncoding::Latin1, use);
  return putLatin1Text(bytes, length, use);
}

// Text that is likely to repeat: once made, later occurrences name it by index.
bool TapeSink::putPredictedKey(std::int32_t previous, const std::uint8_t* bytes,
                               std::size_t length, std::uint8_t latin1, std::int32_t* index,
                               std::int32_t* slot) {
  TapeNameTable& table = names_;
  std::uint16_t next = table.entries[previous].nextSlot;
  const TapeNameTable::Entry& entry = table.entries[next];
  if (entry.epoch != table.epoch || entry.length != length || entry.latin1 != latin1 ||
      !sameShortText(entry.text(), bytes, length)) {
    return false;
  }
  *index = static_cast<std::int32_t>(entry.index);
  *slot = next;
  return true;
}

ErrorCode TapeSink::putNameText(const std::uint8_t* bytes, std::size_t length,
                                AtomEncoding encoding, std::int32_t* index, std::int32_t* slot) {
  TapeNameTable& table = names_;
  *index = -1;
  *slot = -1;
  if (length > TapeNameTable::kMaxNameLength) return putNewText(bytes, length, encoding, TextUse::Value);
  auto latin1 = static_cast<std::uint8_t>(encoding == AtomEncoding::Latin1);
  std::size_t home = nameSlot(bytes, length);
  TapeNameTable::Entry* free = nullptr;
  for (unsigned probe = 0; probe < TapeNameTable::kProbes; ++probe) {
    std::size_t at = (home + probe) & (TapeNameTable::kSlots - 1);
    TapeNameTable::Entry& entry = table.entries[at];
    if (entry.epoch != table.epoch) {
      free = &entry;
      break;
    }
    if (entry.length == length && entry.latin1 == latin1 &&
        sameShortText(entry.text(), bytes, length)) {
      *index = static_cast<std::int32_t>(entry.index);
      *slot = static_cast<std::int32_t>(at);
      return putOp(TAPE_NAME, entry.index);
    }
  }
  // A full table, or a crowded neighbourhood, leaves the text unnamed.
  if (free == nullptr || table.count >= TapeNameTable::kMaxNames) {
    return putNewText(bytes, length, encoding, TextUse::Value);
  }
  ETF_TRY(putNewText(bytes, length, encoding, TextUse::Name));
  free->epoch = table.epoch;
  free->index = table.count;
  free->length = static_cast<std::uint8_t>(length);
  free->latin1 = latin1;
  free->nextSlot = 0;
  free->childShape = 0;
  free->keyHeader = 0;
  std::memcpy(free->term + TapeNameTable::kMaxKeyHeader, bytes, length);
  *index = static_cast<std::int32_t>(table.count);
  *slot = static_cast<std::int32_t>(free - table.entries);
  table.slotOfName[table.count] = static_cast<std::uint16_t>(*slot);
  table.count += 1;
  return ErrorCode::Ok;
}

ErrorCode TapeSink::putBinary(const std::uint8_t* bytes, std::size_t length) {
  if (length > kMaxPooledBinary) {
    napi_value buffer;
    ETF_TRY(makeBinaryCopy(state_, bytes, length, &buffer));
    return putSideValue(TAPE_SIDE_VALUE, buffer);
  }
  if (length != 0) ETF_TRY(carried(appendBytes(tape_.bytes, bytes, length)));
  return putOp(TAPE_BINARY, static_cast<std::uint32_t>(length));
}

ErrorCode TapeSink::makeBitString(const std::uint8_t* bytes, std::uint32_t byteCount,
                                  std::uint8_t bits, Value*) {
  napi_value factory;
  ETF_TRY(obtainTermFactory(state_, &factory));
  napi_value bitString;
  ETF_TRY(makeBitStringValue(state_, factory, bytes, byteCount, bits, &bitString));
  return putSideValue(TAPE_SIDE_VALUE, bitString);
}

// Under erlangTypes a binary is a Buffer and an atom the ATOM op before its name.
ErrorCode TapeSink::putBinaryText(const std::uint8_t* bytes, std::size_t length,
                                  AtomEncoding encoding) {
  if (erlangTypes_) return putBinary(bytes, length);
  return putNewText(bytes, length, encoding, TextUse::Value);
}

ErrorCode TapeSink::putAtomText(const std::uint8_t* bytes, std::size_t length,
                                AtomEncoding encoding) {
  if (erlangTypes_) ETF_TRY(putWord(TAPE_ATOM));
  std::int32_t index;
  std::int32_t slot;
  return putNameText(bytes, length, encoding, &index, &slot);
}

// A key the name table cannot hold is stored once, as the key of a fresh property: made
// as a property key, the engine takes it as it is, where a pooled or plain string would
// first be looked up among the property keys, copied in and left behind. Term maps keep
// their keys as values.
ErrorCode TapeSink::putLargeMapKey(const std::uint8_t* bytes, std::size_t length,
                                   AtomEncoding encoding) {
  if (propertyKeys_ == PropertyKeys::Unknown) {
    propertyKeys_ = !erlangTypes_ && hostMakesPropertyKeys() ? PropertyKeys::Made : PropertyKeys::None;
  }
  if (propertyKeys_ == PropertyKeys::None || propertyKeysLeft_ == 0) {
    return putNewText(bytes, length, encoding, TextUse::Value);
  }
  propertyKeysLeft_ -= 1;
  // ASCII is the same text read as Latin-1, found here at the cost of a word or two.
  if (encoding == AtomEncoding::Utf8 && asciiLengthOf(bytes, length) == length) {
    encoding = AtomEncoding::Latin1;
  }
  napi_value key;
  ETF_TRY(makePropertyKey(state_, bytes, length, encoding, &key));
  return putSideValue(TAPE_SIDE_VALUE, key);
}

ErrorCode TapeSink::putKeyText(const std::uint8_t* bytes, std::size_t length,
                               AtomEncoding encoding, std::uint32_t headerLength) {
  Object& object = *keyOwner_;
  // The keys of a map this large mostly differ from one another: named, they would fill
  // the table and end the generation, losing every name and shape kept for other maps.
  if (object.pairCount > kMaxNamedMapPairs) return putLargeMapKey(bytes, length, encoding);
  std::int32_t index;
  std::int32_t slot;
  auto latin1 = static_cast<std::uint8_t>(encoding == AtomEncoding::Latin1);
  std::int32_t previous = object.lastKeySlot;
  if (previous >= 0 && length <= TapeNameTable::kMaxNameLength &&
      putPredictedKey(previous, bytes, length, latin1, &index, &slot)) {
    ETF_TRY(putOp(TAPE_NAME, static_cast<std::uint32_t>(index)));
  } else {
    ETF_TRY(putNameText(bytes, length, encoding, &index, &slot));
    if (previous >= 0 && slot >= 0) {
      names_.entries[previous].nextSlot = static_cast<std::uint16_t>(slot);
    }
  }
  object.lastKeySlot = slot;
  noteKey(index);
  if (slot < 0) return ErrorCode::Ok;
  TapeNameTable::Entry& entry = names_.entries[slot];
  context_ = &entry.childShape;
  if (headerLength == 0) return ErrorCode::Ok;
  // The name's text is this text, so its header differs from the one kept only by the
  // tag: the length follows from the text's.
  std::uint8_t* header = entry.term + TapeNameTable::kMaxKeyHeader - headerLength;
  const std::uint8_t* term = bytes - headerLength;
  if (entry.keyHeader != headerLength || header[0] != term[0]) {
    std::memcpy(header, term, headerLength);
    entry.keyHeader = static_cast<std::uint8_t>(headerLength);
  }
  return ErrorCode::Ok;
}

// Expected keys.

bool TapeSink::predictKey(Object& object, const std::uint8_t** term, std::uint32_t* termLength) {
  const std::uint8_t* at = object.expected;
  if (at == nullptr) return false;
  *termLength = at[1];
  *term = at + TapeShapeTable::kScriptEntryHead;
  return true;
}

ErrorCode TapeSink::takePredictedKey(Object& object, Value*) {
  const std::uint8_t* at = object.expected;
  std::uint16_t index;
  std::uint16_t slot;
  std::memcpy(&index, at + 2, sizeof index);
  std::memcpy(&slot, at + 4, sizeof slot);
  object.expected = at + at[0];
  object.keyCount += 1;
  context_ = &names_.entries[slot].childShape;
  return putOp(TAPE_NAME, index);
}

// The script of a shape from its names' key terms; none while a name has not been read
// as a plain key.
void TapeSink::writeKeyScript(std::uint32_t id) {
  TapeShapeTable& table = shapes_;
  std::uint8_t* at = table.scripts + table.scriptAt[id] - 1;
  table.scriptReady[id] = 0;
  for (std::uint32_t i = 0; i < table.keyCounts[id]; ++i) {
    std::uint16_t index = table.keys[id][i];
    std::uint16_t slot = names_.slotOfName[index];
    const TapeNameTable::Entry& entry = names_.entries[slot];
    if (entry.keyHeader == 0) return;
    auto termLength = static_cast<std::uint8_t>(entry.keyHeader + entry.length);
    auto entryLength = static_cast<std::uint8_t>(TapeShapeTable::kScriptEntryRoom + entry.length);
    at[0] = entryLength;
    at[1] = termLength;
    std::memcpy(at + 2, &index, sizeof index);
    std::memcpy(at + 4, &slot, sizeof slot);
    std::memcpy(at + TapeShapeTable::kScriptEntryHead, entry.keyTerm(), termLength);
    at += entryLength;
  }
  table.scriptReady[id] = 1;
}

// The keys matched so far become pending, as if each had been read on its own.
void TapeSink::missPrediction(Object& object) {
  const std::uint16_t* keys = shapes_.keys[object.predicted];
  std::uint32_t hash = object.keysHash;
  for (std::uint32_t i = 0; i < object.keyCount; ++i) {
    pendingKeys_.keys[object.keysAt + i] = keys[i];
    hash = (hash ^ keys[i]) * kKeysHashPrime;
  }
  object.keysHash = hash;
  if (object.keyCount != 0) {
    object.lastKeySlot = names_.slotOfName[keys[object.keyCount - 1]];
  }
  object.predicted = -1;
  object.expected = nullptr;
}

// Shapes.

ErrorCode TapeSink::announcePairs(Object& object, std::uint32_t count) {
  object.opIndex = static_cast<std::uint32_t>(tape_.ops.length / sizeof(std::int32_t));
  object.pairCount = count;
  PendingKeys& pending = pendingKeys_;
  // A term map is no object of properties: it has no shape.
  object.shapeable = !erlangTypes_ && count != 0 && count <= TapeShapeTable::kMaxKeys &&
                     pending.top + count <= PendingKeys::kCapacity;
  object.shapeCell = context_;
  if (object.shapeable) {
    object.keysHash = kKeysHashBasis ^ count;
    object.keysAt = pending.top;
    pending.top += count;
    // A shape made before this map began, in this call or an earlier one: the builder
    // knows it by the time it reads the map.
    std::uint32_t expected = context_ != nullptr ? *context_ : 0;
    if (expected != 0 && expected <= shapes_.count && shapes_.keyCounts[expected - 1] == count &&
        shapes_.scriptReady[expected - 1] != 0) {
      object.predicted = static_cast<std::int32_t>(expected - 1);
      object.expected = shapes_.scripts + shapes_.scriptAt[expected - 1] - 1;
    }
  }
  return putCountOp(TAPE_OBJECT, count);
}

void TapeSink::noteKey(std::int32_t index) {
  Object& object = *keyOwner_;
  if (!object.shapeable) return;
  if (index < 0 || object.keyCount == object.pairCount) {
    object.shapeable = false;
    pendingKeys_.top = object.keysAt;
    return;
  }
  pendingKeys_.keys[object.keysAt + object.keyCount] = static_cast<std::uint16_t>(index);
  object.keysHash = (object.keysHash ^ static_cast<std::uint32_t>(index)) * kKeysHashPrime;
  object.keyCount += 1;
}

ErrorCode TapeSink::finishObject(Object& object, Value*) {
  context_ = object.shapeCell;  // for the next element of the list holding this map
  if (!object.shapeable) return ErrorCode::Ok;
  pendingKeys_.top = object.keysAt;
  if (object.predicted >= 0) {
    writeShapeOp(object, TAPE_SHAPED_OBJECT, static_cast<std::uint32_t>(object.predicted));
    // Again: a map within this one, in the same place, may have left its own shape.
    *object.shapeCell = static_cast<std::uint16_t>(object.predicted + 1);
    return ErrorCode::Ok;
  }
  // Keys that were no names (numbers, the words true, false and nil) left gaps.
  if (object.keyCount != object.pairCount) return ErrorCode::Ok;
  std::int32_t shape = settleShape(object);
  if (shape >= 0 && object.shapeCell != nullptr) {
    *object.shapeCell = static_cast<std::uint16_t>(shape + 1);
  }
  return ErrorCode::Ok;
}

void TapeSink::writeShapeOp(const Object& object, TapeOp op, std::uint32_t operand) {
  auto word = static_cast<std::int32_t>((operand << kTapeOpBits) | std::uint32_t(op));
  std::memcpy(tape_.ops.data + std::uint64_t{object.opIndex} * sizeof word, &word, sizeof word);
}

namespace {

bool sameKeys(const std::uint16_t* a, const std::uint16_t* b, std::uint32_t count) {
  std::uint32_t difference = 0;
  for (std::uint32_t i = 0; i < count; ++i) difference |= std::uint32_t{a[i]} ^ b[i];
  return difference == 0;
}

}  // namespace

// The map's op becomes SHAPED_OBJECT of its shape when the shape is known, SHAPE_OBJECT
// when the shape is new; a full table leaves it OBJECT. Shapes are numbered as maps
// finish, innermost first, which is also the order in which the builder finishes them.
// Gives the shape's id, or -1 when the map has none.
std::int32_t TapeSink::settleShape(const Object& object) {
  TapeShapeTable& table = shapes_;
  const std::uint16_t* keys = pendingKeys_.keys + object.keysAt;
  std::uint32_t count = object.pairCount;
  std::uint32_t hash = object.keysHash;
  TapeShapeTable::Entry* free = nullptr;
  for (unsigned probe = 0; probe < TapeShapeTable::kProbes; ++probe) {
    TapeShapeTable::Entry& entry = table.entries[(hash + probe) & (TapeShapeTable::kSlots - 1)];
    if (entry.epoch != table.epoch) {
      free = &entry;
      break;
    }
    if (entry.hash == hash && entry.keyCount == count && sameKeys(table.keys[entry.id], keys, count)) {
      // The key terms of this map, which the script did not predict, or which had none.
      if (table.scriptAt[entry.id] != 0) writeKeyScript(entry.id);
      // A map within this one made the shape: the builder does not know it yet.
      if (entry.call == table.call && entry.opIndex > object.opIndex) return entry.id;
      writeShapeOp(object, TAPE_SHAPED_OBJECT, entry.id);
      return entry.id;
    }
  }
  if (free == nullptr || table.count >= TapeShapeTable::kMaxShapes) return -1;
  auto id = static_cast<std::uint16_t>(table.count);
  *free = TapeShapeTable::Entry{table.epoch, hash, id, static_cast<std::uint16_t>(count),
                                table.call, object.opIndex};
  std::memcpy(table.keys[id], keys, count * sizeof *keys);
  table.keyCounts[id] = static_cast<std::uint16_t>(count);
  table.count += 1;
  std::uint32_t room = count * TapeShapeTable::kScriptEntryRoom;
  for (std::uint32_t i = 0; i < count; ++i) {
    room += names_.entries[names_.slotOfName[keys[i]]].length;
  }
  table.scriptAt[id] = 0;
  table.scriptReady[id] = 0;
  if (room <= TapeShapeTable::kScriptBytes - table.scriptsUsed) {
    table.scriptAt[id] = table.scriptsUsed + 1;
    table.scriptsUsed += room;
    writeKeyScript(id);
  }
  writeShapeOp(object, TAPE_SHAPE_OBJECT, count);
  return id;
}

ErrorCode TapeSink::putDecimalText(bool negative, std::uint64_t magnitude) {
  char digits[21];
  std::size_t start = sizeof digits;
  do {
    digits[--start] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  // BigInt has no negative zero: a minus sign on zero digits reads as 0.
  if (negative && !(sizeof digits - start == 1 && digits[start] == '0')) digits[--start] = '-';
  return putNewText(reinterpret_cast<const std::uint8_t*>(digits + start), sizeof digits - start,
                    AtomEncoding::Latin1, TextUse::Value);
}

// Under erlangTypes an integer is a number wherever it is a safe integer, whatever its
// tag said: the builder makes BIG64 and NEGATIVE_BIG64 numbers where they are.
ErrorCode TapeSink::makeBigInteger(bool negative, const std::uint8_t* digits,
                                   std::uint32_t digitCount, Value* value) {
  if (erlangTypes_) {
    digitCount = significantDigitCount(digits, digitCount);
    std::uint64_t magnitude = digitCount <= kMaxTapeDigits ? smallMagnitude(digits, digitCount) : 0;
    if (digitCount <= kMaxTapeDigits && magnitude <= kMaxSafeInteger) {
      if (magnitude <= 0x7FFFFFFF) {
        auto number = static_cast<std::int32_t>(magnitude);
        return makeInteger(negative ? -number : number, value);
      }
      return putEightBytes(negative ? TAPE_NEGATIVE_BIG64 : TAPE_BIG64, &magnitude);
    }
  }
  if (digitCount > kMaxTapeDigits) {
    napi_value big;
    ETF_TRY(etf::makeBigInteger(state_, negative, digits, digitCount, bigintsAsStrings_, &big));
    return putSideValue(TAPE_SIDE_VALUE, big);
  }
  std::uint64_t magnitude = digitCount == kMaxTapeDigits ? littleEndian64(digits) : 0;
  if (digitCount != kMaxTapeDigits) {
    for (std::uint32_t i = digitCount; i > 0; --i) magnitude = (magnitude << 8) | digits[i - 1];
  }
  if (bigintsAsStrings_) return putDecimalText(negative, magnitude);
  return putEightBytes(negative ? TAPE_NEGATIVE_BIG64 : TAPE_BIG64, &magnitude);
}

// A pass that meets more than kMaxArrayLength elements fails before the builder runs,
// so the count only has to fit the operand when the tape is read at all.
ErrorCode TapeSink::beginArray(std::uint32_t count, std::uint32_t, Array* array) {
  static_assert(kMaxArrayLength < kTapeOperandLimit, "an array's count fits its op word");
  array->opIndex = static_cast<std::uint32_t>(tape_.ops.length / sizeof(std::int32_t));
  array->count = count;
  return putOp(TAPE_ARRAY, count < kTapeOperandLimit ? count : kTapeOperandLimit - 1);
}

// An array of small integers alone, or of doubles alone, is marked as such, so that the
// builder fills it in a loop of its own; the doubles' words are dropped.
ErrorCode TapeSink::finishArray(Array& array, Value*) {
  constexpr std::uint32_t kMinRun = 2;
  std::uint32_t count = array.count;
  auto* words = reinterpret_cast<std::int32_t*>(tape_.ops.data) + array.opIndex;
  std::uint64_t wordCount = tape_.ops.length / sizeof(std::int32_t) - array.opIndex - 1;
  if (count < kMinRun || wordCount != count) return ErrorCode::Ok;
  std::int32_t first = words[1] & ((1 << kTapeOpBits) - 1);
  if (first != TAPE_SMALL_INT && first != TAPE_DOUBLE) return ErrorCode::Ok;
  for (std::uint32_t i = 2; i <= count; ++i) {
    if ((words[i] & ((1 << kTapeOpBits) - 1)) != first) return ErrorCode::Ok;
  }
  TapeOp op = first == TAPE_SMALL_INT ? TAPE_SMALL_INT_ARRAY : TAPE_DOUBLE_ARRAY;
  words[0] = static_cast<std::int32_t>((count << kTapeOpBits) | std::uint32_t(op));
  if (op == TAPE_DOUBLE_ARRAY) tape_.ops.length -= std::uint64_t{count} * sizeof(std::int32_t);
  return ErrorCode::Ok;
}

ErrorCode TapeSink::beginTuple(std::uint32_t count, std::uint32_t reserve, Array* array) {
  if (!erlangTypes_) return beginArray(count, reserve, array);
  array->opIndex = static_cast<std::uint32_t>(tape_.ops.length / sizeof(std::int32_t));
  array->count = count;
  return putOp(TAPE_TUPLE, count < kTapeOperandLimit ? count : kTapeOperandLimit - 1);
}

// The op word of a list whose length or kind its tail settled; the length is at most
// kMaxArrayLength, which fits.
void TapeSink::rewriteOp(const Array& array, TapeOp op, std::uint32_t operand) {
  auto word = static_cast<std::int32_t>((operand << kTapeOpBits) | std::uint32_t(op));
  std::memcpy(tape_.ops.data + std::uint64_t{array.opIndex} * sizeof word, &word, sizeof word);
}

ErrorCode TapeSink::setArrayLength(Array& array, std::uint32_t length) {
  array.count = length;
  rewriteOp(array, TAPE_ARRAY, length);
  return ErrorCode::Ok;
}

ErrorCode TapeSink::beginPair(Object& object, PairKind kind) {
  keyOwner_ = &object;
  context_ = nullptr;  // until the key turns out to be a name
  if (kind != PairKind::Ordinary && object.shapeable) {
    object.shapeable = false;
    pendingKeys_.top = object.keysAt;
  }
  switch (kind) {
    case PairKind::Ordinary: return ErrorCode::Ok;
    case PairKind::Converted: return putWord(TAPE_CONVERTED_PAIR);
    case PairKind::Proto: return putWord(TAPE_PROTO_PAIR);
  }
  return ErrorCode::Ok;
}

ErrorCode TapeSink::beginIdentifier(IdentifierKind kind, Object*) {
  switch (kind) {
    case IdentifierKind::Pid: return putWord(TAPE_PID);
    case IdentifierKind::Port: return putWord(TAPE_PORT);
    case IdentifierKind::WidePort: return putOp(TAPE_PORT, 1);
    case IdentifierKind::OldReference: return putWord(TAPE_OLD_REFERENCE);
    case IdentifierKind::Reference: return putWord(TAPE_REFERENCE);
    case IdentifierKind::Export: return putWord(TAPE_EXPORT);
  }
  return ErrorCode::Ok;
}

ErrorCode writeWholeTape(TermReader& reader, TapeSink& sink) {
  TermGrammar<TapeSink> grammar(reader, sink);
  TapeSink::Value value;
  return grammar.decodeWholeTerm(&value);
}

}  // namespace etf
