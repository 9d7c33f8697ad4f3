// The module registered in a fresh test-host environment, and the one way tests call it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <regex>
#include <string>
#include <vector>

#include "encode/heap_allocator.h"
#include "testhost/host.h"

extern "C" napi_value napi_register_module_v1(napi_env env, napi_value exports);

namespace etfcodec_test {

using Bytes = std::vector<std::uint8_t>;

// Exactly one fatal-stop report with this message, and nothing else.
inline bool isFatalReport(const std::string& text, const std::string& message) {
  static const std::regex report(
      "thread [1-9][0-9]* panic: ([^\n]*)\nUnable to dump stack trace: debug info stripped\n");
  std::smatch match;
  return std::regex_match(text, match, report) && match[1] == message;
}

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exports_ = env_.object();
    env_.registerModule(exports_, napi_register_module_v1);
  }

  void TearDown() override { testhost::clearZlibFailures(); }

  napi_value function(const char* name) { return env_.get(exports_, name); }

  // Every call the tests make goes through here: whatever its outcome, the module's heap
  // blocks must be back to where they were.
  testhost::CallResult call(const char* name, std::vector<napi_value> arguments) {
    napi_value callee = function(name);
    std::int64_t before = etf::liveHeapBlocks();
    testhost::CallResult result = env_.call(callee, std::move(arguments));
    EXPECT_EQ(etf::liveHeapBlocks(), before) << "heap blocks left behind by " << name;
    return result;
  }

  // The outcome as text: the value described, or "throws " and the message.
  std::string outcome(const testhost::CallResult& result) {
    if (result.threw()) return "throws " + env_.errorMessage(result.exception);
    return env_.describe(result.value);
  }

  std::string decode(const Bytes& bytes) { return outcome(call("decode", {env_.buffer(bytes)})); }
  std::string decode(const Bytes& bytes, napi_value options) {
    return outcome(call("decode", {env_.buffer(bytes), options}));
  }

  // The bytes encode produces, or empty when it threw.
  Bytes encode(napi_value value, napi_value options = nullptr) {
    std::vector<napi_value> arguments{value};
    if (options != nullptr) arguments.push_back(options);
    testhost::CallResult result = call("encode", arguments);
    if (result.threw() || env_.kindOf(result.value) != testhost::Kind::Buffer) return {};
    return env_.bytesOf(result.value);
  }

  napi_value withOption(const char* key, napi_value value) {
    napi_value options = env_.object();
    env_.set(options, key, value);
    return options;
  }

  testhost::Environment env_;
  napi_value exports_ = nullptr;
};

}  // namespace etfcodec_test
