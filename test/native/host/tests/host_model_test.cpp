// The host's own behaviour where the module's tests rely on it matching Node and V8.
#include <gtest/gtest.h>

#include <cstring>

#include "testhost/host.h"

namespace {

using testhost::Environment;

// Covers the two rules that fix an object's printed form: how a value becomes a key, and where
// that key is placed.
TEST(HostModel, OrdersKeysLikeV8AndConvertsKeysLikeToPropertyKey) {
  Environment host;
  napi_env env = host.env();
  napi_value object = host.object();
  napi_value one = host.number(1);
  struct {
    napi_value key;
    double value;
  } assignments[] = {
      {host.string("b"), 1}, {host.number(10), 2},        {host.string("2"), 3},
      {host.boolean(true), 4}, {host.null(), 5},          {host.array({one, host.string("x")}), 6},
      {host.number(1.5), 7}, {host.string("01"), 8},      {host.number(4294967295.0), 9},
      {host.bigint(true, {7}), 10},
  };
  // The order of assignment matters, since keys that are not array indices must come back in it.
  for (const auto& assignment : assignments) {
    ASSERT_EQ(napi_set_property(env, object, assignment.key, host.number(assignment.value)), napi_ok);
  }
  // Array indices come first in rising order, so 2 precedes 10 although it was set later. "01" is
  // not the plain form of a number, and 4294967295 is 2^32 - 1, one past the highest array index,
  // so both stay among the strings. The array key joins to "1,x".
  EXPECT_EQ(host.describe(object),
            R"({"2":3,"10":2,"b":1,"true":4,"null":5,"1,x":6,"1.5":7,"01":8,"4294967295":9,"-7":10})");

  // With napi_key_keep_numbers the index keys 2 and 10 come back as numbers; the others are
  // strings, 4294967295 and -7 included.
  napi_value keys;
  ASSERT_EQ(napi_get_all_property_names(env, object, napi_key_own_only, napi_key_skip_symbols,
                                        napi_key_keep_numbers, &keys),
            napi_ok);
  EXPECT_EQ(host.describe(keys),
            R"([2,10,"b","true","null","1,x","1.5","01","4294967295","-7"])");
}

TEST(HostModel, ProtoAssignmentSetsThePrototypeWhileDefiningMakesAnOwnProperty) {
  Environment host;
  napi_env env = host.env();
  napi_value proto = host.object();
  host.set(proto, "inherited", host.number(1));

  napi_value assigned = host.object();
  // Plain assignment runs the inherited __proto__ setter, so the object gains a prototype and no
  // key of its own.
  ASSERT_EQ(napi_set_property(env, assigned, host.string("__proto__"), proto), napi_ok);
  EXPECT_TRUE(host.ownKeys(assigned).empty());
  EXPECT_EQ(host.prototypeOf(assigned), proto);
  EXPECT_EQ(host.describe(host.get(assigned, "inherited")), "1");
  ASSERT_EQ(napi_set_property(env, assigned, host.string("__proto__"), host.number(3)), napi_ok);
  EXPECT_EQ(host.prototypeOf(assigned), proto) << "a primitive is ignored by the setter";

  napi_value defined = host.object();
  // The value goes in the descriptor's sixth field; the null fields before it leave out the key
  // handle, method, getter and setter. Defining bypasses the setter, so the name becomes an
  // ordinary own key.
  napi_property_descriptor descriptor{"__proto__", nullptr, nullptr, nullptr, nullptr,
                                      proto, napi_default_jsproperty, nullptr};
  ASSERT_EQ(napi_define_properties(env, defined, 1, &descriptor), napi_ok);
  EXPECT_EQ(host.ownKeys(defined), std::vector<std::string>{"__proto__"});
  EXPECT_EQ(host.prototypeOf(defined), nullptr);
}

TEST(HostModel, StringsTakeExplicitOrAutomaticLengthsAndReplaceIllFormedUtf8) {
  Environment host;
  napi_env env = host.env();
  // The expected texts are in describe's form, quoted and with a NUL shown as an escape. An
  // explicit length may run past an embedded NUL or stop short of the end; NAPI_AUTO_LENGTH stops
  // at the terminator.
  struct {
    const char* bytes;
    size_t length;
    const char* expected;
  } cases[] = {
      {"ab\0c", 4, "\"ab\\u0000c\""},
      {"abc", NAPI_AUTO_LENGTH, "\"abc\""},
      {"abc", 2, "\"ab\""},
      {"\xC3\xA9", 2, "\"\xC3\xA9\""},
      {"\xC3", 1, "\"\xEF\xBF\xBD\""},                          // truncated sequence
      {"\xE0\x80\x80", 3, "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // overlong: three subparts
      {"\xED\xA0\x80", 3, "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate half
      {"\xF0\x9F\x98\x80", 4, "\"\xF0\x9F\x98\x80\""},
      {"\xF0\x9F\x98", 3, "\"\xEF\xBF\xBD\""},
      {"\xFF", 1, "\"\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    napi_value value;
    ASSERT_EQ(napi_create_string_utf8(env, c.bytes, c.length, &value), napi_ok);
    EXPECT_EQ(host.describe(value), c.expected) << c.bytes;
  }
  napi_value value;
  // A null pointer with a length above zero is refused instead of being read.
  EXPECT_EQ(napi_create_string_utf8(env, nullptr, 1, &value), napi_invalid_arg);

  // Reading back never splits a character, and always terminates.
  napi_value text = host.string("a\xC3\xA9z");
  // With no buffer the call only reports the size in bytes, without the terminator: 1 + 2 + 1 = 4.
  size_t length = 0;
  ASSERT_EQ(napi_get_value_string_utf8(env, text, nullptr, 0, &length), napi_ok);
  EXPECT_EQ(length, 4u);
  // Three bytes leave room for two of text and the terminator. The two-byte character after "a"
  // would need both its bytes, and only one is left, so the copy ends at length 1.
  char small[3];
  ASSERT_EQ(napi_get_value_string_utf8(env, text, small, sizeof small, &length), napi_ok);
  EXPECT_EQ(length, 1u);
  EXPECT_STREQ(small, "a");
}

TEST(HostModel, BigIntsTravelAsSignAndWords) {
  Environment host;
  napi_env env = host.env();
  // The lowest word comes first, so this is 1 * 2^64, and the sign argument of 1 makes it
  // negative.
  const uint64_t words[] = {0, 1, 0};
  napi_value value;
  ASSERT_EQ(napi_create_bigint_words(env, 1, 3, words, &value), napi_ok);
  napi_value text;
  ASSERT_EQ(napi_coerce_to_string(env, value, &text), napi_ok);
  EXPECT_EQ(host.stringOf(text), "-18446744073709551616");

  size_t count = 0;
  ASSERT_EQ(napi_get_value_bigint_words(env, value, nullptr, &count, nullptr), napi_ok);
  EXPECT_EQ(count, 2u) << "zero words at the top are dropped";
  int sign = 0;
  // Filled with 9 so that a word left unwritten would show. On entry, count still holds the 2 from
  // the size query and serves as the array's capacity.
  uint64_t out[2] = {9, 9};
  ASSERT_EQ(napi_get_value_bigint_words(env, value, &sign, &count, out), napi_ok);
  EXPECT_EQ(sign, 1);
  EXPECT_EQ(out[0], 0u);
  EXPECT_EQ(out[1], 1u);

  // Only the first word, 0, is passed, with the sign still set.
  ASSERT_EQ(napi_create_bigint_words(env, 1, 1, words, &value), napi_ok);
  EXPECT_EQ(host.describe(value), "0n") << "no negative zero";
  // Two words with all bits set make 2^128 - 1, the largest value two words can hold.
  EXPECT_EQ(host.describe(host.bigint(false, {~0ull, ~0ull})), "340282366920938463463374607431768211455n");
}

TEST(HostModel, PendingExceptionRefusesCallsThatCanRunJavaScript) {
  Environment host;
  napi_env env = host.env();
  ASSERT_EQ(napi_throw_error(env, nullptr, "first"), napi_ok);
  EXPECT_EQ(napi_throw_error(env, nullptr, "second"), napi_pending_exception);
  napi_value value;
  // The read is refused before it starts, even though the object has no such property and no
  // getter would run.
  EXPECT_EQ(napi_get_property(env, host.object(), host.string("a"), &value), napi_pending_exception);
  EXPECT_EQ(napi_create_int32(env, 1, &value), napi_ok) << "value constructors still work";
  EXPECT_EQ(host.errorMessage(host.takeException()), "first");
  EXPECT_FALSE(host.exceptionPending());

  napi_value options = host.object();
  host.defineGetter(options, "flag", [&host](napi_env, napi_callback_info) -> napi_value {
    host.throwError("getter threw");
    return nullptr;
  });
  // A getter that throws during the call gives generic_failure, unlike the pending_exception given
  // for an exception that was there beforehand. The getter's error stays pending and must be taken
  // before the next check.
  EXPECT_EQ(napi_get_property(env, options, host.string("flag"), &value), napi_generic_failure);
  EXPECT_EQ(host.errorMessage(host.takeException()), "getter threw");
  // Here both things happen: the status names the wrong type and the host also raises an exception
  // of its own.
  EXPECT_EQ(napi_get_property(env, host.null(), host.string("flag"), &value), napi_object_expected);
  EXPECT_EQ(host.errorMessage(host.takeException()), "Cannot convert undefined or null to object");
}

TEST(HostModel, InjectedFailuresHitTheChosenCallOnly) {
  Environment host;
  napi_env env = host.env();
  napi_value value;
  // The two failures count differently: failCall counts calls of one function, failNthCall counts
  // calls of all functions. The second napi_create_int32 fails, and the fourth call overall is the
  // first napi_get_null.
  host.failCall("napi_create_int32", 2, napi_generic_failure);
  host.failNthCall(4, napi_number_expected, "thrown with it");
  EXPECT_EQ(napi_create_int32(env, 1, &value), napi_ok);
  EXPECT_EQ(napi_create_int32(env, 1, &value), napi_generic_failure);
  EXPECT_EQ(napi_create_int32(env, 1, &value), napi_ok);
  EXPECT_FALSE(host.exceptionPending());
  EXPECT_EQ(napi_get_null(env, &value), napi_number_expected);
  EXPECT_EQ(host.errorMessage(host.takeException()), "thrown with it");
  EXPECT_EQ(napi_get_null(env, &value), napi_ok);
  // Failed calls are counted too: three of napi_create_int32 and two of napi_get_null make five.
  EXPECT_EQ(host.callCount("napi_create_int32"), 3u);
  EXPECT_EQ(host.totalCalls(), 5u);
}

TEST(HostModel, TeardownRunsTheInstanceDataFinaliserOnce) {
  // Passed as the hint because the finaliser is a plain function pointer, so its lambda cannot
  // capture the record.
  struct Record {
    int runs = 0;
    void* data = nullptr;
    void* hint = nullptr;
  } record;
  int payload = 0;
  {
    Environment host;
    ASSERT_EQ(napi_set_instance_data(host.env(), &payload,
                                     [](napi_env, void* data, void* hint) {
                                       auto* seen = static_cast<Record*>(hint);
                                       seen->runs += 1;
                                       seen->data = data;
                                       seen->hint = hint;
                                     },
                                     &record),
              napi_ok);
    // Setting the data must not run the finaliser; only teardown does.
    EXPECT_EQ(record.runs, 0);
    host.teardown();
    EXPECT_EQ(record.runs, 1);
  }
  // The inner block has ended, so the host's destructor has run after the explicit teardown, and
  // the count is still 1.
  EXPECT_EQ(record.runs, 1) << "the destructor does not finalise again";
  EXPECT_EQ(record.data, &payload);
  EXPECT_EQ(record.hint, &record);
}

TEST(HostModel, ScopesReleaseTheirValues) {
  Environment host;
  // Made before the scope opens, so closing the scope must leave it alone.
  napi_value kept = host.object();
  {
    Environment::Scope scope(host);
    napi_value many = host.object();
    // A thousand values make the scope give back a large batch, not just a few handles.
    for (int i = 0; i < 1000; ++i) host.set(many, "k" + std::to_string(i), host.number(i));
    EXPECT_EQ(host.describe(host.get(many, "k999")), "999");
    // Left pending on purpose, to see it vanish when the scope closes.
    host.throwError("inside");
  }
  EXPECT_EQ(host.describe(kept), "{}");
  EXPECT_FALSE(host.exceptionPending()) << "an exception made in the scope goes with it";
  EXPECT_EQ(host.describe(host.string("still usable")), "\"still usable\"");
}

// The module keeps a reusable ArrayBuffer behind a reference, with a pointer into it,
// across calls that each run in a scope of their own.
TEST(HostModel, ReferencedValuesOutliveTheirScopeWhereTheyAre) {
  Environment host;
  napi_env env = host.env();
  napi_ref reference = nullptr;
  void* data = nullptr;
  {
    Environment::Scope scope(host);
    napi_value arrayBuffer;
    ASSERT_EQ(napi_create_arraybuffer(env, 16, &data, &arrayBuffer), napi_ok);
    static_cast<std::uint8_t*>(data)[3] = 7;
    // The initial count of 1 makes the reference strong, so it keeps the buffer alive once the
    // scope drops its handle.
    ASSERT_EQ(napi_create_reference(env, arrayBuffer, 1, &reference), napi_ok);
    host.object();  // made after it, released with it
  }
  napi_value kept = nullptr;
  // The handle from inside the scope is no longer valid, so a new one has to be fetched through
  // the reference.
  ASSERT_EQ(napi_get_reference_value(env, reference, &kept), napi_ok);
  std::size_t length = 0;
  const std::uint8_t* bytes = host.arrayBufferData(kept, &length);
  // The same address is required, not just the same contents, because a pointer taken earlier must
  // stay usable.
  EXPECT_EQ(static_cast<const void*>(bytes), data);
  EXPECT_EQ(length, 16u);
  EXPECT_EQ(bytes[3], 7);
  ASSERT_EQ(napi_delete_reference(env, reference), napi_ok);

  napi_value number = host.number(1);
  // A number cannot be put behind a reference in this host, so the request is refused.
  EXPECT_EQ(napi_create_reference(env, number, 1, &reference), napi_invalid_arg);
}

TEST(HostModel, CallFunctionRunsNativeBodiesAndPassesTheirExceptionsOn) {
  Environment host;
  napi_env env = host.env();
  // Returns its arguments as an array, which shows both their order and their number in a single
  // result.
  napi_value echo = host.function([&host](napi_env, napi_callback_info info) {
    return host.array(host.argumentsOf(info));
  });
  napi_value throws = host.function([&host](napi_env, napi_callback_info) {
    host.throwError("from the body");
    return static_cast<napi_value>(nullptr);
  });
  napi_value arguments[] = {host.number(1), host.string("two")};
  napi_value result = nullptr;
  ASSERT_EQ(napi_call_function(env, host.null(), echo, 2, arguments, &result), napi_ok);
  EXPECT_EQ(host.describe(result), R"([1,"two"])");

  // An exception thrown by the body is reported as pending_exception and left for the caller to
  // take, unlike the generic_failure that a throwing getter gives.
  EXPECT_EQ(napi_call_function(env, host.null(), throws, 0, nullptr, &result), napi_pending_exception);
  EXPECT_EQ(host.errorMessage(host.takeException()), "from the body");
  // The exception was taken just above, so this status comes from the target not being a function.
  EXPECT_EQ(napi_call_function(env, host.null(), host.object(), 0, nullptr, &result),
            napi_function_expected);
}

}  // namespace
