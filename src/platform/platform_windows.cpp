/*
 * Provides the platform services through Win32 and C-runtime calls, keeping no state of its own.
 */
#include "platform.h"

#include <malloc.h>
#include <windows.h>

namespace etf::platform {

void* hostExecutable() { return GetModuleHandleA(nullptr); }

void* findExport(void* module, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

std::uint64_t currentThreadId() { return GetCurrentThreadId(); }

std::int64_t writeStandardError(const char* data, std::uint32_t length) {
  DWORD written = 0;
  // A short write still counts as success: the smaller count is returned, and the caller decides
  // whether to send the rest.
  if (!WriteFile(GetStdHandle(STD_ERROR_HANDLE), data, length, &written, nullptr)) return -1;
  return written;
}

void exitProcess(unsigned code) { ExitProcess(code); }

void waitForever() {
  for (;;) Sleep(INFINITE);
}

void yieldThread() { SwitchToThread(); }

std::size_t heapBlockSize(void* block) { return _msize(block); }

}  // namespace etf::platform
