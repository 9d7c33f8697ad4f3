// The few Node-API functions the tape pass calls, answered at no cost: strings and big
// integers are not made, only handed back as a token. With them the benchmark times the
// pass's own work, the host's share being what bench/floor measures.
#include <cstddef>
#include <cstdint>

#include "binding/node_api_headers.h"

namespace {

int token;
napi_value tokenValue() { return reinterpret_cast<napi_value>(&token); }

}  // namespace

#define NULL_HOST_EXPORT extern "C" __attribute__((visibility("default")))

NULL_HOST_EXPORT napi_status napi_create_string_latin1(napi_env, const char*, size_t, napi_value* result) {
  *result = tokenValue();
  return napi_ok;
}

NULL_HOST_EXPORT napi_status napi_create_string_utf8(napi_env, const char*, size_t, napi_value* result) {
  *result = tokenValue();
  return napi_ok;
}

NULL_HOST_EXPORT napi_status napi_create_string_utf16(napi_env, const char16_t*, size_t, napi_value* result) {
  *result = tokenValue();
  return napi_ok;
}

// The keys of maps too large for names.
NULL_HOST_EXPORT napi_status node_api_create_property_key_latin1(napi_env, const char*, size_t,
                                                                 napi_value* result) {
  *result = tokenValue();
  return napi_ok;
}

NULL_HOST_EXPORT napi_status node_api_create_property_key_utf8(napi_env, const char*, size_t,
                                                               napi_value* result) {
  *result = tokenValue();
  return napi_ok;
}

NULL_HOST_EXPORT napi_status node_api_create_property_key_utf16(napi_env, const char16_t*, size_t,
                                                                napi_value* result) {
  *result = tokenValue();
  return napi_ok;
}

NULL_HOST_EXPORT napi_status napi_create_bigint_words(napi_env, int, size_t, const uint64_t*,
                                                      napi_value* result) {
  *result = tokenValue();
  return napi_ok;
}

NULL_HOST_EXPORT napi_status napi_coerce_to_string(napi_env, napi_value, napi_value* result) {
  *result = tokenValue();
  return napi_ok;
}

NULL_HOST_EXPORT napi_status napi_throw_error(napi_env, const char*, const char*) { return napi_ok; }

// zlib's own, under the name the module looks for; a reference keeps the shared zlib
// linked in.
#include <zlib.h>

NULL_HOST_EXPORT int uncompress(Bytef* dest, uLongf* destLen, const Bytef* source, uLong sourceLen) {
  uLong consumed = sourceLen;
  return uncompress2(dest, destLen, source, &consumed);
}
