#include <cstring>

#include "binding/host_table.h"
#include "map_keys.h"
#include "term_handlers.h"
#include "term_tags.h"

namespace etf {
namespace {

// The engine keeps an array's elements in one fixed array that it cannot grow beyond
// about 2^27 slots: asking for more, or growing by half again from above this bound,
// ends the process. A list longer than this fails instead, however its bytes arrive
// (a compressed envelope lets a few kilobytes announce and hold millions of elements).
constexpr std::uint32_t kMaxArrayLength = std::uint32_t{1} << 26;

// Every term takes at least its tag byte, so a count above the bytes left can only be
// met by an envelope among the elements; without one the list fails anyway. Only what
// the input can back is reserved, so that six bytes cannot make the host reserve
// gigabytes.
std::uint32_t lengthWorthReserving(const TermReader& reader, std::uint32_t count) {
  return count <= remainingBytes(reader) ? count : 0;
}

// Turns an object-typed key into the string the host would have made of it, and tells
// whether that string is "__proto__".
ErrorCode convertKeyToString(napi_env env, napi_value* key, bool* namesProto) {
  ETF_TRY(host::napi_coerce_to_string(env, *key, key));
  // One byte more than the name shows whether the text goes on beyond it.
  char text[kProtoLength + 2];
  std::size_t length = 0;
  ETF_TRY(host::napi_get_value_string_utf8(env, *key, text, sizeof text, &length));
  *namesProto = length == kProtoLength && std::memcmp(text, kProtoName, kProtoLength) == 0;
  return ErrorCode::Ok;
}

// An own, enumerable, writable, configurable data property, as JSON.parse makes it:
// defining it never calls the prototype setter, and a later pair redefines it.
ErrorCode defineProtoProperty(napi_env env, napi_value object, napi_value value) {
  napi_property_descriptor descriptor{};
  descriptor.utf8name = kProtoName;
  descriptor.value = value;
  descriptor.attributes = static_cast<napi_property_attributes>(napi_writable | napi_enumerable |
                                                                napi_configurable);
  return host::napi_define_properties(env, object, std::size_t{1}, &descriptor);
}

ErrorCode decodeMapPair(TermReader& reader, napi_value object) {
  napi_env env = reader.moduleState.env;
  KeyKind kind = KeyKind::Ordinary;
  bool namesProto = false;
  if (reader.position < reader.size) {
    kind = classifyKey(reader.data[reader.position]);
    if (kind == KeyKind::NamedByBytes) namesProto = protoKeyTermLength(reader) != 0;
  }
  napi_value key;
  ETF_TRY(decodeMapKey(reader, &key));
  napi_value value;
  ETF_TRY(decodeTerm(reader, &value));
  if (kind == KeyKind::NeedsConversion) ETF_TRY(convertKeyToString(env, &key, &namesProto));
  if (namesProto) return defineProtoProperty(env, object, value);
  return host::napi_set_property(env, object, key, value);
}

// Decodes `count` consecutive terms into one array, element i at index i.
ErrorCode decodeElements(TermReader& reader, std::uint32_t count, napi_value* value) {
  if (count > kMaxArrayLength) return ErrorCode::OutOfMemory;
  napi_env env = reader.moduleState.env;
  napi_value array;
  ETF_TRY(host::napi_create_array_with_length(env, std::size_t{lengthWorthReserving(reader, count)},
                                              &array));
  for (std::uint32_t i = 0; i < count; ++i) {
    napi_value element;
    ETF_TRY(decodeTerm(reader, &element));
    ETF_TRY(host::napi_set_element(env, array, i, element));
  }
  *value = array;
  return ErrorCode::Ok;
}

}  // namespace

ErrorCode decodeNil(TermReader& reader, napi_value* value) {
  return host::napi_create_array_with_length(reader.moduleState.env, std::size_t{0}, value);
}

ErrorCode decodeByteString(TermReader& reader, napi_value* value) {
  napi_env env = reader.moduleState.env;
  std::uint16_t length;
  ETF_TRY(readU16BE(reader, &length));
  napi_value array;
  ETF_TRY(host::napi_create_array_with_length(env, std::size_t{length}, &array));
  for (std::uint32_t i = 0; i < length; ++i) {
    std::uint8_t byte;
    ETF_TRY(readU8(reader, &byte));
    napi_value number;
    ETF_TRY(host::napi_create_int32(env, std::int32_t{byte}, &number));
    ETF_TRY(host::napi_set_element(env, array, i, number));
  }
  *value = array;
  return ErrorCode::Ok;
}

ErrorCode decodeList(TermReader& reader, napi_value* value) {
  std::uint32_t count;
  ETF_TRY(readU32BE(reader, &count));
  napi_value array;
  ETF_TRY(decodeElements(reader, count, &array));
  // The tail is a plain byte: only a proper list, ending in the empty list, is accepted.
  std::uint8_t tail;
  ETF_TRY(readU8(reader, &tail));
  if (tail != NIL_EXT) return throwError(reader.moduleState, "Invalid tail");
  *value = array;
  return ErrorCode::Ok;
}

ErrorCode decodeSmallTuple(TermReader& reader, napi_value* value) {
  std::uint8_t arity;
  ETF_TRY(readU8(reader, &arity));
  return decodeElements(reader, arity, value);
}

ErrorCode decodeLargeTuple(TermReader& reader, napi_value* value) {
  std::uint32_t arity;
  ETF_TRY(readU32BE(reader, &arity));
  return decodeElements(reader, arity, value);
}

ErrorCode decodeMap(TermReader& reader, napi_value* value) {
  napi_value object;
  ETF_TRY(host::napi_create_object(reader.moduleState.env, &object));
  std::uint32_t arity;
  ETF_TRY(readU32BE(reader, &arity));
  for (std::uint32_t i = 0; i < arity; ++i) ETF_TRY(decodeMapPair(reader, object));
  *value = object;
  return ErrorCode::Ok;
}

}  // namespace etf
