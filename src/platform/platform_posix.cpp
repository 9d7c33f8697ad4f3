#include "platform.h"

#include <cerrno>
#include <dlfcn.h>
#include <sched.h>
#include <unistd.h>

// Linux and macOS name the usable size of a heap block and the kernel's thread id
// differently. macOS is built from source only, and untested.
#if defined(__APPLE__)
#include <malloc/malloc.h>
#include <pthread.h>
#else
#include <malloc.h>
#include <sys/syscall.h>
#endif

namespace etf::platform {

void* hostExecutable() {
  // dlopen(NULL) is the main program; dlsym on it searches the global scope, like
  // GetProcAddress on the executable's module does on Windows.
  static void* const handle = dlopen(nullptr, RTLD_LAZY);
  return handle;
}

void* findExport(void* module, const char* name) { return dlsym(module, name); }

std::uint64_t currentThreadId() {
#if defined(__APPLE__)
  std::uint64_t id = 0;
  pthread_threadid_np(nullptr, &id);
  return id;
#else
  return static_cast<std::uint64_t>(syscall(SYS_gettid));
#endif
}

std::int64_t writeStandardError(const char* data, std::uint32_t length) {
  for (;;) {
    ssize_t written = write(STDERR_FILENO, data, length);
    if (written >= 0) return written;
    if (errno != EINTR) return -1;
  }
}

void exitProcess(unsigned code) { _exit(static_cast<int>(code)); }

void waitForever() {
  for (;;) pause();
}

void yieldThread() { sched_yield(); }

std::size_t heapBlockSize(void* block) {
#if defined(__APPLE__)
  return malloc_size(block);
#else
  return malloc_usable_size(block);
#endif
}

}  // namespace etf::platform
