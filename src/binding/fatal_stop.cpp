/*
 * Ends the process after an unrecoverable error, reporting it on standard error first. A
 * per-thread stage picks the path, so that a stop raised while the same thread is already
 * reporting takes a shorter one. Reports go out in several small writes under a process-wide spin
 * lock, and a shared count of reporting threads decides which thread exits.
 */
#include "fatal_stop.h"

#include <atomic>
#include <cstdint>
#include <limits>

#include "platform/platform.h"

namespace etf {
namespace {

constexpr unsigned kExitCode = 3;

// Moves 0 to 1 to 2 as stops nest on one thread; a nested stop never reaches lockReport, where it
// could wait for a lock its own thread holds.
thread_local int stage = 0;
std::atomic<unsigned> reportingThreads{0};
std::atomic_flag reportLock = ATOMIC_FLAG_INIT;

void lockReport() {
  while (reportLock.test_and_set(std::memory_order_acquire)) platform::yieldThread();
}

void unlockReport() { reportLock.clear(std::memory_order_release); }

// Writes all `length` bytes, finishing partial writes. A write that fails, or that
// reports success without writing anything (which would loop for ever), gives false.
bool writeAll(const char* data, std::size_t length) {
  while (length > 0) {
    constexpr std::size_t kMaxChunk = std::numeric_limits<std::uint32_t>::max();
    auto chunk = static_cast<std::uint32_t>(length < kMaxChunk ? length : kMaxChunk);
    std::int64_t written = platform::writeStandardError(data, chunk);
    if (written <= 0) return false;
    data += written;
    length -= static_cast<std::size_t>(written);
  }
  return true;
}

template <std::size_t N>
bool writeText(const char (&text)[N]) {
  return writeAll(text, N - 1);
}

bool writeDecimal(std::uint64_t value) {
  // Twenty digits fit the largest 64-bit value. Filling runs backwards: 407 stores 7, 0, 4 while
  // start drops from 20 to 17.
  char digits[20];
  std::size_t start = sizeof digits;
  do {
    digits[--start] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return writeAll(digits + start, sizeof digits - start);
}

[[noreturn]] void writeReportAndExit(const char* message, std::size_t length) {
  // Counted before locking, so that a finishing thread sees those still queued: of two, the first
  // gets 2 from fetch_sub and waits, the second gets 1 and exits.
  reportingThreads.fetch_add(1, std::memory_order_acq_rel);
  lockReport();
  bool written = writeText("thread ") && writeDecimal(platform::currentThreadId()) &&
                 writeText(" panic: ") && writeAll(message, length) && writeText("\n");
  if (!written) platform::exitProcess(kExitCode);
  (void)writeText("Unable to dump stack trace: debug info stripped\n");
  unlockReport();
  if (reportingThreads.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    platform::exitProcess(kExitCode);
  }
  // Another thread is still writing its report; it ends the process when done.
  platform::waitForever();
}

}  // namespace

void fatalStop(const char* message, std::size_t length) {
  switch (stage) {
    case 0:
      stage = 1;
      writeReportAndExit(message, length);
    case 1:
      stage = 2;
      (void)writeText("Panicked during a panic. Aborting.\n");
      platform::exitProcess(kExitCode);
    default:
      platform::exitProcess(kExitCode);
  }
}

}  // namespace etf
