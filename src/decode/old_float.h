// FLOAT_EXT: a float written as text in a fixed field of 31 bytes.
#pragma once

#include <cstddef>
#include <optional>

namespace etf {

constexpr std::size_t OLD_FLOAT_FIELD_LENGTH = 31;

// The field's text: the bytes before its first zero byte, or all of them.
std::size_t oldFloatTextLength(const char* field, std::size_t fieldLength);

// The double nearest to the number `text` denotes, ties to even; nothing when the whole
// text is not one number. Accepts an optional sign, then decimal ("1_000.5e-3") or
// hexadecimal ("0x1.8p1") digits with "_" between two digits of the base, or "inf",
// "infinity" or "nan" in any case. Out-of-range values become infinity or zero with the
// text's sign; NaN is always the positive quiet NaN. Text longer than the field fails.
// Pure: no host calls and no allocation.
std::optional<double> parseOldFloat(const char* text, std::size_t length);

}  // namespace etf
