#include "host_values.h"

#include <cstring>

#include "binding/host_table.h"
#include "encode/heap_allocator.h"
#include "utf8_text.h"

namespace etf {
namespace {

// Text up to this length is transcoded on the stack.
constexpr std::size_t kStackUnits = 256;
// Longer text goes to the host's UTF-8 call as it is: near the host's string and length
// limits its own checks and failures then stay exactly the host's, and no scratch block
// of a gigabyte is ever taken.
constexpr std::size_t kMaxOwnConversion = std::size_t{1} << 28;
constexpr std::uint64_t kUnitAlignment = 2;

// A string is made as a value or as a property key: the host keeps a property key
// internalized, as the engine keeps the names of properties, so storing it as a key
// needs no lookup of its own. Both hold the same text.
enum class TextKind : std::uint8_t { Value, PropertyKey };

// Text from this length on is made by Node.js's Buffer#latin1Slice, where it lies in the
// input, on engines that copy text this large slowly: before Node.js 26 the engine's own
// copy lands in the large object space and soon costs a collection. From about a
// megabyte, Node.js keeps the text outside the engine's heap and frees it as soon as the
// string is collected. From 26 on, the engine's copy is the faster.
constexpr std::size_t kMinSlicedUnits = std::size_t{1} << 18;
constexpr std::uint32_t kFirstMajorCopyingFast = 26;

bool engineCopiesSlowly(napi_env env) {
  const napi_node_version* version = nullptr;
  if (!host::exports<HostFunction::napi_get_node_version>("napi_get_node_version") ||
      host::napi_get_node_version(env, &version) != ErrorCode::Ok || version == nullptr) {
    return false;
  }
  return version->major < kFirstMajorCopyingFast;
}

// True, with `value` or the call's failure in `code`, when Node.js made the text; false
// when it cannot: the text lies outside the input (in an envelope's inflated bytes), or
// no latin1Slice was handed over.
bool sliceLatin1FromInput(const ModuleState& state, const char* text, std::size_t length,
                          napi_value* value, ErrorCode* code) {
#if ETFCODEC_TAPE_DECODER
  // The same answer in every environment of the process: the first to ask decides.
  static const bool slicing = engineCopiesSlowly(state.env);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text);
  const auto& input = state.input;
  if (!slicing || state.latin1Slice == nullptr || input.data == nullptr || bytes < input.data ||
      static_cast<std::uint64_t>(bytes - input.data) + length > input.size) {
    return false;
  }
  napi_env env = state.env;
  auto start = static_cast<std::uint64_t>(bytes - input.data);
  napi_value slice;
  napi_value bounds[2];
  *code = host::napi_get_reference_value(env, state.latin1Slice, &slice);
  if (*code == ErrorCode::Ok) *code = host::napi_create_double(env, static_cast<double>(start), &bounds[0]);
  if (*code == ErrorCode::Ok) {
    *code = host::napi_create_double(env, static_cast<double>(start + length), &bounds[1]);
  }
  if (*code == ErrorCode::Ok) *code = host::napi_call_function(env, input.value, slice, 2, bounds, value);
  return true;
#else
  (void)state, (void)text, (void)length, (void)value, (void)code;
  return false;  // only the tape decoder's installer hands latin1Slice over
#endif
}

ErrorCode makeLatin1ByHost(const ModuleState& state, TextKind kind, const char* text,
                           std::size_t length, napi_value* value) {
  napi_env env = state.env;
  if (kind == TextKind::PropertyKey) return host::node_api_create_property_key_latin1(env, text, length, value);
  ErrorCode code;
  if (length >= kMinSlicedUnits && sliceLatin1FromInput(state, text, length, value, &code)) return code;
  return host::napi_create_string_latin1(env, text, length, value);
}

ErrorCode makeUtf8TextByHost(napi_env env, TextKind kind, const std::uint8_t* bytes,
                             std::size_t length, napi_value* value) {
  const auto* text = reinterpret_cast<const char*>(bytes);
  if (kind == TextKind::PropertyKey) return host::node_api_create_property_key_utf8(env, text, length, value);
  return host::napi_create_string_utf8(env, text, length, value);
}

ErrorCode makeUtf16ByHost(napi_env env, TextKind kind, const char16_t* units, std::size_t length,
                          napi_value* value) {
  if (kind == TextKind::PropertyKey) return host::node_api_create_property_key_utf16(env, units, length, value);
  return host::napi_create_string_utf16(env, units, length, value);
}

// UTF-8 text with a byte of 0x80 or above at `asciiLength`: well-formed text becomes
// UTF-16 here, anything else is the host's to decode.
ErrorCode makeNonAsciiUtf8Text(napi_env env, TextKind kind, const std::uint8_t* bytes,
                               std::size_t length, std::size_t asciiLength, napi_value* value) {
  char16_t stackUnits[kStackUnits];
  char16_t* units = stackUnits;
  Block block{nullptr, 0};
  if (length > kStackUnits) {
    // Scratch is only a shortcut: without it the host decodes the text itself.
    if (allocateBlock(HeapAllocator, std::uint64_t{length} * 2, kUnitAlignment, &block) !=
        ErrorCode::Ok) {
      return makeUtf8TextByHost(env, kind, bytes, length, value);
    }
    units = reinterpret_cast<char16_t*>(block.address);
  }
  for (std::size_t i = 0; i < asciiLength; ++i) units[i] = bytes[i];
  std::size_t tail =
      transcodeUtf8ToUtf16(bytes + asciiLength, length - asciiLength, units + asciiLength);
  ErrorCode code = tail == kNotWellFormed
                       ? makeUtf8TextByHost(env, kind, bytes, length, value)
                       : makeUtf16ByHost(env, kind, units, asciiLength + tail, value);
  if (block.size != 0) releaseBlock(HeapAllocator, block, kUnitAlignment);
  return code;
}

ErrorCode makeTextOfKind(const ModuleState& state, TextKind kind, const std::uint8_t* bytes,
                         std::size_t length, AtomEncoding encoding, napi_value* value) {
  napi_env env = state.env;
  const auto* text = reinterpret_cast<const char*>(bytes);
  if (encoding == AtomEncoding::Latin1) return makeLatin1ByHost(state, kind, text, length, value);
  if (length > kMaxOwnConversion) return makeUtf8TextByHost(env, kind, bytes, length, value);
  std::size_t asciiLength = asciiPrefixLength(bytes, length);
  // ASCII is the same text read as Latin-1, which the host copies without decoding.
  if (asciiLength == length) return makeLatin1ByHost(state, kind, text, length, value);
  return makeNonAsciiUtf8Text(env, kind, bytes, length, asciiLength, value);
}

constexpr std::uint64_t kWordSize = 8;

// One word more than the full words of the digits, so that a partial top word always
// has room and a multiple of 8 digits gets a zero top word, which changes nothing.
std::uint64_t wordCountFor(std::uint32_t digitCount) { return digitCount / kWordSize + 1; }

bool hostIsLittleEndian() {
  const std::uint16_t probe = 1;
  std::uint8_t first;
  std::memcpy(&first, &probe, 1);
  return first == 1;
}

std::uint64_t loadLittleEndian64(const std::uint8_t* bytes) {
  std::uint64_t word = 0;
  for (int i = 7; i >= 0; --i) word = (word << 8) | bytes[i];
  return word;
}

// Lays the base-256 digits, least significant first, out as the host's 64-bit words,
// least significant first. On a little-endian host the bytes already are the words.
void fillWords(Block block, const std::uint8_t* digits, std::uint32_t digitCount) {
  std::memset(block.address + block.size - kWordSize, 0, kWordSize);
  std::memcpy(block.address, digits, digitCount);
  if (hostIsLittleEndian()) return;
  auto* words = reinterpret_cast<std::uint64_t*>(block.address);
  for (std::uint64_t i = 0; i < block.size / kWordSize; ++i) {
    words[i] = loadLittleEndian64(block.address + i * kWordSize);
  }
}

ErrorCode makeBigIntFromWords(napi_env env, bool negative, Block block, bool asStrings,
                              napi_value* value) {
  ETF_TRY(host::napi_create_bigint_words(env, negative ? 1 : 0,
                                         static_cast<std::size_t>(block.size / kWordSize),
                                         reinterpret_cast<const std::uint64_t*>(block.address),
                                         value));
  if (asStrings) ETF_TRY(host::napi_coerce_to_string(env, *value, value));
  return ErrorCode::Ok;
}

}  // namespace

ErrorCode makeText(const ModuleState& state, const std::uint8_t* bytes, std::size_t length,
                   AtomEncoding encoding, napi_value* value) {
  return makeTextOfKind(state, TextKind::Value, bytes, length, encoding, value);
}

bool hostMakesPropertyKeys() {
  return host::exports<HostFunction::node_api_create_property_key_latin1>(
             "node_api_create_property_key_latin1") &&
         host::exports<HostFunction::node_api_create_property_key_utf8>(
             "node_api_create_property_key_utf8") &&
         host::exports<HostFunction::node_api_create_property_key_utf16>(
             "node_api_create_property_key_utf16");
}

ErrorCode makePropertyKey(const ModuleState& state, const std::uint8_t* bytes, std::size_t length,
                          AtomEncoding encoding, napi_value* value) {
  return makeTextOfKind(state, TextKind::PropertyKey, bytes, length, encoding, value);
}

ErrorCode makeBigInteger(const ModuleState& state, bool negative, const std::uint8_t* digits,
                         std::uint32_t digitCount, bool asStrings, napi_value* value) {
  Block block;
  if (allocateBlock(HeapAllocator, wordCountFor(digitCount) * kWordSize, kWordSize, &block) !=
      ErrorCode::Ok) {
    return throwError(state, "Out of memory");
  }
  fillWords(block, digits, digitCount);
  ErrorCode code = makeBigIntFromWords(state.env, negative, block, asStrings, value);
  releaseBlock(HeapAllocator, block, kWordSize);
  return code;
}

}  // namespace etf
