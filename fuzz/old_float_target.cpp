// parseOldFloat on any text, checked against the C library's correctly rounded strtod,
// and the same text as a FLOAT_EXT field through decode.
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "decode/old_float.h"
#include "module_driver.h"

namespace etfcodec_fuzz {
namespace {

std::uint64_t bitsOf(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

bool sameDouble(double a, double b) {
  return std::isnan(a) ? std::isnan(b) : bitsOf(a) == bitsOf(b);
}

std::string describeText(const char* text, std::size_t length) {
  return "\"" + std::string(text, length) + "\"";
}

// An accepted text is also a whole number to strtod once its separators are gone, and
// both give the same double. NaN is always the positive one, whatever the text's sign.
void checkAgainstStrtod(const char* text, std::size_t length, double parsed) {
  std::string plain;
  for (std::size_t i = 0; i < length; ++i) {
    if (text[i] != '_') plain.push_back(text[i]);
  }
  char* end = nullptr;
  errno = 0;
  double expected = std::strtod(plain.c_str(), &end);
  if (end != plain.c_str() + plain.size()) {
    reportFinding("accepted " + describeText(text, length) + ", which strtod does not read whole");
  }
  if (std::isnan(parsed) && std::signbit(parsed)) {
    reportFinding("NaN with the sign bit from " + describeText(text, length));
  }
  if (!sameDouble(parsed, expected)) {
    reportFinding(describeText(text, length) + " gave a double other than strtod's");
  }
}

// The text as the 31-byte field of a FLOAT_EXT term, zero-padded: decode must give
// what parseOldFloat gives for the text before the first zero byte.
void checkThroughDecode(const std::uint8_t* data, std::size_t size) {
  char field[etf::OLD_FLOAT_FIELD_LENGTH] = {};
  std::memcpy(field, data, size < sizeof field ? size : sizeof field);
  std::size_t textLength = etf::oldFloatTextLength(field, sizeof field);
  const void* zero = std::memchr(field, 0, sizeof field);
  std::size_t expectedLength = zero != nullptr ? static_cast<const char*>(zero) - field : sizeof field;
  if (textLength != expectedLength) reportFinding("the field's text does not end at its first zero byte");
  std::optional<double> expected = etf::parseOldFloat(field, textLength);

  ModuleDriver& driver = ModuleDriver::instance();
  testhost::Environment& env = driver.env();
  testhost::Environment::Scope scope(env);
  std::vector<std::uint8_t> term(2 + sizeof field);
  term[0] = 131;
  term[1] = 99;
  std::memcpy(term.data() + 2, field, sizeof field);
  testhost::CallResult result = driver.call("decode", {env.buffer(term)});
  if (!expected) {
    if (!result.threw() || env.errorMessage(result.exception) != "Failed to parse old float") {
      reportFinding("decode of a rejected old float did not fail as it should");
    }
  } else if (result.threw() || env.kindOf(result.value) != testhost::Kind::Number ||
             !sameDouble(env.numberOf(result.value), *expected)) {
    reportFinding("decode of an old float disagrees with parseOldFloat");
  }
}

}  // namespace
}  // namespace etfcodec_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace etfcodec_fuzz;
  const char* text = reinterpret_cast<const char*>(data);
  std::optional<double> parsed = etf::parseOldFloat(text, size);
  if (parsed && size > etf::OLD_FLOAT_FIELD_LENGTH) reportFinding("accepted a text longer than the field");
  if (parsed) checkAgainstStrtod(text, size, *parsed);
  checkThroughDecode(data, size);
  return 0;
}
