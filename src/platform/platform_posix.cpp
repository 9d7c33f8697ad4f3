#include "platform.h"

#include <cerrno>
#include <dlfcn.h>
#include <malloc.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace etf::platform {

void* hostExecutable() {
  // dlopen(NULL) is the main program; dlsym on it searches the global scope, like
  // GetProcAddress on the executable's module does on Windows.
  static void* const handle = dlopen(nullptr, RTLD_LAZY);
  return handle;
}

void* findExport(void* module, const char* name) { return dlsym(module, name); }

std::uint64_t currentThreadId() { return static_cast<std::uint64_t>(syscall(SYS_gettid)); }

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

std::size_t heapBlockSize(void* block) { return malloc_usable_size(block); }

}  // namespace etf::platform
