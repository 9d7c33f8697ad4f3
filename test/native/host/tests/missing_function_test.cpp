// A host without the property-key functions for UTF-8 and Latin-1 text (Node.js before
// 20.18 and 22.9): only calls that read an option need them.
#include <dlfcn.h>

#include "binding/module_state.h"
#include "decode/tape_decoder.h"
#include "module_fixture.h"

namespace {

using etfcodec_test::ModuleTest;

TEST_F(ModuleTest, MissingFunctionStopsOnlyTheCallThatNeedsIt) {
  ASSERT_EQ(dlsym(dlopen(nullptr, RTLD_LAZY), "node_api_create_property_key_utf8"), nullptr);
  EXPECT_EQ(decode({131, 97, 5}), "5");
  EXPECT_EQ(outcome(call("decode", {env_.buffer({131, 97, 5}), env_.undefined()})), "5");

  testhost::ChildOutcome child = testhost::runInChild([this] {
    env_.call(function("decode"), {env_.buffer({131, 97, 5}), env_.object()});
  });
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(child.exitCode, 3);
  EXPECT_TRUE(etfcodec_test::isFatalReport(child.standardError, "Unable to find function in dll"))
      << child.standardError;
}

// Keys of maps too large for the name table are made as property keys where the host
// can; a host that cannot makes them as plain strings instead of stopping.
TEST_F(ModuleTest, LargeMapKeysNeedNoPropertyKeyFunction) {
  etfcodec_test::Bytes bytes = {131, 116, 0, 0, 1, 44};  // 300 pairs
  for (int i = 0; i < 300; ++i) {
    std::string key = "key_" + std::to_string(i);
    bytes.insert(bytes.end(), {109, 0, 0, 0, static_cast<std::uint8_t>(key.size())});
    bytes.insert(bytes.end(), key.begin(), key.end());
    bytes.insert(bytes.end(), {97, static_cast<std::uint8_t>(i)});
  }
  const auto& state = *static_cast<const etf::ModuleState*>(env_.instanceData());
  etf::TapeScratch* scratch = etf::createTapeScratch();
  etf::ErrorCode code =
      etf::writeTape(state, bytes.data(), bytes.size(), etf::OptionalBool::Absent, *scratch);
  etf::releaseTapeScratch(env_.env(), scratch);
  EXPECT_EQ(code, etf::ErrorCode::Ok);
}

}  // namespace
