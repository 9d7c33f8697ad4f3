/*
 * Checks what registering the module leaves behind: the keys on the exports object and their
 * order, the error table, the record kept per environment, and the state after a host call fails.
 * The fixture's tests start from an environment that SetUp has already registered, while the
 * Registration tests build their own Environment, because they must fill exports or arrange a
 * failure before registerModule runs. Both kinds compare against one ordered list of names, so
 * adding, removing or moving an export means changing that list, and some tests also rely on
 * positions in it.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "binding/error_code.h"
#include "binding/module_state.h"
#include "module_fixture.h"

namespace {

using etfcodec_test::ModuleTest;
using testhost::Environment;

// The four codec functions, the envelope of term bytes, then the hand-over of the tape
// decoder's builder and of the term model's factory.
const std::vector<std::string> kFunctionNames = {"decode", "unpack", "encode", "pack", "compressTerm",
                                                 "decodeFirst", "decodeMultiple", "decodeWithFlags",
#if ETFCODEC_TAPE_DECODER
                                                 "installTapeBuilder",
#endif
                                                 "installTermFactory"};

// The functions, then the table of error codes.
std::vector<std::string> exportNames() {
  std::vector<std::string> names = kFunctionNames;
  names.push_back("errorCodes");
  return names;
}
// Copied from kFunctionNames during start-up. Objects in one file are initialized in the order
// they are defined, so this line must stay below that list.
const std::vector<std::string> kExportNames = exportNames();

TEST_F(ModuleTest, ExportsDistinctUnnamedFunctionsInOrder) {
  EXPECT_EQ(env_.ownKeys(exports_), kExportNames);
  std::vector<napi_value> functions;
  for (const std::string& name : kFunctionNames) {
    napi_value function = this->function(name.c_str());
    ASSERT_EQ(env_.kindOf(function), testhost::Kind::Function) << name;
    testhost::FunctionInfo info = env_.functionInfo(function);
    EXPECT_FALSE(info.named) << name << " was created with a name pointer";
    EXPECT_EQ(info.data, nullptr) << name;
    for (napi_value earlier : functions) EXPECT_NE(function, earlier) << name;
    functions.push_back(function);
  }
  // Positions 0 to 3 are decode, unpack, encode and pack. An alias is a separate function object
  // that shares its partner's native callback, which is why the handles above differ while these
  // pointers match.
  EXPECT_EQ(env_.functionInfo(functions[0]).callback, env_.functionInfo(functions[1]).callback);
  EXPECT_EQ(env_.functionInfo(functions[2]).callback, env_.functionInfo(functions[3]).callback);
  EXPECT_NE(env_.functionInfo(functions[0]).callback, env_.functionInfo(functions[2]).callback);
}

TEST_F(ModuleTest, ErrorCodesMapEveryMessageToItsCode) {
  napi_value table = env_.get(exports_, "errorCodes");
  ASSERT_EQ(env_.kindOf(table), testhost::Kind::Object);
  const std::pair<const char*, const char*> samples[] = {
      {"WrongFormatVersion", "WrongFormatVersion"}, {"boolean_expected", "NapiBooleanExpected"},
      {"Unknown tag", "UnknownTag"}, {"BufferSizeMismatch: Items leftover.", "ItemsLeftover"},
      {"Out of memory", "OutOfMemory"}, {"Symbols are not supported", "SymbolUnsupported"}};
  // Each message is looked up both in the exported table and through errorCodeOf, so the two must
  // agree on these samples.
  for (const auto& [message, code] : samples) {
    EXPECT_EQ(env_.stringOf(env_.get(table, message)), code) << message;
    EXPECT_STREQ(etf::errorCodeOf(message), code) << message;
  }
  EXPECT_EQ(etf::errorCodeOf("no such message"), nullptr);
}

TEST_F(ModuleTest, InstanceDataIsTheEnvironmentsOwnRecord) {
  auto* state = static_cast<etf::ModuleState*>(env_.instanceData());
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->env, env_.env());
  EXPECT_EQ(state->nullValue, env_.null());
  EXPECT_EQ(env_.instanceDataHint(), state);

  Environment second;
  second.registerModule(second.object(), napi_register_module_v1);
  EXPECT_NE(second.instanceData(), nullptr);
  EXPECT_NE(second.instanceData(), state);
  second.teardown();  // its record goes back to the heap; a leak checker would see it otherwise
  EXPECT_EQ(decode({131, 97, 7}), "7") << "the first environment is unaffected";
}

// The old decode key keeps its place when its value is overwritten: version, decode becomes
// version, decode, unpack and so on. The expected list is this simple only because decode is also
// the first export.
TEST(Registration, KeepsOtherExportsAndOverwritesSameNamedOnes) {
  Environment host;
  napi_value exports = host.object();
  host.set(exports, "version", host.number(1));
  host.set(exports, "decode", host.number(2));
  EXPECT_EQ(host.registerModule(exports, napi_register_module_v1), exports);
  std::vector<std::string> expected = {"version"};
  expected.insert(expected.end(), kExportNames.begin(), kExportNames.end());
  EXPECT_EQ(host.ownKeys(exports), expected);
  EXPECT_EQ(host.kindOf(host.get(exports, "decode")), testhost::Kind::Function);
}

// Registration stops silently at the first failing host call: exports keeps what was
// copied by then and no exception is raised.
TEST(Registration, FailingHostCallLeavesExportsAsFarAsItGot) {
  // The failing call is counted from 1, and copied is how many names exports then holds. When the
  // third napi_set_property fails, two names are in place; when the fourth napi_create_function
  // fails there are none, as copying has not begun.
  struct Case {
    const char* function;
    uint64_t call;
    size_t copied;
  } cases[] = {
      {"napi_set_property", 1, 0},           {"napi_set_property", 2, 1},
      {"napi_set_property", 3, 2},           {"napi_set_property", 4, 3},
      {"napi_get_property", 3, 2},           {"napi_get_element", 4, 3},
      {"napi_get_null", 1, 0},               {"napi_set_instance_data", 1, 0},
      {"napi_create_object", 1, 0},          {"napi_create_function", 4, 0},
      {"napi_set_named_property", 2, 0},     {"napi_get_all_property_names", 1, 0},
      {"napi_get_array_length", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " call " + std::to_string(c.call));
    // A new environment for each case keeps one case's scripted failure and exports out of the
    // next.
    Environment host;
    napi_value exports = host.object();
    host.failCall(c.function, c.call, napi_generic_failure);
    // A record that never reached the host is freed by the module; LeakSanitizer checks it.
    EXPECT_EQ(host.registerModule(exports, napi_register_module_v1), exports);
    std::vector<std::string> expected(kExportNames.begin(), kExportNames.begin() + c.copied);
    EXPECT_EQ(host.ownKeys(exports), expected);
    EXPECT_FALSE(host.exceptionPending());
  }
}

// A throw is turned into text as well, so the pairs must agree on error messages and not only on
// results.
TEST_F(ModuleTest, AliasesBehaveIdentically) {
  EXPECT_EQ(outcome(call("unpack", {env_.buffer({131, 98, 0xFF, 0xFF, 0xFF, 0xFE})})),
            decode({131, 98, 0xFF, 0xFF, 0xFF, 0xFE}));
  EXPECT_EQ(outcome(call("unpack", {env_.buffer({131, 0})})), decode({131, 0}));
  EXPECT_EQ(outcome(call("pack", {env_.number(5)})), outcome(call("encode", {env_.number(5)})));
  EXPECT_EQ(outcome(call("pack", {env_.symbol("s")})),
            outcome(call("encode", {env_.symbol("s")})));
}

}  // namespace
