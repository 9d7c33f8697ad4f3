// Throughput of the tape decoder's native pass alone: the grammar over the input and the
// tape sink. The host (null_host.cpp) makes the side values (long text, big integers
// beyond 64 bits) at no cost. Bytes per second are input bytes.
//
//   node bench/native/write-payloads.js build/payloads
//   build/native-tests/bench/native/etfcodec_tape_pass_bench build/payloads/events.etf ...
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "binding/host_table.h"
#include "binding/module_state.h"
#include "decode/tape_decoder.h"

namespace {

std::vector<std::uint8_t> readFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void runPass(benchmark::State& run, const etf::ModuleState* module, std::vector<std::uint8_t> bytes) {
  const etf::ModuleState& state = *module;
  etf::TapeScratch* scratch = etf::createTapeScratch();
  for (auto _ : run) {
    etf::ErrorCode code =
        etf::writeTape(state, bytes.data(), bytes.size(), etf::OptionalBool::Absent, *scratch);
    if (code != etf::ErrorCode::Ok) {
      run.SkipWithError("the pass failed");
      break;
    }
    benchmark::DoNotOptimize(scratch->buffers.ops.data);
  }
  run.SetBytesProcessed(static_cast<std::int64_t>(run.iterations() * bytes.size()));
  etf::releaseTapeScratch(state.env, scratch);
}

// A fixed number of warm passes, untimed, for an instruction count that a loaded machine
// does not disturb:
//   valgrind --tool=callgrind '--toggle-collect=*countedPasses*' \
//     etfcodec_tape_pass_bench --passes=100 build/payloads/events.etf
// gives 100 passes' instructions as the total.
void __attribute__((noinline)) countedPasses(const etf::ModuleState& state,
                                             const std::vector<std::uint8_t>& bytes,
                                             etf::TapeScratch& scratch, long passes) {
  for (long i = 0; i < passes; ++i) {
    (void)etf::writeTape(state, bytes.data(), bytes.size(), etf::OptionalBool::Absent, scratch);
  }
}

int countPasses(const etf::ModuleState& state, long passes, int argc, char** argv) {
  for (int i = 2; i < argc; ++i) {
    std::vector<std::uint8_t> bytes = readFile(argv[i]);
    etf::TapeScratch* scratch = etf::createTapeScratch();
    for (int warm = 0; warm < 5; ++warm) {  // names and shapes known, blocks grown
      (void)etf::writeTape(state, bytes.data(), bytes.size(), etf::OptionalBool::Absent, *scratch);
    }
    countedPasses(state, bytes, *scratch, passes);
    etf::releaseTapeScratch(state.env, scratch);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  etf::takeHostModule();
  static int environment;
  etf::ModuleState state{};
  state.env = reinterpret_cast<napi_env>(&environment);
  const std::string passesFlag = "--passes=";
  if (argc > 1 && std::string(argv[1]).rfind(passesFlag, 0) == 0) {
    return countPasses(state, std::stol(argv[1] + passesFlag.size()), argc, argv);
  }
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    std::string file = argv[i];
    std::string name = file.substr(file.find_last_of('/') + 1);
    benchmark::RegisterBenchmark(name.c_str(), runPass, &state, readFile(file));
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
