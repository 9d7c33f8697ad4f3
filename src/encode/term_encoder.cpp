#include <cmath>
#include <cstring>

#include "binding/host_table.h"
#include "decode/term_tags.h"
#include "term_writer.h"

namespace etf {
namespace {

constexpr std::uint8_t kNilAtom[] = {SMALL_ATOM_UTF8_EXT, 3, 'n', 'i', 'l'};
constexpr std::uint8_t kTrueAtom[] = {SMALL_ATOM_UTF8_EXT, 4, 't', 'r', 'u', 'e'};
constexpr std::uint8_t kFalseAtom[] = {SMALL_ATOM_UTF8_EXT, 5, 'f', 'a', 'l', 's', 'e'};

constexpr std::uint64_t kTextAlignment = 1;
constexpr std::uint64_t kWordAlignment = 8;

ErrorCode encodeBoolean(TermWriter& writer, napi_value value) {
  bool truth = false;
  ETF_TRY(host::napi_get_value_bool(writer.state.env, value, &truth));
  return truth ? appendShortBytes(writer.buffer, kTrueAtom, sizeof kTrueAtom)
               : appendShortBytes(writer.buffer, kFalseAtom, sizeof kFalseAtom);
}

ErrorCode appendFloat(ByteBuffer& buffer, double number) {
  std::uint64_t bits;
  std::memcpy(&bits, &number, sizeof bits);
  std::uint8_t bytes[9];
  bytes[0] = NEW_FLOAT_EXT;
  for (int i = 0; i < 8; ++i) bytes[1 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  return appendShortBytes(buffer, bytes, sizeof bytes);
}

// Integral values from 2^31 to 2^32 - 1 do not fit INTEGER_EXT, so they go out as a
// four-digit big integer rather than lose their integer type.
ErrorCode appendUnsigned32AsBig(ByteBuffer& buffer, std::uint32_t magnitude) {
  const std::uint8_t bytes[7] = {SMALL_BIG_EXT,
                                 4,
                                 0,
                                 static_cast<std::uint8_t>(magnitude),
                                 static_cast<std::uint8_t>(magnitude >> 8),
                                 static_cast<std::uint8_t>(magnitude >> 16),
                                 static_cast<std::uint8_t>(magnitude >> 24)};
  return appendShortBytes(buffer, bytes, sizeof bytes);
}

ErrorCode appendInteger32(ByteBuffer& buffer, std::int32_t integer) {
  auto bits = static_cast<std::uint32_t>(integer);
  if (bits <= 255) {
    const std::uint8_t bytes[2] = {SMALL_INTEGER_EXT, static_cast<std::uint8_t>(bits)};
    return appendShortBytes(buffer, bytes, sizeof bytes);
  }
  const std::uint8_t bytes[5] = {INTEGER_EXT, static_cast<std::uint8_t>(bits >> 24),
                                 static_cast<std::uint8_t>(bits >> 16),
                                 static_cast<std::uint8_t>(bits >> 8),
                                 static_cast<std::uint8_t>(bits)};
  return appendShortBytes(buffer, bytes, sizeof bytes);
}

ErrorCode encodeNumber(TermWriter& writer, napi_value value) {
  double number = 0;
  ETF_TRY(host::napi_get_value_double(writer.state.env, value, &number));
  // NaN fails every comparison, so `number != ceil(number)` sends it to the float form too.
  if (number < -2147483648.0 || number > 4294967295.0 || number != std::ceil(number)) {
    return appendFloat(writer.buffer, number);
  }
  if (number > 2147483647.0) {
    return appendUnsigned32AsBig(writer.buffer, static_cast<std::uint32_t>(number));
  }
  return appendInteger32(writer.buffer, static_cast<std::int32_t>(number));
}

ErrorCode appendBinary(ByteBuffer& buffer, const Block& text, std::uint32_t length) {
  ETF_TRY(appendByte(buffer, BINARY_EXT));
  ETF_TRY(appendU32BE(buffer, length));
  return appendBytes(buffer, text.address, length);
}

// The two host calls of the exact length: the UTF-8 length, then the text into a block of
// that length and its terminator.
ErrorCode encodeStringExactly(TermWriter& writer, napi_value value) {
  napi_env env = writer.state.env;
  size_t length = 0;
  ETF_TRY(host::napi_get_value_string_utf8(env, value, static_cast<char*>(nullptr), size_t{0},
                                           &length));
  Block text;
  ETF_TRY(allocateBlock(writer.buffer.allocator, std::uint64_t{length} + 1, kTextAlignment, &text));
  text.address[length] = 0;
  ErrorCode code = host::napi_get_value_string_utf8(env, value, reinterpret_cast<char*>(text.address),
                                                    length + 1, static_cast<size_t*>(nullptr));
  // V8 strings are below 2^30 UTF-16 units, so their UTF-8 length always fits 32 bits.
  if (code == ErrorCode::Ok) code = appendBinary(writer.buffer, text, static_cast<std::uint32_t>(length));
  releaseBlock(writer.buffer.allocator, text, kTextAlignment);
  return code;
}

// A UTF-16 unit never takes more than 3 bytes of UTF-8 (a pair of surrogates takes 4, a
// lone one becomes the 3 bytes of U+FFFD), so room for 3 per unit and the terminator lets
// the host write the text straight behind the binary's header in one pass; its length
// comes back from the same call.
ErrorCode encodeString(TermWriter& writer, napi_value value) {
  napi_env env = writer.state.env;
  size_t units = 0;
  ETF_TRY(host::napi_get_value_string_utf16(env, value, static_cast<char16_t*>(nullptr), size_t{0},
                                            &units));
  constexpr std::uint64_t kHeaderSize = 5;
  std::uint64_t room = std::uint64_t{units} * 3 + 1;
  // Where that room cannot be had, the exact length may still fit: the exact calls then
  // decide, with their own failure.
  if (reserveBytes(writer.buffer, kHeaderSize + room) != ErrorCode::Ok) {
    return encodeStringExactly(writer, value);
  }
  std::uint8_t* header = writer.buffer.data + writer.buffer.length;
  size_t length = 0;
  ETF_TRY(host::napi_get_value_string_utf8(env, value, reinterpret_cast<char*>(header + kHeaderSize),
                                           static_cast<size_t>(room), &length));
  header[0] = BINARY_EXT;
  header[1] = static_cast<std::uint8_t>(length >> 24);
  header[2] = static_cast<std::uint8_t>(length >> 16);
  header[3] = static_cast<std::uint8_t>(length >> 8);
  header[4] = static_cast<std::uint8_t>(length);
  writer.buffer.length += kHeaderSize + length;
  return ErrorCode::Ok;
}

// Rewrites the words, in place, as the magnitude's bytes least significant first and
// gives the count of bytes left once the high zero bytes are dropped.
std::uint64_t wordsToDigits(std::uint8_t* block, size_t wordCount) {
  for (size_t i = 0; i < wordCount; ++i) {
    std::uint64_t word;
    std::memcpy(&word, block + 8 * i, sizeof word);
    for (unsigned k = 0; k < 8; ++k) block[8 * i + k] = static_cast<std::uint8_t>(word >> (8 * k));
  }
  std::uint64_t digits = std::uint64_t{wordCount} * 8;
  while (digits > 0 && block[digits - 1] == 0) --digits;
  return digits;
}

ErrorCode appendBigDigits(ByteBuffer& buffer, const std::uint8_t* digits, std::uint64_t count,
                          std::uint8_t sign) {
  if (count <= 255) {
    const std::uint8_t head[3] = {SMALL_BIG_EXT, static_cast<std::uint8_t>(count), sign};
    ETF_TRY(appendShortBytes(buffer, head, sizeof head));
  } else {
    ETF_TRY(appendByte(buffer, LARGE_BIG_EXT));
    // A BigInt has at most 2^30 bits, so the digit count fits 32 bits.
    ETF_TRY(appendU32BE(buffer, static_cast<std::uint32_t>(count)));
    ETF_TRY(appendByte(buffer, sign));
  }
  return appendBytes(buffer, digits, count);
}

ErrorCode encodeBigInt(TermWriter& writer, napi_value value) {
  napi_env env = writer.state.env;
  size_t wordCount = 0;
  ETF_TRY(host::napi_get_value_bigint_words(env, value, static_cast<int*>(nullptr), &wordCount,
                                            static_cast<std::uint64_t*>(nullptr)));
  Block words;
  ETF_TRY(allocateBlock(writer.buffer.allocator, std::uint64_t{wordCount} * 8, kWordAlignment,
                        &words));
  int signBit = 0;
  ErrorCode code = host::napi_get_value_bigint_words(
      env, value, &signBit, &wordCount, reinterpret_cast<std::uint64_t*>(words.address));
  if (code == ErrorCode::Ok) {
    std::uint64_t digits = wordsToDigits(words.address, wordCount);
    code = appendBigDigits(writer.buffer, words.address, digits, signBit != 0 ? 1 : 0);
  }
  releaseBlock(writer.buffer.allocator, words, kWordAlignment);
  return code;
}

ErrorCode encodeArray(TermWriter& writer, napi_value array, std::uint16_t childBudget) {
  napi_env env = writer.state.env;
  std::uint32_t count = 0;
  ETF_TRY(host::napi_get_array_length(env, array, &count));
  ETF_TRY(appendByte(writer.buffer, LIST_EXT));
  ETF_TRY(appendU32BE(writer.buffer, count));
  for (std::uint32_t index = 0; index < count; ++index) {
    napi_value element;
    ETF_TRY(host::napi_get_element(env, array, index, &element));
    ETF_TRY(encodeTerm(writer, element, childBudget));
  }
  return appendByte(writer.buffer, NIL_EXT);
}

// Own string-keyed properties, enumerable or not; keys the host lists as numbers (array
// indices) are written as integers.
ErrorCode encodeMap(TermWriter& writer, napi_value object, std::uint16_t childBudget) {
  napi_env env = writer.state.env;
  napi_value keys;
  ETF_TRY(host::napi_get_all_property_names(env, object, napi_key_own_only, napi_key_skip_symbols,
                                            napi_key_keep_numbers, &keys));
  std::uint32_t count = 0;
  ETF_TRY(host::napi_get_array_length(env, keys, &count));
  ETF_TRY(appendByte(writer.buffer, MAP_EXT));
  ETF_TRY(appendU32BE(writer.buffer, count));
  for (std::uint32_t index = 0; index < count; ++index) {
    napi_value key;
    ETF_TRY(host::napi_get_element(env, keys, index, &key));
    ETF_TRY(encodeTerm(writer, key, childBudget));
    napi_value property;
    ETF_TRY(host::napi_get_property(env, object, key, &property));
    ETF_TRY(encodeTerm(writer, property, childBudget));
  }
  return ErrorCode::Ok;
}

ErrorCode encodeObject(TermWriter& writer, napi_value object, std::uint16_t childBudget) {
  bool isArray = false;
  ETF_TRY(host::napi_is_array(writer.state.env, object, &isArray));
  return isArray ? encodeArray(writer, object, childBudget)
                 : encodeMap(writer, object, childBudget);
}

}  // namespace

ErrorCode encodeTerm(TermWriter& writer, napi_value value, std::uint16_t budget) {
  // Tested before the type is asked, so a value that contains itself stops here too.
  if (budget <= 1) return throwError(writer.state, "Reached nesting limit");
  napi_valuetype type;
  ETF_TRY(host::napi_typeof(writer.state.env, value, &type));
  switch (type) {
    case napi_undefined:
    case napi_null: return appendShortBytes(writer.buffer, kNilAtom, sizeof kNilAtom);
    case napi_boolean: return encodeBoolean(writer, value);
    case napi_number: return encodeNumber(writer, value);
    case napi_string: return encodeString(writer, value);
    case napi_bigint: return encodeBigInt(writer, value);
    case napi_object: return encodeObject(writer, value, static_cast<std::uint16_t>(budget - 1));
    case napi_symbol: return throwError(writer.state, "Symbols are not supported");
    case napi_function: return throwError(writer.state, "Functions are not supported");
    case napi_external: return throwError(writer.state, "Externals are not supported");
  }
  return ErrorCode::generic_failure;  // a type added by a newer host
}

}  // namespace etf
