/*
 * Counts the calls made to each zlib function and makes chosen ones fail. failZlibCall queues a
 * failure, and zlibInjected advances the function's count, then uses up the first entry queued for
 * that number. One mutex guards both counts and queue; clearing the queue leaves the counts
 * running.
 */
#include <atomic>
#include <mutex>
#include <vector>

#include "model.h"

namespace testhost {
namespace {

struct ZlibFailure {
  ZlibFunction function;
  std::uint64_t atCall;
  unsigned long result;
};

std::mutex zlibMutex;
std::uint64_t zlibCounts[3] = {};
std::vector<ZlibFailure> zlibFailures;

}  // namespace

void failZlibCall(ZlibFunction function, std::uint64_t k, unsigned long result) {
  std::lock_guard<std::mutex> lock(zlibMutex);
  // k is relative to the calls already counted: after 4 calls, k = 1 stores 5, the next call.
  zlibFailures.push_back(
      ZlibFailure{function, zlibCounts[static_cast<unsigned>(function)] + k, result});
}

void clearZlibFailures() {
  std::lock_guard<std::mutex> lock(zlibMutex);
  zlibFailures.clear();
}

std::uint64_t zlibCallCount(ZlibFunction function) {
  std::lock_guard<std::mutex> lock(zlibMutex);
  return zlibCounts[static_cast<unsigned>(function)];
}

namespace detail {

bool zlibInjected(ZlibFunction function, unsigned long* result) {
  std::lock_guard<std::mutex> lock(zlibMutex);
  std::uint64_t count = ++zlibCounts[static_cast<unsigned>(function)];
  for (auto failure = zlibFailures.begin(); failure != zlibFailures.end(); ++failure) {
    if (failure->function == function && failure->atCall == count) {
      *result = failure->result;
      zlibFailures.erase(failure);
      return true;
    }
  }
  return false;
}

}  // namespace detail
}  // namespace testhost
