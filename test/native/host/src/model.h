// The host's value model and environment record, shared by its translation units.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "binding/host_table.h"
#include "testhost/host.h"

namespace testhost::detail {

enum class Api : unsigned {
#define TESTHOST_API_ENUMERATOR(name) name,
  ETF_NAPI_FUNCTIONS(TESTHOST_API_ENUMERATOR)
#undef TESTHOST_API_ENUMERATOR
      Count
};
constexpr unsigned kApiCount = static_cast<unsigned>(Api::Count);

struct Property {
  napi_value symbol = nullptr;  // set for a symbol-keyed property, else `name` is the key
  std::string name;
  bool isIndex = false;  // a canonical array index; listed first, in ascending order
  std::uint32_t index = 0;
  napi_value value = nullptr;
  napi_value getter = nullptr;  // an accessor when set
  bool enumerable = true;
};

// A property key after ToPropertyKey.
struct Key {
  napi_value symbol = nullptr;
  std::string name;
};

struct Failure {
  bool anyFunction;
  Api function;
  std::uint64_t atCall;  // the counter value of the failing call
  napi_status status;
  bool throws;
  std::string message;
};

}  // namespace testhost::detail

struct napi_value__ {
  testhost::Kind kind = testhost::Kind::Undefined;
  bool boolean = false;
  double number = 0;
  std::string text;  // string contents (valid UTF-8), symbol description, function name
  bool negative = false;
  std::vector<std::uint64_t> words;  // bigint magnitude, no zero words at the top
  std::vector<std::uint8_t> bytes;   // buffer contents, exactly sized
  void* external = nullptr;

  // Object-like kinds (Object, Array, Buffer, Function, External).
  std::vector<testhost::detail::Property> properties;
  std::unordered_map<std::string, std::size_t> propertyIndex;  // built once there are many
  napi_value prototype = nullptr;
  bool isError = false;

  std::vector<napi_value> elements;  // arrays: dense prefix; nullptr is a hole
  std::uint32_t length = 0;

  napi_callback callback = nullptr;
  void* data = nullptr;
  bool named = false;
  testhost::NativeFunction native;

  bool referenced = false;  // some napi_ref holds it: it outlives its scope
};

// A reference keeps its value for as long as the environment lives: a referenced value
// made inside a scope moves to the environment's own values when the scope ends.
struct napi_ref__ {
  napi_value value = nullptr;  // a deleted reference is erased from the environment
};

struct napi_callback_info__ {
  napi_value receiver;
  const napi_value* arguments;
  std::size_t count;
  void* data;
};

struct napi_env__ {
  testhost::Environment* owner = nullptr;
  std::deque<napi_value__> values;
  std::deque<napi_value__> referencedValues;  // moved out of the scopes that made them
  std::list<napi_ref__> references;
  napi_value undefinedValue = nullptr;
  napi_value nullValue = nullptr;
  napi_value trueValue = nullptr;
  napi_value falseValue = nullptr;
  napi_value exception = nullptr;

  void* instanceData = nullptr;
  napi_finalize instanceFinalizer = nullptr;
  void* instanceHint = nullptr;
  bool tornDown = false;

  std::uint64_t counts[testhost::detail::kApiCount] = {};
  std::uint64_t total = 0;
  std::vector<testhost::detail::Failure> failures;
  bool recording = false;
  std::vector<std::string_view> log;
};

namespace testhost::detail {

napi_value newValue(napi_env env, Kind kind);
napi_value newString(napi_env env, std::string_view utf8);
napi_value newNumber(napi_env env, double number);
napi_value newTypeError(napi_env env, std::string_view message);
napi_value newError(napi_env env, std::string_view message);

bool isObjectLike(napi_value value);
std::string sanitizeUtf8(std::string_view bytes, std::size_t* utf16Length);
std::string numberToString(double number);
// Strings are held as UTF-8 that may also encode lone surrogates (as three bytes ED A0..BF
// xx), so that UTF-16 input keeps them; UTF-8 output turns each into U+FFFD, as V8 does.
std::string latin1ToUtf8(std::string_view bytes);
std::string utf16ToWtf8(std::u16string_view units);
std::u16string wtf8ToUtf16(std::string_view text);
void replaceSurrogates(char* text, std::size_t length);
std::string bigintToDecimal(const napi_value__& bigint);
bool parseArrayIndex(std::string_view text, std::uint32_t* index);

// ToString and ToPropertyKey; false (with a TypeError pending) for a symbol.
bool toString(napi_env env, napi_value value, std::string* text);
bool toPropertyKey(napi_env env, napi_value value, Key* key);

// [[Get]] and [[Set]]/[[DefineOwnProperty]] on object-like values. Get runs getters and
// gives false when one threw.
bool getProperty(napi_env env, napi_value object, const Key& key, napi_value* result);
void setProperty(napi_env env, napi_value object, const Key& key, napi_value value);
void defineProperty(napi_value object, const Key& key, napi_value value, napi_value getter,
                    bool enumerable);
Property* findOwnProperty(napi_value object, const Key& key);
void setElementAt(napi_value array, std::uint32_t index, napi_value value);  // index < 2^32 - 1

struct KeyListing {
  bool includePrototypes = false;
  bool onlyEnumerable = false;
  bool skipStrings = false;
  bool skipSymbols = false;
  bool numbersAsStrings = true;
};
napi_value listKeys(napi_env env, napi_value object, const KeyListing& listing);

// Runs a function value as the host does; the exception, if any, stays pending.
napi_value invoke(napi_env env, napi_value function, napi_value receiver,
                  const napi_value* arguments, std::size_t count);

// Counts the call and tells whether an injected failure answers it instead.
bool injectedFailure(napi_env env, Api function, napi_status* status);
Api apiByName(std::string_view name);

const void* keepNodeApiExports();

// zlib fronts: count the call and tell whether an injected result answers it.
bool zlibInjected(ZlibFunction function, unsigned long* result);

// What a zlib front answers: the injected result of `function`, or what `real` returns.
template <typename Result, typename Real>
Result injectedOr(ZlibFunction function, Real real) {
  unsigned long injected = 0;
  if (zlibInjected(function, &injected)) return static_cast<Result>(injected);
  return real();
}

}  // namespace testhost::detail
