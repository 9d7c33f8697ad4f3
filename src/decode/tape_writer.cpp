/*
 * Turns one encoded term into tape words by recursive descent. A term's tag byte picks a write
 * function, which consumes the payload from the shared reader and appends an op to the tape, with
 * any text, eight-byte slot or host-made value going to its own buffer. Containers and identifiers
 * recurse through writeTapeTerm, and map pairs send their keys through writeTapeMapKey. The side
 * buffers carry no offsets, so entries must be appended in the same order as the ops that use
 * them. The first failing step ends the whole pass and leaves the tape partly written, so its
 * contents count only after Ok.
 */
#include "tape_writer.h"

#include <cstring>
#include <optional>

#include "atom_words.h"
#include "binding/host_table.h"
#include "compress/compressed_envelope.h"
#include "map_keys.h"
#include "old_float.h"
#include "term_handlers.h"
#include "term_tags.h"
#include "utf8_text.h"

namespace etf {
namespace {

// V8 makes a substring of 13 units or more as a slice that keeps its whole parent alive,
// so a longer pooled text would pin every other text of the call for as long as the
// caller keeps it. Shorter substrings are copies; longer text is made by the host on its
// own, as the direct decoder makes it.
constexpr std::size_t kMaxPooledUnits = 12;
// UTF-8 takes at most three bytes per UTF-16 unit: longer non-ASCII text can never pool.
constexpr std::size_t kMaxPoolableUtf8Bytes = kMaxPooledUnits * 3;
// Each pool becomes one string, which must stay well inside the host's string limit.
constexpr std::uint64_t kMaxPoolUnits = std::uint64_t{1} << 28;

// Same bounds as the direct decoder (container_terms.cpp).
constexpr std::uint32_t kMaxArrayLength = std::uint32_t{1} << 26;


// Declared early because map pairs and the tag dispatch call each other: a key may itself be a
// container.
ErrorCode writeTapeMapKey(TapeWriter& writer);

// Tape growth failing is the tape's limit, not the input's: the direct decoder takes over.
ErrorCode carried(ErrorCode code) { return code == ErrorCode::Ok ? code : kTapeCannotCarry; }

// Nearly every op passes through here, so a word that fits the spare capacity is copied inline and
// the growing append is left for a full buffer. The subtraction cannot wrap, since length never
// exceeds capacity.
ErrorCode putWord(TapeWriter& writer, std::int32_t word) {
  ByteBuffer& ops = writer.ops;
  if (ops.capacity - ops.length >= sizeof word) {
    std::memcpy(ops.data + ops.length, &word, sizeof word);
    ops.length += sizeof word;
    return ErrorCode::Ok;
  }
  return carried(appendBytes(ops, &word, sizeof word));
}

// One word: the op and an operand below kTapeOperandLimit (the caller makes sure).
ErrorCode putOp(TapeWriter& writer, TapeOp op, std::uint32_t operand) {
  // The shift is done unsigned, so negative operands are well defined: -1 becomes 0xFFFFFFFF,
  // shifts to 0xFFFFFFE0 and with op 1 gives 0xFFFFFFE1. A signed shift right by 5 reads -1 back.
  return putWord(writer, static_cast<std::int32_t>((operand << kTapeOpBits) | std::uint32_t(op)));
}

// A count or index beyond one word's operand is beyond any tape worth building.
ErrorCode putCountOp(TapeWriter& writer, TapeOp op, std::uint32_t count) {
  // The limit is 2^27. A larger count would lose its top bits in the shift and describe a
  // different container.
  if (count >= kTapeOperandLimit) return kTapeCannotCarry;
  return putOp(writer, op, count);
}

// One bit of the 27-bit operand holds the sign, so -67108864 to 67108863 take one word. 67108864
// needs the two-word form.
ErrorCode putInteger(TapeWriter& writer, std::int32_t value) {
  constexpr std::int32_t kSmallLimit = std::int32_t{1} << (31 - kTapeOpBits);
  if (value >= -kSmallLimit && value < kSmallLimit) {
    return putOp(writer, TAPE_SMALL_INT, static_cast<std::uint32_t>(value));
  }
  ETF_TRY(putWord(writer, TAPE_INT));
  return putWord(writer, value);
}

// The value goes to its own buffer as eight raw bytes in memory order, and the op word carries no
// operand. The n-th eight-byte op therefore belongs to the n-th slot, whether it is a double or a
// magnitude.
ErrorCode putEightBytes(TapeWriter& writer, TapeOp op, const void* bytes) {
  ETF_TRY(putWord(writer, op));
  return carried(appendShortBytes(writer.eightBytes, bytes, 8));
}

ErrorCode putDouble(TapeWriter& writer, double number) {
  return putEightBytes(writer, TAPE_DOUBLE, &number);
}

// Stores the handle itself, not the value behind it, so the handle scope it was made in must stay
// open until the side values have been read.
ErrorCode putSideValue(TapeWriter& writer, TapeOp op, napi_value value) {
  if (writer.sideCount == UINT32_MAX) return kTapeCannotCarry;
  ETF_TRY(carried(appendShortBytes(writer.side, &value, sizeof value)));
  writer.sideCount += 1;
  return putWord(writer, op);
}

// Name marks text that takes the next name index. Each Name op must be matched by one step of the
// table's count, or all later TAPE_NAME indexes point at the wrong text.
enum class TextUse : std::uint8_t { Value, Name };

// Callers pass one of the three value ops for text, so the default branch stands for
// TAPE_SIDE_VALUE.
TapeOp textOp(TapeOp valueOp, TextUse use) {
  if (use == TextUse::Value) return valueOp;
  switch (valueOp) {
    case TAPE_LATIN1_TEXT: return TAPE_LATIN1_NAME;
    case TAPE_UTF16_TEXT: return TAPE_UTF16_NAME;
    default: return TAPE_SIDE_NAME;
  }
}

// Text made here never touches the pools. As a Name it still takes an index, so a later occurrence
// reuses the same host value.
ErrorCode putTextByHost(TapeWriter& writer, const std::uint8_t* bytes, std::size_t length,
                        AtomEncoding encoding, TextUse use) {
  napi_value text;
  ETF_TRY(makeText(writer.reader, bytes, length, encoding, &text));
  return putSideValue(writer, textOp(TAPE_SIDE_VALUE, use), text);
}

// Expects one unit per byte and a length already held to kMaxPooledUnits, which also makes the
// narrowing to 32 bits lossless.
ErrorCode putLatin1Text(TapeWriter& writer, const std::uint8_t* bytes, std::size_t length,
                        TextUse use) {
  if (writer.latin1.length + length > kMaxPoolUnits) return kTapeCannotCarry;
  ETF_TRY(carried(appendBytes(writer.latin1, bytes, length)));
  return putOp(writer, textOp(TAPE_LATIN1_TEXT, use), static_cast<std::uint32_t>(length));
}

// Well-formed UTF-8 with a byte of 0x80 or above goes to the UTF-16 pool; anything else
// is the host's to decode, so that its replacement characters stay the host's.
ErrorCode putNonAsciiUtf8Text(TapeWriter& writer, const std::uint8_t* bytes, std::size_t length,
                              std::size_t asciiLength, TextUse use) {
  ByteBuffer& pool = writer.utf16;
  // The pool's length is in bytes, hence the division by two. The input's byte count stands in for
  // its unit count, because UTF-8 never yields more units than bytes.
  if (pool.length / 2 + length > kMaxPoolUnits) return kTapeCannotCarry;
  // Space must be reserved before the write pointer is taken, since growing the buffer may move
  // it.
  ETF_TRY(carried(reserveBytes(pool, std::uint64_t{length} * 2)));
  auto* units = reinterpret_cast<char16_t*>(pool.data + pool.length);
  // ASCII bytes equal their UTF-16 units, so the prefix is widened directly and the transcoder
  // starts at the first byte of 0x80 or above.
  for (std::size_t i = 0; i < asciiLength; ++i) units[i] = bytes[i];
  std::size_t tail =
      transcodeUtf8ToUtf16(bytes + asciiLength, length - asciiLength, units + asciiLength);
  // The unit count is known only now: 12 three-byte characters fill 36 bytes and still fit, while
  // 13 two-byte characters take 26 bytes and go to the host. The units already written lie beyond
  // pool.length, so this way out leaves the pool unchanged.
  if (tail == kNotWellFormed || asciiLength + tail > kMaxPooledUnits) {
    return putTextByHost(writer, bytes, length, AtomEncoding::Utf8, use);
  }
  // This commits the units. For the bytes C3 A9 the prefix is 0 and the tail 1, so the pool grows
  // by two bytes and the operand is 1.
  pool.length += (asciiLength + tail) * 2;
  return putOp(writer, textOp(TAPE_UTF16_TEXT, use), static_cast<std::uint32_t>(asciiLength + tail));
}

ErrorCode putNewText(TapeWriter& writer, const std::uint8_t* bytes, std::size_t length,
                     AtomEncoding encoding, TextUse use) {
  // Long text leaves before its bytes are scanned, so at most 36 bytes are ever examined here.
  if (length > kMaxPoolableUtf8Bytes) return putTextByHost(writer, bytes, length, encoding, use);
  if (encoding == AtomEncoding::Utf8) {
    std::size_t asciiLength = asciiPrefixLength(bytes, length);
    if (asciiLength != length) return putNonAsciiUtf8Text(writer, bytes, length, asciiLength, use);
  }
  // One unit per byte from here on.
  if (length > kMaxPooledUnits) return putTextByHost(writer, bytes, length, encoding, use);
  // Pure ASCII UTF-8 joins Latin-1 text in the one-byte pool, as both give the same units.
  return putLatin1Text(writer, bytes, length, use);
}

// The shift keeps the top ten bits of the hash, 0 to 1023, which matches the 1024 slots. Changing
// kSlots means changing the shift too, and the mask works only for a power of two.
std::size_t nameSlot(const std::uint8_t* bytes, std::size_t length) {
  return static_cast<std::size_t>(hashShortText(bytes, length) >> 54) &
         (TapeNameTable::kSlots - 1);
}

// Text that is likely to repeat: once made, later occurrences name it by index.
ErrorCode putNameText(TapeWriter& writer, const std::uint8_t* bytes, std::size_t length,
                      AtomEncoding encoding) {
  TapeNameTable& table = writer.names;
  // Text over 32 bytes, or text arriving when the indexes have run out, is written as a plain
  // value. It takes no index, so the numbering of the other names is undisturbed.
  if (length > TapeNameTable::kMaxNameLength ||
      static_cast<std::uint32_t>(table.count) >= kTapeOperandLimit) {
    return putNewText(writer, bytes, length, encoding, TextUse::Value);
  }
  // Resetting index alone is enough: the other fields stay uninitialised and must not be read
  // while index is negative.
  if (!table.cleared) {
    for (TapeNameTable::Entry& entry : table.entries) entry.index = -1;
    table.cleared = true;
  }
  // The encoding is part of the match, because equal bytes can spell different text: C3 A9 is one
  // character in UTF-8 and two in Latin-1.
  auto latin1 = static_cast<std::uint8_t>(encoding == AtomEncoding::Latin1);
  TapeNameTable::Entry& entry = table.entries[nameSlot(bytes, length)];
  // The index test must come first, as it keeps the comparison away from the fields of an empty
  // slot.
  if (entry.index >= 0 && entry.length == length && entry.latin1 == latin1 &&
      std::memcmp(entry.bytes, bytes, length) == 0) {
    return putOp(writer, TAPE_NAME, static_cast<std::uint32_t>(entry.index));
  }
  // The slot is filled only once the text is on the tape, so it never names an index that was not
  // written.
  ETF_TRY(putNewText(writer, bytes, length, encoding, TextUse::Name));
  // The entry points into the input instead of copying it, so those bytes must outlive the pass.
  // Replacing an older entry does not invalidate its index: words already written still refer to
  // it, and that text simply gets a new index if it returns.
  entry = TapeNameTable::Entry{bytes, static_cast<std::uint32_t>(length), latin1, table.count};
  table.count += 1;
  return ErrorCode::Ok;
}

// true, false, nil and null are not strings.
ErrorCode putAtomText(TapeWriter& writer, const std::uint8_t* text, std::size_t length,
                      AtomEncoding encoding) {
  // Map keys come this way too, so a key spelled by one of these atoms is written as its op, not
  // as a name.
  switch (atomWordOf(text, length)) {
    case AtomWord::True: return putWord(writer, TAPE_TRUE);
    case AtomWord::False: return putWord(writer, TAPE_FALSE);
    case AtomWord::Null: return putWord(writer, TAPE_NULL);
    case AtomWord::None: break;
  }
  return putNameText(writer, text, length, encoding);
}

ErrorCode writeAtom16(TapeWriter& writer, AtomEncoding encoding) {
  std::uint16_t length;
  ETF_TRY(readU16BE(writer.reader, &length));
  const std::uint8_t* text;
  ETF_TRY(takeBytes(writer.reader, length, &text));
  return putAtomText(writer, text, length, encoding);
}

ErrorCode writeAtom8(TapeWriter& writer, AtomEncoding encoding) {
  std::uint8_t length;
  ETF_TRY(readU8(writer.reader, &length));
  const std::uint8_t* text;
  ETF_TRY(takeBytes(writer.reader, length, &text));
  return putAtomText(writer, text, length, encoding);
}

// Only binaries used as keys go through the name table. Ordinary binary values are written afresh
// each time, without a hash or a slot.
ErrorCode writeBinary(TapeWriter& writer, TextUse use) {
  std::uint32_t length;
  ETF_TRY(readU32BE(writer.reader, &length));
  const std::uint8_t* bytes;
  ETF_TRY(takeBytes(writer.reader, length, &bytes));
  if (use == TextUse::Name) return putNameText(writer, bytes, length, AtomEncoding::Utf8);
  return putNewText(writer, bytes, length, AtomEncoding::Utf8, TextUse::Value);
}

ErrorCode writeSmallInteger(TapeWriter& writer) {
  std::uint8_t byte;
  ETF_TRY(readU8(writer.reader, &byte));
  return putOp(writer, TAPE_SMALL_INT, byte);
}

// The four bytes are a two's complement number: FF FF FF FF becomes -1 and fits the one-word form.
ErrorCode writeInteger(TapeWriter& writer) {
  std::uint32_t bits;
  ETF_TRY(readU32BE(writer.reader, &bits));
  return putInteger(writer, static_cast<std::int32_t>(bits));
}

ErrorCode writeNewFloat(TapeWriter& writer) {
  const std::uint8_t* bytes;
  ETF_TRY(takeBytes(writer.reader, 8, &bytes));
  std::uint64_t bits = 0;
  // The input is big-endian, so the bits are assembled arithmetically, which works on a host of
  // either byte order: 3F F0 followed by six zero bytes gives 1.0.
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | bytes[i];
  double number;
  std::memcpy(&number, &bits, sizeof number);
  return putDouble(writer, number);
}

// The whole fixed-width field is consumed before parsing, so a malformed number raises the parse
// error, while a field cut short fails in takeBytes.
ErrorCode writeOldFloat(TapeWriter& writer) {
  const std::uint8_t* field;
  ETF_TRY(takeBytes(writer.reader, OLD_FLOAT_FIELD_LENGTH, &field));
  const char* text = reinterpret_cast<const char*>(field);
  std::optional<double> number =
      parseOldFloat(text, oldFloatTextLength(text, OLD_FLOAT_FIELD_LENGTH));
  if (!number) return throwError(writer.reader.moduleState, "Failed to parse old float");
  return putDouble(writer, *number);
}

// Big integers of up to eight digit bytes go on the tape as their 64-bit magnitude, or
// under bigintsAsStrings as their decimal text; longer ones are the host's to make,
// exactly as the direct decoder makes them.
constexpr std::uint32_t kMaxTapeDigits = 8;

ErrorCode putDecimalText(TapeWriter& writer, bool negative, std::uint64_t magnitude) {
  // The largest magnitude, 2^64 - 1, has 20 digits, and the sign makes 21. There is no terminator,
  // since the length is passed along.
  char digits[21];
  std::size_t start = sizeof digits;
  // Digits are filled from the end backwards. Testing after the first step makes a magnitude of
  // zero yield one "0" instead of empty text.
  do {
    digits[--start] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  // BigInt has no negative zero: a minus sign on zero digits reads as 0.
  if (negative && !(sizeof digits - start == 1 && digits[start] == '0')) digits[--start] = '-';
  // The usual length rule applies here too: 13 characters or more, such as 1099511627776, become a
  // host-made side value.
  return putNewText(writer, reinterpret_cast<const std::uint8_t*>(digits + start),
                    sizeof digits - start, AtomEncoding::Latin1, TextUse::Value);
}

// Requires digitCount of at most kMaxTapeDigits, as a ninth byte would push the first ones out of
// the magnitude. A count of zero gives magnitude 0.
ErrorCode writeBigInteger(TapeWriter& writer, std::uint32_t digitCount) {
  TermReader& reader = writer.reader;
  std::uint8_t sign;
  ETF_TRY(readU8(reader, &sign));
  const std::uint8_t* digits;
  ETF_TRY(takeBytes(reader, digitCount, &digits));
  std::uint64_t magnitude = 0;
  // Digit bytes are stored lowest first, so the loop runs from the last one down: for 01 02 it
  // takes 2, then 2 * 256 + 1 = 513.
  for (std::uint32_t i = digitCount; i > 0; --i) magnitude = (magnitude << 8) | digits[i - 1];
  if (isTrue(reader.bigintsAsStrings)) return putDecimalText(writer, sign != 0, magnitude);
  // Any nonzero sign byte means negative. The magnitude is stored unsigned and the op alone
  // carries the sign.
  return putEightBytes(writer, sign != 0 ? TAPE_NEGATIVE_BIG64 : TAPE_BIG64, &magnitude);
}

// The reader must stand on the digit count, just after the tag, because the decode function reads
// the count itself.
ErrorCode writeBigIntegerByHost(TapeWriter& writer, ErrorCode (*decode)(TermReader&, napi_value*)) {
  napi_value value;
  ETF_TRY(decode(writer.reader, &value));
  return putSideValue(writer, TAPE_SIDE_VALUE, value);
}

ErrorCode writeSmallBig(TapeWriter& writer) {
  TermReader& reader = writer.reader;
  // The count is only peeked at, so that decodeSmallBig still finds it unread. Input that ends
  // here also goes to decodeSmallBig, which meets the missing byte.
  if (reader.position < reader.size && reader.data[reader.position] <= kMaxTapeDigits) {
    std::uint8_t digitCount;
    ETF_TRY(readU8(reader, &digitCount));
    return writeBigInteger(writer, digitCount);
  }
  return writeBigIntegerByHost(writer, decodeSmallBig);
}

// Containers, with the direct decoder's checks (container_terms.cpp) in its order.

ErrorCode writeElements(TapeWriter& writer, std::uint32_t count) {
  // This bound of 2^26 lies below the operand limit, so an oversized array reports OutOfMemory and
  // never falls back through putCountOp.
  if (count > kMaxArrayLength) return ErrorCode::OutOfMemory;
  ETF_TRY(putCountOp(writer, TAPE_ARRAY, count));
  // The count is not compared with the bytes left: a count larger than the input holds stops at
  // the first element that cannot be read.
  for (std::uint32_t i = 0; i < count; ++i) ETF_TRY(writeTapeTerm(writer));
  return ErrorCode::Ok;
}

// Each byte becomes a number element, so the bytes 01 02 take three words: an array of 2, then the
// small integers 1 and 2.
ErrorCode writeByteString(TapeWriter& writer) {
  std::uint16_t length;
  ETF_TRY(readU16BE(writer.reader, &length));
  const std::uint8_t* bytes;
  ETF_TRY(takeBytes(writer.reader, length, &bytes));
  ETF_TRY(putOp(writer, TAPE_ARRAY, length));
  for (std::uint32_t i = 0; i < length; ++i) ETF_TRY(putOp(writer, TAPE_SMALL_INT, bytes[i]));
  return ErrorCode::Ok;
}

ErrorCode writeList(TapeWriter& writer) {
  std::uint32_t count;
  ETF_TRY(readU32BE(writer.reader, &count));
  ETF_TRY(writeElements(writer, count));
  std::uint8_t tail;
  ETF_TRY(readU8(writer.reader, &tail));
  // The tail is read after the elements, so an error inside an element is reported before a bad
  // tail. The tail adds nothing to the tape.
  if (tail != NIL_EXT) return throwError(writer.reader.moduleState, "Invalid tail");
  return ErrorCode::Ok;
}

// Looks at the key without consuming it, because the pair's marker word has to precede the key on
// the tape. With no input left, the kind stays Ordinary and writeTapeMapKey reports the failure.
ErrorCode writeMapPair(TapeWriter& writer) {
  TermReader& reader = writer.reader;
  KeyKind kind = KeyKind::Ordinary;
  std::uint64_t protoTermLength = 0;
  if (reader.position < reader.size) {
    kind = classifyKey(reader.data[reader.position]);
    if (kind == KeyKind::NamedByBytes) protoTermLength = protoKeyTermLength(reader);
  }
  if (protoTermLength != 0) {
    // The key is complete and is text: only the nesting bound can refuse it.
    if (reader.depth == MAX_DECODE_DEPTH) {
      return throwError(reader.moduleState, "Reached nesting limit");
    }
    // The position is still before the tag, so this length spans the whole key term. The marker
    // replaces the key, which never enters the name table.
    reader.position += protoTermLength;
    ETF_TRY(putWord(writer, TAPE_PROTO_PAIR));
    return writeTapeTerm(writer);
  }
  if (kind == KeyKind::NeedsConversion) ETF_TRY(putWord(writer, TAPE_CONVERTED_PAIR));
  ETF_TRY(writeTapeMapKey(writer));
  return writeTapeTerm(writer);
}

// Arity has no array bound, only the operand limit, so 2^27 pairs or more go to the direct
// decoder. Repeated keys are all written, in input order.
ErrorCode writeMap(TapeWriter& writer) {
  std::uint32_t arity;
  ETF_TRY(readU32BE(writer.reader, &arity));
  ETF_TRY(putCountOp(writer, TAPE_OBJECT, arity));
  for (std::uint32_t i = 0; i < arity; ++i) ETF_TRY(writeMapPair(writer));
  return ErrorCode::Ok;
}

// Identifiers, with the checks of identifier_terms.cpp in its order.

constexpr std::uint32_t kPidIdLimit = 1u << 15;
constexpr std::uint32_t kPidSerialLimit = 1u << 13;
constexpr std::uint32_t kPortIdLimit = 1u << 28;
constexpr std::uint32_t kShortCreationLimit = 1u << 2;
constexpr std::uint32_t kReferenceWordLimit = 1u << 18;
// An exclusive limit: a reference has at most three id words.
constexpr std::uint16_t kReferenceWordsLimit = 4;
// Every 32-bit field is below 2^32, which is why limits are passed as 64-bit numbers.
constexpr std::uint64_t kNoLimit = std::uint64_t{1} << 32;

// ATOM_CACHE_REF counts as an atom here so that it reaches dispatchTag and gets its own "not
// supported" message instead of WrongTag.
bool isAtomTag(std::uint8_t tag) {
  return tag == ATOM_EXT || tag == SMALL_ATOM_EXT || tag == ATOM_UTF8_EXT ||
         tag == SMALL_ATOM_UTF8_EXT || tag == ATOM_CACHE_REF;
}

// Peeks at the tag and leaves it for writeTapeTerm to read, so the atom also passes the nesting
// check of an ordinary term.
ErrorCode writeAtomField(TapeWriter& writer) {
  const TermReader& reader = writer.reader;
  if (reader.position >= reader.size) return ErrorCode::BufferSizeMismatch;
  if (!isAtomTag(reader.data[reader.position])) return ErrorCode::WrongTag;
  return writeTapeTerm(writer);
}

ErrorCode checkBelow(std::uint32_t field, std::uint64_t limit) {
  return field < limit ? ErrorCode::Ok : ErrorCode::SignificantBitError;
}

// Writes a bare word with no op bits, which a reader can recognise only by its place after an
// identifier op. The bits are kept as they are: 4294967295 is stored as -1 and must be read back
// unsigned.
ErrorCode writeLimitedU32(TapeWriter& writer, std::uint64_t limit) {
  std::uint32_t field;
  ETF_TRY(readU32BE(writer.reader, &field));
  ETF_TRY(checkBelow(field, limit));
  return putWord(writer, static_cast<std::int32_t>(field));
}

enum class CreationWidth : std::uint8_t { Short, Wide };

// Short is one byte, limited to 0 to 3; Wide is four bytes with no further limit. Both take one
// full word on the tape, so the builder need not know the width.
ErrorCode writeCreation(TapeWriter& writer, CreationWidth width) {
  if (width == CreationWidth::Wide) return writeLimitedU32(writer, kNoLimit);
  std::uint8_t creation;
  ETF_TRY(readU8(writer.reader, &creation));
  ETF_TRY(checkBelow(creation, kShortCreationLimit));
  return putWord(writer, creation);
}

ErrorCode writePid(TapeWriter& writer, CreationWidth width) {
  ETF_TRY(putWord(writer, TAPE_PID));
  ETF_TRY(writeAtomField(writer));
  ETF_TRY(writeLimitedU32(writer, kPidIdLimit));
  ETF_TRY(writeLimitedU32(writer, kPidSerialLimit));
  return writeCreation(writer, width);
}

ErrorCode writePort(TapeWriter& writer, CreationWidth width) {
  ETF_TRY(putWord(writer, TAPE_PORT));
  ETF_TRY(writeAtomField(writer));
  ETF_TRY(writeLimitedU32(writer, kPortIdLimit));
  return writeCreation(writer, width);
}

// Unlike the newer references, the id comes before the creation and no word count is written.
ErrorCode writeOldReference(TapeWriter& writer) {
  ETF_TRY(putWord(writer, TAPE_OLD_REFERENCE));
  ETF_TRY(writeAtomField(writer));
  ETF_TRY(writeLimitedU32(writer, kReferenceWordLimit));
  return writeCreation(writer, CreationWidth::Short);
}

ErrorCode writeReference(TapeWriter& writer, CreationWidth width, const char* lengthMessage,
                         std::uint64_t firstWordLimit) {
  std::uint16_t wordCount;
  ETF_TRY(readU16BE(writer.reader, &wordCount));
  // Checked before anything is written or the node is read, so a bad count is reported ahead of a
  // bad node. Three words pass and four fail; zero passes as well.
  if (wordCount >= kReferenceWordsLimit) return throwError(writer.reader.moduleState, lengthMessage);
  ETF_TRY(putWord(writer, TAPE_REFERENCE));
  ETF_TRY(writeAtomField(writer));
  ETF_TRY(writeCreation(writer, width));
  // The input gives the count first, but the tape places it after the creation, directly before
  // the words it counts.
  ETF_TRY(putWord(writer, wordCount));
  for (std::uint32_t i = 0; i < wordCount; ++i) {
    // Only the first id word can have a tighter limit; the following ones may use all 32 bits.
    ETF_TRY(writeLimitedU32(writer, i == 0 ? firstWordLimit : kNoLimit));
  }
  return ErrorCode::Ok;
}

ErrorCode writeExport(TapeWriter& writer) {
  ETF_TRY(putWord(writer, TAPE_EXPORT));
  ETF_TRY(writeAtomField(writer));
  ETF_TRY(writeAtomField(writer));
  const TermReader& reader = writer.reader;
  if (reader.position >= reader.size) return ErrorCode::BufferSizeMismatch;
  // The arity must be a one-byte integer: the same number encoded as INTEGER_EXT is refused.
  if (reader.data[reader.position] != SMALL_INTEGER_EXT) return ErrorCode::WrongTag;
  return writeTapeTerm(writer);
}

// The compressed envelope: the reader moves onto the inflated block, which the call's
// scratch list keeps until the decode ends.
ErrorCode writeCompressedTerm(TapeWriter& writer) {
  ETF_TRY(openCompressedTerm(writer.reader));
  return writeTapeTerm(writer);
}

// Expects the tag to be consumed and the depth already raised by the caller. Each branch must
// consume exactly its own payload, since the next term is read from wherever the reader stops.
ErrorCode dispatchTag(TapeWriter& writer, std::uint8_t tag) {
  const ModuleState& state = writer.reader.moduleState;
  switch (tag) {
    case SMALL_INTEGER_EXT: return writeSmallInteger(writer);
    case INTEGER_EXT: return writeInteger(writer);
    case NEW_FLOAT_EXT: return writeNewFloat(writer);
    case FLOAT_EXT: return writeOldFloat(writer);
    case ATOM_EXT: return writeAtom16(writer, AtomEncoding::Latin1);
    case ATOM_UTF8_EXT: return writeAtom16(writer, AtomEncoding::Utf8);
    case SMALL_ATOM_EXT: return writeAtom8(writer, AtomEncoding::Latin1);
    case SMALL_ATOM_UTF8_EXT: return writeAtom8(writer, AtomEncoding::Utf8);
    case BINARY_EXT: return writeBinary(writer, TextUse::Value);
    // An empty list has no payload and no tail, so it becomes an array of zero elements. Lists,
    // tuples and byte strings all share TAPE_ARRAY and cannot be told apart on the tape.
    case NIL_EXT: return putOp(writer, TAPE_ARRAY, 0);
    case STRING_EXT: return writeByteString(writer);
    case LIST_EXT: return writeList(writer);
    case SMALL_TUPLE_EXT: {
      std::uint8_t arity;
      ETF_TRY(readU8(writer.reader, &arity));
      return writeElements(writer, arity);
    }
    case LARGE_TUPLE_EXT: {
      std::uint32_t arity;
      ETF_TRY(readU32BE(writer.reader, &arity));
      return writeElements(writer, arity);
    }
    case MAP_EXT: return writeMap(writer);
    case PID_EXT: return writePid(writer, CreationWidth::Short);
    case NEW_PID_EXT: return writePid(writer, CreationWidth::Wide);
    case PORT_EXT: return writePort(writer, CreationWidth::Short);
    case NEW_PORT_EXT: return writePort(writer, CreationWidth::Wide);
    case REFERENCE_EXT: return writeOldReference(writer);
    case NEW_REFERENCE_EXT:
      return writeReference(writer, CreationWidth::Short, "Invalid length for new_reference id",
                            kReferenceWordLimit);
    case NEWER_REFERENCE_EXT:
      return writeReference(writer, CreationWidth::Wide, "Invalid length for newer_reference id",
                            kNoLimit);
    case EXPORT_EXT: return writeExport(writer);
    case SMALL_BIG_EXT: return writeSmallBig(writer);
    case LARGE_BIG_EXT: return writeBigIntegerByHost(writer, decodeLargeBig);
    case COMPRESSED: return writeCompressedTerm(writer);
    case DIST_HEADER:
    case DIST_FRAG_HEADER:
      return throwError(state, "Distribution header is not supported");
    case BIT_BINARY_EXT: return throwError(state, "Bit binary is not supported");
    case ATOM_CACHE_REF: return throwError(state, "Atom cache ref is not supported");
    default: return throwError(state, "Unknown tag");
  }
}

// Differs from writeTapeTerm in sending binaries through the name table. The text cases return
// without raising the depth because nothing nests inside them, but they still have to pass the
// depth check first.
ErrorCode writeTapeMapKey(TapeWriter& writer) {
  TermReader& reader = writer.reader;
  std::uint8_t tag;
  ETF_TRY(readU8(reader, &tag));
  if (reader.depth == MAX_DECODE_DEPTH) return throwError(reader.moduleState, "Reached nesting limit");
  switch (tag) {
    case BINARY_EXT: return writeBinary(writer, TextUse::Name);
    case ATOM_EXT: return writeAtom16(writer, AtomEncoding::Latin1);
    case ATOM_UTF8_EXT: return writeAtom16(writer, AtomEncoding::Utf8);
    case SMALL_ATOM_EXT: return writeAtom8(writer, AtomEncoding::Latin1);
    case SMALL_ATOM_UTF8_EXT: return writeAtom8(writer, AtomEncoding::Utf8);
    default: break;
  }
  reader.depth += 1;
  ErrorCode code = dispatchTag(writer, tag);
  reader.depth -= 1;
  return code;
}

}  // namespace

ErrorCode writeTapeTerm(TapeWriter& writer) {
  TermReader& reader = writer.reader;
  std::uint8_t tag;
  // The tag is read before the depth is checked, so input that ends right at the bound reports the
  // read failure, not the nesting error.
  ETF_TRY(readU8(reader, &tag));
  if (reader.depth == MAX_DECODE_DEPTH) {
    return throwError(reader.moduleState, "Reached nesting limit");
  }
  reader.depth += 1;
  ErrorCode code = dispatchTag(writer, tag);
  // The depth is restored on failure as well as success, so it is balanced whichever way the term
  // ends.
  reader.depth -= 1;
  return code;
}

// The name table needs no release: it lies inside the writer, and its entries only point at bytes
// owned elsewhere.
void releaseTapeWriter(TapeWriter& writer) {
  releaseByteBuffer(writer.ops);
  releaseByteBuffer(writer.eightBytes);
  releaseByteBuffer(writer.latin1);
  releaseByteBuffer(writer.utf16);
  releaseByteBuffer(writer.side);
}

}  // namespace etf
