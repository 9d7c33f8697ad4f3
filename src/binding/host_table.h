// The host's functions, looked up by name in the host executable on first use.
//
// The module links against nothing of the host. host::napi_xxx(args...) resolves the
// slot of napi_xxx (once per process), calls it and maps its status to an ErrorCode.
#pragma once

#include <atomic>

#include "error_code.h"
#include "node_api_headers.h"

namespace etf {

// The tape decoder's extra calls: keeping and calling its JavaScript builder, and
// handing it the tape. Only builds with the tape decoder need (or look up) them.
#if ETFCODEC_TAPE_DECODER
#define ETF_TAPE_NAPI_FUNCTIONS(X)        \
  X(napi_create_reference)                \
  X(napi_get_reference_value)             \
  X(napi_delete_reference)                \
  X(napi_call_function)                   \
  X(napi_create_arraybuffer)              \
  X(napi_create_array)
#else
#define ETF_TAPE_NAPI_FUNCTIONS(X)
#endif

#define ETF_NAPI_FUNCTIONS(X)             \
  X(napi_get_null)                        \
  X(napi_set_instance_data)               \
  X(napi_get_instance_data)               \
  X(napi_create_function)                 \
  X(napi_get_cb_info)                     \
  X(node_api_create_property_key_utf8)    \
  X(node_api_create_property_key_latin1)  \
  X(node_api_create_property_key_utf16)   \
  X(napi_get_node_version)                \
  X(napi_typeof)                          \
  X(napi_get_value_bool)                  \
  X(napi_create_object)                   \
  X(napi_set_named_property)              \
  X(napi_get_all_property_names)          \
  X(napi_get_array_length)                \
  X(napi_get_element)                     \
  X(napi_get_property)                    \
  X(napi_set_property)                    \
  X(napi_throw_error)                     \
  X(napi_throw_range_error)               \
  X(napi_throw)                           \
  X(napi_get_and_clear_last_exception)    \
  X(napi_get_buffer_info)                 \
  X(napi_create_int32)                    \
  X(napi_create_uint32)                   \
  X(napi_create_double)                   \
  X(napi_get_boolean)                     \
  X(napi_create_string_utf8)              \
  X(napi_create_string_latin1)            \
  X(napi_create_array_with_length)        \
  X(napi_set_element)                     \
  X(napi_create_bigint_words)             \
  X(napi_coerce_to_string)                \
  X(napi_get_value_double)                \
  X(napi_is_array)                        \
  X(napi_get_value_string_utf8)           \
  X(napi_get_value_bigint_words)          \
  X(napi_create_buffer_copy)              \
  X(napi_define_properties)               \
  X(napi_create_string_utf16)             \
  X(napi_get_value_string_utf16)       \
  ETF_TAPE_NAPI_FUNCTIONS(X)

// zlib's one-shot functions; Chromium-derived hosts (Electron) export them with a Cr_z_ prefix.
#define ETF_ZLIB_FUNCTIONS(X) \
  X(compressBound)            \
  X(compress)                 \
  X(uncompress)               \
  X(uncompress2)

enum class HostFunction : unsigned {
#define ETF_HOST_ENUMERATOR(name) name,
  ETF_NAPI_FUNCTIONS(ETF_HOST_ENUMERATOR) ETF_ZLIB_FUNCTIONS(ETF_HOST_ENUMERATOR)
#undef ETF_HOST_ENUMERATOR
      Count
};

// Process-wide and never cleared. Every writer of a slot stores the same address, so
// relaxed single-word loads and stores are all the synchronisation it needs.
struct HostTable {
  std::atomic<void*> hostModule{nullptr};
  std::atomic<void*> slots[static_cast<unsigned>(HostFunction::Count)]{};
  // Set for a function that host::exports looked up and did not find.
  std::atomic<bool> missing[static_cast<unsigned>(HostFunction::Count)]{};
};

extern HostTable hostTable;

// Records the host executable's handle; done at every registration.
void takeHostModule();

// The address of a host function. `alternativeName` (may be null) is tried when `name`
// is not exported. Does not return when neither is found.
void* resolveHostFunction(std::atomic<void*>& slot, const char* name, const char* alternativeName);

// Whether the host exports the function, for the few that older hosts lack and that the
// module can do without: the slot is filled when it does, so the call that follows
// cannot stop.
bool findHostFunction(std::atomic<void*>& slot, std::atomic<bool>& missing, const char* name);

namespace host {

template <HostFunction function>
inline bool exports(const char* name) {
  auto index = static_cast<unsigned>(function);
  if (hostTable.slots[index].load(std::memory_order_relaxed) != nullptr) return true;
  if (hostTable.missing[index].load(std::memory_order_relaxed)) return false;
  return findHostFunction(hostTable.slots[index], hostTable.missing[index], name);
}

template <HostFunction function>
inline void* address(const char* name, const char* alternativeName = nullptr) {
  std::atomic<void*>& slot = hostTable.slots[static_cast<unsigned>(function)];
  void* found = slot.load(std::memory_order_relaxed);
  if (found != nullptr) return found;
  return resolveHostFunction(slot, name, alternativeName);
}

#define ETF_DEFINE_NAPI_CALL(name)                                              \
  template <typename... Args>                                                   \
  inline ErrorCode name(Args... args) {                                         \
    auto function = reinterpret_cast<decltype(&::name)>(                        \
        address<HostFunction::name>(#name));                                    \
    return mapStatus(function(args...));                                        \
  }
ETF_NAPI_FUNCTIONS(ETF_DEFINE_NAPI_CALL)
#undef ETF_DEFINE_NAPI_CALL

// zlib's uLong: 64 bits on Linux, 32 bits on Windows.
using ZlibLength = unsigned long;

inline ZlibLength zlibCompressBound(ZlibLength sourceLength) {
  using Function = ZlibLength (*)(ZlibLength);
  auto function = reinterpret_cast<Function>(
      address<HostFunction::compressBound>("compressBound", "Cr_z_compressBound"));
  return function(sourceLength);
}

inline int zlibCompress(unsigned char* destination, ZlibLength* destinationLength,
                        const unsigned char* source, ZlibLength sourceLength) {
  using Function = int (*)(unsigned char*, ZlibLength*, const unsigned char*, ZlibLength);
  auto function =
      reinterpret_cast<Function>(address<HostFunction::compress>("compress", "Cr_z_compress"));
  return function(destination, destinationLength, source, sourceLength);
}

inline int zlibUncompress(unsigned char* destination, ZlibLength* destinationLength,
                          const unsigned char* source, ZlibLength sourceLength) {
  using Function = int (*)(unsigned char*, ZlibLength*, const unsigned char*, ZlibLength);
  auto function = reinterpret_cast<Function>(
      address<HostFunction::uncompress>("uncompress", "Cr_z_uncompress"));
  return function(destination, destinationLength, source, sourceLength);
}

// uncompress that also gives back, in *sourceLength, the bytes the stream took.
inline int zlibUncompress2(unsigned char* destination, ZlibLength* destinationLength,
                           const unsigned char* source, ZlibLength* sourceLength) {
  using Function = int (*)(unsigned char*, ZlibLength*, const unsigned char*, ZlibLength*);
  auto function = reinterpret_cast<Function>(
      address<HostFunction::uncompress2>("uncompress2", "Cr_z_uncompress2"));
  return function(destination, destinationLength, source, sourceLength);
}

}  // namespace host
}  // namespace etf
