/*
 * Checks the parsing of a number written as text in a fixed-size field, in decimal or hexadecimal.
 * parseOldFloat takes a pointer and a byte count and returns an optional double, empty when the
 * text is rejected, while oldFloatTextLength finds how many bytes come before the first zero byte.
 * The tables of accepted and rejected texts pin down the grammar, the rounding and the limits.
 * Results beyond the range of a double are still accepted and become infinity or a signed zero.
 */
#include "decode/old_float.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace {

// Comparing bits tells -0.0 from 0.0, which == calls equal, and lets a NaN match itself, which ==
// never does.
std::uint64_t bitsOf(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

constexpr double INF = std::numeric_limits<double>::infinity();
// Half of this, 2^-1075, is a tie with zero and rounds to the even side, zero; any further nonzero
// digit tips it up to this value.
constexpr double MIN_SUBNORMAL = 0x1p-1074;

struct Accepted {
  const char* text;
  double expected;
};

// Compared bit for bit, so the sign of zeros and infinities counts.
const Accepted ACCEPTED[] = {
    {"1.00000000000000000000e+00", 1.0},
    {"-2.50000000000000000000e+01", -25.0},
    {"0.1", 0.1},
    {"1e23", 99999999999999991611392.0},
    {"9007199254740993", 9007199254740992.0},
    {"9007199254740995", 9007199254740996.0},
    {"1e308", 1e308},
    {"1.7976931348623157e308", 0x1.fffffffffffffp1023},
    {"1.7976931348623159e308", INF},
    {"1.8e308", INF},
    {"-1e400", -INF},
    {"1e99999999999999999999999999", INF},
    {"1e-400", 0.0},
    {"-1e-400", -0.0},
    {"1e-99999999999999999999999999", 0.0},
    {"0e99999999999999999999999999", 0.0},
    {"0.000000000000000000001e330", INF},  // leading zeros do not hide an overflow
    {"1000000000000000000000e-345", 0.0},    // nor integer digits an underflow
    {"4.9406564584124654e-324", MIN_SUBNORMAL},
    {"2.4703282292062328e-324", MIN_SUBNORMAL},  // just above half the smallest subnormal
    {"2.4703282292062327e-324", 0.0},            // just below it
    {"2.2250738585072011e-308", 0x0.fffffffffffffp-1022},
    {"-0", -0.0},
    {"0", 0.0},
    {"+5", 5.0},
    {"5.", 5.0},
    {".5", 0.5},
    {"+.5", 0.5},
    {"1_000.000_1", 1000.0001},
    {"1e1_0", 1e10},
    {"1E+1_0", 1e10},
    {"1_2_3e-0_2", 1.23},
    {"1000000000000000000000000000000", 1e30},
    {"0x1.8p1", 3.0},
    {"0X1P-1074", MIN_SUBNORMAL},
    {"0x1p-1075", 0.0},
    {"0x1.0000000000001p-1075", MIN_SUBNORMAL},
    {"-0x1p-1075", -0.0},
    {"0x1e3", 483.0},
    {"0xA_b", 171.0},
    {"0xa_B.c_Dp1_0", 0xab.cdp10},
    {"0x.8", 0.5},
    {"0x8.", 8.0},
    {"0x1", 1.0},
    {"-0x0", -0.0},
    {"0x1p1024", INF},
    {"-0x1p1024", -INF},
    {"0x1.fffffffffffff8p1023", INF},
    {"0x1.fffffffffffff7p1023", 0x1.fffffffffffffp1023},
    {"0x1.0000000000000000p0", 1.0},
    {"0x1.00000000000008p0", 1.0},
    {"0x1.00000000000018p0", 0x1.0000000000002p0},
    {"0x1.000000000000080000001p0", 0x1.0000000000001p0},
    {"0x0000000000000000000000001p-4", 0.0625},
    {"0xfffffffffffffffffffffffffp0", 0x1p100},
    {"0x1p99999999999999999999999", INF},
    {"0x1p-99999999999999999999999", 0.0},
    {"inf", INF},
    {"INF", INF},
    {"Infinity", INF},
    {"+inf", INF},
    {"iNfInItY", INF},
    {"-infinity", -INF},
};

// Ties go to the even significand: 9007199254740993 lies halfway between ...992 and ...994 and
// gives ...992, while ...995 lies between ...994 and ...996 and gives ...996.
TEST(ParseOldFloat, AcceptedTextsGiveTheNearestDouble) {
  for (const Accepted& c : ACCEPTED) {
    std::optional<double> value = etf::parseOldFloat(c.text, std::strlen(c.text));
    // A fatal check, since the next line dereferences the optional.
    ASSERT_TRUE(value.has_value()) << c.text;
    EXPECT_EQ(bitsOf(*value), bitsOf(c.expected)) << c.text << " gave " << *value;
  }
}

// A sign before nan is accepted but dropped, so each spelling must give the same bits.
TEST(ParseOldFloat, NanIsThePositiveQuietNanWhateverTheSign) {
  const std::uint64_t quietNan = bitsOf(std::numeric_limits<double>::quiet_NaN());
  for (const char* text : {"nan", "NaN", "NAN", "-nan", "+nan"}) {
    std::optional<double> value = etf::parseOldFloat(text, std::strlen(text));
    ASSERT_TRUE(value.has_value()) << text;
    EXPECT_EQ(bitsOf(*value), quietNan) << text;
    EXPECT_FALSE(std::signbit(*value)) << text;
  }
}

// An underscore must stand between two digits, so "1__0" and "1_.5" fail. In "0x1.8e1p" the e is a
// hex digit, and the text fails because no exponent digits follow the p.
TEST(ParseOldFloat, RejectsAnythingButOneWholeNumber) {
  const char* rejected[] = {
      "", ".", "e5", "1e", "1e+", "+", "-", "--1", "+-1", "1.0f", "1,5", "_1", "1_", "1__0",
      "1_.5", "1._5", "1_e5", "1e_5", "1e5_", "1e+_5", "0x", "0x.", "0x_1", "0_x1", "0x1p",
      "0x1p_1", "0x1_p1", "0x1p1_a", "0x1.8e1p", "1p5", "0xg", "0x1.2.3", "1.2.3",
      "1e5.5", "1e5e5", "infinit", "infinityx", "nan0", "na", "in", "+infx", "-", "0xinf",
      "nan()", " 1", "1 ", "1\t", " ", "٣", "١.٥",
  };
  for (const char* text : rejected) {
    EXPECT_FALSE(etf::parseOldFloat(text, std::strlen(text)).has_value()) << '"' << text << '"';
  }
}

TEST(ParseOldFloat, LengthIsTheFieldsAtMost) {
  // A one and 30 zeros make 1e30, so the expected value holds only for a field length of 31.
  std::string full(etf::OLD_FLOAT_FIELD_LENGTH, '0');
  full[0] = '1';
  EXPECT_EQ(etf::parseOldFloat(full.data(), full.size()), 1e30);
  // Still a valid number, so only its length can cause the rejection.
  std::string longer = full + "0";
  EXPECT_FALSE(etf::parseOldFloat(longer.data(), longer.size()).has_value());
  // Only `length` bytes are read, so a text need not end in a zero byte.
  EXPECT_EQ(etf::parseOldFloat("12345", 2), 12.0);
}

TEST(OldFloatTextLength, StopsAtTheFirstZeroByte) {
  // The '9' after the first zero byte shows that the scan stops there: trimming zeros from the end
  // instead would give 5, not 3.
  const char field[etf::OLD_FLOAT_FIELD_LENGTH] = {'1', '.', '5', 0, '9', 0};
  EXPECT_EQ(etf::oldFloatTextLength(field, sizeof field), 3u);
  EXPECT_EQ(etf::oldFloatTextLength("\0abc", 4), 0u);
  // With no zero byte, the given size ends the scan.
  std::string noZero(etf::OLD_FLOAT_FIELD_LENGTH, '7');
  EXPECT_EQ(etf::oldFloatTextLength(noZero.data(), noZero.size()), noZero.size());
}

}  // namespace
