// Failure codes. Every function below the exported callbacks returns one; 0 is success.
// The name of a code is the exact message a JavaScript caller sees for it.
#pragma once

#include <cstdint>

#include "node_api_headers.h"

namespace etf {

// X(name, value): the enumerator is spelled exactly as the message. Codes 2..24 carry
// the Node-API status names 1..23 without their napi_ prefix.
#define ETF_ERROR_CODES(X)                                               \
  X(Ok, 0)                                                           \
  X(OutOfMemory, 1)                                       \
  X(invalid_arg, 2)                                        \
  X(object_expected, 3)                               \
  X(string_expected, 4)                                \
  X(name_expected, 5)                                    \
  X(function_expected, 6)                            \
  X(number_expected, 7)                                \
  X(boolean_expected, 8)                              \
  X(array_expected, 9)                                 \
  X(generic_failure, 10)                               \
  X(pending_exception, 11)                           \
  X(cancelled, 12)                                          \
  X(escape_called_twice, 13)                        \
  X(handle_scope_mismatch, 14)                    \
  X(callback_scope_mismatch, 15)                \
  X(queue_full, 16)                                         \
  X(closing, 17)                                              \
  X(bigint_expected, 18)                               \
  X(date_expected, 19)                                   \
  X(arraybuffer_expected, 20)                     \
  X(detachable_arraybuffer_expected, 21) \
  X(would_deadlock, 22)                                 \
  X(no_external_buffers_allowed, 23)         \
  X(cannot_run_js, 24)                                    \
  X(ExceptionThrown, 25)                              \
  X(DiskQuota, 26)                                          \
  X(FileTooBig, 27)                                        \
  X(InputOutput, 28)                                      \
  X(NoSpaceLeft, 29)                                      \
  X(DeviceBusy, 30)                                        \
  X(InvalidArgument, 31)                              \
  X(AccessDenied, 32)                                    \
  X(BrokenPipe, 33)                                        \
  X(SystemResources, 34)                              \
  X(OperationAborted, 35)                            \
  X(NotOpenForWriting, 36)                          \
  X(LockViolation, 37)                                  \
  X(WouldBlock, 38)                                        \
  X(ConnectionResetByPeer, 39)                  \
  X(Unexpected, 40)                                        \
  X(UndefinedExpected, 41)                          \
  X(NullExpected, 42)                                    \
  X(BoolExpected, 43)                                    \
  X(ArrayExpected, 44)                                  \
  X(ObjectExpected, 45)                                \
  X(InvalidUnion, 46)                                    \
  X(BufferSizeMismatch, 47)                        \
  X(WrongFormatVersion, 48)                        \
  X(SignificantBitError, 49)                      \
  X(WrongTag, 50)                                            \
  X(Overflow, 51)                                            \
  X(InvalidUtf8, 52)                                      \
  X(Utf8ExpectedContinuation, 53)            \
  X(Utf8OverlongEncoding, 54)                    \
  X(Utf8EncodesSurrogateHalf, 55)            \
  X(Utf8CodepointTooLarge, 56)                  \
  X(Timeout, 57)                                              \
  X(InvalidCharacter, 58)                            \
  X(Utf8InvalidStartByte, 59)                    \
  X(TruncatedInput, 60)                                \
  X(Utf8CannotEncodeSurrogateHalf, 61)  \
  X(CodepointTooLarge, 62)

enum class ErrorCode : std::uint16_t {
#define ETF_ERROR_ENUMERATOR(name, value) name = value,
  ETF_ERROR_CODES(ETF_ERROR_ENUMERATOR)
#undef ETF_ERROR_ENUMERATOR
};

// The message text of a code; "Unexpected" for a value outside the table.
const char* errorName(ErrorCode code);

// Node-API status n (1..23) is code n + 1. Any other nonzero status, which a
// newer host may add, becomes "generic_failure" so that it still reads as a host failure.
inline ErrorCode mapStatus(napi_status status) {
  if (status == napi_ok) return ErrorCode::Ok;
  auto raw = static_cast<int>(status);
  if (raw >= 1 && raw <= 23) return static_cast<ErrorCode>(raw + 1);
  return ErrorCode::generic_failure;
}

}  // namespace etf

// Returns the first failure of `expr` to the caller at once.
#define ETF_TRY(expr)                                 \
  do {                                                \
    ::etf::ErrorCode etf_try_code_ = (expr);          \
    if (etf_try_code_ != ::etf::ErrorCode::Ok) return etf_try_code_; \
  } while (0)
