// The module registered once in a test-host environment, and the checked way the fuzz
// targets call it: after every call the module's heap blocks must be back where they
// were, and a call that fails must have left an Error behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "testhost/host.h"

namespace etfcodec_fuzz {

// Prints the finding and aborts, so that libFuzzer (or the replay) keeps the input.
[[noreturn]] void reportFinding(const std::string& what);

// What one call asked of the host: the base for choosing a call to make fail.
struct CallCost {
  std::vector<std::string_view> hostCalls;  // Node-API functions, in the order called
  std::uint64_t uncompressCalls = 0;
  std::uint64_t compressCalls = 0;
};

class ModuleDriver {
 public:
  // The one driver of the process; its environment outlives every input.
  static ModuleDriver& instance();

  testhost::Environment& env() { return env_; }
  napi_value exports() const { return exports_; }

  // Heap blocks the module keeps from call to call by design (reusable scratch space),
  // which the check leaves out.
  void setKeptBlocks(std::function<std::int64_t()> count) { keptBlocks_ = std::move(count); }

  // Calls exports[name] with the heap-block check; `cost`, when given, receives what
  // the call made of the host.
  testhost::CallResult call(const char* name, std::vector<napi_value> arguments,
                            CallCost* cost = nullptr);

  // The bytes of a Buffer result that starts with the version byte; anything else is a
  // finding.
  std::vector<std::uint8_t> bufferBytes(const testhost::CallResult& result);

  // The next call fails at one host call (or zlib call) of the `cost` a run without
  // failure had, chosen from `hash`; the failing call sometimes leaves an exception of
  // its own, as a host call that ran JavaScript would. Two calls are failed only in the
  // ways a host fails them: the instance-data fetch never (its failure is a fatal stop
  // by design), and napi_throw_error only with an exception already pending.
  void injectOneFailure(std::uint64_t hash, const CallCost& cost);
  // Clears the injection and tells which call it made fail, for a finding's report.
  std::string clearFailures();

 private:
  ModuleDriver();
  std::int64_t liveBlocks() const;

  testhost::Environment env_;
  napi_value exports_ = nullptr;
  std::function<std::int64_t()> keptBlocks_;
  std::string injected_;           // the failing call's kind, as far as known in advance
  std::uint64_t injectedIndex_ = 0;  // its place among the host calls of the next call, from 1
};

// The arguments of decode(buffer) or, with bigintsAsStrings, decode(buffer, options).
std::vector<napi_value> decodeArguments(testhost::Environment& env, napi_value buffer,
                                        bool bigintsAsStrings);

// FNV-1a of the input, so that the choices made from it replay exactly.
std::uint64_t inputHash(const std::uint8_t* data, std::size_t size);

}  // namespace etfcodec_fuzz
