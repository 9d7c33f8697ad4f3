// Builds a JavaScript value in the test host from fuzz input, for the encode target.
//
// The input is a program of one-byte operations (the byte modulo the number of
// operations), each followed by its operands; a program that ends early is completed
// with undefined. fuzz/make-seeds.js writes seed programs in this format, so the two
// must change together.
//
//   0 undefined   1 null   2 true   3 false
//   4 edge number: index            an integral or float edge of the encoder's classes
//   5 near edge: index, delta       an integral edge plus (delta - 128)
//   6 raw double: 8 bytes           the IEEE 754 bits, most significant first
//   7 string: length, bytes         bytes that are not UTF-8 become U+FFFD, as in V8
//   8 long string: u16, filler      u16 * 16 copies of one byte: output buffer growth
//                                   (1 MiB of them per input at most)
//   9 array: count % 16, elements
//  10 object: count % 16, then per property a key (length % 16, bytes) and a value
//  11 bigint: sign, words % 40, 8 bytes per word (least significant word first)
//  12 symbol   13 function   14 external
//  15 sparse array: u16 length, holes only (each hole counts as a value)
//  16 nest: u16 % 600 levels, kind, value   the value inside arrays or objects
//  17 cycle: count % 4, elements            an array that also holds itself (16
//                                           values inside at most)
//  18 Buffer: length, bytes                 an object that is not an array
//  19 accessors: kinds % 3, value          the value as a property that is not
//                                           enumerable; with kinds 1 also a getter that
//                                           makes a string; with kinds 2 also a getter
//                                           that throws
#pragma once

#include <cstddef>

#include "fuzz_input.h"
#include "testhost/host.h"

namespace etfcodec_fuzz {

constexpr unsigned kValueOperations = 20;

// Bounds that keep one input's value small enough to encode in a moment: values
// (holes of sparse arrays included), nesting of the builder's own recursion, and text.
constexpr std::size_t kMaxBuiltValues = 4096;
constexpr unsigned kMaxBuilderDepth = 48;
constexpr std::size_t kMaxValuesInCycle = 16;
constexpr std::size_t kLongTextBudget = std::size_t{1} << 20;  // bytes of long strings in all

class ValueBuilder {
 public:
  ValueBuilder(testhost::Environment& env, FuzzInput& input) : env_(env), input_(input) {}

  napi_value build();

 private:
  napi_value buildAt(unsigned depth);
  napi_value number(std::uint8_t operation);
  napi_value text();
  napi_value longText();
  napi_value array(unsigned depth);
  napi_value sparseArray();
  napi_value object(unsigned depth);
  napi_value bigint();
  napi_value nest(unsigned depth);
  napi_value cycle(unsigned depth);
  napi_value accessors(unsigned depth);

  testhost::Environment& env_;
  FuzzInput& input_;
  std::size_t built_ = 0;
  std::size_t limit_ = kMaxBuiltValues;  // lower while the inside of a cycle is built
  std::size_t longTextBudget_ = kLongTextBudget;
};

}  // namespace etfcodec_fuzz
