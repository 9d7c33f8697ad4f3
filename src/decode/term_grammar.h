// The term grammar, written once: every tag, count, bound and nesting rule, every check
// in its order and every message of the decoder. It reads the input and tells a sink
// what it found; the sink makes the values. DirectSink (direct_sink.h) makes them through
// Node-API; TapeSink (tape_sink.h) writes them to the tape that the JavaScript builder
// reads. Whatever the sink, the same input gives the same failure at the same byte.
//
// A sink provides the types Value, Array and Object and these calls, each returning an
// ErrorCode (the first nonzero one ends the decode):
//   makeInteger(int32, Value*)  makeDouble(double, Value*)  makeAtomWord(AtomWord, Value*)
//   makeText(bytes, length, AtomEncoding, TextRole, Value*)
//   makeBigInteger(negative, digits, digitCount, Value*)   digits checked to be present
//   beginArray(count, reserve, Array*)  setElement(Array&, index, Value)
//   setArrayLength(Array&, length)   a list continued by its tail holds `length` elements
//   finishArray(Array&, Value*)
//   beginTuple(count, reserve, Array*)  finishTuple(Array&, Value*)   setElement as above
//   finishImproperList(Array&, length, tail, Value*)   under erlangTypes only
//   beginObject(Object*) before the arity   announcePairs(Object&, count) after it
//   beginPair(Object&, PairKind) before the key
//   setPair(Object&, PairKind, key, value)   PairKind::Proto: the key was never decoded
//   finishObject(Object&, Value*)
//   makeKeyText(text, length, headerLength, Value*)   a plain key: the UTF-8 text of a
//       whole BINARY_EXT or SMALL_ATOM_UTF8_EXT key that is neither "__proto__" nor an
//       atom word, its term's header the `headerLength` input bytes before `text`; made
//       as makeText(text, length, Utf8, Key) makes it
//   predictKey(Object&, &term, &termLength)   true: the sink expects the next key to be
//       the plain key term of these bytes, one it met before
//   takePredictedKey(Object&, Value*)   the input held the predicted term: as
//       beginPair(Ordinary) and makeKeyText of that key
//   missPrediction(Object&)   the input held another key: it and the rest of the map's
//       pairs are read the usual way
//   beginIdentifier(IdentifierKind, Object*)  setField(Object&, Field, Value)
//   setFieldNumber(Object&, Field, uint32)  setWideFieldNumber(Object&, Field, uint64)
//   beginIdWords(count, Array*)  setIdWord(Array&, index, uint32)
//   setIdWords(Object&, Array&)  finishIdentifier(Object&, IdentifierKind, Value*)
//   makeBitString(bytes, byteCount, bits, Value*)   under erlangTypes only; bits 1 to 7
// Under erlangTypes (DecodeRequest::erlangTypes) the grammar reads the same bytes with
// the same checks, and in addition: only true and false are atom words (nil and null are
// atoms like any other, and the atoms naming nodes, modules and functions are never
// words), binary keys are Latin-1 text (one character per byte), atom keys are atoms,
// no key is classified for "__proto__", improper lists and bit binaries are terms.
// Adding a term kind is a case in dispatchTag and, where it makes a new kind of value,
// one sink call in each sink.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

#include "atom_words.h"
#include "binding/error_code.h"
#include "compress/compressed_envelope.h"
#include "map_keys.h"
#include "old_float.h"
#include "term_reader.h"
#include "term_tags.h"

namespace etf {

// How a text is used, for sinks that keep repeating text apart.
enum class TextRole : std::uint8_t { Binary, Atom, Key };

enum class AtomEncoding : std::uint8_t { Utf8, Latin1 };

// Ordinary: the key is decoded and stored as it is. Converted: the key is a term the host
// turns into a string (ToPropertyKey), which may spell "__proto__". Proto: the key is a
// text spelling "__proto__", stored as an own property without the prototype setter.
enum class PairKind : std::uint8_t { Ordinary, Converted, Proto };

enum class IdentifierKind : std::uint8_t { Pid, Port, WidePort, OldReference, Reference, Export };

// The properties of identifier objects, in the names decoded objects carry.
enum class Field : std::uint8_t { Node, Id, Serial, Creation, Mod, Fun, Arity };

inline const char* fieldName(Field field) {
  switch (field) {
    case Field::Node: return "node";
    case Field::Id: return "id";
    case Field::Serial: return "serial";
    case Field::Creation: return "creation";
    case Field::Mod: return "mod";
    case Field::Fun: return "fun";
    case Field::Arity: return "arity";
  }
  return "";
}

// The engine keeps an array's elements in one fixed array that it cannot grow beyond
// about 2^27 slots: asking for more, or growing by half again from above this bound,
// ends the process. A list or tuple that really holds more elements than this fails
// with OutOfMemory instead, however its bytes arrive (a compressed envelope lets a few
// kilobytes hold millions of elements).
constexpr std::uint32_t kMaxArrayLength = std::uint32_t{1} << 26;

// Exclusive upper bounds of the identifier fields that Erlang/OTP 25's binary_to_term
// refuses beyond: the one-byte creations, the first word of the references that carry
// one, and the number of reference words. Pid ids and serials and port ids use all 32
// bits (OTP 24 and later, and nodes written in other languages, send them).
constexpr std::uint32_t kShortCreationLimit = 1u << 2;
constexpr std::uint32_t kReferenceWordLimit = 1u << 18;
constexpr std::uint16_t kReferenceWordsLimit = 6;
constexpr std::uint64_t kNoLimit = std::uint64_t{1} << 32;  // above every 32-bit field

template <typename Sink>
class TermGrammar {
 public:
  using Value = typename Sink::Value;
  using Array = typename Sink::Array;
  using Object = typename Sink::Object;

  TermGrammar(TermReader& reader, Sink& sink)
      : reader_(reader),
        sink_(sink),
        elementsLeft_(reader.request.elementsLeft),
        erlangTypes_(reader.request.erlangTypes) {}

  // Reads one tag and the term it starts, recursing for nested terms.
  ErrorCode decodeTerm(Value* value) {
    std::uint8_t tag;
    ETF_TRY(readU8(reader_, &tag));
    ETF_TRY(enterLevel());
    ErrorCode code = dispatchTag(tag, value);
    reader_.depth -= 1;
    return code;
  }

  // decodeTerm for the elements of lists, tuples and maps: the scalars and text that
  // fill them, and the maps and lists they nest, are read here, without the frame of
  // decodeTerm and its switch of every tag. What they check and make, in which order,
  // is exactly decodeTerm's.
  ErrorCode decodeElement(Value* value) {
    if (reader_.position < reader_.size && reader_.depth < MAX_DECODE_DEPTH) {
      switch (reader_.data[reader_.position]) {
        case SMALL_INTEGER_EXT: reader_.position += 1; return decodeSmallInteger(value);
        case INTEGER_EXT: reader_.position += 1; return decodeInteger(value);
        case NEW_FLOAT_EXT: reader_.position += 1; return decodeNewFloat(value);
        case BINARY_EXT: reader_.position += 1; return decodeBinary(TextRole::Binary, value);
        case SMALL_ATOM_UTF8_EXT:
          reader_.position += 1;
          return decodeAtom8(AtomEncoding::Utf8, TextRole::Atom, value);
        case SMALL_BIG_EXT: {
          reader_.position += 1;
          std::uint8_t digitCount;
          ETF_TRY(readU8(reader_, &digitCount));
          return decodeBigInteger(digitCount, value);
        }
        case MAP_EXT:
        case LIST_EXT: {
          // A level of its own, as decodeTerm gives it; the bound was tested above.
          bool map = reader_.data[reader_.position] == MAP_EXT;
          reader_.position += 1;
          reader_.depth += 1;
          ErrorCode code = map ? decodeMap(value) : decodeList(value);
          reader_.depth -= 1;
          return code;
        }
        default: break;
      }
    }
    return decodeTerm(value);
  }

  // decodeElement for the elements of lists and tuples, where numbers come in long runs:
  // they are read in the caller's loop, without a call of their own.
  ErrorCode decodeListElement(Value* value) {
    if (reader_.position < reader_.size && reader_.depth < MAX_DECODE_DEPTH) {
      std::uint8_t tag = reader_.data[reader_.position];
      if (tag == SMALL_INTEGER_EXT) {
        reader_.position += 1;
        return decodeSmallInteger(value);
      }
      if (tag == INTEGER_EXT) {
        reader_.position += 1;
        return decodeInteger(value);
      }
      if (tag == NEW_FLOAT_EXT) {
        reader_.position += 1;
        return decodeNewFloat(value);
      }
    }
    return decodeElement(value);
  }

  // The one term behind the version byte, which must use every byte of the buffer the
  // reader ends on; at the front of several terms, every byte of an envelope it ends in.
  // A failure leaves its place in the request.
  ErrorCode decodeWholeTerm(Value* value) {
    ErrorCode code = decodeTerm(value);
    if (code == ErrorCode::Ok) code = finishTerm();
    if (code != ErrorCode::Ok) noteFault(reader_);
    return code;
  }

 private:
  enum class CreationWidth : std::uint8_t { Short, Wide };

  ErrorCode finishTerm() {
    DecodeRequest& request = reader_.request;
    bool ended = reader_.position == reader_.size;
    if (request.frontOnly && onInput(reader_)) {
      request.used = reader_.position;
      return ErrorCode::Ok;
    }
    if (!ended) return fail("BufferSizeMismatch: Items leftover.");
    if (onInput(reader_)) request.used = reader_.position;
    return ErrorCode::Ok;
  }

  // e.g. 131 then 108 0 0 0 1 repeated past the bound: each list holds the next. The
  // failure is reported at the tag, which the caller has read unless it says otherwise.
  ErrorCode enterLevel(std::uint64_t tagBytesRead = 1) {
    if (reader_.depth == MAX_DECODE_DEPTH) return fail("Reached nesting limit", tagBytesRead);
    reader_.depth += 1;
    return ErrorCode::Ok;
  }

  // Throws `message`, reported at the start of the item whose last `consumed` bytes the
  // reader has already passed.
  ErrorCode fail(const char* message, std::uint64_t consumed = 0) {
    reader_.position -= consumed;
    return throwError(reader_.moduleState, message);
  }

  // Takes a container's `count` from the term's allowance of elements, before anything
  // is reserved for them; past it the count, `countBytes` back, is the fault.
  ErrorCode takeElements(std::uint32_t count, std::uint64_t countBytes) {
    if (count > elementsLeft_) return fail("Term exceeds maxElements", countBytes);
    elementsLeft_ -= count;
    return ErrorCode::Ok;
  }

  ErrorCode dispatchTag(std::uint8_t tag, Value* value) {
    switch (tag) {
      case SMALL_INTEGER_EXT: return decodeSmallInteger(value);
      case INTEGER_EXT: return decodeInteger(value);
      case NEW_FLOAT_EXT: return decodeNewFloat(value);
      case FLOAT_EXT: return decodeOldFloat(value);
      // ATOM_EXT and SMALL_ATOM_EXT hold Latin-1 text (Erlang writes 'é' as the one byte
      // 233), so each byte is one character; read as UTF-8 they would turn into U+FFFD.
      case ATOM_EXT: return decodeAtom16(AtomEncoding::Latin1, TextRole::Atom, value);
      case ATOM_UTF8_EXT: return decodeAtom16(AtomEncoding::Utf8, TextRole::Atom, value);
      case SMALL_ATOM_EXT: return decodeAtom8(AtomEncoding::Latin1, TextRole::Atom, value);
      case SMALL_ATOM_UTF8_EXT: return decodeAtom8(AtomEncoding::Utf8, TextRole::Atom, value);
      case BINARY_EXT: return decodeBinary(TextRole::Binary, value);
      case NIL_EXT: return decodeNil(value);
      case STRING_EXT: return decodeByteString(value);
      case LIST_EXT: return decodeList(value);
      case SMALL_TUPLE_EXT: {
        std::uint8_t arity;
        ETF_TRY(readU8(reader_, &arity));
        ETF_TRY(takeElements(arity, 1));
        return decodeTuple(arity, value);
      }
      case LARGE_TUPLE_EXT: {
        std::uint32_t arity;
        ETF_TRY(readU32BE(reader_, &arity));
        ETF_TRY(takeElements(arity, 4));
        return decodeTuple(arity, value);
      }
      case MAP_EXT: return decodeMap(value);
      case PID_EXT: return decodePid(CreationWidth::Short, value);
      case NEW_PID_EXT: return decodePid(CreationWidth::Wide, value);
      case PORT_EXT: return decodePort(CreationWidth::Short, value);
      case NEW_PORT_EXT: return decodePort(CreationWidth::Wide, value);
      case V4_PORT_EXT: return decodeWidePort(value);
      case REFERENCE_EXT: return decodeOldReference(value);
      case NEW_REFERENCE_EXT:
        return decodeReference(CreationWidth::Short, "Invalid length for new_reference id",
                               kReferenceWordLimit, value);
      case NEWER_REFERENCE_EXT:
        return decodeReference(CreationWidth::Wide, "Invalid length for newer_reference id",
                               kNoLimit, value);
      case EXPORT_EXT: return decodeExport(value);
      case SMALL_BIG_EXT: {
        std::uint8_t digitCount;
        ETF_TRY(readU8(reader_, &digitCount));
        return decodeBigInteger(digitCount, value);
      }
      case LARGE_BIG_EXT: {
        std::uint32_t digitCount;
        ETF_TRY(readU32BE(reader_, &digitCount));
        return decodeBigInteger(digitCount, value);
      }
      case COMPRESSED: return decodeCompressedTerm(value);
      case DIST_HEADER:
      case DIST_FRAG_HEADER: return fail("Distribution header is not supported", 1);
      case BIT_BINARY_EXT:
        if (erlangTypes_) return decodeBitBinary(value);
        return fail("Bit binary is not supported", 1);
      case ATOM_CACHE_REF: return fail("Atom cache ref is not supported", 1);
      default: return fail("Unknown tag", 1);
    }
  }

  // Scalars.

  ErrorCode decodeSmallInteger(Value* value) {
    std::uint8_t byte;
    ETF_TRY(readU8(reader_, &byte));
    return sink_.makeInteger(std::int32_t{byte}, value);
  }

  ErrorCode decodeInteger(Value* value) {
    std::uint32_t bits;
    ETF_TRY(readU32BE(reader_, &bits));
    return sink_.makeInteger(static_cast<std::int32_t>(bits), value);
  }

  ErrorCode decodeNewFloat(Value* value) {
    const std::uint8_t* bytes;
    ETF_TRY(takeBytes(reader_, 8, &bytes));
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = (bits << 8) | bytes[i];
    double number;
    std::memcpy(&number, &bits, sizeof number);
    return sink_.makeDouble(number, value);
  }

  ErrorCode decodeOldFloat(Value* value) {
    const std::uint8_t* field;
    ETF_TRY(takeBytes(reader_, OLD_FLOAT_FIELD_LENGTH, &field));
    const char* text = reinterpret_cast<const char*>(field);
    std::optional<double> number =
        parseOldFloat(text, oldFloatTextLength(text, OLD_FLOAT_FIELD_LENGTH));
    if (!number) return fail("Failed to parse old float", OLD_FLOAT_FIELD_LENGTH);
    return sink_.makeDouble(*number, value);
  }

  // true, false, nil and null are not strings, in keys as everywhere. Under erlangTypes
  // only true and false are not atoms, and not even they where an atom names something.
  ErrorCode decodeAtomText(const std::uint8_t* text, std::size_t length, AtomEncoding encoding,
                           TextRole role, Value* value) {
    AtomWord word = atomWordOf(text, length);
    if (erlangTypes_ && (namingAtom_ || word == AtomWord::Null)) word = AtomWord::None;
    if (word != AtomWord::None) return sink_.makeAtomWord(word, value);
    return sink_.makeText(text, length, encoding, role, value);
  }

  ErrorCode decodeAtom16(AtomEncoding encoding, TextRole role, Value* value) {
    std::uint16_t length;
    ETF_TRY(readU16BE(reader_, &length));
    const std::uint8_t* text;
    ETF_TRY(takeBytes(reader_, length, &text));
    return decodeAtomText(text, length, encoding, role, value);
  }

  ErrorCode decodeAtom8(AtomEncoding encoding, TextRole role, Value* value) {
    std::uint8_t length;
    ETF_TRY(readU8(reader_, &length));
    const std::uint8_t* text;
    ETF_TRY(takeBytes(reader_, length, &text));
    return decodeAtomText(text, length, encoding, role, value);
  }

  // A binary key under erlangTypes is its bytes, one Latin-1 character each: the key by
  // which the term map compares binaries.
  ErrorCode decodeBinary(TextRole role, Value* value) {
    std::uint32_t length;
    ETF_TRY(readU32BE(reader_, &length));
    const std::uint8_t* bytes;
    ETF_TRY(takeBytes(reader_, length, &bytes));
    AtomEncoding encoding = role == TextRole::Key && erlangTypes_
                                ? AtomEncoding::Latin1
                                : AtomEncoding::Utf8;
    return sink_.makeText(bytes, length, encoding, role, value);
  }

  // As Erlang/OTP reads it: 1 to 8 bits of a last byte, or no bytes and no bits; the bits
  // beyond are ignored. A bitstring of whole bytes is a binary.
  ErrorCode decodeBitBinary(Value* value) {
    std::uint32_t length;
    ETF_TRY(readU32BE(reader_, &length));
    std::uint8_t bits;
    ETF_TRY(readU8(reader_, &bits));
    if (bits > 8 || (bits == 0) != (length == 0)) return fail("Invalid bit binary", 6);
    const std::uint8_t* bytes;
    ETF_TRY(takeBytes(reader_, length, &bytes));
    if (bits == 8 || length == 0) {
      return sink_.makeText(bytes, length, AtomEncoding::Utf8, TextRole::Binary, value);
    }
    return sink_.makeBitString(bytes, length, bits, value);
  }

  // The digits are checked to be present before the sink allocates anything, so that a
  // count the input cannot back costs nothing.
  ErrorCode decodeBigInteger(std::uint32_t digitCount, Value* value) {
    std::uint8_t sign;
    ETF_TRY(readU8(reader_, &sign));
    const std::uint8_t* digits;
    ETF_TRY(takeBytes(reader_, digitCount, &digits));
    return sink_.makeBigInteger(sign != 0, digits, digitCount, value);
  }

  // Containers.

  ErrorCode decodeNil(Value* value) {
    Array array;
    ETF_TRY(sink_.beginArray(0, 0, &array));
    return sink_.finishArray(array, value);
  }

  // The bytes are not tested as a whole first: a short input fails at its first
  // missing byte.
  ErrorCode decodeByteString(Value* value) {
    std::uint16_t length;
    ETF_TRY(readU16BE(reader_, &length));
    ETF_TRY(takeElements(length, 2));
    Array array;
    ETF_TRY(sink_.beginArray(length, length, &array));
    for (std::uint32_t i = 0; i < length; ++i) {
      std::uint8_t byte;
      ETF_TRY(readU8(reader_, &byte));
      Value number;
      ETF_TRY(sink_.makeInteger(std::int32_t{byte}, &number));
      ETF_TRY(sink_.setElement(array, i, number));
    }
    return sink_.finishArray(array, value);
  }

  // Every term takes at least its tag byte, so a count above the bytes left can only be
  // met by an envelope among the elements; without one the count fails anyway, at the
  // first missing byte. Only what the input can back is reserved, so that six bytes
  // cannot make the host reserve gigabytes.
  std::uint32_t lengthWorthReserving(std::uint32_t count) const {
    return count <= remainingBytes(reader_) && count <= kMaxArrayLength ? count : 0;
  }

  // Integers in a row are read with the place in a local, then handed over together: the
  // loop stores nothing back to the reader or the sink at each element.
  static constexpr std::uint32_t kIntegerRunLength = 64;

  // Up to `limit` integers of SMALL_INTEGER_EXT and INTEGER_EXT from the reader's place,
  // each whole in the input; anything else (a short one too) ends the run, for
  // decodeListElement to read or to fail at.
  std::uint32_t readIntegerRun(std::int32_t* run, std::uint64_t limit) {
    if (reader_.depth >= MAX_DECODE_DEPTH) return 0;
    const std::uint8_t* data = reader_.data;
    std::uint64_t position = reader_.position;
    const std::uint64_t size = reader_.size;
    std::uint32_t taken = 0;
    while (taken < limit && position < size) {
      std::uint8_t tag = data[position];
      if (tag == SMALL_INTEGER_EXT && size - position >= 2) {
        run[taken++] = data[position + 1];
        position += 2;
      } else if (tag == INTEGER_EXT && size - position >= 5) {
        const std::uint8_t* bytes = data + position + 1;
        run[taken++] = static_cast<std::int32_t>(
            (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
            (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]});
        position += 5;
      } else {
        break;
      }
    }
    reader_.position = position;
    return taken;
  }

  // Decodes `count` consecutive terms into `array`, the first at index `start`.
  ErrorCode decodeElements(Array& array, std::uint32_t start, std::uint32_t count) {
    std::int32_t run[kIntegerRunLength];
    for (std::uint64_t index = start, end = std::uint64_t{start} + count; index < end; ++index) {
      std::uint8_t tag = reader_.position < reader_.size ? reader_.data[reader_.position] : 0;
      std::uint32_t taken = 0;
      if (tag == SMALL_INTEGER_EXT || tag == INTEGER_EXT) {
        std::uint64_t room = end - index;
        if (room > kIntegerRunLength) room = kIntegerRunLength;
        room = index >= kMaxArrayLength ? 0 : std::min<std::uint64_t>(room, kMaxArrayLength - index);
        taken = readIntegerRun(run, room);
      }
      if (taken != 0) {
        ETF_TRY(sink_.putIntegers(array, static_cast<std::uint32_t>(index), run, taken));
        index += taken - 1;
        continue;
      }
      Value element;
      ETF_TRY(decodeListElement(&element));
      if (index == kMaxArrayLength) return ErrorCode::OutOfMemory;
      ETF_TRY(sink_.setElement(array, static_cast<std::uint32_t>(index), element));
    }
    return ErrorCode::Ok;
  }

  ErrorCode decodeTuple(std::uint32_t arity, Value* value) {
    Array array;
    ETF_TRY(sink_.beginTuple(arity, lengthWorthReserving(arity), &array));
    ETF_TRY(decodeElements(array, 0, arity));
    return sink_.finishTuple(array, value);
  }

  // The bytes of a STRING_EXT that ends a list, as its elements from index `start`.
  ErrorCode decodeByteStringInto(Array& array, std::uint32_t start, std::uint32_t* length) {
    std::uint16_t count;
    ETF_TRY(readU16BE(reader_, &count));
    ETF_TRY(takeElements(count, 2));
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint8_t byte;
      ETF_TRY(readU8(reader_, &byte));
      if (start + i == kMaxArrayLength) return ErrorCode::OutOfMemory;
      Value number;
      ETF_TRY(sink_.makeInteger(std::int32_t{byte}, &number));
      ETF_TRY(sink_.setElement(array, start + i, number));
    }
    *length = start + count;
    return ErrorCode::Ok;
  }

  std::uint8_t peekTag() const { return reader_.data[reader_.position]; }
  bool atEnd() const { return reader_.position >= reader_.size; }

  // Erlang reads a list's tail as a term, so a tail that is a list continues the list:
  // [1 | [2 | "ab"]] is [1,2,97,98], and an empty LIST_EXT is its tail alone. The tails
  // are followed in a loop, not by nesting. Any other tail makes an improper list, which
  // the default mapping has no value for.
  ErrorCode decodeList(Value* value) {
    std::uint32_t count;
    ETF_TRY(readU32BE(reader_, &count));
    while (count == 0) {
      if (atEnd() || peekTag() != LIST_EXT) return decodeTerm(value);
      reader_.position += 1;
      ETF_TRY(readU32BE(reader_, &count));
    }
    ETF_TRY(takeElements(count, 4));
    Array array;
    ETF_TRY(sink_.beginArray(count, lengthWorthReserving(count), &array));
    const std::uint32_t announced = count;
    std::uint32_t length = 0;
    for (;;) {
      ETF_TRY(decodeElements(array, length, count));
      length += count;  // at most kMaxArrayLength: decodeElements stops beyond it
      if (atEnd()) return ErrorCode::BufferSizeMismatch;
      std::uint8_t tail = peekTag();
      if (tail == LIST_EXT) {
        reader_.position += 1;
        ETF_TRY(readU32BE(reader_, &count));
        ETF_TRY(takeElements(count, 4));
        continue;
      }
      if (tail == STRING_EXT) {
        reader_.position += 1;
        ETF_TRY(decodeByteStringInto(array, length, &length));
      } else if (tail == NIL_EXT) {
        reader_.position += 1;
      } else {
        if (!erlangTypes_) return fail("Invalid tail");
        Value term;
        ETF_TRY(decodeTerm(&term));
        return sink_.finishImproperList(array, length, term, value);
      }
      break;
    }
    if (length != announced) ETF_TRY(sink_.setArrayLength(array, length));
    return sink_.finishArray(array, value);
  }

  // decodeTerm for the key of a map pair: the sink learns that binary and atom text is a
  // key, which is likely to repeat.
  ErrorCode decodeMapKey(Value* key) {
    std::uint8_t tag;
    ETF_TRY(readU8(reader_, &tag));
    switch (tag) {
      case BINARY_EXT:
      case ATOM_EXT:
      case ATOM_UTF8_EXT:
      case SMALL_ATOM_EXT:
      case SMALL_ATOM_UTF8_EXT: {
        ETF_TRY(enterLevel());
        reader_.depth -= 1;  // text holds no terms: the bound is all that applies
        if (tag == BINARY_EXT) return decodeBinary(TextRole::Key, key);
        AtomEncoding encoding =
            tag == ATOM_EXT || tag == SMALL_ATOM_EXT ? AtomEncoding::Latin1 : AtomEncoding::Utf8;
        // Atom keys are atoms under erlangTypes, as atoms are everywhere.
        TextRole role = erlangTypes_ ? TextRole::Atom : TextRole::Key;
        if (tag == ATOM_EXT || tag == ATOM_UTF8_EXT) return decodeAtom16(encoding, role, key);
        return decodeAtom8(encoding, role, key);
      }
      default: break;
    }
    ETF_TRY(enterLevel());
    ErrorCode code = dispatchTag(tag, key);
    reader_.depth -= 1;
    return code;
  }

  // The usual key of the default mapping, a whole binary or small UTF-8 atom that does
  // not spell "__proto__", within the nesting bound: its text, and the reader's place
  // behind it. Any other key, and every key under erlangTypes (where binary and atom keys stay
  // apart), is left to the general path, which checks and makes it in the same order.
  bool peekPlainTextKey(const std::uint8_t** text, std::uint32_t* length,
                        std::uint8_t* tag, std::uint64_t* end) const {
    std::uint64_t at = reader_.position;
    std::uint64_t available = reader_.size - at;
    if (available < 2 || reader_.depth >= MAX_DECODE_DEPTH || erlangTypes_) {
      return false;
    }
    const std::uint8_t* term = reader_.data + at;
    std::uint64_t header;
    std::uint32_t textLength;
    if (term[0] == BINARY_EXT) {
      header = 5;
      if (available < header) return false;
      textLength = (std::uint32_t{term[1]} << 24) | (std::uint32_t{term[2]} << 16) |
                   (std::uint32_t{term[3]} << 8) | std::uint32_t{term[4]};
    } else if (term[0] == SMALL_ATOM_UTF8_EXT) {
      header = 2;
      textLength = term[1];
    } else {
      return false;
    }
    if (available - header < textLength) return false;
    if (textLength == kProtoLength && std::memcmp(term + header, kProtoName, kProtoLength) == 0) {
      return false;
    }
    *text = term + header;
    *length = textLength;
    *tag = term[0];
    *end = at + header + textLength;
    return true;
  }

  // No key can reach the host's __proto__ setter, and ordinary keys cost no extra work:
  // the kind of the key is known from its tag before it is decoded.
  ErrorCode decodeMapPair(Object& object) {
    const std::uint8_t* text;
    std::uint32_t textLength;
    std::uint8_t tag;
    std::uint64_t keyEnd;
    if (peekPlainTextKey(&text, &textLength, &tag, &keyEnd)) {
      ETF_TRY(sink_.beginPair(object, PairKind::Ordinary));
      reader_.position = keyEnd;
      Value key{};
      // Under erlangTypes no key is plain, so an atom word here is one in any mapping.
      AtomWord word = tag == BINARY_EXT ? AtomWord::None : atomWordOf(text, textLength);
      if (word != AtomWord::None) {
        ETF_TRY(sink_.makeAtomWord(word, &key));
      } else {
        // The header: the tag, then the length in four bytes or in one.
        ETF_TRY(sink_.makeKeyText(text, textLength, tag == BINARY_EXT ? 5 : 2, &key));
      }
      Value value;
      ETF_TRY(decodeElement(&value));
      return sink_.setPair(object, PairKind::Ordinary, key, value);
    }
    PairKind kind = PairKind::Ordinary;
    std::uint64_t protoTermLength = 0;
    if (reader_.position < reader_.size && !erlangTypes_) {
      KeyKind keyKind = classifyKey(reader_.data[reader_.position]);
      if (keyKind == KeyKind::NeedsConversion) kind = PairKind::Converted;
      if (keyKind == KeyKind::NamedByBytes) protoTermLength = protoKeyTermLength(reader_);
    }
    Value key{};
    if (protoTermLength != 0) {
      // The key is complete and is text: only the nesting bound can refuse it.
      ETF_TRY(enterLevel(0));
      reader_.depth -= 1;
      reader_.position += protoTermLength;
      kind = PairKind::Proto;
      ETF_TRY(sink_.beginPair(object, kind));
    } else {
      ETF_TRY(sink_.beginPair(object, kind));
      ETF_TRY(decodeMapKey(&key));
    }
    Value value;
    ETF_TRY(decodeElement(&value));
    return sink_.setPair(object, kind, key, value);
  }

  // The object comes before its arity; pairs are stored in input order, so the last of
  // several pairs naming one property wins.
  ErrorCode decodeMap(Value* value) {
    Object object;
    ETF_TRY(sink_.beginObject(&object));
    std::uint32_t arity;
    ETF_TRY(readU32BE(reader_, &arity));
    ETF_TRY(takeElements(arity, 4));
    ETF_TRY(sink_.announcePairs(object, arity));
    std::uint32_t i = 0;
    ETF_TRY(decodePredictedPairs(object, arity, &i));
    for (; i < arity; ++i) ETF_TRY(decodeMapPair(object));
    return sink_.finishObject(object, value);
  }

  // The leading pairs whose keys the sink predicts, recognised by their whole term's
  // bytes: a plain key that matches is exactly the key decodeMapPair would read, and
  // needs no other test than the nesting bound, which is the map's for every key.
  // `*read` counts the pairs read; a key that differed is left to decodeMapPair.
  ErrorCode decodePredictedPairs(Object& object, std::uint32_t arity, std::uint32_t* read) {
    if (reader_.depth >= MAX_DECODE_DEPTH) return ErrorCode::Ok;
    const std::uint8_t* term;
    std::uint32_t termLength;
    for (std::uint32_t& i = *read; i < arity && sink_.predictKey(object, &term, &termLength); ++i) {
      if (remainingBytes(reader_) < termLength ||
          !sameKeyTerm(term, reader_.data + reader_.position, termLength)) {
        sink_.missPrediction(object);
        break;
      }
      reader_.position += termLength;
      Value key{};
      ETF_TRY(sink_.takePredictedKey(object, &key));
      Value value;
      ETF_TRY(decodeElement(&value));
      ETF_TRY(sink_.setPair(object, PairKind::Ordinary, key, value));
    }
    return ErrorCode::Ok;
  }

  // Identifiers.

  // Looks at the next tag without consuming it, so that a term of the wrong kind is
  // refused before any of it is decoded.
  template <std::size_t N>
  ErrorCode expectTag(const std::uint8_t (&allowed)[N]) const {
    if (reader_.position >= reader_.size) return ErrorCode::BufferSizeMismatch;
    std::uint8_t tag = reader_.data[reader_.position];
    for (std::uint8_t candidate : allowed) {
      if (tag == candidate) return ErrorCode::Ok;
    }
    return ErrorCode::WrongTag;
  }

  // ATOM_CACHE_REF passes here and is refused with its own message by decodeTerm.
  ErrorCode expectAtomTag() const {
    static constexpr std::uint8_t kAtomTags[] = {ATOM_EXT, SMALL_ATOM_EXT, ATOM_UTF8_EXT,
                                                 SMALL_ATOM_UTF8_EXT, ATOM_CACHE_REF};
    return expectTag(kAtomTags);
  }

  // `fieldBytes`: the width of the field just read, where the failure is reported.
  ErrorCode checkBelow(std::uint32_t field, std::uint64_t limit, std::uint64_t fieldBytes) {
    if (field < limit) return ErrorCode::Ok;
    return failBehind(reader_, fieldBytes, ErrorCode::SignificantBitError);
  }

  // Decodes the atom that must come next and stores it under `field`. The atom holds no
  // terms, so the flag covers it alone.
  ErrorCode setAtom(Object& object, Field field) {
    ETF_TRY(expectAtomTag());
    Value atom;
    namingAtom_ = true;
    ErrorCode code = decodeTerm(&atom);
    namingAtom_ = false;
    ETF_TRY(code);
    return sink_.setField(object, field, atom);
  }

  ErrorCode setLimitedU32(Object& object, Field field, std::uint64_t limit) {
    std::uint32_t number;
    ETF_TRY(readU32BE(reader_, &number));
    ETF_TRY(checkBelow(number, limit, 4));
    return sink_.setFieldNumber(object, field, number);
  }

  ErrorCode setCreation(Object& object, CreationWidth width) {
    if (width == CreationWidth::Wide) return setLimitedU32(object, Field::Creation, kNoLimit);
    std::uint8_t creation;
    ETF_TRY(readU8(reader_, &creation));
    ETF_TRY(checkBelow(creation, kShortCreationLimit, 1));
    return sink_.setFieldNumber(object, Field::Creation, creation);
  }

  ErrorCode startWithNode(IdentifierKind kind, Object* object) {
    ETF_TRY(sink_.beginIdentifier(kind, object));
    return setAtom(*object, Field::Node);
  }

  ErrorCode decodePid(CreationWidth width, Value* value) {
    Object object;
    ETF_TRY(startWithNode(IdentifierKind::Pid, &object));
    ETF_TRY(setLimitedU32(object, Field::Id, kNoLimit));
    ETF_TRY(setLimitedU32(object, Field::Serial, kNoLimit));
    ETF_TRY(setCreation(object, width));
    return sink_.finishIdentifier(object, IdentifierKind::Pid, value);
  }

  ErrorCode decodePort(CreationWidth width, Value* value) {
    Object object;
    ETF_TRY(startWithNode(IdentifierKind::Port, &object));
    ETF_TRY(setLimitedU32(object, Field::Id, kNoLimit));
    ETF_TRY(setCreation(object, width));
    return sink_.finishIdentifier(object, IdentifierKind::Port, value);
  }

  // V4_PORT_EXT: a 64-bit id, then a 32-bit creation.
  ErrorCode decodeWidePort(Value* value) {
    Object object;
    ETF_TRY(startWithNode(IdentifierKind::WidePort, &object));
    std::uint32_t high;
    std::uint32_t low;
    ETF_TRY(readU32BE(reader_, &high));
    ETF_TRY(readU32BE(reader_, &low));
    ETF_TRY(sink_.setWideFieldNumber(object, Field::Id, (std::uint64_t{high} << 32) | low));
    ETF_TRY(setCreation(object, CreationWidth::Wide));
    return sink_.finishIdentifier(object, IdentifierKind::WidePort, value);
  }

  // Reads `count` id words into the object's `id`; `firstWordLimit` applies to word 0.
  ErrorCode setIdWords(Object& object, std::uint32_t count, std::uint64_t firstWordLimit) {
    Array words;
    ETF_TRY(sink_.beginIdWords(count, &words));
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint32_t word;
      ETF_TRY(readU32BE(reader_, &word));
      if (i == 0) ETF_TRY(checkBelow(word, firstWordLimit, 4));
      ETF_TRY(sink_.setIdWord(words, i, word));
    }
    return sink_.setIdWords(object, words);
  }

  ErrorCode decodeOldReference(Value* value) {
    Object object;
    ETF_TRY(startWithNode(IdentifierKind::OldReference, &object));
    ETF_TRY(setIdWords(object, 1, kReferenceWordLimit));
    ETF_TRY(setCreation(object, CreationWidth::Short));
    return sink_.finishIdentifier(object, IdentifierKind::OldReference, value);
  }

  // The length is checked before anything else is read or made.
  ErrorCode decodeReference(CreationWidth width, const char* lengthMessage,
                            std::uint64_t firstWordLimit, Value* value) {
    std::uint16_t wordCount;
    ETF_TRY(readU16BE(reader_, &wordCount));
    if (wordCount >= kReferenceWordsLimit) return fail(lengthMessage, 2);
    Object object;
    ETF_TRY(startWithNode(IdentifierKind::Reference, &object));
    ETF_TRY(setCreation(object, width));
    ETF_TRY(setIdWords(object, wordCount, firstWordLimit));
    return sink_.finishIdentifier(object, IdentifierKind::Reference, value);
  }

  // The arity is read as Erlang reads it: a SMALL_INTEGER_EXT, or an INTEGER_EXT that is
  // not negative (Erlang writes arities above 255 so). The big-integer forms Erlang also
  // reads are refused by their tag.
  ErrorCode decodeExport(Value* value) {
    static constexpr std::uint8_t kArityTags[] = {SMALL_INTEGER_EXT, INTEGER_EXT};
    Object object;
    ETF_TRY(sink_.beginIdentifier(IdentifierKind::Export, &object));
    ETF_TRY(setAtom(object, Field::Mod));
    ETF_TRY(setAtom(object, Field::Fun));
    ETF_TRY(expectTag(kArityTags));
    ETF_TRY(checkArityNotNegative());
    Value arity;
    ETF_TRY(decodeTerm(&arity));
    ETF_TRY(sink_.setField(object, Field::Arity, arity));
    return sink_.finishIdentifier(object, IdentifierKind::Export, value);
  }

  // Looks at the sign of an INTEGER_EXT arity before it is decoded; a cut-off one is left
  // to its decode to report.
  ErrorCode checkArityNotNegative() const {
    if (reader_.data[reader_.position] != INTEGER_EXT) return ErrorCode::Ok;
    if (remainingBytes(reader_) < 5) return ErrorCode::Ok;
    if ((reader_.data[reader_.position + 1] & 0x80) == 0) return ErrorCode::Ok;
    return ErrorCode::SignificantBitError;
  }

  // The compressed envelope: the reader moves onto the inflated block, which the call's
  // scratch list keeps until the decode ends.
  ErrorCode decodeCompressedTerm(Value* value) {
    ETF_TRY(openCompressedTerm(reader_));
    return decodeTerm(value);
  }

  TermReader& reader_;
  Sink& sink_;
  std::uint64_t elementsLeft_;  // the term's allowance of elements, from its request
  const bool erlangTypes_;     // the term model's values, from the request
  bool namingAtom_ = false;  // the atom being read names a node, module or function
};

}  // namespace etf
