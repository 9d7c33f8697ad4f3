#include <cstring>

#include "atom_words.h"
#include "binding/host_table.h"
#include "encode/heap_allocator.h"
#include "term_handlers.h"
#include "utf8_text.h"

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

// Text up to this length is transcoded on the stack.
constexpr std::size_t kStackUnits = 256;
// Longer text goes to the host's UTF-8 call as it is: near the host's string and length
// limits its own checks and failures then stay exactly the host's, and no scratch block
// of a gigabyte is ever taken.
constexpr std::size_t kMaxOwnConversion = std::size_t{1} << 28;
constexpr std::uint64_t kUnitAlignment = 2;

ErrorCode makeUtf8TextByHost(napi_env env, const std::uint8_t* bytes, std::size_t length,
                             napi_value* value) {
  return host::napi_create_string_utf8(env, reinterpret_cast<const char*>(bytes), length, value);
}

// UTF-8 text with a byte of 0x80 or above at `asciiLength`: well-formed text becomes
// UTF-16 here, anything else is the host's to decode.
ErrorCode makeNonAsciiUtf8Text(napi_env env, const std::uint8_t* bytes, std::size_t length,
                               std::size_t asciiLength, napi_value* value) {
  char16_t stackUnits[kStackUnits];
  char16_t* units = stackUnits;
  Block block{nullptr, 0};
  if (length > kStackUnits) {
    // Scratch is only a shortcut: without it the host decodes the text itself.
    if (allocateBlock(HeapAllocator, std::uint64_t{length} * 2, kUnitAlignment, &block) !=
        ErrorCode::Ok) {
      return makeUtf8TextByHost(env, bytes, length, value);
    }
    units = reinterpret_cast<char16_t*>(block.address);
  }
  for (std::size_t i = 0; i < asciiLength; ++i) units[i] = bytes[i];
  std::size_t tail =
      transcodeUtf8ToUtf16(bytes + asciiLength, length - asciiLength, units + asciiLength);
  ErrorCode code = tail == kNotWellFormed
                       ? makeUtf8TextByHost(env, bytes, length, value)
                       : host::napi_create_string_utf16(env, units, asciiLength + tail, value);
  if (block.size != 0) releaseBlock(HeapAllocator, block, kUnitAlignment);
  return code;
}

// The atoms that are not strings: true, false, nil and null. Gives whether `text` is one
// of them, and then its value and the code of making it.
bool isAtomWord(const ModuleState& state, const char* text, std::size_t length,
                napi_value* value, ErrorCode* code) {
  switch (atomWordOf(text, length)) {
    case AtomWord::None: return false;
    case AtomWord::True: *code = host::napi_get_boolean(state.env, true, value); return true;
    case AtomWord::False: *code = host::napi_get_boolean(state.env, false, value); return true;
    case AtomWord::Null: *value = state.nullValue; *code = ErrorCode::Ok; return true;
  }
  return false;
}

std::size_t keySlot(const std::uint8_t* bytes, std::size_t length) {
  return static_cast<std::size_t>(hashShortText(bytes, length) >> 56) & (KeyCache::kSlots - 1);
}

// The string of a key's text, made once per call for each distinct short text. A hit
// gives the very string made before, which names the same property.
ErrorCode makeKeyText(TermReader& reader, const std::uint8_t* bytes, std::size_t length,
                      AtomEncoding encoding, napi_value* value) {
  KeyCache* cache = reader.keyCache;
  if (cache == nullptr || length > KeyCache::kMaxKeyLength) {
    return makeText(reader, bytes, length, encoding, value);
  }
  if (!cache->cleared) {
    for (KeyCache::Entry& entry : cache->entries) entry.value = nullptr;
    cache->cleared = true;
  }
  auto latin1 = static_cast<std::uint8_t>(encoding == AtomEncoding::Latin1);
  KeyCache::Entry& entry = cache->entries[keySlot(bytes, length)];
  if (entry.value != nullptr && entry.length == length && entry.latin1 == latin1 &&
      std::memcmp(entry.bytes, bytes, length) == 0) {
    *value = entry.value;
    return ErrorCode::Ok;
  }
  ETF_TRY(makeText(reader, bytes, length, encoding, value));
  entry = KeyCache::Entry{bytes, static_cast<std::uint32_t>(length), latin1, *value};
  return ErrorCode::Ok;
}

ErrorCode decodeAtomKeyText(TermReader& reader, const std::uint8_t* text, std::size_t length,
                            AtomEncoding encoding, napi_value* value) {
  ErrorCode code;
  if (isAtomWord(reader.moduleState, reinterpret_cast<const char*>(text), length, value, &code)) {
    return code;
  }
  return makeKeyText(reader, text, length, encoding, value);
}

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

ErrorCode makeText(TermReader& reader, const std::uint8_t* bytes, std::size_t length,
                   AtomEncoding encoding, napi_value* value) {
  napi_env env = reader.moduleState.env;
  const auto* text = reinterpret_cast<const char*>(bytes);
  if (encoding == AtomEncoding::Latin1) return host::napi_create_string_latin1(env, text, length, value);
  if (length > kMaxOwnConversion) return makeUtf8TextByHost(env, bytes, length, value);
  std::size_t asciiLength = asciiPrefixLength(bytes, length);
  // ASCII is the same text read as Latin-1, which the host copies without decoding.
  if (asciiLength == length) return host::napi_create_string_latin1(env, text, length, value);
  return makeNonAsciiUtf8Text(env, bytes, length, asciiLength, value);
}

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
  return makeText(reader, bytes, length, AtomEncoding::Utf8, value);
}

ErrorCode decodeAtomText(TermReader& reader, const char* text, std::size_t length,
                         napi_value* value, AtomEncoding encoding) {
  ErrorCode code;
  if (isAtomWord(reader.moduleState, text, length, value, &code)) return code;
  return makeText(reader, reinterpret_cast<const std::uint8_t*>(text), length, encoding, value);
}

ErrorCode decodeBinaryKey(TermReader& reader, napi_value* value) {
  std::uint32_t length;
  ETF_TRY(readU32BE(reader, &length));
  const std::uint8_t* bytes;
  ETF_TRY(takeBytes(reader, length, &bytes));
  return makeKeyText(reader, bytes, length, AtomEncoding::Utf8, value);
}

ErrorCode decodeAtomKey(TermReader& reader, AtomEncoding encoding, napi_value* value) {
  std::uint16_t length;
  ETF_TRY(readU16BE(reader, &length));
  const std::uint8_t* text;
  ETF_TRY(takeBytes(reader, length, &text));
  return decodeAtomKeyText(reader, text, length, encoding, value);
}

ErrorCode decodeSmallAtomKey(TermReader& reader, AtomEncoding encoding, napi_value* value) {
  std::uint8_t length;
  ETF_TRY(readU8(reader, &length));
  const std::uint8_t* text;
  ETF_TRY(takeBytes(reader, length, &text));
  return decodeAtomKeyText(reader, text, length, encoding, value);
}

}  // namespace etf
