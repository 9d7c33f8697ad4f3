/*
 * Turns a failure code into its message, and a message into its stable code, from the header's
 * lists.
 */
#include "error_code.h"

#include <cstring>

namespace etf {

const char* errorName(ErrorCode code) {
  if (code == ErrorCode::Ok) return "";
  switch (code) {
#define ETF_ERROR_CASE(name, value, code) \
  case ErrorCode::name:                   \
    return #name;
    ETF_ERROR_CODES(ETF_ERROR_CASE)
#undef ETF_ERROR_CASE
  }
  return "Unexpected";
}

const char* errorCodeOf(const char* message) {
  const char* found = nullptr;
  (void)forEachErrorMessage([&](const char* text, const char* code) {
    // The match is exact: "Out of memory" and "OutOfMemory" are separate entries that both give
    // OutOfMemory.
    if (found == nullptr && std::strcmp(text, message) == 0) found = code;
    return ErrorCode::Ok;
  });
  return found;
}

}  // namespace etf
