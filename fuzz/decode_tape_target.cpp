// decode(buffer) along the default path, checked against the direct sink: any bytes at
// all, with and without bigintsAsStrings.
//
// The module is given a builder of its own (tape_reader.h), so that every input, however
// short, runs the whole tape path: the native pass, the tape buffer (the shared one and
// fresh ones), the pools, the side chunks and the builder call. Each input is decoded
// twice through the tape in a new generation (the second call meets the names and shapes
// the first one left) and once through the direct sink; all must return the same value
// or throw the same error. Then, in a generation that holds the input's names and
// shapes, the tape path runs with one of its host calls (or zlib calls) made to fail: it
// must throw, or give the direct sink's value (where the tape falls back to the direct
// sink), and the call after it must give the direct sink's result again. The driver
// checks every call for heap blocks left behind, apart from the tape scratch the module
// keeps. Where a converted key is turned into a string, the builder decodes the input
// once more, as a program's own toString could.
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "binding/module_state.h"
#include "decode/tape_sink.h"
#include "module_driver.h"
#include "tape_reader.h"

namespace etfcodec_fuzz {
namespace {

using testhost::Kind;

class TapeDriver {
 public:
  static TapeDriver& instance() {
    static TapeDriver driver;
    return driver;
  }

  ModuleDriver& module() { return module_; }

  // Every input through the tape from here on, in a new generation: handing the builder
  // over again makes the module forget the names and shapes the builder keeps.
  void startTape() { install(0); }
  // No input through the tape.
  void useDirectSink() { install(4294967295.0); }

  // Decodes `input` again from inside the builder, once per outer call: the module must
  // give the inner call a tape buffer of its own and keep the outer one intact.
  void decodeAgainInside() {
    if (input_ == nullptr || reentered_) return;
    reentered_ = true;
    testhost::Environment& env = module_.env();
    testhost::CallResult inner = env.call(env.get(exports(), "decode"), {input_});
    if (!inner.threw() && env.kindOf(inner.value) == Kind::Undefined) {
      reportFinding("a decode inside the builder returned nothing");
    }
  }

  // The input that the next calls decode, for decodeAgainInside.
  void decoding(napi_value input) {
    input_ = input;
    reentered_ = false;
  }

 private:
  TapeDriver()
      : module_(ModuleDriver::instance()),
        builder_(makeTapeBuilder(module_.env(), [this] { decodeAgainInside(); })) {
    module_.setKeptBlocks([this] { return scratchBlocks(); });
    if (module_.env().kindOf(module_.env().get(exports(), "installTapeBuilder")) !=
        Kind::Function) {
      reportFinding("registration left no function installTapeBuilder");
    }
  }

  napi_value exports() { return module_.exports(); }

  // The buffers of the environment's tape scratch, which the module keeps (up to a bound)
  // for the next call.
  std::int64_t scratchBlocks() {
    const auto* state = static_cast<const etf::ModuleState*>(module_.env().instanceData());
    if (state == nullptr || state->tapeScratch == nullptr) return 0;
    const etf::TapeBuffers& buffers = state->tapeScratch->buffers;
    std::int64_t blocks = 0;
    for (const etf::ByteBuffer* buffer : {&buffers.ops, &buffers.eightBytes, &buffers.latin1,
                                          &buffers.utf16, &buffers.side}) {
      blocks += buffer->data != nullptr ? 1 : 0;
    }
    return blocks;
  }

  void install(double minInput) {
    testhost::Environment& env = module_.env();
    napi_value install = env.get(exports(), "installTapeBuilder");
    testhost::CallResult result =
        env.call(install, {builder_.build, builder_.collect, env.number(minInput)});
    if (result.threw()) {
      reportFinding("installTapeBuilder threw " + env.errorMessage(result.exception));
    }
  }

  ModuleDriver& module_;
  TapeBuilderFunctions builder_;
  napi_value input_ = nullptr;
  bool reentered_ = false;
};

bool sameNumber(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b && std::signbit(a) == std::signbit(b);
}

// The first difference between two values, as a path and what differs; empty when none.
// Objects compare by their own string keys in order, the values under them, their
// prototypes and their String() (which tells Error from TypeError).
std::string difference(testhost::Environment& env, napi_value a, napi_value b,
                       const std::string& path) {
  Kind kind = env.kindOf(a);
  if (kind != env.kindOf(b)) return path + ": " + env.describe(a) + " against " + env.describe(b);
  auto differs = [&](bool different) {
    return different ? path + ": " + env.describe(a) + " against " + env.describe(b)
                     : std::string();
  };
  switch (kind) {
    case Kind::Number: return differs(!sameNumber(env.numberOf(a), env.numberOf(b)));
    case Kind::String: return differs(env.stringOf(a) != env.stringOf(b));
    case Kind::Boolean: return differs(env.booleanOf(a) != env.booleanOf(b));
    case Kind::BigInt: return differs(env.bigintDecimal(a) != env.bigintDecimal(b));
    case Kind::Buffer: return differs(env.bytesOf(a) != env.bytesOf(b));
    case Kind::Array: {
      std::uint32_t length = env.arrayLength(a);
      if (length != env.arrayLength(b)) return differs(true);
      for (std::uint32_t i = 0; i < length; ++i) {
        std::string found = difference(env, env.element(a, i), env.element(b, i),
                                       path + "[" + std::to_string(i) + "]");
        if (!found.empty()) return found;
      }
      return {};
    }
    case Kind::Object: {
      std::vector<std::string> keys = env.ownKeys(a);
      if (keys != env.ownKeys(b) || env.toText(a) != env.toText(b)) return differs(true);
      for (const std::string& key : keys) {
        std::string found = difference(env, env.get(a, key), env.get(b, key), path + "." + key);
        if (!found.empty()) return found;
      }
      napi_value protoA = env.prototypeOf(a);
      napi_value protoB = env.prototypeOf(b);
      if ((protoA == nullptr) != (protoB == nullptr)) return path + ": prototypes differ";
      return protoA == nullptr ? std::string()
                               : difference(env, protoA, protoB, path + ".[[Prototype]]");
    }
    default: return differs(env.describe(a) != env.describe(b));
  }
}

bool calledBuilder(const CallCost& cost) {
  for (std::string_view call : cost.hostCalls) {
    if (call == "napi_call_function") return true;
  }
  return false;
}

std::string outcome(testhost::Environment& env, const testhost::CallResult& result) {
  return result.threw() ? "threw " + env.describe(result.exception)
                        : "returned " + env.describe(result.value);
}

void checkSameResult(testhost::Environment& env, const testhost::CallResult& tape,
                     const testhost::CallResult& direct, const char* option, const char* call) {
  std::string found;
  if (tape.threw() != direct.threw()) {
    found = "one threw";
  } else {
    found = tape.threw() ? difference(env, tape.exception, direct.exception, "error")
                         : difference(env, tape.value, direct.value, "value");
  }
  if (!found.empty()) {
    reportFinding(std::string(option) + ", " + call + ": the tape " + outcome(env, tape) +
                  ", the direct sink " + outcome(env, direct) + " (" + found + ")");
  }
}

}  // namespace
}  // namespace etfcodec_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace etfcodec_fuzz;
  TapeDriver& driver = TapeDriver::instance();  // before the scope: its values stay
  ModuleDriver& module = driver.module();
  testhost::Environment& env = module.env();
  testhost::Environment::Scope scope(env);
  napi_value buffer = env.buffer(data, size);

  std::uint64_t hash = inputHash(data, size);
  bool injectedOption = ((hash >> 56) & 1) != 0;
  CallCost injectedCost;
  testhost::CallResult directForInjection;
  for (bool bigintsAsStrings : {false, true}) {
    std::vector<napi_value> arguments = decodeArguments(env, buffer, bigintsAsStrings);
    const char* option = bigintsAsStrings ? "with bigintsAsStrings" : "by default";
    CallCost cost;
    driver.startTape();
    driver.decoding(buffer);
    testhost::CallResult first = module.call("decode", arguments, &cost);
    driver.decoding(buffer);
    // The names and shapes of the first call are kept for this one.
    CallCost againCost;
    testhost::CallResult again = module.call("decode", arguments, &againCost);
    driver.useDirectSink();
    testhost::CallResult direct = module.call("decode", arguments);
    checkSameResult(env, first, direct, option, "first");
    checkSameResult(env, again, direct, option, "again");
    // Within the fuzzer's bounds, only a failure may leave the tape for the direct sink.
    if (!first.threw() && !calledBuilder(cost)) {
      reportFinding("a decode that succeeded never reached the builder");
    }
    if (bigintsAsStrings == injectedOption) {
      injectedCost = againCost;
      directForInjection = direct;
    }
  }

  // A failure in a generation that holds the input's names and shapes, and the call after.
  std::vector<napi_value> arguments = decodeArguments(env, buffer, injectedOption);
  const char* option = injectedOption ? "with bigintsAsStrings" : "by default";
  driver.startTape();
  driver.decoding(buffer);
  (void)module.call("decode", arguments);
  driver.decoding(buffer);
  module.injectOneFailure(hash, injectedCost);
  testhost::CallResult failed = module.call("decode", arguments);
  std::string injected = module.clearFailures();
  driver.decoding(buffer);
  testhost::CallResult after = module.call("decode", arguments);
  driver.decoding(nullptr);  // the buffer goes with the scope
  if (!failed.threw()) {
    if (directForInjection.threw()) {
      reportFinding("the tape returned a value although " + injected + " failed");
    }
    std::string found = difference(env, failed.value, directForInjection.value, "value");
    if (!found.empty()) {
      reportFinding("the tape returned a different value when " + injected + " failed (" + found +
                    ")");
    }
  }
  checkSameResult(env, after, directForInjection, option, ("after " + injected + " failed").c_str());
  return 0;
}
