/*
 * Looks up host exports by name and caches their addresses in one process-wide table. Both lookups
 * search the handle that takeHostModule stores, so it has to run before them. When a name is not
 * found, one lookup ends the process and the other records the absence and returns false.
 */
#include "host_table.h"

#include "fatal_stop.h"
#include "platform/platform.h"

namespace etf {

HostTable hostTable;

void takeHostModule() {
  hostTable.hostModule.store(platform::hostExecutable(), std::memory_order_relaxed);
}

void* resolveHostFunction(std::atomic<void*>& slot, const char* name,
                          const char* alternativeName) {
  void* module = hostTable.hostModule.load(std::memory_order_relaxed);
  void* found = platform::findExport(module, name);
  if (found == nullptr && alternativeName != nullptr) {
    found = platform::findExport(module, alternativeName);
  }
  if (found == nullptr) {
    static constexpr char message[] = "Unable to find function in dll";
    fatalStop(message, sizeof message - 1);
  }
  slot.store(found, std::memory_order_relaxed);
  return found;
}

bool findHostFunction(std::atomic<void*>& slot, std::atomic<bool>& missing, const char* name) {
  void* found = platform::findExport(hostTable.hostModule.load(std::memory_order_relaxed), name);
  if (found == nullptr) {
    // Remembering the miss lets host::exports answer false next time without another search.
    missing.store(true, std::memory_order_relaxed);
    return false;
  }
  slot.store(found, std::memory_order_relaxed);
  return true;
}

}  // namespace etf
