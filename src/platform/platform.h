// The operating-system services the module needs, one implementation per OS.
// This is the only place that knows which OS it runs on.
#pragma once

#include <cstddef>
#include <cstdint>

namespace etf::platform {

// Handle of the executable that started the process; its exports are the host's functions.
void* hostExecutable();

// Address of the function exported by `module` under exactly `name`, or null.
void* findExport(void* module, const char* name);

// The kernel's id of the calling thread (gettid on Linux, pthread_threadid_np on macOS).
std::uint64_t currentThreadId();

// Writes up to `length` bytes to standard error. Gives the number written, or -1 on failure.
std::int64_t writeStandardError(const char* data, std::uint32_t length);

[[noreturn]] void exitProcess(unsigned code);

// Blocks the calling thread until the process ends.
[[noreturn]] void waitForever();

// Lets another thread run while this one spins on a lock.
void yieldThread();

// Usable size of a block that malloc returned (malloc_usable_size on Linux, malloc_size on
// macOS, _msize on Windows).
std::size_t heapBlockSize(void* block);

}  // namespace etf::platform
