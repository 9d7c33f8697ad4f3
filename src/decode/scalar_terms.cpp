#include <cstring>

#include "binding/host_table.h"
#include "term_handlers.h"

namespace etf {

ErrorCode decodeSmallInteger(TermReader& reader, napi_value* value) {
  std::uint8_t byte;
  ETF_TRY(readU8(reader, &byte));
  return host::napi_create_int32(reader.moduleState.env, std::int32_t{byte}, value);
}

ErrorCode decodeInteger(TermReader& reader, napi_value* value) {
  std::uint32_t bits;
  ETF_TRY(readU32BE(reader, &bits));
  return host::napi_create_int32(reader.moduleState.env, static_cast<std::int32_t>(bits), value);
}

ErrorCode decodeNewFloat(TermReader& reader, napi_value* value) {
  const std::uint8_t* bytes;
  ETF_TRY(takeBytes(reader, 8, &bytes));
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | bytes[i];
  double number;
  std::memcpy(&number, &bits, sizeof number);
  return host::napi_create_double(reader.moduleState.env, number, value);
}

namespace {

ErrorCode decodeAtomWithLength16(TermReader& reader, AtomEncoding encoding, napi_value* value) {
  std::uint16_t length;
  ETF_TRY(readU16BE(reader, &length));
  const std::uint8_t* text;
  ETF_TRY(takeBytes(reader, length, &text));
  return decodeAtomText(reader, reinterpret_cast<const char*>(text), length, value, encoding);
}

ErrorCode decodeAtomWithLength8(TermReader& reader, AtomEncoding encoding, napi_value* value) {
  std::uint8_t length;
  ETF_TRY(readU8(reader, &length));
  const std::uint8_t* text;
  ETF_TRY(takeBytes(reader, length, &text));
  return decodeAtomText(reader, reinterpret_cast<const char*>(text), length, value, encoding);
}

}  // namespace

ErrorCode decodeAtom(TermReader& reader, napi_value* value) {
  return decodeAtomWithLength16(reader, AtomEncoding::Utf8, value);
}

ErrorCode decodeSmallAtom(TermReader& reader, napi_value* value) {
  return decodeAtomWithLength8(reader, AtomEncoding::Utf8, value);
}

// ATOM_EXT and SMALL_ATOM_EXT hold Latin-1 text (Erlang writes 'é' as the one byte 233),
// so each byte is one character; read as UTF-8 such atoms would turn into U+FFFD.
ErrorCode decodeLatin1Atom(TermReader& reader, napi_value* value) {
  return decodeAtomWithLength16(reader, AtomEncoding::Latin1, value);
}

ErrorCode decodeSmallLatin1Atom(TermReader& reader, napi_value* value) {
  return decodeAtomWithLength8(reader, AtomEncoding::Latin1, value);
}

ErrorCode decodeBinary(TermReader& reader, napi_value* value) {
  std::uint32_t length;
  ETF_TRY(readU32BE(reader, &length));
  const std::uint8_t* bytes;
  ETF_TRY(takeBytes(reader, length, &bytes));
  return host::napi_create_string_utf8(reader.moduleState.env,
                                       reinterpret_cast<const char*>(bytes), length, value);
}

namespace {

template <std::size_t N>
bool textIs(const char* text, std::size_t length, const char (&word)[N]) {
  return length == N - 1 && std::memcmp(text, word, N - 1) == 0;
}

}  // namespace

ErrorCode decodeAtomText(TermReader& reader, const char* text, std::size_t length,
                         napi_value* value, AtomEncoding encoding) {
  napi_env env = reader.moduleState.env;
  if (length < 6) {
    if (textIs(text, length, "true")) return host::napi_get_boolean(env, true, value);
    if (textIs(text, length, "false")) return host::napi_get_boolean(env, false, value);
    if (textIs(text, length, "nil") || textIs(text, length, "null")) {
      *value = reader.moduleState.nullValue;
      return ErrorCode::Ok;
    }
  }
  if (encoding == AtomEncoding::Latin1) {
    return host::napi_create_string_latin1(env, text, length, value);
  }
  return host::napi_create_string_utf8(env, text, length, value);
}

}  // namespace etf
