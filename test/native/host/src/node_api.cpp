// The Node-API functions the module looks up, with the argument checks and statuses of
// Node's own implementation for the cases the module can meet.
#include <climits>
#include <cstring>

#include "model.h"

using testhost::Kind;
using namespace testhost::detail;

namespace {

// Count limits are inclusive: each creation call refuses only what is greater than its constant.
// 16777216 words pass in napi_create_bigint_words and 16777217 raise a RangeError.
constexpr std::size_t kMaxBigIntWords = std::size_t{1} << 24;  // V8: 2^30 bits
// Shared by napi_create_buffer_copy and napi_create_arraybuffer. The shift needs a size_t wider
// than 32 bits, so the constant does not compile for a 32-bit target.
constexpr std::size_t kMaxBufferLength = std::size_t{1} << 32;
// This is 536870888 units. It is below INT_MAX, so a string length can fail in two ways: above
// INT_MAX it is napi_invalid_arg, between the two limits it is napi_generic_failure.
constexpr std::size_t kMaxStringLength = (std::size_t{1} << 29) - 24;  // V8, in UTF-16 units

// Node's CHECK_ENV and the injected failure of this call.
#define HOST_ENTER(function)                                                   \
  if (env == nullptr) return napi_invalid_arg;                                 \
  do {                                                                         \
    napi_status injected_;                                                     \
    if (injectedFailure(env, Api::function, &injected_)) return injected_;     \
  } while (0)

// NAPI_PREAMBLE: calls that can run JavaScript refuse while an exception is pending.
#define HOST_PREAMBLE() \
  if (env->exception != nullptr) return napi_pending_exception

// Returns from the function that uses it, which must therefore return napi_status. It expands to a
// bare if, so an else written straight after it would attach to this hidden if.
#define HOST_CHECK_ARG(arg) \
  if ((arg) == nullptr) return napi_invalid_arg

// CHECK_TO_OBJECT: null and undefined throw a TypeError; other primitives have no
// properties of their own here.
napi_status toObject(napi_env env, napi_value value, napi_value* object) {
  // An object-like value is passed through as itself. Any other primitive is swapped for a new
  // plain object, so a property set on a number lands on an object the caller never sees.
  if (value->kind == Kind::Undefined || value->kind == Kind::Null) {
    // An exception that is already pending is kept rather than replaced.
    if (env->exception == nullptr) {
      env->exception = newTypeError(env, "Cannot convert undefined or null to object");
    }
    // The status is returned with an exception left in the environment, so later calls that use
    // HOST_PREAMBLE fail until napi_get_and_clear_last_exception is called.
    return napi_object_expected;
  }
  *object = isObjectLike(value) ? value : newValue(env, Kind::Object);
  return napi_ok;
}

// Shared by napi_create_string_utf8 and node_api_create_property_key_utf8. The value is created
// only once every check has passed, so a failed call leaves *result untouched.
napi_status newUtf8String(napi_env env, const char* text, std::size_t length, napi_value* result) {
  HOST_CHECK_ARG(result);
  // NAPI_AUTO_LENGTH is the largest size_t, so it has to be exempted before the range test.
  if (length != NAPI_AUTO_LENGTH && length > INT_MAX) return napi_invalid_arg;
  // A null text is accepted only with length 0. Null with NAPI_AUTO_LENGTH is refused here, which
  // keeps strlen below from receiving a null pointer.
  if (text == nullptr && length != 0) return napi_invalid_arg;
  if (length == NAPI_AUTO_LENGTH) length = std::strlen(text);
  std::size_t units = 0;
  std::string sanitized = sanitizeUtf8(std::string_view(text == nullptr ? "" : text, length), &units);
  // The limit is in UTF-16 units, not bytes, so it can be tested only after sanitizeUtf8 has
  // counted them. A two-byte "é", for instance, is one unit.
  if (units > kMaxStringLength) return napi_generic_failure;
  napi_value value = newValue(env, Kind::String);
  value->text = std::move(sanitized);
  *result = value;
  return napi_ok;
}

// Takes one character per byte and stores it as UTF-8, the form in which String values keep their
// text.
napi_status newLatin1String(napi_env env, const char* str, std::size_t length, napi_value* result) {
  HOST_CHECK_ARG(result);
  if (length != NAPI_AUTO_LENGTH && length > INT_MAX) return napi_invalid_arg;
  if (str == nullptr && length != 0) return napi_invalid_arg;
  if (length == NAPI_AUTO_LENGTH) length = std::strlen(str);
  // Each Latin-1 byte is exactly one UTF-16 unit, so the length can be compared before any
  // conversion.
  if (length > kMaxStringLength) return napi_generic_failure;
  napi_value value = newValue(env, Kind::String);
  // Bytes from 0x80 up take two bytes in the stored text: 0xE9 becomes 0xC3 0xA9. The stored size
  // can thus be up to twice the length passed in.
  value->text = latin1ToUtf8(std::string_view(str == nullptr ? "" : str, length));
  *result = value;
  return napi_ok;
}

// Here length counts char16_t units, not bytes, and with NAPI_AUTO_LENGTH the input must end in a
// zero unit.
napi_status newUtf16String(napi_env env, const char16_t* str, std::size_t length, napi_value* result) {
  HOST_CHECK_ARG(result);
  if (length != NAPI_AUTO_LENGTH && length > INT_MAX) return napi_invalid_arg;
  if (str == nullptr && length != 0) return napi_invalid_arg;
  // strlen works on bytes and would stop at the zero half of a unit such as 'a', so the units are
  // counted one by one.
  if (length == NAPI_AUTO_LENGTH) {
    length = 0;
    while (str[length] != 0) ++length;
  }
  if (length > kMaxStringLength) return napi_generic_failure;
  napi_value value = newValue(env, Kind::String);
  // WTF-8 can hold a lone surrogate, which plain UTF-8 cannot. That lets
  // napi_get_value_string_utf16 give back the same units through wtf8ToUtf16.
  value->text = utf16ToWtf8(std::u16string_view(str, length));
  *result = value;
  return napi_ok;
}

// The napi_throw_*_error calls: a new error of class `name` with `msg` and, if given, `code`.
napi_status throwNewError(napi_env env, const char* name, const char* code, const char* msg) {
  // The message is required while the code is optional; without a message nothing is thrown.
  HOST_CHECK_ARG(msg);
  napi_value error = newError(env, msg);
  // An error value carries its class name in text, so the name is set separately from the message
  // given to newError.
  error->text = name;
  if (code != nullptr) {
    // The code becomes an ordinary enumerable property with no getter, so it shows up when the
    // keys of the error are listed.
    defineProperty(error, Key{nullptr, "code"}, newString(env, code), nullptr, true);
  }
  // Throwing only records the value. The caller gets napi_ok, and the exception is noticed by the
  // next call that uses HOST_PREAMBLE.
  env->exception = error;
  return napi_ok;
}

// Serves the int32, uint32 and double creators. A double holds every 32-bit integer exactly, so
// one stored form is enough for all three.
napi_status newNumberValue(napi_env env, double number, napi_value* result) {
  HOST_CHECK_ARG(result);
  *result = newNumber(env, number);
  return napi_ok;
}

}  // namespace

extern "C" {

// Hands out the null value held by the environment instead of creating a new one for each call.
NAPI_EXTERN napi_status NAPI_CDECL napi_get_null(napi_env env, napi_value* result) {
  HOST_ENTER(napi_get_null);
  HOST_CHECK_ARG(result);
  *result = env->nullValue;
  return napi_ok;
}

// The data, finaliser and hint form one record and are replaced together. Null is accepted for
// each of them, and a call with all three null empties the record.
NAPI_EXTERN napi_status NAPI_CDECL napi_set_instance_data(node_api_basic_env env, void* data,
                                                          napi_finalize finalize_cb,
                                                          void* finalize_hint) {
  HOST_ENTER(napi_set_instance_data);
  // Node drops an earlier record without running its finaliser.
  env->instanceData = data;
  env->instanceFinalizer = finalize_cb;
  env->instanceHint = finalize_hint;
  return napi_ok;
}

// Returns the pointer held in the environment's record with napi_ok even when it is null, so the
// caller has to test the pointer and not just the status.
NAPI_EXTERN napi_status NAPI_CDECL napi_get_instance_data(node_api_basic_env env, void** data) {
  HOST_ENTER(napi_get_instance_data);
  HOST_CHECK_ARG(data);
  *data = env->instanceData;
  return napi_ok;
}

// Builds a Function value that holds the native callback and its data pointer. The callback is
// required, the name is not.
NAPI_EXTERN napi_status NAPI_CDECL napi_create_function(napi_env env, const char* utf8name,
                                                        size_t length, napi_callback cb,
                                                        void* data, napi_value* result) {
  HOST_ENTER(napi_create_function);
  HOST_PREAMBLE();
  HOST_CHECK_ARG(result);
  HOST_CHECK_ARG(cb);
  napi_value function = newValue(env, Kind::Function);
  function->callback = cb;
  function->data = data;
  // Keeps a function with an empty name apart from one with no name: both have empty text, but
  // only the first has named set.
  function->named = utf8name != nullptr;
  if (utf8name != nullptr) {
    if (length == NAPI_AUTO_LENGTH) length = std::strlen(utf8name);
    // sanitizeUtf8 needs somewhere to put its unit count; no limit on it applies to function
    // names.
    std::size_t units = 0;
    function->text = sanitizeUtf8(std::string_view(utf8name, length), &units);
  }
  *result = function;
  return napi_ok;
}

// On entry *argc is the capacity of argv, on return it is the number of arguments passed. Every
// output is optional, except that argv cannot be given without argc.
NAPI_EXTERN napi_status NAPI_CDECL napi_get_cb_info(napi_env env, napi_callback_info cbinfo,
                                                    size_t* argc, napi_value* argv,
                                                    napi_value* this_arg, void** data) {
  HOST_ENTER(napi_get_cb_info);
  HOST_CHECK_ARG(cbinfo);
  if (argv != nullptr) {
    HOST_CHECK_ARG(argc);
    // Slots beyond the passed arguments are filled with undefined. With capacity 3 and one
    // argument, argv[0] is the argument and argv[1] and argv[2] are undefined.
    for (std::size_t i = 0; i < *argc; ++i) {
      argv[i] = i < cbinfo->count ? cbinfo->arguments[i] : env->undefinedValue;
    }
  }
  // Must follow the loop, which still reads the capacity from *argc. With capacity 1 and three
  // arguments, one is copied and *argc becomes 3, which tells the caller that some were left out.
  if (argc != nullptr) *argc = cbinfo->count;
  if (this_arg != nullptr) *this_arg = cbinfo->receiver;
  if (data != nullptr) *data = cbinfo->data;
  return napi_ok;
}

// The key is a plain String value made the same way as by napi_create_string_utf8. Only the name
// under which a failure can be injected differs.
NAPI_EXTERN napi_status NAPI_CDECL node_api_create_property_key_utf8(napi_env env,
                                                                     const char* str,
                                                                     size_t length,
                                                                     napi_value* result) {
  HOST_ENTER(node_api_create_property_key_utf8);
  return newUtf8String(env, str, length, result);
}

NAPI_EXTERN napi_status NAPI_CDECL napi_typeof(napi_env env, napi_value value,
                                               napi_valuetype* result) {
  HOST_ENTER(napi_typeof);
  HOST_CHECK_ARG(value);
  HOST_CHECK_ARG(result);
  // There is no default case: a kind not listed would leave *result unwritten and still return
  // napi_ok, so a new Kind needs a case here.
  switch (value->kind) {
    case Kind::Undefined: *result = napi_undefined; break;
    case Kind::Null: *result = napi_null; break;
    case Kind::Boolean: *result = napi_boolean; break;
    case Kind::Number: *result = napi_number; break;
    case Kind::String: *result = napi_string; break;
    case Kind::BigInt: *result = napi_bigint; break;
    case Kind::Symbol: *result = napi_symbol; break;
    case Kind::Function: *result = napi_function; break;
    case Kind::External: *result = napi_external; break;
    // These four kinds cannot be told apart by type. A caller that needs to know uses
    // napi_is_array for arrays or napi_get_buffer_info, which accepts only the Buffer kind.
    case Kind::Object:
    case Kind::Array:
    case Kind::Buffer:
    case Kind::ArrayBuffer: *result = napi_object; break;
  }
  return napi_ok;
}

NAPI_EXTERN napi_status NAPI_CDECL napi_get_value_bool(napi_env env, napi_value value,
                                                       bool* result) {
  HOST_ENTER(napi_get_value_bool);
  HOST_CHECK_ARG(value);
  HOST_CHECK_ARG(result);
  // There is no truthiness conversion: a number or a string is refused, and *result is left as it
  // was.
  if (value->kind != Kind::Boolean) return napi_boolean_expected;
  *result = value->boolean;
  return napi_ok;
}

// Has no HOST_PREAMBLE, so an object can still be created while an exception is pending, as
// creating it runs no JavaScript.
NAPI_EXTERN napi_status NAPI_CDECL napi_create_object(napi_env env, napi_value* result) {
  HOST_ENTER(napi_create_object);
  HOST_CHECK_ARG(result);
  *result = newValue(env, Kind::Object);
  return napi_ok;
}

NAPI_EXTERN napi_status NAPI_CDECL napi_set_named_property(napi_env env, napi_value object,
                                                           const char* utf8name,
                                                           napi_value value) {
  HOST_ENTER(napi_set_named_property);
  HOST_PREAMBLE();
  HOST_CHECK_ARG(object);
  HOST_CHECK_ARG(value);
  HOST_CHECK_ARG(utf8name);
  napi_value target;
  // A null or undefined object leaves here with a TypeError pending, before any key is built.
  if (napi_status status = toObject(env, object, &target); status != napi_ok) return status;
  std::size_t units = 0;
  // The name has no length argument and must be null-terminated. A key made from text has a null
  // first member and the text as its name.
  setProperty(env, target, Key{nullptr, sanitizeUtf8(utf8name, &units)}, value);
  return napi_ok;
}

NAPI_EXTERN napi_status NAPI_CDECL napi_get_all_property_names(
    napi_env env, napi_value object, napi_key_collection_mode key_mode,
    napi_key_filter key_filter, napi_key_conversion key_conversion, napi_value* result) {
  HOST_ENTER(napi_get_all_property_names);
  HOST_PREAMBLE();
  HOST_CHECK_ARG(object);
  HOST_CHECK_ARG(result);
  napi_value target;
  if (napi_status status = toObject(env, object, &target); status != napi_ok) return status;
  // Translates the Node-API enums into the flags that listKeys works with, so that listKeys needs
  // no knowledge of them.
  KeyListing listing;
  listing.includePrototypes = key_mode == napi_key_include_prototypes;
  // The filter is a bit set and each bit is tested on its own. napi_key_enumerable (2) with
  // napi_key_skip_symbols (16) arrives as 18 and sets onlyEnumerable and skipSymbols but not
  // skipStrings.
  listing.onlyEnumerable = (key_filter & napi_key_enumerable) != 0;
  listing.skipStrings = (key_filter & napi_key_skip_strings) != 0;
  listing.skipSymbols = (key_filter & napi_key_skip_symbols) != 0;
  listing.numbersAsStrings = key_conversion == napi_key_numbers_to_strings;
  *result = listKeys(env, target, listing);
  return napi_ok;
}

NAPI_EXTERN napi_status NAPI_CDECL napi_get_array_length(napi_env env, napi_value value,
                                                         uint32_t* result) {
  HOST_ENTER(napi_get_array_length);
  HOST_PREAMBLE();
  HOST_CHECK_ARG(value);
  HOST_CHECK_ARG(result);
  // The length reported is the array's own length field and not the number of stored elements,
  // since napi_create_array_with_length sets a length without storing any.
  if (value->kind != Kind::Array) return napi_array_expected;
  *result = value->length;
  return napi_ok;
}

// Arrays are read by position from their element storage, while other objects are read through a
// property named after the index.
NAPI_EXTERN napi_status NAPI_CDECL napi_get_element(napi_env env, napi_value object,
                                                    uint32_t index, napi_value* result) {
  HOST_ENTER(napi_get_element);
  HOST_PREAMBLE();
  HOST_CHECK_ARG(object);
  HOST_CHECK_ARG(result);
  napi_value target;
  if (napi_status status = toObject(env, object, &target); status != napi_ok) return status;
  if (target->kind == Kind::Array) {
    // An index past the stored elements and an empty slot within them both end as null here, and
    // the caller sees undefined for either, as JavaScript gives for a hole.
    napi_value element = index < target->elements.size() ? target->elements[index] : nullptr;
    *result = element != nullptr ? element : env->undefinedValue;
    return napi_ok;
  }
  // On anything but an array the index is a decimal property name, so index 7 looks up "7".
  if (!getProperty(env, target, Key{nullptr, std::to_string(index)}, result)) {
    return napi_generic_failure;
  }
  return napi_ok;
}

NAPI_EXTERN napi_status NAPI_CDECL napi_get_property(napi_env env, napi_value object,
                                                     napi_value key, napi_value* result) {
  HOST_ENTER(napi_get_property);
  HOST_PREAMBLE();
  HOST_CHECK_ARG(key);
  HOST_CHECK_ARG(result);
  HOST_CHECK_ARG(object);
  napi_value target;
  // The object is converted before the key, so a null object reports napi_object_expected whatever
  // the key is.
  if (napi_status status = toObject(env, object, &target); status != napi_ok) return status;
  Key propertyKey;
  // The two steps below share one status: napi_generic_failure can mean that the key could not be
  // converted or that the read itself failed.
  if (!toPropertyKey(env, key, &propertyKey)) return napi_generic_failure;
  if (!getProperty(env, target, propertyKey, result)) return napi_generic_failure;
  return napi_ok;
}

NAPI_EXTERN napi_status NAPI_CDECL napi_set_property(napi_env env, napi_value object,
                                                     napi_value key, napi_value value) {
  HOST_ENTER(napi_set_property);
  HOST_PREAMBLE();
  HOST_CHECK_ARG(key);
  HOST_CHECK_ARG(value);
  HOST_CHECK_ARG(object);
  napi_value target;
  if (napi_status status = toObject(env, object, &target); status != napi_ok) return status;
  Key propertyKey;
  // The key is converted in full before the target is touched, so a failed conversion changes
  // nothing.
  if (!toPropertyKey(env, key, &propertyKey)) return napi_generic_failure;
  setProperty(env, target, propertyKey, value);
  return napi_ok;
}

NAPI_EXTERN napi_status NAPI_CDECL napi_throw_error(napi_env env, const char* code,
                                                    const char* msg) {
  HOST_ENTER(napi_throw_error);
  // While one exception is pending a second throw is refused with napi_pending_exception, so the
  // first one survives.
  HOST_PREAMBLE();
  return throwNewError(env, "Error", code, msg);
}

// Differs from napi_throw_error only in the class name stored on the new error.
NAPI_EXTERN napi_status NAPI_CDECL napi_throw_range_error(napi_env env, const char* code,
                                                          const char* msg) {
  HOST_ENTER(napi_throw_range_error);
  HOST_PREAMBLE();
  return throwNewError(env, "RangeError", code, msg);
}

NAPI_EXTERN napi_status NAPI_CDECL napi_throw(napi_env env, napi_value error) {
  HOST_ENTER(napi_throw);
  HOST_PREAMBLE();
  HOST_CHECK_ARG(error);
  // Any value can be thrown, not just an error, as in JavaScript. The value itself is recorded, so
  // the catcher gets the same one back.
  env->exception = error;
  return napi_ok;
}

// Both outputs are optional, so a caller can ask for the pointer or the length alone.
NAPI_EXTERN napi_status NAPI_CDECL napi_get_buffer_info(napi_env env, napi_value value,
                                                        void** data, size_t* length) {
  HOST_ENTER(napi_get_buffer_info);
  HOST_CHECK_ARG(value);
  // Only the Buffer kind is accepted; an ArrayBuffer is refused with napi_invalid_arg although it
  // also stores bytes.
  if (value->kind != Kind::Buffer) return napi_invalid_arg;
  // Points into the value's own storage and is not a copy, so writes through it change the buffer.
  // The pointer is not the caller's to free.
  if (data != nullptr) *data = value->bytes.data();
  if (length != nullptr) *length = value->bytes.size();
  return napi_ok;
}

NAPI_EXTERN napi_status NAPI_CDECL napi_create_int32(napi_env env, int32_t value,
                                                     napi_value* result) {
  HOST_ENTER(napi_create_int32);
  return newNumberValue(env, value, result);
}

NAPI_EXTERN napi_status NAPI_CDECL napi_create_uint32(napi_env env, uint32_t value,
                                                      napi_value* result) {
  HOST_ENTER(napi_create_uint32);
  // The value goes straight from uint32_t to double, so 4294967295 stays positive instead of
  // turning into -1.
  return newNumberValue(env, value, result);
}

NAPI_EXTERN napi_status NAPI_CDECL napi_create_double(napi_env env, double value,
                                                      napi_value* result) {
  HOST_ENTER(napi_create_double);
  return newNumberValue(env, value, result);
}

// Returns one of two values held by the environment, so nothing is created.
NAPI_EXTERN napi_status NAPI_CDECL napi_get_boolean(napi_env env, bool value,
                                                    napi_value* result) {
  HOST_ENTER(napi_get_boolean);
  HOST_CHECK_ARG(result);
  *result = value ? env->trueValue : env->falseValue;
  return napi_ok;
}

NAPI_EXTERN napi_status NAPI_CDECL napi_create_string_utf8(napi_env env, const char* str,
                                                           size_t length, napi_value* result) {
  HOST_ENTER(napi_create_string_utf8);
  return newUtf8String(env, str, length, result);
}

NAPI_EXTERN napi_status NAPI_CDECL napi_create_string_latin1(napi_env env, const char* str,
                                                             size_t length, napi_value* result) {
  HOST_ENTER(napi_create_string_latin1);
  return newLatin1String(env, str, length, result);
}

// Node's property keys hold the same text as its strings; the engine keeps them
// internalized, which nothing in the model can tell apart.
NAPI_EXTERN napi_status NAPI_CDECL node_api_create_property_key_latin1(napi_env env,
                                                                       const char* str,
                                                                       size_t length,
                                                                       napi_value* result) {
  HOST_ENTER(node_api_create_property_key_latin1);
  return newLatin1String(env, str, length, result);
}

// The oldest Node.js the module supports.
NAPI_EXTERN napi_status NAPI_CDECL napi_get_node_version(node_api_basic_env env,
                                                         const napi_node_version** version) {
  HOST_ENTER(napi_get_node_version);
  // Static storage keeps the returned pointer valid after the call. Every caller gets the same
  // object and must not free it.
  static const napi_node_version modelled{20, 0, 0, "node"};
  *version = &modelled;
  return napi_ok;
}

NAPI_EXTERN napi_status NAPI_CDECL napi_create_string_utf16(napi_env env, const char16_t* str,
                                                            size_t length, napi_value* result) {
  HOST_ENTER(napi_create_string_utf16);
  return newUtf16String(env, str, length, result);
}

// Goes through the same path as napi_create_string_utf16, so the same length rules and limits
// apply.
NAPI_EXTERN napi_status NAPI_CDECL node_api_create_property_key_utf16(napi_env env,
                                                                      const char16_t* str,
                                                                      size_t length,
                                                                      napi_value* result) {
  HOST_ENTER(node_api_create_property_key_utf16);
  return newUtf16String(env, str, length, result);
}

// Has two modes: a null buf asks for the length, any other buf receives as much text as fits.
// Lengths and bufsize count char16_t units.
NAPI_EXTERN napi_status NAPI_CDECL napi_get_value_string_utf16(napi_env env, napi_value value,
                                                               char16_t* buf, size_t bufsize,
                                                               size_t* result) {
  HOST_ENTER(napi_get_value_string_utf16);
  HOST_CHECK_ARG(value);
  if (value->kind != Kind::String) return napi_string_expected;
  std::u16string units = wtf8ToUtf16(value->text);
  // The length leaves out the terminator, so a caller needs one unit more than it to fetch the
  // whole string.
  if (buf == nullptr) {
    HOST_CHECK_ARG(result);
    *result = units.size();
  } else if (bufsize != 0) {
    // One unit is kept for the terminator: "hello" with bufsize 4 gives "hel", a zero and a result
    // of 3. A bufsize of 0 does not reach this line, where the subtraction would wrap.
    std::size_t copied = std::min(units.size(), bufsize - 1);
    std::memcpy(buf, units.data(), copied * sizeof(char16_t));
    buf[copied] = 0;
    if (result != nullptr) *result = copied;
  } else if (result != nullptr) {
    *result = 0;
  }
  return napi_ok;
}

NAPI_EXTERN napi_status NAPI_CDECL napi_create_array_with_length(napi_env env, size_t length,
                                                                 napi_value* result) {
  HOST_ENTER(napi_create_array_with_length);
  HOST_CHECK_ARG(result);
  // Node passes the length on as an int; V8 makes a negative one 0.
  int asInt = static_cast<int>(length);
  napi_value array = newValue(env, Kind::Array);
  // Only the length is set and no elements are stored. A length of 5 stays 5, while 4294967295
  // becomes -1 as an int and ends as 0.
  array->length = asInt > 0 ? static_cast<std::uint32_t>(asInt) : 0;
  *result = array;
  return napi_ok;
}

NAPI_EXTERN napi_status NAPI_CDECL napi_set_element(napi_env env, napi_value object,
                                                    uint32_t index, napi_value value) {
  HOST_ENTER(napi_set_element);
  HOST_PREAMBLE();
  HOST_CHECK_ARG(object);
  HOST_CHECK_ARG(value);
  napi_value target;
  if (napi_status status = toObject(env, object, &target); status != napi_ok) return status;
  // UINT32_MAX is not an array index in JavaScript: the largest length is 4294967295, so the
  // largest index is one less. Such a write becomes a property named "4294967295".
  if (target->kind == Kind::Array && index != UINT32_MAX) {
    setElementAt(target, index, value);
  } else {
    setProperty(env, target, Key{nullptr, std::to_string(index)}, value);
  }
  return napi_ok;
}

NAPI_EXTERN napi_status NAPI_CDECL napi_create_bigint_words(napi_env env, int sign_bit,
                                                            size_t word_count,
                                                            const uint64_t* words,
                                                            napi_value* result) {
  HOST_ENTER(napi_create_bigint_words);
  HOST_PREAMBLE();
  HOST_CHECK_ARG(words);
  HOST_CHECK_ARG(result);
  // Has to come before the next test, which would otherwise catch these counts too. Above INT_MAX
  // is a plain argument error, while from 16777217 up to INT_MAX a RangeError is thrown.
  if (word_count > INT_MAX) return napi_invalid_arg;
  if (word_count > kMaxBigIntWords) {
    napi_value error = newError(env, "Maximum BigInt size exceeded");
    error->text = "RangeError";
    env->exception = error;
    // Unlike the napi_throw calls, which return napi_ok, this one reports the exception it has
    // just raised, because no BigInt was made.
    return napi_pending_exception;
  }
  napi_value bigint = newValue(env, Kind::BigInt);
  // Words come least significant first, so zeros at the end add nothing and are trimmed below. {5,
  // 0, 0} becomes {5}, and {0} becomes an empty list, which is how zero is stored.
  bigint->words.assign(words, words + word_count);
  while (!bigint->words.empty() && bigint->words.back() == 0) bigint->words.pop_back();
  // Must follow the trimming, as only then does an empty list mean zero. BigInt has no negative
  // zero, so a sign bit of 1 with words {0} gives a value that is not negative.
  bigint->negative = sign_bit != 0 && !bigint->words.empty();
  *result = bigint;
  return napi_ok;
}

NAPI_EXTERN napi_status NAPI_CDECL napi_coerce_to_string(napi_env env, napi_value value,
                                                         napi_value* result) {
  HOST_ENTER(napi_coerce_to_string);
  HOST_PREAMBLE();
  HOST_CHECK_ARG(value);
  HOST_CHECK_ARG(result);
  // The conversion goes into a local string first, so no value is created and *result is not
  // written when toString fails.
  std::string text;
  if (!toString(env, value, &text)) return napi_string_expected;
  // The result is a new value even when the input is already a String.
  napi_value string = newValue(env, Kind::String);
  string->text = std::move(text);
  *result = string;
  return napi_ok;
}

NAPI_EXTERN napi_status NAPI_CDECL napi_get_value_double(napi_env env, napi_value value,
                                                         double* result) {
  HOST_ENTER(napi_get_value_double);
  HOST_CHECK_ARG(value);
  HOST_CHECK_ARG(result);
  // Strings are not parsed and booleans are not converted; only the Number kind passes.
  if (value->kind != Kind::Number) return napi_number_expected;
  *result = value->number;
  return napi_ok;
}

NAPI_EXTERN napi_status NAPI_CDECL napi_is_array(napi_env env, napi_value value, bool* result) {
  HOST_ENTER(napi_is_array);
  HOST_CHECK_ARG(value);
  HOST_CHECK_ARG(result);
  *result = value->kind == Kind::Array;
  return napi_ok;
}

// Works like napi_get_value_string_utf16, with a null buf asking for the length, but sizes here
// are in bytes and a cut is moved back to a character boundary.
NAPI_EXTERN napi_status NAPI_CDECL napi_get_value_string_utf8(napi_env env, napi_value value,
                                                              char* buf, size_t bufsize,
                                                              size_t* result) {
  HOST_ENTER(napi_get_value_string_utf8);
  HOST_CHECK_ARG(value);
  if (value->kind != Kind::String) return napi_string_expected;
  const std::string& text = value->text;
  // With no buffer the length is the only output, so result becomes mandatory. It does not count
  // the terminator.
  if (buf == nullptr) {
    HOST_CHECK_ARG(result);
    *result = text.size();
  } else if (bufsize != 0) {
    // V8's WriteUtf8 never splits a character.
    std::size_t copied = std::min(text.size(), bufsize - 1);
    // Steps back while the first byte left out is a continuation byte. For "aé" (61 C3 A9) and
    // bufsize 3, copied starts at 2, A9 moves it to 1, and C3 starts a character, so "a" is
    // returned. A string that fits whole skips the loop.
    while (copied > 0 && copied < text.size() &&
           (static_cast<std::uint8_t>(text[copied]) & 0xC0) == 0x80) {
      --copied;
    }
    std::memcpy(buf, text.data(), copied);
    // Applied to the caller's copy only. The stored text keeps its lone surrogates, so a later
    // UTF-16 read still sees them.
    replaceSurrogates(buf, copied);
    buf[copied] = '\0';
    if (result != nullptr) *result = copied;
  } else if (result != nullptr) {
    *result = 0;
  }
  return napi_ok;
}

// On entry *word_count is the capacity of words, on return it is the number of words the value
// has. Passing null for both sign_bit and words asks for that number alone.
NAPI_EXTERN napi_status NAPI_CDECL napi_get_value_bigint_words(napi_env env, napi_value value,
                                                               int* sign_bit,
                                                               size_t* word_count,
                                                               uint64_t* words) {
  HOST_ENTER(napi_get_value_bigint_words);
  HOST_CHECK_ARG(value);
  HOST_CHECK_ARG(word_count);
  if (value->kind != Kind::BigInt) return napi_bigint_expected;
  std::size_t actual = value->words.size();
  if (sign_bit == nullptr && words == nullptr) {
    *word_count = actual;
    return napi_ok;
  }
  // Past the query form both pointers are needed; giving just one of them is an argument error.
  HOST_CHECK_ARG(sign_bit);
  HOST_CHECK_ARG(words);
  // The capacity is taken before *word_count is overwritten below.
  std::size_t available = *word_count > INT_MAX ? INT_MAX : *word_count;
  *sign_bit = value->negative ? 1 : 0;
  // Copies the lower of the two counts. A three-word value with capacity 2 writes two words and
  // reports 3, so a reported count above the capacity tells the caller that the high words are
  // missing.
  for (std::size_t i = 0; i < actual && i < available; ++i) words[i] = value->words[i];
  *word_count = actual;
  return napi_ok;
}

// The bytes are copied into the new value, so the caller may release or change its own memory once
// the call returns.
NAPI_EXTERN napi_status NAPI_CDECL napi_create_buffer_copy(napi_env env, size_t length,
                                                           const void* data, void** result_data,
                                                           napi_value* result) {
  HOST_ENTER(napi_create_buffer_copy);
  HOST_PREAMBLE();
  HOST_CHECK_ARG(result);
  if (length > kMaxBufferLength) return napi_generic_failure;
  // Null data is accepted for an empty buffer only, where the copy below reads nothing.
  if (data == nullptr && length != 0) return napi_invalid_arg;
  napi_value buffer = newValue(env, Kind::Buffer);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  buffer->bytes.assign(bytes, bytes + length);
  // Taken after assign, which allocates the storage; an earlier pointer would not refer to the
  // copied bytes.
  if (result_data != nullptr) *result_data = buffer->bytes.data();
  *result = buffer;
  return napi_ok;
}

NAPI_EXTERN napi_status NAPI_CDECL napi_define_properties(
    napi_env env, napi_value object, size_t property_count,
    const napi_property_descriptor* properties) {
  HOST_ENTER(napi_define_properties);
  HOST_PREAMBLE();
  HOST_CHECK_ARG(object);
  // An empty list may come with a null pointer, as the loop then never reads it.
  if (property_count > 0) HOST_CHECK_ARG(properties);
  // No toObject here: a primitive is refused outright, and for null or undefined no TypeError is
  // left pending.
  if (!isObjectLike(object)) return napi_object_expected;
  // Descriptors are applied one at a time in order. If a later one fails, the properties defined
  // before it stay on the object.
  for (std::size_t i = 0; i < property_count; ++i) {
    const napi_property_descriptor& descriptor = properties[i];
    Key key;
    // A utf8name wins over name when both are set; name is looked at only when utf8name is null.
    if (descriptor.utf8name != nullptr) {
      std::size_t units = 0;
      key.name = sanitizeUtf8(descriptor.utf8name, &units);
    } else {
      HOST_CHECK_ARG(descriptor.name);
      // Checked before the conversion, so a number used as a name is reported as
      // napi_name_expected and is not turned into text.
      if (descriptor.name->kind != Kind::String && descriptor.name->kind != Kind::Symbol) {
        return napi_name_expected;
      }
      if (!toPropertyKey(env, descriptor.name, &key)) return napi_generic_failure;
    }
    bool enumerable = (descriptor.attributes & napi_enumerable) != 0;
    // Getters and methods are both wrapped as Function values with no name, and both carry the
    // data pointer of their descriptor.
    auto makeFunction = [&](napi_callback callback) {
      napi_value function = newValue(env, Kind::Function);
      function->callback = callback;
      function->data = descriptor.data;
      return function;
    };
    // The first form present decides: an accessor comes before a method and a method before a
    // plain value. A descriptor with both a getter and a value ignores the value.
    if (descriptor.getter != nullptr || descriptor.setter != nullptr) {
      napi_value getter = descriptor.getter != nullptr ? makeFunction(descriptor.getter) : nullptr;
      defineProperty(object, key, env->undefinedValue, getter, enumerable);
    } else if (descriptor.method != nullptr) {
      defineProperty(object, key, makeFunction(descriptor.method), nullptr, enumerable);
    } else {
      // Reached when no callback is given, so a value is then mandatory.
      HOST_CHECK_ARG(descriptor.value);
      defineProperty(object, key, descriptor.value, nullptr, enumerable);
    }
  }
  return napi_ok;
}

// The model runs no JavaScript: compiling a script fails as a host without a script
// engine would. Functions made by the host itself (native bodies) can be referenced and
// called, which is how a test hands the module a builder of its own.
NAPI_EXTERN napi_status NAPI_CDECL napi_run_script(napi_env env, napi_value, napi_value*) {
  // The environment is still checked first, so a null one gives napi_invalid_arg as in the other
  // calls.
  if (env == nullptr) return napi_invalid_arg;
  return napi_generic_failure;
}

// Node takes objects, functions and symbols under the stable Node-API versions.
NAPI_EXTERN napi_status NAPI_CDECL napi_create_reference(napi_env env, napi_value value,
                                                         uint32_t, napi_ref* result) {
  HOST_ENTER(napi_create_reference);
  HOST_CHECK_ARG(value);
  HOST_CHECK_ARG(result);
  // Numbers, strings and other primitives cannot be referenced. They are refused before the flag
  // or the list is changed.
  if (!isObjectLike(value) && value->kind != Kind::Symbol) return napi_invalid_arg;
  // Marks the value as held; napi_delete_reference clears the mark with the last reference. The
  // napi_ref given out is the address of the list entry, so the container must not move its
  // entries when it grows.
  value->referenced = true;
  *result = &env->references.emplace_back(napi_ref__{value});
  return napi_ok;
}

NAPI_EXTERN napi_status NAPI_CDECL napi_get_reference_value(napi_env env, napi_ref ref,
                                                            napi_value* result) {
  // Reads directly through the reference, so ref must be one that napi_delete_reference has not
  // yet removed.
  HOST_ENTER(napi_get_reference_value);
  HOST_CHECK_ARG(ref);
  HOST_CHECK_ARG(result);
  *result = ref->value;
  return napi_ok;
}

NAPI_EXTERN napi_status NAPI_CDECL napi_delete_reference(node_api_basic_env env, napi_ref ref) {
  HOST_ENTER(napi_delete_reference);
  HOST_CHECK_ARG(ref);
  // Has to be read before the removal below, which destroys the entry that ref points to.
  napi_value value = ref->value;
  // Entries are matched by address and not by value, so another reference to the same value stays
  // in the list.
  env->references.remove_if([ref](const napi_ref__& held) { return &held == ref; });
  bool stillHeld = false;
  // A value can have several references. With two on one function, deleting the first finds the
  // second here and leaves the function marked.
  for (const napi_ref__& held : env->references) stillHeld = stillHeld || held.value == value;
  if (value != nullptr && !stillHeld) value->referenced = false;
  return napi_ok;
}

NAPI_EXTERN napi_status NAPI_CDECL napi_call_function(napi_env env, napi_value recv,
                                                      napi_value func, size_t argc,
                                                      const napi_value* argv, napi_value* result) {
  HOST_ENTER(napi_call_function);
  HOST_PREAMBLE();
  HOST_CHECK_ARG(recv);
  // A call without arguments may pass a null argv.
  if (argc > 0) HOST_CHECK_ARG(argv);
  HOST_CHECK_ARG(func);
  if (func->kind != Kind::Function) return napi_function_expected;
  napi_value returned = invoke(env, func, recv, argv, argc);
  // HOST_PREAMBLE ensured that nothing was pending on entry, so an exception found here was raised
  // during this call. It is tested before result is written, and a failed call leaves *result
  // untouched.
  if (env->exception != nullptr) return napi_pending_exception;
  // A caller that does not need the return value may pass a null result.
  if (result != nullptr) *result = returned;
  return napi_ok;
}

NAPI_EXTERN napi_status NAPI_CDECL napi_create_arraybuffer(napi_env env, size_t byte_length,
                                                           void** data, napi_value* result) {
  HOST_ENTER(napi_create_arraybuffer);
  HOST_PREAMBLE();
  HOST_CHECK_ARG(result);
  if (byte_length > kMaxBufferLength) return napi_generic_failure;
  napi_value arrayBuffer = newValue(env, Kind::ArrayBuffer);
  // The contents start as zeros, as JavaScript requires of a new ArrayBuffer. The pointer handed
  // out next depends on this allocation having been made.
  arrayBuffer->bytes.assign(byte_length, 0);
  if (data != nullptr) *data = arrayBuffer->bytes.data();
  *result = arrayBuffer;
  return napi_ok;
}

NAPI_EXTERN napi_status NAPI_CDECL napi_create_array(napi_env env, napi_value* result) {
  // Does not go through HOST_ENTER, so no injected failure applies to this call.
  if (env == nullptr) return napi_invalid_arg;
  HOST_CHECK_ARG(result);
  *result = newValue(env, Kind::Array);
  return napi_ok;
}

NAPI_EXTERN napi_status NAPI_CDECL napi_get_and_clear_last_exception(napi_env env,
                                                                     napi_value* result) {
  // Neither HOST_ENTER nor HOST_PREAMBLE is used: the call has to work while an exception is
  // pending, since it is the way to clear one.
  if (env == nullptr) return napi_invalid_arg;
  HOST_CHECK_ARG(result);
  *result = env->exception != nullptr ? env->exception : newValue(env, Kind::Undefined);
  // Cleared only after the value has been handed over. From here on, calls with HOST_PREAMBLE work
  // again; with nothing pending the caller has received undefined.
  env->exception = nullptr;
  return napi_ok;
}

}  // extern "C"

namespace testhost::detail {
// Referenced by the Environment so that a static link always keeps these exports; a
// function added to the module's table and missing here fails the link.
const void* keepNodeApiExports() {
  // The list macro applies the helper macro to each function name, giving one address per
  // function. The leading :: takes the global C function from inside this namespace, and static
  // storage keeps the array valid after the return.
  static const void* const exported[] = {
#define TESTHOST_EXPORT_ADDRESS(name) reinterpret_cast<const void*>(&::name),
      ETF_NAPI_FUNCTIONS(TESTHOST_EXPORT_ADDRESS)
#undef TESTHOST_EXPORT_ADDRESS
  };
  return exported;
}
}  // namespace testhost::detail
