#include "old_float.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>


namespace etf {

namespace {

using DigitTest = bool (*)(char);

bool isDecimalDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) {
  char lower = static_cast<char>(c | 0x20);
  return isDecimalDigit(c) || (lower >= 'a' && lower <= 'f');
}

char toLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }

bool equalsIgnoringCase(const char* text, std::size_t length, const char* word) {
  std::size_t wordLength = std::strlen(word);
  if (length != wordLength) return false;
  for (std::size_t i = 0; i < length; ++i) {
    if (toLowerAscii(text[i]) != word[i]) return false;
  }
  return true;
}

// Any exponent beyond this puts every significand of at most 31 digits out of range, so
// clamping keeps the order-of-magnitude sum exact in sign without risking overflow.
constexpr std::int64_t EXPONENT_CLAMP = 1 << 20;

struct Cursor {
  const char* at;
  const char* end;
};

// The number without sign, prefix or separators, as std::from_chars reads it, and the
// power of the base of its leading nonzero digit, which alone tells an overflow from an
// underflow when the conversion reports a result out of range.
struct NumberText {
  char chars[OLD_FLOAT_FIELD_LENGTH];
  std::size_t length = 0;
  std::int64_t digitsBeforePoint = 0;
  std::int64_t firstNonzeroDigit = -1;  // index among all significand digits
  std::int64_t significandDigits = 0;
  std::int64_t exponent = 0;

  void append(char c) { chars[length++] = c; }
};

// digit ("_"? digit)*, copying the digits. A "_" is skipped only between two digits;
// any other "_" stops the run and so fails the text.
std::size_t copyDigitRun(Cursor& cursor, DigitTest isDigit, NumberText& number,
                         bool isSignificand) {
  std::size_t count = 0;
  while (cursor.at < cursor.end) {
    char c = *cursor.at;
    if (isDigit(c)) {
      if (isSignificand) {
        if (c != '0' && number.firstNonzeroDigit < 0) {
          number.firstNonzeroDigit = number.significandDigits;
        }
        number.significandDigits += 1;
      }
      number.append(c);
      cursor.at += 1;
      count += 1;
    } else if (c == '_' && count > 0 && cursor.at + 1 < cursor.end && isDigit(cursor.at[1])) {
      cursor.at += 1;
    } else {
      break;
    }
  }
  return count;
}

bool scanSignificand(Cursor& cursor, DigitTest isDigit, NumberText& number) {
  std::size_t before = copyDigitRun(cursor, isDigit, number, true);
  number.digitsBeforePoint = static_cast<std::int64_t>(before);
  std::size_t after = 0;
  if (cursor.at < cursor.end && *cursor.at == '.') {
    number.append('.');
    cursor.at += 1;
    after = copyDigitRun(cursor, isDigit, number, true);
  }
  return before + after > 0;
}

// Optional marker, optional sign, decimal digits; the value is kept clamped.
bool scanExponent(Cursor& cursor, char marker, NumberText& number) {
  if (cursor.at == cursor.end || toLowerAscii(*cursor.at) != marker) return true;
  number.append(marker);
  cursor.at += 1;
  bool negative = false;
  if (cursor.at < cursor.end && (*cursor.at == '+' || *cursor.at == '-')) {
    negative = *cursor.at == '-';
    number.append(*cursor.at);
    cursor.at += 1;
  }
  std::size_t digitsStart = number.length;
  if (copyDigitRun(cursor, isDecimalDigit, number, false) == 0) return false;
  std::int64_t magnitude = 0;
  for (std::size_t i = digitsStart; i < number.length; ++i) {
    magnitude = magnitude * 10 + (number.chars[i] - '0');
    if (magnitude > EXPONENT_CLAMP) magnitude = EXPONENT_CLAMP;
  }
  number.exponent = negative ? -magnitude : magnitude;
  return true;
}

// from_chars leaves the value untouched when it is out of range; the power of the leading
// digit decides: a nonzero value beyond the range lies far above 1 or far below it.
double outOfRangeValue(const NumberText& number, std::int64_t bitsPerDigit) {
  std::int64_t leadingPower =
      (number.digitsBeforePoint - 1 - number.firstNonzeroDigit) * bitsPerDigit + number.exponent;
  return leadingPower > 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

std::optional<double> convertNumber(const NumberText& number, bool hexadecimal) {
  const char* first = number.chars;
  const char* last = number.chars + number.length;
  double value = 0.0;
  std::from_chars_result result = std::from_chars(
      first, last, value, hexadecimal ? std::chars_format::hex : std::chars_format::general);
  if (result.ptr != last) return std::nullopt;
  if (result.ec == std::errc::result_out_of_range) {
    if (number.firstNonzeroDigit < 0) return 0.0;
    return outOfRangeValue(number, hexadecimal ? 4 : 1);
  }
  if (result.ec != std::errc()) return std::nullopt;
  return value;
}

// A number in decimal or (after "0x") hexadecimal form, whole text or nothing.
std::optional<double> parseUnsignedNumber(const char* text, std::size_t length) {
  bool hexadecimal = length >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  Cursor cursor{text + (hexadecimal ? 2 : 0), text + length};
  NumberText number;
  DigitTest isDigit = hexadecimal ? isHexDigit : isDecimalDigit;
  if (!scanSignificand(cursor, isDigit, number)) return std::nullopt;
  if (!scanExponent(cursor, hexadecimal ? 'p' : 'e', number)) return std::nullopt;
  if (cursor.at != cursor.end) return std::nullopt;
  return convertNumber(number, hexadecimal);
}

std::optional<double> parseSpecialWord(const char* text, std::size_t length) {
  if (equalsIgnoringCase(text, length, "inf") || equalsIgnoringCase(text, length, "infinity")) {
    return std::numeric_limits<double>::infinity();
  }
  if (equalsIgnoringCase(text, length, "nan")) return std::numeric_limits<double>::quiet_NaN();
  return std::nullopt;
}

bool startsNumber(char c) { return isDecimalDigit(c) || c == '.'; }

}  // namespace

std::size_t oldFloatTextLength(const char* field, std::size_t fieldLength) {
  const void* zero = std::memchr(field, 0, fieldLength);
  return zero == nullptr ? fieldLength : static_cast<std::size_t>(static_cast<const char*>(zero) - field);
}

std::optional<double> parseOldFloat(const char* text, std::size_t length) {
  if (length == 0 || length > OLD_FLOAT_FIELD_LENGTH) return std::nullopt;
  bool negative = text[0] == '-';
  if (text[0] == '+' || text[0] == '-') {
    text += 1;
    length -= 1;
    if (length == 0) return std::nullopt;
  }
  std::optional<double> value = startsNumber(text[0]) ? parseUnsignedNumber(text, length)
                                                      : parseSpecialWord(text, length);
  if (!value) return std::nullopt;
  if (std::isnan(*value)) return value;
  return negative ? std::copysign(*value, -1.0) : *value;
}

}  // namespace etf
