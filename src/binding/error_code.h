// Failure codes. Every function below the exported callbacks returns one; 0 is success.
// The name of a code is the exact message a JavaScript caller sees for it.
#pragma once

#include <cstdint>

#include "node_api_headers.h"

// Returns the first failure of `expr` to the caller at once.
#define ETF_TRY(expr)                                 \
  do {                                                \
    ::etf::ErrorCode etf_try_code_ = (expr);          \
    if (etf_try_code_ != ::etf::ErrorCode::Ok) return etf_try_code_; \
  } while (0)

namespace etf {

// X(name, value, code): the enumerator is spelled exactly as the message; `code` is the
// stable `code` property of the Error thrown with that message. Codes 2..24 carry the
// Node-API status names 1..23 without their napi_ prefix; their codes say where they
// come from ("Napi...") and keep them apart from the codes of the same words below.
#define ETF_ERROR_CODES(X)                                                    \
  X(Ok, 0, "")                                                                \
  X(OutOfMemory, 1, "OutOfMemory")                                            \
  X(invalid_arg, 2, "NapiInvalidArg")                                         \
  X(object_expected, 3, "NapiObjectExpected")                                 \
  X(string_expected, 4, "NapiStringExpected")                                 \
  X(name_expected, 5, "NapiNameExpected")                                     \
  X(function_expected, 6, "NapiFunctionExpected")                             \
  X(number_expected, 7, "NapiNumberExpected")                                 \
  X(boolean_expected, 8, "NapiBooleanExpected")                               \
  X(array_expected, 9, "NapiArrayExpected")                                   \
  X(generic_failure, 10, "NapiGenericFailure")                                \
  X(pending_exception, 11, "NapiPendingException")                            \
  X(cancelled, 12, "NapiCancelled")                                           \
  X(escape_called_twice, 13, "NapiEscapeCalledTwice")                         \
  X(handle_scope_mismatch, 14, "NapiHandleScopeMismatch")                     \
  X(callback_scope_mismatch, 15, "NapiCallbackScopeMismatch")                 \
  X(queue_full, 16, "NapiQueueFull")                                          \
  X(closing, 17, "NapiClosing")                                               \
  X(bigint_expected, 18, "NapiBigintExpected")                                \
  X(date_expected, 19, "NapiDateExpected")                                    \
  X(arraybuffer_expected, 20, "NapiArraybufferExpected")                      \
  X(detachable_arraybuffer_expected, 21, "NapiDetachableArraybufferExpected") \
  X(would_deadlock, 22, "NapiWouldDeadlock")                                  \
  X(no_external_buffers_allowed, 23, "NapiNoExternalBuffersAllowed")          \
  X(cannot_run_js, 24, "NapiCannotRunJs")                                     \
  X(ExceptionThrown, 25, "ExceptionThrown")                                   \
  X(DiskQuota, 26, "DiskQuota")                                               \
  X(FileTooBig, 27, "FileTooBig")                                             \
  X(InputOutput, 28, "InputOutput")                                           \
  X(NoSpaceLeft, 29, "NoSpaceLeft")                                           \
  X(DeviceBusy, 30, "DeviceBusy")                                             \
  X(InvalidArgument, 31, "InvalidArgument")                                   \
  X(AccessDenied, 32, "AccessDenied")                                         \
  X(BrokenPipe, 33, "BrokenPipe")                                             \
  X(SystemResources, 34, "SystemResources")                                   \
  X(OperationAborted, 35, "OperationAborted")                                 \
  X(NotOpenForWriting, 36, "NotOpenForWriting")                               \
  X(LockViolation, 37, "LockViolation")                                       \
  X(WouldBlock, 38, "WouldBlock")                                             \
  X(ConnectionResetByPeer, 39, "ConnectionResetByPeer")                       \
  X(Unexpected, 40, "Unexpected")                                             \
  X(UndefinedExpected, 41, "UndefinedExpected")                               \
  X(NullExpected, 42, "NullExpected")                                         \
  X(BoolExpected, 43, "BoolExpected")                                         \
  X(ArrayExpected, 44, "ArrayExpected")                                       \
  X(ObjectExpected, 45, "ObjectExpected")                                     \
  X(InvalidUnion, 46, "InvalidUnion")                                         \
  X(BufferSizeMismatch, 47, "BufferSizeMismatch")                             \
  X(WrongFormatVersion, 48, "WrongFormatVersion")                             \
  X(SignificantBitError, 49, "SignificantBitError")                           \
  X(WrongTag, 50, "WrongTag")                                                 \
  X(Overflow, 51, "Overflow")                                                 \
  X(InvalidUtf8, 52, "InvalidUtf8")                                           \
  X(Utf8ExpectedContinuation, 53, "Utf8ExpectedContinuation")                 \
  X(Utf8OverlongEncoding, 54, "Utf8OverlongEncoding")                         \
  X(Utf8EncodesSurrogateHalf, 55, "Utf8EncodesSurrogateHalf")                 \
  X(Utf8CodepointTooLarge, 56, "Utf8CodepointTooLarge")                       \
  X(Timeout, 57, "Timeout")                                                   \
  X(InvalidCharacter, 58, "InvalidCharacter")                                 \
  X(Utf8InvalidStartByte, 59, "Utf8InvalidStartByte")                         \
  X(TruncatedInput, 60, "TruncatedInput")                                     \
  X(Utf8CannotEncodeSurrogateHalf, 61, "Utf8CannotEncodeSurrogateHalf")       \
  X(CodepointTooLarge, 62, "CodepointTooLarge")

enum class ErrorCode : std::uint16_t {
#define ETF_ERROR_ENUMERATOR(name, value, code) name = value,
  ETF_ERROR_CODES(ETF_ERROR_ENUMERATOR)
#undef ETF_ERROR_ENUMERATOR
};

// The message text of a code; "Unexpected" for a value outside the table.
const char* errorName(ErrorCode code);

// The sentences thrown with throwError, beside the code names above. X(text, code):
// `text` is the message, exactly as callers match it; `code` its Error's `code`.
#define ETF_ERROR_MESSAGES(X)                                                        \
  X("Buffer is empty", "BufferEmpty")                                                \
  X("BufferSizeMismatch: Items leftover.", "ItemsLeftover")                          \
  X("Unknown tag", "UnknownTag")                                                     \
  X("Invalid tail", "InvalidTail")                                                   \
  X("Reached nesting limit", "NestingLimit")                                         \
  X("Distribution header is not supported",                                          \
    "DistributionHeaderUnsupported")                                                 \
  X("Bit binary is not supported", "BitBinaryUnsupported")                           \
  X("Invalid bit binary", "InvalidBitBinary")                                        \
  X("Atom cache ref is not supported", "AtomCacheRefUnsupported")                    \
  X("Invalid length for new_reference id", "NewReferenceIdLength")                   \
  X("Invalid length for newer_reference id", "NewerReferenceIdLength")               \
  X("Failed to parse old float", "OldFloatUnparsable")                               \
  X("Failed to uncompress", "UncompressFailed")                                      \
  X("Out of memory", "OutOfMemory")                                                  \
  X("Failed to compress", "CompressFailed")                                          \
  X("Symbols are not supported", "SymbolUnsupported")                                \
  X("Functions are not supported", "FunctionUnsupported")                            \
  X("Externals are not supported", "ExternalUnsupported")                            \
  X("Compressed term exceeds maxInflatedLength", "InflatedLengthLimit")              \
  X("Term exceeds maxElements", "ElementLimit")                                      \
  X("maxInflatedLength must be a non-negative integer or Infinity", "InvalidOption") \
  X("maxElements must be a non-negative integer or Infinity", "InvalidOption")       \
  X("erlangTypes needs the term model: load the module through the package's entry",  \
    "TermModelMissing")                                                              \
  X("An instance of a term class must be made by its constructor",                   \
    "UnconstructedTerm")                                                             \
  ETF_TERM_MODEL_MESSAGES(X)

// The refusals of the term model's constructors and atom(), thrown by the package's
// JavaScript. A message that carries values is listed as its template: each value is a
// {placeholder}, filled in when the error is made.
#define ETF_TERM_MODEL_MESSAGES(X)                                                   \
  X("An atom name is a string, not {value}", "InvalidAtomName")                      \
  X("An atom has at most 255 characters, not {count}", "InvalidAtomName")            \
  X("An atom name cannot hold a lone surrogate", "InvalidAtomName")                  \
  X("The atom is too long to encode: {length} bytes of UTF-8", "InvalidAtomName")    \
  X("{field} is an integer from 0 to 4294967295, not {value}", "InvalidTermField")   \
  X("{field} is an atom or its name, not {value}", "InvalidTermField")               \
  X("A port's id is an integer from 0 to 2^64 - 1, not {value}", "InvalidTermField") \
  X("A reference has 0 to 5 id words", "InvalidTermField")                           \
  X("A function's arity is an integer from 0 to 255, not {value}",                   \
    "InvalidTermField")                                                              \
  X("An improper list needs a non-empty array of elements", "InvalidTermField")      \
  X("The tail of an improper list cannot be a list", "InvalidTermField")             \
  X("A float holds a number, not {value}", "InvalidTermField")                       \
  X("A bit string needs at least one byte", "InvalidTermField")                      \
  X("A bit string uses 1 to 7 bits of its last byte; a whole number of bytes is a "  \
    "Buffer", "InvalidTermField")                                                    \
  X("A map entry is a [key, value] pair, not {value}", "InvalidTermField")

// The `code` of an Error thrown with `message`, a code name or a sentence above; null for
// a text of neither list. Looked up only when an error is thrown.
const char* errorCodeOf(const char* message);

// Calls visit(message, code) for every message of both lists, the code names first.
template <typename Visit>
ErrorCode forEachErrorMessage(Visit&& visit) {
#define ETF_VISIT_NAME(name, value, code) \
  if (ErrorCode::name != ErrorCode::Ok) ETF_TRY(visit(#name, code));
#define ETF_VISIT_SENTENCE(text, code) ETF_TRY(visit(text, code));
  ETF_ERROR_CODES(ETF_VISIT_NAME)
  ETF_ERROR_MESSAGES(ETF_VISIT_SENTENCE)
#undef ETF_VISIT_NAME
#undef ETF_VISIT_SENTENCE
  return ErrorCode::Ok;
}

// Node-API status n (1..23) is code n + 1. Any other nonzero status, which a
// newer host may add, becomes "generic_failure" so that it still reads as a host failure.
inline ErrorCode mapStatus(napi_status status) {
  if (status == napi_ok) return ErrorCode::Ok;
  auto raw = static_cast<int>(status);
  if (raw >= 1 && raw <= 23) return static_cast<ErrorCode>(raw + 1);
  return ErrorCode::generic_failure;
}

}  // namespace etf
