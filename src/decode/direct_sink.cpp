/*
 * Makes JavaScript values through host calls while the grammar is still reading the term, with no
 * stage in between. TermGrammar drives the sink: it begins a container, adds elements, pairs or
 * fields, and then finishes it. Under erlangTypes the finishing calls pass the plain array or
 * object to the term factory, whose result becomes the value. Short key and atom texts go through
 * a cache that points into the bytes being read, so those bytes must stay in place for the whole
 * decode.
 */
#include "direct_sink.h"

#include <cstring>

#include "binding/host_table.h"
#include "host_values.h"
#include "model_values.h"

namespace etf {
namespace {

// The shift leaves the hash's top byte, 0 to 255, and the mask cuts it to the table, which works
// only while kSlots is a power of two. With 64 slots, a top byte of 0xAB would give slot 43.
std::size_t keySlot(const std::uint8_t* bytes, std::size_t length) {
  return static_cast<std::size_t>(hashShortText(bytes, length) >> 56) & (KeyCache::kSlots - 1);
}

// Turns an object-typed key into the string the host would have made of it, and tells
// whether that string is "__proto__".
ErrorCode convertKeyToString(napi_env env, napi_value* key, bool* namesProto) {
  // For an object this can run the caller's own toString, which may throw.
  ETF_TRY(host::napi_coerce_to_string(env, *key, key));
  // One byte more than the name shows whether the text goes on beyond it.
  char text[kProtoLength + 2];
  std::size_t length = 0;
  // The host cuts the text to fit: "__proto__" reports 9 bytes, while "__proto__ab" is cut to 10
  // and so does not match.
  ETF_TRY(host::napi_get_value_string_utf8(env, *key, text, sizeof text, &length));
  *namesProto = length == kProtoLength && std::memcmp(text, kProtoName, kProtoLength) == 0;
  return ErrorCode::Ok;
}

// An own, enumerable, writable, configurable data property, as JSON.parse makes it: a
// store would run an accessor that a program put on Object.prototype (for "__proto__",
// the prototype's own), or fail on a frozen one; a later pair redefines it.
ErrorCode defineOwnValue(napi_env env, napi_value object, napi_property_descriptor descriptor) {
  // Without these flags the host makes a read-only, hidden and fixed property, and a repeated key
  // could not replace its value.
  descriptor.attributes = static_cast<napi_property_attributes>(napi_writable | napi_enumerable |
                                                                napi_configurable);
  return host::napi_define_properties(env, object, std::size_t{1}, &descriptor);
}

ErrorCode defineProtoProperty(napi_env env, napi_value object, napi_value value) {
  napi_property_descriptor descriptor{};
  descriptor.utf8name = kProtoName;
  descriptor.value = value;
  return defineOwnValue(env, object, descriptor);
}

// A key that is no string is a number or another primitive, whose text no code of the
// caller's makes.
ErrorCode defineDataProperty(napi_env env, napi_value object, napi_value key, napi_value value) {
  napi_valuetype type;
  ETF_TRY(host::napi_typeof(env, key, &type));
  // The host accepts only a string or symbol as a property name, so a key of 1.5 becomes "1.5"
  // first.
  if (type != napi_string) ETF_TRY(host::napi_coerce_to_string(env, key, &key));
  // Zeroing leaves `utf8name` null, which makes the host take the name from `name`.
  napi_property_descriptor descriptor{};
  descriptor.name = key;
  descriptor.value = value;
  return defineOwnValue(env, object, descriptor);
}

}  // namespace

ErrorCode DirectSink::makeInteger(std::int32_t number, Value* value) {
  return host::napi_create_int32(env_, number, value);
}

ErrorCode DirectSink::makeDouble(double number, Value* value) {
  ETF_TRY(host::napi_create_double(env_, number, value));
  // A bare 1.0 would look the same as the integer 1 in JavaScript, hence the model. `value` is
  // both argument and result here, which works because makeModel copies its arguments first.
  if (erlangTypes_ && isIntegralFloat(number)) return makeModel(TAPE_DOUBLE, 1, value, value);
  return ErrorCode::Ok;
}

ErrorCode DirectSink::makeModel(TapeOp kind, std::size_t argumentCount,
                                const napi_value* arguments, Value* value) {
  // Fetched at the first model and kept, so later models of this decode skip the lookup.
  if (factory_ == nullptr) ETF_TRY(obtainTermFactory(state_, &factory_));
  napi_value copies[4];
  // `argumentCount` must not exceed these four slots; the calls in this sink pass one or two.
  for (std::size_t i = 0; i < argumentCount && i < 4; ++i) copies[i] = arguments[i];
  return makeModelValue(state_, factory_, kind, argumentCount, copies, value);
}

// The caller must have ruled out AtomWord::None, which would come out as false.
ErrorCode DirectSink::makeAtomWord(AtomWord word, Value* value) {
  if (word == AtomWord::Null) {
    *value = state_.nullValue;
    return ErrorCode::Ok;
  }
  return host::napi_get_boolean(env_, word == AtomWord::True, value);
}

// Under erlangTypes binaries are Buffers and atoms Atoms.
ErrorCode DirectSink::makeText(const std::uint8_t* bytes, std::size_t length,
                               AtomEncoding encoding, TextRole role, Value* value) {
  // Tested before the mode, so a text asked for as a key is a string under erlangTypes too.
  if (role == TextRole::Key) return makeCachedText(bytes, length, encoding, CachedText::Key, value);
  if (!erlangTypes_) return etf::makeText(state_, bytes, length, encoding, value);
  if (role == TextRole::Binary) return makeBinaryCopy(state_, bytes, length, value);
  return makeCachedText(bytes, length, encoding, CachedText::Atom, value);
}

// Serves both texts too long for the cache and cache misses. Only the Atom use is wrapped in a
// model.
ErrorCode DirectSink::makeUncachedText(const std::uint8_t* bytes, std::size_t length,
                                       AtomEncoding encoding, CachedText use, Value* value) {
  ETF_TRY(etf::makeText(state_, bytes, length, encoding, value));
  if (use == CachedText::Atom) return makeModel(TAPE_ATOM, 1, value, value);
  return ErrorCode::Ok;
}

// The value of a key's text (or of an atom), made once per call for each distinct short
// text. A hit gives the very string made before, which names the same property.
ErrorCode DirectSink::makeCachedText(const std::uint8_t* bytes, std::size_t length,
                                     AtomEncoding encoding, CachedText use, Value* value) {
  if (length > KeyCache::kMaxKeyLength) return makeUncachedText(bytes, length, encoding, use, value);
  KeyCache& cache = keyCache_;
  if (!cache.cleared) {
    // A null value marks an empty slot, so the lookup tests it before the other fields. Clearing
    // waits for the first short text, and a decode without one skips it.
    for (KeyCache::Entry& entry : cache.entries) entry.value = nullptr;
    cache.cleared = true;
  }
  // Holds two bits despite its name: 0 is a UTF-8 key, 1 a Latin-1 key, 2 a UTF-8 atom and 3 a
  // Latin-1 atom. The same bytes can mean different characters, or a string in one use and an Atom
  // in the other, so such entries must not match.
  auto latin1 = static_cast<std::uint8_t>((encoding == AtomEncoding::Latin1 ? 1 : 0) |
                                          (use == CachedText::Atom ? 2 : 0));
  KeyCache::Entry& entry = cache.entries[keySlot(bytes, length)];
  // Different texts can share a slot, so a hit needs the whole text to agree and not just the
  // hash.
  if (entry.value != nullptr && entry.length == length && entry.latin1 == latin1 &&
      std::memcmp(entry.bytes, bytes, length) == 0) {
    *value = entry.value;
    return ErrorCode::Ok;
  }
  ETF_TRY(makeUncachedText(bytes, length, encoding, use, value));
  // Replaces whatever held the slot, and keeps a pointer to the text, not a copy. A failure above
  // returns first and leaves the old entry standing.
  entry = KeyCache::Entry{bytes, static_cast<std::uint32_t>(length), latin1, *value};
  return ErrorCode::Ok;
}

// Under erlangTypes an integer is a number wherever it is a safe integer, whatever its
// tag said.
ErrorCode DirectSink::makeBigInteger(bool negative, const std::uint8_t* digits,
                                     std::uint32_t digitCount, Value* value) {
  if (erlangTypes_) {
    digitCount = significantDigitCount(digits, digitCount);
    // More than eight digits do not fit the word, so the all-ones value stands in and fails the
    // test below. Digits 44, 1 give 44 + 1 * 256 = 300.
    std::uint64_t magnitude = digitCount <= 8 ? smallMagnitude(digits, digitCount) : ~std::uint64_t{0};
    if (magnitude <= kMaxSafeInteger) {
      double number = static_cast<double>(magnitude);
      // The zero test keeps a negative sign on magnitude 0 from producing -0.
      return host::napi_create_double(env_, negative && magnitude != 0 ? -number : number, value);
    }
  }
  // bigintsAsStrings acts only from here on, so under erlangTypes a safe integer stays a number
  // even when strings were asked for.
  return etf::makeBigInteger(state_, negative, digits, digitCount, bigintsAsStrings_, value);
}

// The array starts with `reserve` as its length and setElement lengthens it as needed. A reserve
// below the count is harmless to the result, but one above it would leave empty slots at the end.
ErrorCode DirectSink::beginArray(std::uint32_t, std::uint32_t reserve, Array* array) {
  return host::napi_create_array_with_length(env_, std::size_t{reserve}, array);
}

ErrorCode DirectSink::setElement(Array& array, std::uint32_t index, Value element) {
  return host::napi_set_element(env_, array, index, element);
}

ErrorCode DirectSink::finishTuple(Array& array, Value* value) {
  if (!erlangTypes_) return finishArray(array, value);
  return makeModel(TAPE_TUPLE, 1, &array, value);
}

// Does not look at erlangTypes_, so the caller must settle the mode beforehand. The tail travels
// as a second argument beside the array.
ErrorCode DirectSink::finishImproperList(Array& array, std::uint32_t, Value tail, Value* value) {
  napi_value parts[2] = {array, tail};
  return makeModel(TAPE_ARRAY, 2, parts, value);
}

ErrorCode DirectSink::makeBitString(const std::uint8_t* bytes, std::uint32_t byteCount,
                                    std::uint8_t bits, Value* value) {
  // makeBitStringValue is called directly and not through makeModel, so the factory has to be
  // fetched here as well.
  if (factory_ == nullptr) ETF_TRY(obtainTermFactory(state_, &factory_));
  return makeBitStringValue(state_, factory_, bytes, byteCount, bits, value);
}

// Under erlangTypes the pairs gather in one array, key then value, for the factory to
// make the term map of.
ErrorCode DirectSink::beginObject(Object* object) {
  if (erlangTypes_) return host::napi_create_array(env_, object);
  return host::napi_create_object(env_, object);
}

ErrorCode DirectSink::finishObject(Object& object, Value* value) {
  if (!erlangTypes_) {
    *value = object;
    return ErrorCode::Ok;
  }
  return makeModel(TAPE_OBJECT, 1, &object, value);
}

ErrorCode DirectSink::setPair(Object& object, PairKind kind, Value key, Value value) {
  if (erlangTypes_) {
    // The current length is the next free index: the second pair goes to 2 and 3. `kind` plays no
    // part, as no property is named and keys stay unconverted.
    std::uint32_t length = 0;
    ETF_TRY(host::napi_get_array_length(env_, object, &length));
    ETF_TRY(host::napi_set_element(env_, object, length, key));
    return host::napi_set_element(env_, object, length + 1, value);
  }
  bool namesProto = kind == PairKind::Proto;
  // A Converted key shows whether it names "__proto__" only once its text exists, whereas for the
  // other kinds `kind` already tells.
  if (kind == PairKind::Converted) ETF_TRY(convertKeyToString(env_, &key, &namesProto));
  if (namesProto) return defineProtoProperty(env_, object, value);
  return defineDataProperty(env_, object, key, value);
}

ErrorCode DirectSink::beginIdentifier(IdentifierKind, Object* object) {
  return host::napi_create_object(env_, object);
}

ErrorCode DirectSink::setField(Object& object, Field field, Value value) {
  return host::napi_set_named_property(env_, object, fieldName(field), value);
}

ErrorCode DirectSink::setFieldNumber(Object& object, Field field, std::uint32_t number) {
  napi_value value;
  ETF_TRY(host::napi_create_uint32(env_, number, &value));
  return setField(object, field, value);
}

// The value may exceed 32 bits, which napi_create_uint32 could not carry.
ErrorCode DirectSink::setWideFieldNumber(Object& object, Field field, std::uint64_t number) {
  napi_value value;
  ETF_TRY(makeWideNumber(state_, number, &value));
  return setField(object, field, value);
}

// Under erlangTypes the object of fields becomes an instance of the identifier's class.
ErrorCode DirectSink::finishIdentifier(Object& object, IdentifierKind kind, Value* value) {
  if (!erlangTypes_) {
    *value = object;
    return ErrorCode::Ok;
  }
  TapeOp op = TAPE_PID;
  switch (kind) {
    case IdentifierKind::Pid: op = TAPE_PID; break;
    // Both port widths share one model kind; the difference remains only in the fields already
    // set.
    case IdentifierKind::Port:
    case IdentifierKind::WidePort: op = TAPE_PORT; break;
    case IdentifierKind::OldReference: op = TAPE_OLD_REFERENCE; break;
    case IdentifierKind::Reference: op = TAPE_REFERENCE; break;
    case IdentifierKind::Export: op = TAPE_EXPORT; break;
  }
  return makeModel(op, 1, &object, value);
}

ErrorCode DirectSink::beginIdWords(std::uint32_t count, Array* words) {
  return host::napi_create_array_with_length(env_, std::size_t{count}, words);
}

ErrorCode DirectSink::setIdWord(Array& words, std::uint32_t index, std::uint32_t word) {
  napi_value number;
  // Unsigned on purpose: as an int32, the word 4294967295 would come out as -1.
  ETF_TRY(host::napi_create_uint32(env_, word, &number));
  return host::napi_set_element(env_, words, index, number);
}

// Decodes one term whose version byte the caller has already checked. `request` also carries
// results back: decodeTermAt reads the fault's place from it on failure, and its callers read the
// bytes used.
ErrorCode decodeDirect(const ModuleState& state, const std::uint8_t* bytes, std::uint64_t length,
                       DecodeRequest& request, napi_value* value) {
  if (request.erlangTypes && !hasTermFactory(state)) return throwError(state, kNoTermFactoryMessage);
  OptionalBool bigintsAsStrings = request.bigintsAsStrings;
  ScratchBlockList scratchBlocks;
  // Reading starts at position 1, behind the version byte.
  TermReader reader{bytes, length, 1, state, bigintsAsStrings, scratchBlocks, request};
  DirectSink sink(state, bigintsAsStrings, request.erlangTypes);
  TermGrammar<DirectSink> grammar(reader, sink);
  ErrorCode code = grammar.decodeWholeTerm(value);
  // Blocks holding inflated terms are released on success and failure alike, but only after the
  // grammar is done, since the reader and the key cache may point into them until then.
  releaseScratchBlocks(scratchBlocks);
  return code;
}

}  // namespace etf
