#include <cstring>

#include "binding/host_table.h"
#include "encode/heap_allocator.h"
#include "term_handlers.h"

namespace etf {
namespace {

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

ErrorCode makeBigInt(TermReader& reader, bool negative, Block block, napi_value* value) {
  napi_env env = reader.moduleState.env;
  ETF_TRY(host::napi_create_bigint_words(env, negative ? 1 : 0,
                                         static_cast<std::size_t>(block.size / kWordSize),
                                         reinterpret_cast<const std::uint64_t*>(block.address),
                                         value));
  if (isTrue(reader.bigintsAsStrings)) ETF_TRY(host::napi_coerce_to_string(env, *value, value));
  return ErrorCode::Ok;
}

// Reads the sign and `digitCount` digit bytes behind the count field.
ErrorCode decodeBigInteger(TermReader& reader, std::uint32_t digitCount, napi_value* value) {
  std::uint8_t sign;
  ETF_TRY(readU8(reader, &sign));
  // Before anything is allocated, so that a count the input cannot back costs nothing.
  const std::uint8_t* digits;
  ETF_TRY(takeBytes(reader, digitCount, &digits));

  Block block;
  if (allocateBlock(HeapAllocator, wordCountFor(digitCount) * kWordSize, kWordSize, &block) !=
      ErrorCode::Ok) {
    return throwError(reader.moduleState, "Out of memory");
  }
  fillWords(block, digits, digitCount);
  ErrorCode code = makeBigInt(reader, sign != 0, block, value);
  releaseBlock(HeapAllocator, block, kWordSize);
  return code;
}

}  // namespace

ErrorCode decodeSmallBig(TermReader& reader, napi_value* value) {
  std::uint8_t digitCount;
  ETF_TRY(readU8(reader, &digitCount));
  return decodeBigInteger(reader, digitCount, value);
}

ErrorCode decodeLargeBig(TermReader& reader, napi_value* value) {
  std::uint32_t digitCount;
  ETF_TRY(readU32BE(reader, &digitCount));
  return decodeBigInteger(reader, digitCount, value);
}

}  // namespace etf
