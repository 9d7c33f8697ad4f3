// Every call, on success and on each way it can fail, gives back every heap block it took.
#include <string>
#include <vector>

#include "module_fixture.h"

namespace {

using etfcodec_test::Bytes;
using etfcodec_test::ModuleTest;

// Made by Erlang/OTP's term_to_binary (the old float by hand, zero-padded as Erlang pads it).
const Bytes kContainers = {131, 104, 7, 108, 0, 0, 0, 3, 97, 1, 97, 2, 109, 0, 0, 0, 2, 97, 98, 106, 116, 0, 0, 0, 2, 100, 0, 1, 97, 70, 63, 248, 0, 0, 0, 0, 0, 0, 109, 0, 0, 0, 1, 107, 108, 0, 0, 0, 3, 100, 0, 4, 116, 114, 117, 101, 100, 0, 5, 102, 97, 108, 115, 101, 100, 0, 3, 110, 105, 108, 106, 107, 0, 3, 115, 116, 114, 106, 104, 0, 98, 255, 255, 255, 251, 98, 0, 0, 1, 44};
const Bytes kBigIntegers = {131, 108, 0, 0, 0, 3, 110, 13, 0, 210, 10, 63, 78, 238, 224, 115, 195, 246, 15, 233, 142, 1, 110, 9, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 111, 0, 0, 1, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 106};
const Bytes kIdentifiers = {131, 104, 4, 88, 100, 0, 13, 110, 111, 110, 111, 100, 101, 64, 110, 111, 104, 111, 115, 116, 0, 0, 0, 80, 0, 0, 0, 0, 0, 0, 0, 0, 89, 100, 0, 13, 110, 111, 110, 111, 100, 101, 64, 110, 111, 104, 111, 115, 116, 0, 0, 0, 7, 0, 0, 0, 0, 90, 0, 3, 100, 0, 13, 110, 111, 110, 111, 100, 101, 64, 110, 111, 104, 111, 115, 116, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 1, 113, 100, 0, 6, 101, 114, 108, 97, 110, 103, 100, 0, 3, 97, 98, 115, 97, 1};
const Bytes kCompressed = {131, 80, 0, 0, 0, 105, 120, 156, 203, 97, 96, 96, 96, 206, 102, 176, 97, 100, 98, 102, 97, 101, 99, 231, 224, 228, 226, 230, 225, 229, 227, 23, 16, 20, 18, 22, 17, 21, 19, 151, 144, 148, 146, 150, 145, 149, 147, 87, 80, 84, 82, 86, 81, 85, 83, 215, 208, 212, 210, 214, 209, 213, 211, 55, 48, 52, 50, 54, 49, 53, 51, 183, 176, 180, 178, 182, 201, 5, 154, 33, 82, 129, 5, 148, 0, 37, 24, 83, 24, 24, 147, 18, 153, 178, 0, 251, 151, 20, 39};
const Bytes kOldFloat = {131, 99, 49, 46, 53, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 101, 43, 48, 48, 0, 0, 0, 0, 0};

// One input for the decode tests. The bytes are held by pointer, so they must outlive the table;
// the constants above do.
struct DecodeCase {
  const char* label;
  const Bytes* bytes;
  bool bigintsAsStrings;
};

// Both the host-failure test and the truncation test walk this table, so a row added here must
// decode without an error when whole and must throw at each shorter length.
const DecodeCase kDecodeCases[] = {
    {"containers", &kContainers, false},   {"big integers", &kBigIntegers, false},
    {"big integers as strings", &kBigIntegers, true}, {"identifiers", &kIdentifiers, false},
    {"compressed", &kCompressed, false},   {"old float", &kOldFloat, false},
};

class BlockAccountingTest : public ModuleTest {
 protected:
  // The options argument is added only when the flag is set; otherwise decode is called with the
  // buffer alone.
  testhost::CallResult decodeCall(const Bytes& bytes, bool bigintsAsStrings) {
    std::vector<napi_value> arguments{env_.buffer(bytes)};
    if (bigintsAsStrings) arguments.push_back(withOption("bigintsAsStrings", env_.boolean(true)));
    return call("decode", arguments);
  }

  // A value that reaches every branch of the encoder.
  napi_value composite() {
    napi_value inner = env_.object();
    env_.set(inner, "a", env_.array({env_.boolean(true), env_.null(), env_.undefined()}));
    // Words run from the lowest up, so {0, 64} is 64 * 2^64 = 2^70, a value that needs its second
    // word.
    env_.set(inner, "1", env_.bigint(false, {0, 64}));
    env_.define(inner, "hidden", env_.string(std::string(5000, 'h')), false);
    return env_.array({env_.string("text \xC3\xA9"), env_.number(1.5), env_.number(-7),
                       env_.number(4294967296.0), env_.number(255), inner,
                       env_.bigint(true, {1, 2, 3}), env_.sparseArray(2), env_.boolean(false)});
  }

  testhost::CallResult encodeCall(bool compress) {
    // The value is built anew for each call, so its own host calls are made again in each run as
    // well.
    std::vector<napi_value> arguments{composite()};
    if (compress) arguments.push_back(withOption("compress", env_.boolean(true)));
    return call("encode", arguments);
  }

  // Runs `run` once to learn its host calls, then again with each call failing in turn:
  // first with a bare status, then with an exception the host raised while failing.
  template <typename Run>
  void failEachHostCall(const char* label, Run run) {
    // The log is emptied first so that index 0 is the first call of the reference run. Recording
    // stops right after that run, which keeps the failing runs out of the list.
    env_.clearCallLog();
    env_.recordCalls(true);
    testhost::CallResult reference = run();
    env_.recordCalls(false);
    // A reference run that throws would have stopped early and logged only part of the host calls,
    // so it ends the check here.
    ASSERT_FALSE(reference.threw()) << label << ": " << outcome(reference);
    // This is a copy, so the loop's bounds and names stay fixed whatever the later runs do.
    std::vector<std::string_view> calls = env_.callLog();
    ASSERT_FALSE(calls.empty());
    for (std::size_t i = 1; i < calls.size(); ++i) {  // call 0 fetches the instance data
      SCOPED_TRACE(std::string(label) + ": host call " + std::to_string(i) + " " +
                   std::string(calls[i]));
      // Each run makes the same host calls, before the fixture's own calls in run().
      env_.failCall(std::string(calls[i]), countBefore(calls, i), napi_generic_failure);
      // With a bare status the module has to raise the error itself, and the message is the name
      // of that status.
      EXPECT_EQ(outcome(run()), "throws generic_failure");
      // Removes the failure even if it was never reached, so that it cannot fire in the next run.
      env_.clearFailures();
      env_.failCall(std::string(calls[i]), countBefore(calls, i), napi_generic_failure,
                    "raised by the host");
      // When the host has already raised an exception, the caller must see that one, not a second
      // error made from the status.
      EXPECT_EQ(outcome(run()), "throws raised by the host");
      env_.clearFailures();
    }
  }

  // Which call of its function (1 for the first) the i-th logged call is.
  static std::uint64_t countBefore(const std::vector<std::string_view>& calls, std::size_t i) {
    // For the log A, B, A and i = 2, the loop finds one earlier A and returns 2, so the second
    // call of A is the one made to fail.
    std::uint64_t k = 1;
    for (std::size_t j = 0; j < i; ++j) k += calls[j] == calls[i] ? 1 : 0;
    return k;
  }
};

TEST_F(BlockAccountingTest, DecodeFailingAtEachHostCall) {
  for (const DecodeCase& c : kDecodeCases) {
    // The lambda holds c by reference, which is enough because failEachHostCall finishes all its
    // runs before the loop moves on.
    failEachHostCall(c.label, [&] { return decodeCall(*c.bytes, c.bigintsAsStrings); });
  }
}

TEST_F(BlockAccountingTest, EncodeFailingAtEachHostCall) {
  failEachHostCall("plain", [&] { return encodeCall(false); });
  // Compression is run separately because the option adds host calls of its own, and each of those
  // must be failed too.
  failEachHostCall("compressed", [&] { return encodeCall(true); });
}

TEST_F(BlockAccountingTest, DecodeOfEveryTruncation) {
  for (const DecodeCase& c : kDecodeCases) {
    // Lengths run from 0, an empty buffer, to one byte short of the whole input. The full length
    // is left out because it decodes without an error.
    for (std::size_t length = 0; length < c.bytes->size(); ++length) {
      Bytes prefix(c.bytes->begin(), c.bytes->begin() + static_cast<std::ptrdiff_t>(length));
      testhost::CallResult result = decodeCall(prefix, c.bigintsAsStrings);
      EXPECT_TRUE(result.threw()) << c.label << " cut to " << length << " bytes";
    }
  }
}

TEST_F(BlockAccountingTest, ZlibFailures) {
  using testhost::ZlibFunction;
  // The injected result is an unsigned long, wide enough for a compressBound size, so the negative
  // int codes of the other two functions are cast into it. The bound of 2^62 bytes is more than
  // can be allocated, which drives the encoder into its out-of-memory path.
  struct Case {
    ZlibFunction function;
    unsigned long result;
    bool encoding;
    const char* expected;
  } cases[] = {
      {ZlibFunction::Compress, static_cast<unsigned long>(-5), true, "throws Failed to compress"},
      {ZlibFunction::CompressBound, 1ul << 62, true, "throws OutOfMemory"},
      {ZlibFunction::Uncompress, static_cast<unsigned long>(-3), false,
       "throws Failed to uncompress"},
  };
  for (const Case& c : cases) {
    // The 1 means the next call of that function from now on, however many were made by earlier
    // cases.
    testhost::failZlibCall(c.function, 1, c.result);
    testhost::CallResult result = c.encoding ? encodeCall(true) : decodeCall(kCompressed, false);
    EXPECT_EQ(outcome(result), c.expected);
    // Drops a failure that was not used up, so that it cannot spill into the next case.
    testhost::clearZlibFailures();
  }
}

TEST_F(BlockAccountingTest, EncodeRefusalsDeepInsideAValue) {
  napi_value nested = env_.array({});
  // Each turn wraps the previous array, giving 301 arrays in all. The string stands before the
  // inner array, so every wrapping level has an element to encode ahead of the deeper one.
  for (int depth = 0; depth < 300; ++depth) nested = env_.array({env_.string("s"), nested});
  napi_value withFunction = env_.object();
  // The long text is set before the function, so the encoder has 10000 characters behind it when
  // it meets the value it must refuse.
  env_.set(withFunction, "text", env_.string(std::string(10000, 't')));
  env_.set(withFunction, "f",
           env_.function(testhost::NativeFunction(
               [](napi_env, napi_callback_info) -> napi_value { return nullptr; })));
  // Each unsupported value comes after others that can be encoded, so the refusal arrives when
  // part of the work is already done and has to be given back.
  struct Case {
    napi_value value;
    const char* expected;
  } cases[] = {
      {env_.array({composite(), env_.symbol("s")}), "throws Symbols are not supported"},
      {env_.array({composite(), withFunction}), "throws Functions are not supported"},
      {env_.array({env_.bigint(false, {1, 2}), env_.external(nullptr)}),
       "throws Externals are not supported"},
      {nested, "throws Reached nesting limit"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(call("encode", {c.value})), c.expected);
    // The same refusal is expected with compression on, so the option must not hide or replace the
    // error.
    EXPECT_EQ(outcome(call("encode", {c.value, withOption("compress", env_.boolean(true))})),
              c.expected);
  }
}

}  // namespace
