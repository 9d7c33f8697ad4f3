#include "value_builder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace etfcodec_fuzz {
namespace {

// Where the encoder's classification changes: small integer, 32-bit integer, the
// four-byte big integer, and the floats beside and beyond them.
const double kEdgeNumbers[] = {
    0.0, -0.0, 1.0, 255.0, 256.0, -1.0, 2147483647.0, 2147483648.0, -2147483648.0,
    -2147483649.0, 4294967295.0, 4294967296.0, 4294967295.5, -2147483648.5, 255.5, 0.5, -0.5,
    std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
    -std::numeric_limits<double>::infinity(), 9007199254740992.0, -9007199254740992.0,
    std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::max(),
    -std::numeric_limits<double>::max(), std::numeric_limits<double>::min(), 1e-7, 1e21,
};
constexpr std::size_t kEdgeCount = sizeof kEdgeNumbers / sizeof kEdgeNumbers[0];

const double kIntegralEdges[] = {0.0, 256.0, 2147483648.0, -2147483648.0, 4294967296.0,
                                 9007199254740992.0};
constexpr std::size_t kIntegralEdgeCount = sizeof kIntegralEdges / sizeof kIntegralEdges[0];

double doubleFromBits(std::uint64_t bits) {
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

}  // namespace

napi_value ValueBuilder::build() { return buildAt(0); }

napi_value ValueBuilder::buildAt(unsigned depth) {
  if (input_.empty() || built_ >= limit_ || depth > kMaxBuilderDepth) {
    return env_.undefined();
  }
  built_ += 1;
  std::uint8_t operation = input_.byte() % kValueOperations;
  switch (operation) {
    case 0: return env_.undefined();
    case 1: return env_.null();
    case 2: return env_.boolean(true);
    case 3: return env_.boolean(false);
    case 4:
    case 5:
    case 6: return number(operation);
    case 7: return text();
    case 8: return longText();
    case 9: return array(depth);
    case 10: return object(depth);
    case 11: return bigint();
    case 12: return env_.symbol("fuzz");
    case 13: return env_.function(testhost::NativeFunction(
        [](napi_env, napi_callback_info) -> napi_value { return nullptr; }));
    case 14: return env_.external(&built_);
    case 15: return sparseArray();
    case 16: return nest(depth);
    case 17: return cycle(depth);
    case 18: {
      std::string bytes = input_.bytes(input_.byte());
      return env_.buffer(bytes.data(), bytes.size());
    }
    default: return accessors(depth);
  }
}

napi_value ValueBuilder::number(std::uint8_t operation) {
  if (operation == 4) return env_.number(kEdgeNumbers[input_.byte() % kEdgeCount]);
  if (operation == 5) {
    double edge = kIntegralEdges[input_.byte() % kIntegralEdgeCount];
    return env_.number(edge + (static_cast<int>(input_.byte()) - 128));
  }
  return env_.number(doubleFromBits(input_.u64()));
}

napi_value ValueBuilder::text() { return env_.string(input_.bytes(input_.byte())); }

napi_value ValueBuilder::longText() {
  std::size_t length = std::size_t{input_.u16()} * 16;
  if (length > longTextBudget_) length = longTextBudget_;
  longTextBudget_ -= length;
  return env_.string(std::string(length, static_cast<char>(input_.byte())));
}

napi_value ValueBuilder::array(unsigned depth) {
  std::vector<napi_value> elements(input_.byte() % 16);
  for (napi_value& element : elements) element = buildAt(depth + 1);
  return env_.array(elements);
}

// Every hole costs the encoder as much as an element, so holes count as values.
napi_value ValueBuilder::sparseArray() {
  std::size_t length = input_.u16();
  std::size_t left = limit_ - built_;
  if (length > left) length = left;
  built_ += length;
  return env_.sparseArray(static_cast<std::uint32_t>(length));
}

napi_value ValueBuilder::object(unsigned depth) {
  napi_value result = env_.object();
  unsigned count = input_.byte() % 16;
  for (unsigned i = 0; i < count; ++i) {
    // Through a string value, as JavaScript has it: bytes that are not UTF-8 become
    // U+FFFD before they name a property, so two such keys can be one.
    napi_value key = env_.string(input_.bytes(input_.byte() % 16));
    env_.set(result, key, buildAt(depth + 1));
  }
  return result;
}

napi_value ValueBuilder::bigint() {
  bool negative = (input_.byte() & 1) != 0;
  std::vector<std::uint64_t> words(input_.byte() % 40);
  for (std::uint64_t& word : words) word = input_.u64();
  return env_.bigint(negative, std::move(words));
}

// Built from the inside out, so that deep nesting costs the builder no stack.
napi_value ValueBuilder::nest(unsigned depth) {
  unsigned levels = input_.u16() % 600;
  bool objects = (input_.byte() & 1) != 0;
  napi_value value = buildAt(depth + 1);
  for (unsigned i = 0; i < levels; ++i) {
    if (objects) {
      napi_value holder = env_.object();
      env_.set(holder, "k", value);
      value = holder;
    } else {
      value = env_.array({value});
    }
  }
  return value;
}

// The encoder goes round a cycle until its nesting budget runs out, some 255 times, so
// what the cycle holds is kept small.
napi_value ValueBuilder::cycle(unsigned depth) {
  std::vector<napi_value> elements(input_.byte() % 4);
  std::size_t limit = limit_;
  limit_ = std::min(limit_, built_ + kMaxValuesInCycle);
  for (napi_value& element : elements) element = buildAt(depth + 1);
  limit_ = limit;
  napi_value result = env_.array(elements);
  env_.setElement(result, static_cast<std::uint32_t>(elements.size()), result);
  return result;
}

napi_value ValueBuilder::accessors(unsigned depth) {
  napi_value result = env_.object();
  unsigned kinds = input_.byte() % 3;
  napi_value value = buildAt(depth + 1);
  env_.define(result, "hidden", value, false);
  testhost::Environment& env = env_;
  if (kinds >= 1) {
    // A value of its own: sharing `value` would make nested accessors a tree of 2^depth.
    env_.defineGetter(result, "computed", [&env](napi_env, napi_callback_info) -> napi_value {
      return env.string("computed");
    });
  }
  if (kinds >= 2) {
    env_.defineGetter(result, "throws", [&env](napi_env, napi_callback_info) -> napi_value {
      env.throwError("getter threw");
      return nullptr;
    });
  }
  return result;
}

}  // namespace etfcodec_fuzz
