/*
 * Turns the wire forms of pids, ports, references and exports into plain JavaScript objects,
 * setting properties while the shared reader moves forward through the input. Fields therefore
 * have to be read in exactly their wire order, and a helper that consumes bytes cannot be moved
 * without shifting all that follows it. The exported decoders start behind the term's own tag and
 * mostly choose a creation width and limits for a common helper. Nested atoms and the arity go
 * back through decodeTerm after a look at their tag. The caller's value is written only once the
 * whole term has succeeded.
 */
#include <cstddef>

#include "binding/host_table.h"
#include "term_handlers.h"
#include "term_tags.h"

namespace etf {
namespace {

// Exclusive upper bounds of the fixed-width fields that the runtime keeps fewer bits of.
constexpr std::uint32_t kPidIdLimit = 1u << 15;
constexpr std::uint32_t kPidSerialLimit = 1u << 13;
constexpr std::uint32_t kPortIdLimit = 1u << 28;
constexpr std::uint32_t kShortCreationLimit = 1u << 2;
constexpr std::uint32_t kReferenceWordLimit = 1u << 18;
// Exclusive like the bounds above, but it counts words, not bits: a reference of 3 id words passes
// and one of 4 is refused.
constexpr std::uint16_t kReferenceWordsLimit = 4;

constexpr std::uint8_t kAtomTags[] = {ATOM_EXT, SMALL_ATOM_EXT, ATOM_UTF8_EXT,
                                      SMALL_ATOM_UTF8_EXT, ATOM_CACHE_REF};
// Only the one-byte integer form is taken, so an arity lies between 0 and 255; a small number
// written in a wider integer form is refused too.
constexpr std::uint8_t kArityTags[] = {SMALL_INTEGER_EXT};

// Checks the tag of the next term without consuming it, so that a term of the wrong
// kind is refused before any of it is decoded.
template <std::size_t N>
ErrorCode expectTag(const TermReader& reader, const std::uint8_t (&allowed)[N]) {
  // The input may end right after the previous field, and the peek below would then read past it.
  if (reader.position >= reader.size) return ErrorCode::BufferSizeMismatch;
  std::uint8_t tag = reader.data[reader.position];
  for (std::uint8_t candidate : allowed) {
    if (tag == candidate) return ErrorCode::Ok;
  }
  return ErrorCode::WrongTag;
}

// ATOM_CACHE_REF passes here and is refused with its own message by decodeTerm.
ErrorCode expectAtomTag(const TermReader& reader) { return expectTag(reader, kAtomTags); }

// The limit is 64 bits wide so that kNoLimit fits; in 32 bits it would wrap to 0 and refuse every
// word.
ErrorCode checkBelow(std::uint32_t field, std::uint64_t limit) {
  return field < limit ? ErrorCode::Ok : ErrorCode::SignificantBitError;
}

ErrorCode setNumber(napi_env env, napi_value object, const char* name, std::uint32_t number) {
  napi_value value;
  ETF_TRY(host::napi_create_uint32(env, number, &value));
  return host::napi_set_named_property(env, object, name, value);
}

// Decodes the atom that must come next and stores it under `name`.
ErrorCode setAtom(TermReader& reader, napi_value object, const char* name) {
  // The check leaves the reader on the tag, which decodeTerm then consumes itself.
  ETF_TRY(expectAtomTag(reader));
  napi_value atom;
  ETF_TRY(decodeTerm(reader, &atom));
  return host::napi_set_named_property(reader.moduleState.env, object, name, atom);
}

ErrorCode startWithNode(TermReader& reader, napi_value* object) {
  ETF_TRY(host::napi_create_object(reader.moduleState.env, object));
  return setAtom(reader, *object, "node");
}

// The limit is exclusive: with kPidSerialLimit a serial of 8191 is stored, while 8192 ends the
// decode with SignificantBitError.
ErrorCode setLimitedU32(TermReader& reader, napi_value object, const char* name,
                        std::uint32_t limit) {
  std::uint32_t field;
  ETF_TRY(readU32BE(reader, &field));
  ETF_TRY(checkBelow(field, limit));
  return setNumber(reader.moduleState.env, object, name, field);
}

ErrorCode setShortCreation(TermReader& reader, napi_value object) {
  std::uint8_t creation;
  ETF_TRY(readU8(reader, &creation));
  ETF_TRY(checkBelow(creation, kShortCreationLimit));
  return setNumber(reader.moduleState.env, object, "creation", creation);
}

// All 32 bits are kept here, so no bound is checked, unlike the one-byte form, which accepts 0 to
// 3.
ErrorCode setWideCreation(TermReader& reader, napi_value object) {
  std::uint32_t creation;
  ETF_TRY(readU32BE(reader, &creation));
  return setNumber(reader.moduleState.env, object, "creation", creation);
}

enum class CreationWidth : std::uint8_t { Short, Wide };

ErrorCode setCreation(TermReader& reader, napi_value object, CreationWidth width) {
  return width == CreationWidth::Short ? setShortCreation(reader, object)
                                       : setWideCreation(reader, object);
}

// The two pid forms differ only in the width of the creation; id and serial have the same size and
// bounds in both.
ErrorCode decodePidWith(TermReader& reader, CreationWidth width, napi_value* value) {
  napi_value object;
  ETF_TRY(startWithNode(reader, &object));
  ETF_TRY(setLimitedU32(reader, object, "id", kPidIdLimit));
  ETF_TRY(setLimitedU32(reader, object, "serial", kPidSerialLimit));
  ETF_TRY(setCreation(reader, object, width));
  *value = object;
  return ErrorCode::Ok;
}

ErrorCode decodePortWith(TermReader& reader, CreationWidth width, napi_value* value) {
  napi_value object;
  ETF_TRY(startWithNode(reader, &object));
  ETF_TRY(setLimitedU32(reader, object, "id", kPortIdLimit));
  ETF_TRY(setCreation(reader, object, width));
  *value = object;
  return ErrorCode::Ok;
}

// Reads `count` id words into a new array; `firstWordLimit` applies to word 0 alone.
ErrorCode readIdWords(TermReader& reader, std::uint32_t count, std::uint64_t firstWordLimit,
                      napi_value* array) {
  napi_env env = reader.moduleState.env;
  // The array is sized before any word is read, which stays cheap because the callers pass at most
  // 3. A count of 0 gives an empty array and checks no limit.
  ETF_TRY(host::napi_create_array_with_length(env, std::size_t{count}, array));
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t word;
    ETF_TRY(readU32BE(reader, &word));
    if (i == 0) ETF_TRY(checkBelow(word, firstWordLimit));
    napi_value number;
    ETF_TRY(host::napi_create_uint32(env, word, &number));
    ETF_TRY(host::napi_set_element(env, *array, i, number));
  }
  return ErrorCode::Ok;
}

// Above every 32-bit word.
constexpr std::uint64_t kNoLimit = std::uint64_t{1} << 32;

// The word count stands ahead of the node, but the words come last, so it is held until node and
// creation are read. With a count of 2, the 8 bytes behind the creation become the id array.
ErrorCode decodeNewerReferenceWith(TermReader& reader, CreationWidth width,
                                   const char* lengthMessage, std::uint64_t firstWordLimit,
                                   napi_value* value) {
  std::uint16_t wordCount;
  ETF_TRY(readU16BE(reader, &wordCount));
  // Refused before any object is made, with a thrown message that names the reference form.
  if (wordCount >= kReferenceWordsLimit) return throwError(reader.moduleState, lengthMessage);
  napi_value object;
  ETF_TRY(startWithNode(reader, &object));
  ETF_TRY(setCreation(reader, object, width));
  napi_value words;
  ETF_TRY(readIdWords(reader, wordCount, firstWordLimit, &words));
  ETF_TRY(host::napi_set_named_property(reader.moduleState.env, object, "id", words));
  *value = object;
  return ErrorCode::Ok;
}

}  // namespace

ErrorCode decodePid(TermReader& reader, napi_value* value) {
  return decodePidWith(reader, CreationWidth::Short, value);
}

ErrorCode decodeNewPid(TermReader& reader, napi_value* value) {
  return decodePidWith(reader, CreationWidth::Wide, value);
}

ErrorCode decodePort(TermReader& reader, napi_value* value) {
  return decodePortWith(reader, CreationWidth::Short, value);
}

ErrorCode decodeNewPort(TermReader& reader, napi_value* value) {
  return decodePortWith(reader, CreationWidth::Wide, value);
}

// This form carries no word count: its single word comes before the creation. It is still stored
// as an array of one, so that id has the same shape for all reference forms.
ErrorCode decodeReference(TermReader& reader, napi_value* value) {
  napi_value object;
  ETF_TRY(startWithNode(reader, &object));
  napi_value words;
  ETF_TRY(readIdWords(reader, 1, kReferenceWordLimit, &words));
  ETF_TRY(host::napi_set_named_property(reader.moduleState.env, object, "id", words));
  ETF_TRY(setShortCreation(reader, object));
  *value = object;
  return ErrorCode::Ok;
}

ErrorCode decodeNewReference(TermReader& reader, napi_value* value) {
  return decodeNewerReferenceWith(reader, CreationWidth::Short,
                                  "Invalid length for new_reference id", kReferenceWordLimit,
                                  value);
}

// Here even the first word may use all 32 bits, whereas decodeNewReference holds it below 2^18.
ErrorCode decodeNewerReference(TermReader& reader, napi_value* value) {
  return decodeNewerReferenceWith(reader, CreationWidth::Wide,
                                  "Invalid length for newer_reference id", kNoLimit, value);
}

ErrorCode decodeExport(TermReader& reader, napi_value* value) {
  napi_value object;
  ETF_TRY(host::napi_create_object(reader.moduleState.env, &object));
  ETF_TRY(setAtom(reader, object, "mod"));
  ETF_TRY(setAtom(reader, object, "fun"));
  // The arity is a complete term with its own tag, so it is peeked at and then decoded like the
  // atoms, not read as a bare byte.
  ETF_TRY(expectTag(reader, kArityTags));
  napi_value arity;
  ETF_TRY(decodeTerm(reader, &arity));
  ETF_TRY(host::napi_set_named_property(reader.moduleState.env, object, "arity", arity));
  *value = object;
  return ErrorCode::Ok;
}

}  // namespace etf
