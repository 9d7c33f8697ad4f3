/*
 * Checks what surrounds the work of a module call: how options and the first argument are read,
 * how a host status becomes a thrown message, and what happens when the instance data cannot be
 * fetched. The tests drive decode and encode through the fixture's environment, which can fail a
 * chosen host call or hold a pending exception. Where the order of steps matters, a case carries
 * two faults at once and the message tells which was met first. The fatal case runs in a child
 * process because it ends the process.
 */
#include <gtest/gtest.h>

#include "binding/module_state.h"
#include "module_fixture.h"

namespace {

using etfcodec_test::Bytes;
using etfcodec_test::ModuleTest;

const Bytes kSmallInteger = {131, 97, 1};

// A host status reaches the caller as the name of its code; statuses the module does not
// know read as a host failure. (Past 31 a status is outside napi_status's value range.)
TEST_F(ModuleTest, HostStatusBecomesTheThrownMessage) {
  // The status is kept as an int so that the table can also hold 24 and 31, which are cast only
  // when injected. The napi_ok row is the baseline, where decode gives its normal result.
  struct Case {
    int status;
    const char* expected;
  } cases[] = {
      {napi_ok, "1"},
      {napi_invalid_arg, "throws invalid_arg"},
      {napi_boolean_expected, "throws boolean_expected"},
      {napi_cannot_run_js, "throws cannot_run_js"},
      {24, "throws generic_failure"},
      {31, "throws generic_failure"},
  };
  for (const Case& c : cases) {
    // The 1 picks the next call of this function, so each turn arms a fresh failure for the decode
    // below it.
    env_.failCall("napi_get_buffer_info", 1, static_cast<napi_status>(c.status));
    EXPECT_EQ(decode(kSmallInteger), c.expected) << "status " << c.status;
  }
}

TEST_F(ModuleTest, OptionsAreReadBeforeTheFirstArgument) {
  napi_value options = env_.object();
  // The getter leaves an exception pending and returns null. Paired with a first argument that is
  // no buffer, it shows that the option is read before the buffer is looked at.
  env_.defineGetter(options, "bigintsAsStrings", [this](napi_env, napi_callback_info) -> napi_value {
    env_.throwError("getter threw");
    return nullptr;
  });
  // An option that is absent or undefined counts as not given, while 1, null and a string are
  // refused: there is no conversion to boolean. A number passed as the options object simply has
  // no such property, so decoding goes on.
  struct Case {
    const char* label;
    napi_value first;
    napi_value options;
    const char* expected;
  } cases[] = {
      {"undefined", env_.buffer(kSmallInteger), env_.undefined(), "1"},
      {"empty object", env_.buffer(kSmallInteger), env_.object(), "1"},
      {"undefined option", env_.buffer(kSmallInteger),
       withOption("bigintsAsStrings", env_.undefined()), "1"},
      {"false", env_.buffer(kSmallInteger), withOption("bigintsAsStrings", env_.boolean(false)), "1"},
      {"number as options", env_.buffer(kSmallInteger), env_.number(5), "1"},
      {"option 1", env_.buffer(kSmallInteger), withOption("bigintsAsStrings", env_.number(1)),
       "throws boolean_expected"},
      {"option null", env_.buffer(kSmallInteger), withOption("bigintsAsStrings", env_.null()),
       "throws boolean_expected"},
      {"bad option wins over bad buffer", env_.number(42),
       withOption("bigintsAsStrings", env_.string("yes")), "throws boolean_expected"},
      {"bad buffer", env_.number(42), env_.undefined(), "throws invalid_arg"},
      {"null options: the host's own exception", env_.buffer(kSmallInteger), env_.null(),
       "throws Cannot convert undefined or null to object"},
      {"throwing getter", env_.number(42), options, "throws getter threw"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(call("decode", {c.first, c.options})), c.expected) << c.label;
  }
}

TEST_F(ModuleTest, UndefinedOptionsAreNotReadAndExtraArgumentsAreIgnored) {
  // Looking up an option needs a property key, so an unchanged count shows that undefined options
  // were not read at all. The starting value is saved so that keys made earlier do not matter.
  uint64_t keysBefore = env_.callCount("node_api_create_property_key_utf8");
  EXPECT_EQ(decode(kSmallInteger), "1");
  EXPECT_EQ(outcome(call("decode", {env_.buffer(kSmallInteger), env_.undefined()})), "1");
  EXPECT_EQ(outcome(call("encode", {env_.null(), env_.undefined()})),
            outcome(call("encode", {env_.null()})));
  EXPECT_EQ(env_.callCount("node_api_create_property_key_utf8"), keysBefore);
  EXPECT_EQ(outcome(call("decode", {env_.buffer(kSmallInteger), env_.undefined(),
                                    env_.string("ignored")})),
            "1");
  // A missing first argument fails just like one that is not a buffer.
  EXPECT_EQ(outcome(call("decode", {})), "throws invalid_arg");
}

TEST_F(ModuleTest, ThrowErrorWhilePendingRaisesNothingNew) {
  const auto& state = *static_cast<etf::ModuleState*>(env_.instanceData());
  // The return value tells the cases apart: ExceptionThrown when this call raised the error,
  // pending_exception when another was already waiting.
  EXPECT_EQ(etf::throwError(state, "first"), etf::ErrorCode::ExceptionThrown);
  napi_value first = env_.pendingException();
  EXPECT_EQ(etf::throwError(state, "second"), etf::ErrorCode::pending_exception);
  // Comparing the handles shows that the first exception object is still in place, not a new one
  // with the same text.
  EXPECT_EQ(env_.pendingException(), first);
  EXPECT_EQ(env_.errorMessage(env_.takeException()), "first");

  // When the host refuses to throw, its status is handed back and no exception is left behind.
  // This needs the takeException above, or the first error would still be pending.
  env_.failCall("napi_throw_error", 1, napi_invalid_arg);
  EXPECT_EQ(etf::throwError(state, "refused"), etf::ErrorCode::invalid_arg);
  EXPECT_FALSE(env_.exceptionPending());
}

TEST_F(ModuleTest, FailingInstanceDataIsAFatalStop) {
  testhost::ChildOutcome child = testhost::runInChild([this] {
    // Armed inside the child's body, just before the call that must not return.
    env_.failCall("napi_get_instance_data", 1, napi_generic_failure);
    env_.call(function("decode"), {env_.buffer(kSmallInteger)});
  });
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(child.exitCode, 3);
  EXPECT_TRUE(etfcodec_test::isFatalReport(child.standardError, "napi_get_instance_data failed"))
      << child.standardError;
}

}  // namespace
