/*
 * Registers the module once per process and runs its functions between two readings of the
 * heap-block and zlib counters, aborting on a leak or an Error without a message. A target first
 * makes a clean call that fills a CallCost, passes that to injectOneFailure, repeats the call and
 * then calls clearFailures. The injection state lives in the driver between those steps, and the
 * host call log is restarted by each call, so the order matters.
 */
#include "module_driver.h"

#include <cstdio>
#include <cstdlib>

#include "encode/heap_allocator.h"

extern "C" napi_value napi_register_module_v1(napi_env env, napi_value exports);

namespace etfcodec_fuzz {

void reportFinding(const std::string& what) {
  // Printed and flushed first because abort need not flush streams and runs no destructors.
  std::fprintf(stderr, "etfcodec fuzz finding: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

ModuleDriver& ModuleDriver::instance() {
  static ModuleDriver driver;
  return driver;
}

ModuleDriver::ModuleDriver() {
  // Recording stays on from here, since the log is where a CallCost gets its list of host calls.
  env_.recordCalls(true);
  exports_ = env_.object();
  env_.registerModule(exports_, napi_register_module_v1);
  for (const char* name : {"decode", "unpack", "encode", "pack"}) {
    if (env_.kindOf(env_.get(exports_, name)) != testhost::Kind::Function) {
      reportFinding(std::string("registration left no function ") + name);
    }
  }
}

// Without a callback nothing is subtracted. With 12 live blocks of which 3 are kept scratch space,
// the result is 9, so growth of the kept space does not count as a leak.
std::int64_t ModuleDriver::liveBlocks() const {
  return etf::liveHeapBlocks() - (keptBlocks_ ? keptBlocks_() : 0);
}

testhost::CallResult ModuleDriver::call(const char* name, std::vector<napi_value> arguments,
                                        CallCost* cost) {
  napi_value function = env_.get(exports_, name);
  std::int64_t blocksBefore = liveBlocks();
  std::uint64_t uncompressBefore = testhost::zlibCallCount(testhost::ZlibFunction::Uncompress);
  std::uint64_t compressBefore = testhost::zlibCallCount(testhost::ZlibFunction::Compress);

  // Restarting the log here makes its first entry the first host call of this call, which the
  // places used by injectOneFailure rely on.
  env_.clearCallLog();
  testhost::CallResult result = env_.call(function, std::move(arguments));

  // Checked for calls that threw as well as for those that returned; a negative difference is a
  // finding too.
  std::int64_t blocksAfter = liveBlocks();
  if (blocksAfter != blocksBefore) {
    reportFinding(std::string(name) + " left " + std::to_string(blocksAfter - blocksBefore) +
                  " heap blocks behind (" +
                  (result.threw() ? "threw " + env_.errorMessage(result.exception)
                                  : "returned " + env_.describe(result.value)) + ")");
  }
  if (result.threw() && env_.errorMessage(result.exception).empty()) {
    reportFinding(std::string(name) + " threw an Error without a message");
  }
  // The zlib counters run on across calls, so only the differences belong to this call: 7 before
  // and 9 after give 2.
  if (cost != nullptr) {
    cost->hostCalls = env_.callLog();
    cost->uncompressCalls =
        testhost::zlibCallCount(testhost::ZlibFunction::Uncompress) - uncompressBefore;
    cost->compressCalls =
        testhost::zlibCallCount(testhost::ZlibFunction::Compress) - compressBefore;
  }
  return result;
}

std::vector<std::uint8_t> ModuleDriver::bufferBytes(const testhost::CallResult& result) {
  if (env_.kindOf(result.value) != testhost::Kind::Buffer) {
    reportFinding("encode returned " + env_.describe(result.value) + " instead of a Buffer");
  }
  std::vector<std::uint8_t> bytes = env_.bytesOf(result.value);
  // The shortest output is two bytes: the version byte and at least one byte of a term.
  if (bytes.size() < 2 || bytes[0] != 131) reportFinding("encode wrote no version byte and term");
  return bytes;
}

void ModuleDriver::injectOneFailure(std::uint64_t hash, const CallCost& cost) {
  std::vector<std::uint64_t> candidates;  // places among the host calls, from 1
  for (std::uint64_t i = 0; i < cost.hostCalls.size(); ++i) {
    // A skipped call still takes up its place: if the fetch is first of three host calls, the
    // candidates are 2 and 3.
    if (cost.hostCalls[i] != "napi_get_instance_data") candidates.push_back(i + 1);
  }
  std::uint64_t choices = candidates.size() + cost.uncompressCalls + cost.compressCalls;
  if (choices == 0) return;
  // The pick runs through the host candidates, then the uncompress calls, then the compress calls.
  // With 3, 1 and 1 of them, picks 0 to 2 fail a host call, 3 the first uncompress and 4 compress.
  std::uint64_t pick = hash % choices;
  injectedIndex_ = 0;
  if (pick < candidates.size()) {
    injectedIndex_ = candidates[pick];
    // Statuses that a host really gives, with and without an exception of its own.
    static const napi_status statuses[] = {napi_generic_failure, napi_pending_exception,
                                           napi_invalid_arg, napi_string_expected};
    // The status, the exception and the zlib error are drawn from separate high bits of the hash,
    // so that they vary for the same pick.
    napi_status status = statuses[(hash >> 32) % 4];
    bool throws = ((hash >> 40) & 1) != 0 || cost.hostCalls[injectedIndex_ - 1] == "napi_throw_error";
    injected_ = std::string("host call ") + std::to_string(injectedIndex_) + " with status " +
                std::to_string(status) + (throws ? " and an exception" : "");
    env_.failNthCall(injectedIndex_, status, throws ? "thrown by the host" : nullptr);
  } else if (pick < candidates.size() + cost.uncompressCalls) {
    injected_ = "uncompress";
    // Z_DATA_ERROR and Z_BUF_ERROR are what a bad stream gives.
    testhost::failZlibCall(testhost::ZlibFunction::Uncompress, pick - candidates.size() + 1,
                           static_cast<unsigned long>(((hash >> 48) & 1) != 0 ? -3 : -5));
  } else {
    injected_ = "compress";
    testhost::failZlibCall(testhost::ZlibFunction::Compress, 1, static_cast<unsigned long>(-5));
  }
}

std::string ModuleDriver::clearFailures() {
  env_.clearFailures();
  testhost::clearZlibFailures();
  std::string what = injected_;
  const std::vector<std::string_view>& log = env_.callLog();
  // The log has the name only if the call got as far as the chosen place; otherwise the report
  // keeps just the text made in advance.
  if (injectedIndex_ > 0 && injectedIndex_ <= log.size()) {
    what += " (" + std::string(log[injectedIndex_ - 1]) + ")";
  }
  injected_.clear();
  injectedIndex_ = 0;
  return what;
}

std::vector<napi_value> decodeArguments(testhost::Environment& env, napi_value buffer,
                                        bool bigintsAsStrings) {
  if (!bigintsAsStrings) return {buffer};
  napi_value options = env.object();
  env.set(options, "bigintsAsStrings", env.boolean(true));
  return {buffer, options};
}

std::uint64_t inputHash(const std::uint8_t* data, std::size_t size) {
  std::uint64_t hash = 14695981039346656037ull;
  for (std::size_t i = 0; i < size; ++i) {
    // The product wraps modulo 2^64, and an empty input gives the starting value without touching
    // data.
    hash ^= data[i];
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace etfcodec_fuzz
