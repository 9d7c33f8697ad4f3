#include <cmath>
#include <cstring>

#include "binding/host_table.h"
#include "direct_sink.h"
#include "encode/heap_allocator.h"
#include "model_values.h"
#include "term_reader.h"
#include "term_tags.h"
#if ETFCODEC_TAPE_DECODER
#include "tape_decoder.h"
#endif

namespace etf {
namespace {

constexpr char kBigintsAsStrings[] = "bigintsAsStrings";
constexpr char kMaxInflatedLength[] = "maxInflatedLength";
constexpr char kMaxElements[] = "maxElements";
constexpr char kErlangTypes[] = "erlangTypes";

// The options of one decode call, applied to each of its terms.
struct DecodeOptions {
  OptionalBool bigintsAsStrings = OptionalBool::Absent;
  bool erlangTypes = false;
  std::uint64_t maxInflatedLength = kUnbounded;
  std::uint64_t maxElements = kUnbounded;
};

// A limit: undefined for none, else a non-negative integer or Infinity. A value that is
// no number is the host's "number_expected", as a non-boolean flag is "boolean_expected".
ErrorCode readLimit(const CallFrame& frame, const char* key, std::size_t keyLength,
                    const char* rangeMessage, std::uint64_t* limit) {
  napi_env env = frame.state->env;
  napi_value propertyKey;
  ETF_TRY(host::node_api_create_property_key_utf8(env, key, keyLength, &propertyKey));
  napi_value value;
  ETF_TRY(host::napi_get_property(env, frame.options, propertyKey, &value));
  napi_valuetype type;
  ETF_TRY(host::napi_typeof(env, value, &type));
  if (type == napi_undefined) return ErrorCode::Ok;
  double number = 0;
  ETF_TRY(host::napi_get_value_double(env, value, &number));
  if (number == INFINITY) return ErrorCode::Ok;
  if (!(number >= 0) || std::floor(number) != number) {
    ErrorCode code = host::napi_throw_range_error(env, errorCodeOf(rangeMessage), rangeMessage);
    return code == ErrorCode::Ok ? ErrorCode::ExceptionThrown : code;
  }
  // Past 2^64 no input can reach the limit.
  *limit = number < 18446744073709551616.0 ? static_cast<std::uint64_t>(number) : kUnbounded;
  return ErrorCode::Ok;
}

ErrorCode readDecodeOptions(const CallFrame& frame, DecodeOptions* options) {
  ETF_TRY(readCallOption(frame, kBigintsAsStrings, sizeof kBigintsAsStrings - 1,
                         &options->bigintsAsStrings));
  OptionalBool erlangTypes;
  ETF_TRY(readCallOption(frame, kErlangTypes, sizeof kErlangTypes - 1, &erlangTypes));
  options->erlangTypes = isTrue(erlangTypes);
  if (options->erlangTypes && !hasTermFactory(*frame.state)) {
    return throwError(*frame.state, kNoTermFactoryMessage);
  }
  if (frame.optionsType == napi_undefined) return ErrorCode::Ok;
  ETF_TRY(readLimit(frame, kMaxInflatedLength, sizeof kMaxInflatedLength - 1,
                    "maxInflatedLength must be a non-negative integer or Infinity",
                    &options->maxInflatedLength));
  return readLimit(frame, kMaxElements, sizeof kMaxElements - 1,
                   "maxElements must be a non-negative integer or Infinity", &options->maxElements);
}

ErrorCode readInput(const ModuleState& state, napi_value input, const std::uint8_t** bytes,
                    std::uint64_t* length) {
  void* data = nullptr;
  size_t size = 0;
  ETF_TRY(host::napi_get_buffer_info(state.env, input, &data, &size));
  *bytes = static_cast<const std::uint8_t*>(data);
  *length = data == nullptr ? 0 : size;
  return ErrorCode::Ok;
}

// Names the input as the decode under way for as long as it lasts; a decode started
// inside it (by a key's toString, say) names its own and gives the outer one back.
class InputScope {
 public:
  InputScope(ModuleState& state, napi_value input, const std::uint8_t* bytes, std::uint64_t length)
      : state_(state), outer_(state.input) {
    state.input = {input, bytes, length};
  }
  ~InputScope() { state_.input = outer_; }
  InputScope(const InputScope&) = delete;
  InputScope& operator=(const InputScope&) = delete;

 private:
  ModuleState& state_;
  decltype(ModuleState::input) outer_;
};

// The bytes a reader walks while the caller's own code may run (a key's toString, a
// setter of the result array's index, what the term model's factory calls): a copy of
// the module's own, which no such code can move or free under the reader. The tape pass
// runs no JavaScript and reads the input itself.
class OwnedBytes {
 public:
  OwnedBytes() = default;
  ~OwnedBytes() {
    if (block_.size != 0) releaseBlock(HeapAllocator, block_, 1);
  }
  OwnedBytes(const OwnedBytes&) = delete;
  OwnedBytes& operator=(const OwnedBytes&) = delete;

  ErrorCode copy(const ModuleState& state, const std::uint8_t* bytes, std::uint64_t length) {
    if (length <= sizeof stack_) {
      std::memcpy(stack_, bytes, static_cast<std::size_t>(length));
      data_ = stack_;
      return ErrorCode::Ok;
    }
    if (allocateBlock(HeapAllocator, length, 1, &block_) != ErrorCode::Ok) {
      block_ = Block{nullptr, 0};
      return throwError(state, "Out of memory");
    }
    std::memcpy(block_.address, bytes, static_cast<std::size_t>(length));
    data_ = block_.address;
    return ErrorCode::Ok;
  }

  const std::uint8_t* data() const { return data_; }

 private:
  std::uint8_t stack_[256];
  Block block_{nullptr, 0};
  const std::uint8_t* data_ = nullptr;
};

DecodeRequest requestFor(const DecodeOptions& options, bool frontOnly) {
  DecodeRequest request;
  request.bigintsAsStrings = options.bigintsAsStrings;
  request.erlangTypes = options.erlangTypes;
  request.maxInflatedLength = options.maxInflatedLength;
  request.elementsLeft = options.maxElements;
  request.frontOnly = frontOnly;
  return request;
}

ErrorCode setNumber(napi_env env, napi_value object, const char* name, std::uint64_t number) {
  napi_value value;
  ETF_TRY(host::napi_create_double(env, static_cast<double>(number), &value));
  return host::napi_set_named_property(env, object, name, value);
}

// Gives the Error of a failed decode the place of its fault: `offset` in the caller's
// buffer (`base` is where the term began in it) and, inside an envelope, `inflatedOffset`.
// A code not yet thrown is thrown here by its name; a pending exception that the module
// did not raise (the caller's own, from a getter or toString) passes unchanged.
ErrorCode reportFault(const ModuleState& state, ErrorCode code, std::uint64_t base,
                      const TermPlace& place) {
  if (code == ErrorCode::pending_exception || place.offset == kNowhere) return code;
  napi_env env = state.env;
  if (code != ErrorCode::ExceptionThrown) {
    ErrorCode thrown = throwError(state, errorName(code));
    if (thrown != ErrorCode::ExceptionThrown) return thrown;
  }
  napi_value error;
  if (host::napi_get_and_clear_last_exception(env, &error) != ErrorCode::Ok) {
    return ErrorCode::ExceptionThrown;
  }
  // The Error is thrown again whatever the stores give: a fault is never lost.
  if (place.offset != kNowhere &&
      setNumber(env, error, "offset", base + place.offset) == ErrorCode::Ok &&
      place.inflatedOffset != kNowhere) {
    (void)setNumber(env, error, "inflatedOffset", place.inflatedOffset);
  }
  (void)host::napi_throw(env, error);
  return ErrorCode::ExceptionThrown;
}

// Decodes the term whose version byte is bytes[0], through the tape where it pays. The
// direct sink reads bytes of the module's own (`owned`, or a copy made here).
ErrorCode decodeOneTerm(ModuleState& state, const std::uint8_t* bytes, std::uint64_t length,
                        bool owned, DecodeRequest& request, napi_value* value) {
#if ETFCODEC_TAPE_DECODER
  if (prefersTape(state, length)) {
    DecodeRequest asked = request;
    ErrorCode tapeCode = decodeThroughTape(state, bytes, length, request, value);
    if (tapeCode != kTapeCannotCarry) return tapeCode;
    request = asked;  // the direct sink starts the term afresh
  }
#endif
  if (owned) return decodeDirect(state, bytes, length, request, value);
  OwnedBytes copy;
  ETF_TRY(copy.copy(state, bytes, length));
  return decodeDirect(state, copy.data(), length, request, value);
}

// One term at `offset` of the input: its version byte, then the term, as `request` asks.
ErrorCode decodeTermAt(ModuleState& state, const std::uint8_t* bytes, std::uint64_t length,
                       bool owned, std::uint64_t offset, DecodeRequest& request, napi_value* value) {
  if (bytes[offset] != VERSION_MAGIC) {
    return reportFault(state, ErrorCode::WrongFormatVersion, offset, TermPlace{0, kNowhere});
  }
  ErrorCode code = decodeOneTerm(state, bytes + offset, length - offset, owned, request, value);
  if (code != ErrorCode::Ok) return reportFault(state, code, offset, request.fault);
  return ErrorCode::Ok;
}

// The one term that the whole input holds, or the one at its front when `frontOnly`.
ErrorCode decodeFrontTerm(ModuleState& state, napi_value input, const DecodeOptions& options,
                          bool frontOnly, napi_value* value, std::uint64_t* used) {
  const std::uint8_t* bytes;
  std::uint64_t length;
  ETF_TRY(readInput(state, input, &bytes, &length));
  InputScope scope(state, input, bytes, length);
  if (length == 0) {
    return reportFault(state, throwError(state, "Buffer is empty"), 0, TermPlace{0, kNowhere});
  }
  DecodeRequest request = requestFor(options, frontOnly);
  ETF_TRY(decodeTermAt(state, bytes, length, false, 0, request, value));
  *used = request.used;
  return ErrorCode::Ok;
}

// { value, used }: the term at the front and the bytes it took, as Erlang's
// binary_to_term(Binary, [used]) gives them.
ErrorCode decodeFirstTerm(ModuleState& state, napi_value input, const DecodeOptions& options,
                          napi_value* result) {
  napi_value value;
  std::uint64_t used = 0;
  ETF_TRY(decodeFrontTerm(state, input, options, true, &value, &used));
  napi_env env = state.env;
  ETF_TRY(host::napi_create_object(env, result));
  ETF_TRY(host::napi_set_named_property(env, *result, "value", value));
  return setNumber(env, *result, "used", used);
}

// Every term of the input, back to back, each behind its own version byte.
ErrorCode decodeEveryTerm(ModuleState& state, napi_value input, const DecodeOptions& options,
                          napi_value* values) {
  const std::uint8_t* bytes;
  std::uint64_t length;
  ETF_TRY(readInput(state, input, &bytes, &length));
  InputScope scope(state, input, bytes, length);
  ETF_TRY(host::napi_create_array_with_length(state.env, 0, values));
  // Each term's values are made (and stored in the result) before the next term is read.
  OwnedBytes owned;
  if (length != 0) ETF_TRY(owned.copy(state, bytes, length));
  std::uint64_t offset = 0;
  for (std::uint32_t index = 0; offset < length; ++index) {
    DecodeRequest request = requestFor(options, true);
    napi_value value;
    ETF_TRY(decodeTermAt(state, owned.data(), length, true, offset, request, &value));
    ETF_TRY(host::napi_set_element(state.env, *values, index, value));
    offset += request.used;
  }
  return ErrorCode::Ok;
}

ErrorCode decodeBuffer(const CallFrame& frame, napi_value* value) {
  DecodeOptions options;
  ETF_TRY(readDecodeOptions(frame, &options));
  std::uint64_t used = 0;
  return decodeFrontTerm(*frame.state, frame.value, options, false, value, &used);
}

ErrorCode decodeFirst(const CallFrame& frame, napi_value* result) {
  DecodeOptions options;
  ETF_TRY(readDecodeOptions(frame, &options));
  return decodeFirstTerm(*frame.state, frame.value, options, result);
}

ErrorCode decodeMultiple(const CallFrame& frame, napi_value* values) {
  DecodeOptions options;
  ETF_TRY(readDecodeOptions(frame, &options));
  return decodeEveryTerm(*frame.state, frame.value, options, values);
}

// decodeWithFlags(buffer, flags, maxInflatedLength, maxElements): the options as the
// package's entry (lib/decode_entry.js) read and checked them in JavaScript, where reading
// a property costs nanoseconds and not a host call each. The flag values are that file's.
enum DecodeFlag : std::uint32_t {
  kBigintsAsStringsFalse = 1,
  kBigintsAsStringsTrue = 2,
  kErlangTypesFlag = 4,
  kLimitsFlag = 8,  // the two limits follow: a negative one sets no bound
  kFrontFlag = 16,  // decodeFirst's { value, used }
  kEveryFlag = 32,  // decodeMultiple's values
};

std::uint64_t limitOf(double number) {
  if (!(number >= 0) || number >= 18446744073709551616.0) return kUnbounded;
  return static_cast<std::uint64_t>(number);
}

ErrorCode decodeWithFlags(ModuleState& state, napi_callback_info info, napi_value* result) {
  napi_env env = state.env;
  size_t argumentCount = 4;
  napi_value arguments[4];
  ETF_TRY(host::napi_get_cb_info(env, info, &argumentCount, arguments,
                                 static_cast<napi_value*>(nullptr), static_cast<void**>(nullptr)));
  double flagNumber = 0;
  ETF_TRY(host::napi_get_value_double(env, arguments[1], &flagNumber));
  const auto flags = static_cast<std::uint32_t>(flagNumber >= 0 && flagNumber < 64 ? flagNumber : 0);
  DecodeOptions options;
  if ((flags & kBigintsAsStringsTrue) != 0) {
    options.bigintsAsStrings = OptionalBool::True;
  } else if ((flags & kBigintsAsStringsFalse) != 0) {
    options.bigintsAsStrings = OptionalBool::False;
  }
  options.erlangTypes = (flags & kErlangTypesFlag) != 0;
  if (options.erlangTypes && !hasTermFactory(state)) return throwError(state, kNoTermFactoryMessage);
  if ((flags & kLimitsFlag) != 0) {
    double number = -1;
    ETF_TRY(host::napi_get_value_double(env, arguments[2], &number));
    options.maxInflatedLength = limitOf(number);
    ETF_TRY(host::napi_get_value_double(env, arguments[3], &number));
    options.maxElements = limitOf(number);
  }
  if ((flags & kEveryFlag) != 0) return decodeEveryTerm(state, arguments[0], options, result);
  if ((flags & kFrontFlag) != 0) return decodeFirstTerm(state, arguments[0], options, result);
  std::uint64_t used = 0;
  return decodeFrontTerm(state, arguments[0], options, false, result, &used);
}

}  // namespace

napi_value decodeCallback(napi_env env, napi_callback_info info) {
  return runCall(env, info, decodeBuffer);
}

napi_value decodeFirstCallback(napi_env env, napi_callback_info info) {
  return runCall(env, info, decodeFirst);
}

napi_value decodeMultipleCallback(napi_env env, napi_callback_info info) {
  return runCall(env, info, decodeMultiple);
}

napi_value decodeWithFlagsCallback(napi_env env, napi_callback_info info) {
  ModuleState& state = moduleStateOf(env);
  napi_value value = nullptr;
  ErrorCode code = decodeWithFlags(state, info, &value);
  if (code != ErrorCode::Ok) return failureTail(state, code);
  return value;
}

}  // namespace etf
