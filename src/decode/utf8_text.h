// Pure byte work behind the decoder's strings: finding ASCII text, which the host makes
// as a one-byte string by plain copy, and turning well-formed UTF-8 into UTF-16, which
// the host also takes without decoding. Anything not well-formed is left to the host's
// own UTF-8 decoder, so that its replacement characters stay exactly the host's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace etf {

// The length of the leading run of bytes below 0x80.
std::size_t asciiPrefixLength(const std::uint8_t* bytes, std::size_t length);

// Returned by transcodeUtf8ToUtf16 when the bytes are not well-formed UTF-8.
constexpr std::size_t kNotWellFormed = ~std::size_t{0};

// Writes the UTF-16 form of `bytes` to `units`, which has room for `length` units (never
// more are needed: every unit takes at least one byte), and gives the count written.
// Well-formed means the Unicode definition: shortest form, no surrogate code points,
// nothing above U+10FFFF, no sequence cut off. On text that is not well-formed, what
// was written to `units` is unspecified.
std::size_t transcodeUtf8ToUtf16(const std::uint8_t* bytes, std::size_t length,
                                 char16_t* units);

}  // namespace etf
