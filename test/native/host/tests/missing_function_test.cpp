// A host without node_api_create_property_key_utf8: only calls that read an option need it.
#include <dlfcn.h>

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

}  // namespace
