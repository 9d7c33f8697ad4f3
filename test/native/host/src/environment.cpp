/*
 * Makes, changes and inspects the host's values, runs native functions on them and books the
 * failures a test injects. A value handle is the address of an entry in the environment's list of
 * values; a Scope notes the size of that list when it opens and cuts the list back to it when it
 * closes, after moving out what references still hold. Property lookup, key conversion and calls
 * are left to the model's helpers, which share the pending exception kept in the environment. A
 * test that breaks a precondition checked here aborts the process with a message.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "model.h"

namespace testhost {

using namespace detail;

namespace {

[[noreturn]] void misuse(const char* what) {
  std::fprintf(stderr, "testhost: %s\n", what);
  std::abort();
}

// A null handle fails like a wrong kind, so callers may dereference the value right after this
// check.
void requireKind(napi_value value, Kind kind, const char* what) {
  if (value == nullptr || value->kind != kind) misuse(what);
}

void requireObject(napi_value value) {
  if (value == nullptr || !isObjectLike(value)) misuse("not an object");
}

void quote(const std::string& text, std::string* out) {
  out->push_back('"');
  for (char c : text) {
    // Where char is signed, a byte such as 0xc3 would be negative and wrongly pass the test for
    // control bytes below.
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(c);
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      *out += escaped;
    } else {
      out->push_back(c);
    }
  }
  out->push_back('"');
}

void describeInto(napi_value value, int depth, std::string* out);

// Lists index keys first in ascending order, then the other string keys in stored order, and
// leaves symbols out: properties stored as b, 2, a, 1 print as 1, 2, b, a. `first` is shared with
// the caller, which needs to know afterwards whether a comma is due before the prototype.
void describeProperties(napi_value value, int depth, std::string* out, bool* first) {
  KeyListing listing;
  std::vector<const Property*> ordered;
  for (const Property& property : value->properties) {
    if (property.isIndex) ordered.push_back(&property);
  }
  std::sort(ordered.begin(), ordered.end(),
            [](const Property* a, const Property* b) { return a->index < b->index; });
  for (const Property& property : value->properties) {
    if (!property.isIndex && property.symbol == nullptr) ordered.push_back(&property);
  }
  for (const Property* property : ordered) {
    if (!property->enumerable) continue;
    if (!*first) out->push_back(',');
    *first = false;
    quote(property->name, out);
    out->push_back(':');
    // The getter is named but not run, so describing an object calls no test code and cannot
    // throw.
    if (property->getter != nullptr) {
      *out += "<getter>";
    } else {
      describeInto(property->value, depth + 1, out);
    }
  }
}

void describeInto(napi_value value, int depth, std::string* out) {
  // Ends the recursion on values that contain themselves: the outermost value has depth 0, and
  // whatever sits at depth 65 prints as dots.
  if (depth > 64) {
    *out += "...";
    return;
  }
  switch (value->kind) {
    case Kind::Undefined: *out += "undefined"; return;
    case Kind::Null: *out += "null"; return;
    case Kind::Boolean: *out += value->boolean ? "true" : "false"; return;
    // Negative zero equals 0, so only its sign bit tells it apart.
    case Kind::Number:
      *out += value->number == 0 && std::signbit(value->number) ? "-0"
                                                                 : numberToString(value->number);
      return;
    case Kind::String: quote(value->text, out); return;
    case Kind::BigInt: *out += bigintToDecimal(*value) + "n"; return;
    case Kind::Symbol: *out += "Symbol(" + value->text + ")"; return;
    case Kind::Function: *out += "function"; return;
    case Kind::External: *out += "external"; return;
    case Kind::ArrayBuffer:
      *out += "<ArrayBuffer " + std::to_string(value->bytes.size()) + ">";
      return;
    case Kind::Buffer: {
      *out += "<Buffer";
      // Holds a space, two hex digits and the terminator.
      char hex[4];
      for (std::uint8_t byte : value->bytes) {
        std::snprintf(hex, sizeof hex, " %02x", byte);
        *out += hex;
      }
      *out += ">";
      return;
    }
    case Kind::Array:
      out->push_back('[');
      for (std::uint32_t i = 0; i < value->length; ++i) {
        if (i != 0) out->push_back(',');
        // The element list may be shorter than the array's length, as in a sparse array; an index
        // past its end and a null entry are both holes.
        napi_value element = i < value->elements.size() ? value->elements[i] : nullptr;
        if (element == nullptr) {
          *out += "<hole>";
        } else {
          describeInto(element, depth + 1, out);
        }
      }
      out->push_back(']');
      return;
    case Kind::Object: {
      // An error shows only its stored text and its own message, as in Error("m"); other
      // properties and the prototype are not printed.
      if (value->isError) {
        Property* message = findOwnProperty(value, Key{nullptr, "message"});
        *out += value->text + "(";
        if (message != nullptr) describeInto(message->value, depth + 1, out);
        *out += ")";
        return;
      }
      out->push_back('{');
      bool first = true;
      describeProperties(value, depth, out, &first);
      // The prototype prints like a last property, as in {"a":1,[[Prototype]]:{}}, and the comma
      // is left out when no own property was printed.
      if (value->prototype != nullptr) {
        if (!first) out->push_back(',');
        *out += "[[Prototype]]:";
        describeInto(value->prototype, depth + 1, out);
      }
      out->push_back('}');
      return;
    }
  }
}

// A value that a reference holds moves out of the scope ending; the move keeps its
// contents where they are, so that the module's pointer into an ArrayBuffer stays good.
void keepReferencedValues(napi_env__& env, std::size_t mark) {
  for (std::size_t i = mark; i < env.values.size(); ++i) {
    napi_value__& value = env.values[i];
    if (!value.referenced) continue;
    napi_value kept = &env.referencedValues.emplace_back(std::move(value));
    // References still point at the old entry, which the closing scope is about to remove. Several
    // can hold the same value, so the search does not stop at the first match.
    for (napi_ref__& reference : env.references) {
      if (reference.value == &value) reference.value = kept;
    }
  }
}

}  // namespace

// The undefined, null and boolean values are made once, before any Scope can be open on this
// environment, so no scope's end removes them and their handles can be handed out again and again.
Environment::Environment() : env_(std::make_unique<napi_env__>()) {
  keepNodeApiExports();
  env_->owner = this;
  env_->undefinedValue = newValue(env_.get(), Kind::Undefined);
  env_->nullValue = newValue(env_.get(), Kind::Null);
  env_->trueValue = newValue(env_.get(), Kind::Boolean);
  env_->trueValue->boolean = true;
  env_->falseValue = newValue(env_.get(), Kind::Boolean);
}

// The finaliser runs here, before the members are destroyed, so it still finds the environment and
// its values in place.
Environment::~Environment() { teardown(); }

napi_env Environment::env() const { return env_.get(); }

// The mark is a position in the list, not a list of the scope's own values, so scopes must close
// in the reverse order of opening, as nested blocks do.
Environment::Scope::Scope(Environment& environment)
    : environment_(environment), mark_(environment.env_->values.size()) {}

Environment::Scope::~Scope() {
  auto& values = environment_.env_->values;
  if (environment_.env_->exception != nullptr) {
    // A pending exception made inside the scope would dangle: drop it with the scope.
    for (std::size_t i = mark_; i < values.size(); ++i) {
      if (&values[i] == environment_.env_->exception) environment_.env_->exception = nullptr;
    }
  }
  // Must come before the removal below, which would otherwise free values that references still
  // hold. Removal goes from the newest value back to the mark.
  keepReferencedValues(*environment_.env_, mark_);
  while (values.size() > mark_) values.pop_back();
}

napi_value Environment::undefined() { return env_->undefinedValue; }
napi_value Environment::null() { return env_->nullValue; }
napi_value Environment::boolean(bool value) { return value ? env_->trueValue : env_->falseValue; }
napi_value Environment::number(double value) { return newNumber(env_.get(), value); }
napi_value Environment::string(std::string_view utf8) { return newString(env_.get(), utf8); }

// Leading zero words are dropped, so that a number has one form however it was given: the words
// {5, 0} become {5}, and {0} becomes an empty list, which stands for zero.
napi_value Environment::bigint(bool negative, std::vector<std::uint64_t> words) {
  napi_value value = newValue(env_.get(), Kind::BigInt);
  while (!words.empty() && words.back() == 0) words.pop_back();
  // Tested after the trimming, so a zero never carries a sign, whatever the caller passed.
  value->negative = negative && !words.empty();
  value->words = std::move(words);
  return value;
}

napi_value Environment::symbol(std::string_view description) {
  napi_value value = newValue(env_.get(), Kind::Symbol);
  value->text = std::string(description);
  return value;
}

napi_value Environment::external(void* data) {
  napi_value value = newValue(env_.get(), Kind::External);
  value->external = data;
  return value;
}

napi_value Environment::object() { return newValue(env_.get(), Kind::Object); }

napi_value Environment::array(std::initializer_list<napi_value> elements) {
  return array(std::vector<napi_value>(elements));
}

// Null handles among the elements are kept and read as holes.
napi_value Environment::array(const std::vector<napi_value>& elements) {
  napi_value value = newValue(env_.get(), Kind::Array);
  value->elements = elements;
  value->length = static_cast<std::uint32_t>(elements.size());
  return value;
}

// Sets the length alone and stores no elements, so a very long array takes no memory for its
// holes.
napi_value Environment::sparseArray(std::uint32_t length) {
  napi_value value = newValue(env_.get(), Kind::Array);
  value->length = length;
  return value;
}

// The bytes are copied, so the caller's memory may change or go away afterwards.
napi_value Environment::buffer(const void* data, std::size_t length) {
  napi_value value = newValue(env_.get(), Kind::Buffer);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  value->bytes.assign(bytes, bytes + length);
  return value;
}

napi_value Environment::buffer(const std::vector<std::uint8_t>& bytes) {
  return buffer(bytes.data(), bytes.size());
}

napi_value Environment::function(napi_callback callback, void* data) {
  napi_value value = newValue(env_.get(), Kind::Function);
  value->callback = callback;
  value->data = data;
  return value;
}

napi_value Environment::function(NativeFunction body) {
  napi_value value = newValue(env_.get(), Kind::Function);
  value->native = std::move(body);
  return value;
}

napi_value Environment::error(std::string_view message) { return newError(env_.get(), message); }

// The null first member of the Key marks a string key rather than a symbol, here and in the
// methods below.
void Environment::set(napi_value object, std::string_view key, napi_value value) {
  requireObject(object);
  setProperty(env_.get(), object, Key{nullptr, std::string(key)}, value);
}

void Environment::set(napi_value object, napi_value key, napi_value value) {
  requireObject(object);
  Key propertyKey;
  if (!toPropertyKey(env_.get(), key, &propertyKey)) misuse("key has no string form");
  setProperty(env_.get(), object, propertyKey, value);
}

// The null getter makes this a plain data property. One that is not enumerable is left out by
// describe.
void Environment::define(napi_value object, std::string_view key, napi_value value,
                         bool enumerable) {
  requireObject(object);
  defineProperty(object, Key{nullptr, std::string(key)}, value, nullptr, enumerable);
}

// The getter becomes a function value that belongs to the innermost open scope, so the object must
// not outlive that scope. The undefined value only fills the value slot, and the property is
// always enumerable.
void Environment::defineGetter(napi_value object, std::string_view key, NativeFunction getter) {
  requireObject(object);
  defineProperty(object, Key{nullptr, std::string(key)}, env_->undefinedValue,
                 function(std::move(getter)), true);
}

void Environment::setElement(napi_value array, std::uint32_t index, napi_value value) {
  requireKind(array, Kind::Array, "not an array");
  setElementAt(array, index, value);
}

// A null pointer means that the lookup itself failed, which differs from the undefined value given
// for an absent property. Check for it before using the result.
napi_value Environment::get(napi_value object, std::string_view key) {
  requireObject(object);
  napi_value result = nullptr;
  if (!getProperty(env_.get(), object, Key{nullptr, std::string(key)}, &result)) return nullptr;
  return result;
}

napi_value Environment::prototypeOf(napi_value object) const {
  requireObject(object);
  return object->prototype;
}

Kind Environment::kindOf(napi_value value) const {
  if (value == nullptr) misuse("null value handle");
  return value->kind;
}

bool Environment::booleanOf(napi_value value) const {
  requireKind(value, Kind::Boolean, "not a boolean");
  return value->boolean;
}

double Environment::numberOf(napi_value value) const {
  requireKind(value, Kind::Number, "not a number");
  return value->number;
}

// Gives the text as stored, in WTF-8: a lone surrogate such as U+D800 stays the three bytes ED A0
// 80, which are not valid UTF-8. Use unitsOf to compare such strings by code unit.
std::string Environment::stringOf(napi_value value) const {
  requireKind(value, Kind::String, "not a string");
  return value->text;
}

std::vector<std::uint8_t> Environment::bytesOf(napi_value buffer) const {
  requireKind(buffer, Kind::Buffer, "not a buffer");
  return buffer->bytes;
}

// The pointer leads into the value's own storage, so it must not be used once the value is gone.
const std::uint8_t* Environment::arrayBufferData(napi_value arrayBuffer,
                                                 std::size_t* length) const {
  requireKind(arrayBuffer, Kind::ArrayBuffer, "not an ArrayBuffer");
  *length = arrayBuffer->bytes.size();
  return arrayBuffer->bytes.data();
}

std::u16string Environment::unitsOf(napi_value string) const {
  requireKind(string, Kind::String, "not a string");
  return wtf8ToUtf16(string->text);
}

napi_value Environment::stringFromUnits(std::u16string_view units) {
  napi_value value = newValue(env_.get(), Kind::String);
  value->text = utf16ToWtf8(units);
  return value;
}

std::string Environment::toText(napi_value value) {
  std::string text;
  if (!toString(env_.get(), value, &text)) misuse("value has no string form");
  return text;
}

std::string Environment::bigintDecimal(napi_value bigint) const {
  requireKind(bigint, Kind::BigInt, "not a bigint");
  return bigintToDecimal(*bigint);
}

std::vector<std::string> Environment::ownKeys(napi_value object) const {
  requireObject(object);
  // Listing the keys makes new values, which a const method may not do directly. The scope removes
  // them again on return, and the names are copied out before that.
  Environment& self = const_cast<Environment&>(*this);
  Scope scope(self);
  KeyListing listing;
  listing.skipSymbols = true;
  napi_value keys = listKeys(env_.get(), object, listing);
  std::vector<std::string> names;
  for (std::uint32_t i = 0; i < keys->length; ++i) names.push_back(keys->elements[i]->text);
  return names;
}

std::uint32_t Environment::arrayLength(napi_value array) const {
  requireKind(array, Kind::Array, "not an array");
  return array->length;
}

// A hole and a stored undefined look the same here; describe tells them apart.
napi_value Environment::element(napi_value array, std::uint32_t index) const {
  requireKind(array, Kind::Array, "not an array");
  napi_value found = index < array->elements.size() ? array->elements[index] : nullptr;
  return found != nullptr ? found : env_->undefinedValue;
}

FunctionInfo Environment::functionInfo(napi_value function) const {
  requireKind(function, Kind::Function, "not a function");
  return FunctionInfo{function->callback, function->data, function->named, function->text};
}

std::string Environment::describe(napi_value value) const {
  if (value == nullptr) return "<no value>";
  std::string out;
  describeInto(value, 0, &out);
  return out;
}

// A message that is missing or not a string falls back to the description, so a message holding
// the number 5 gives a text like Error(5).
std::string Environment::errorMessage(napi_value error) const {
  if (error != nullptr && error->kind == Kind::Object && error->isError) {
    Property* message = findOwnProperty(error, Key{nullptr, "message"});
    if (message != nullptr && message->value->kind == Kind::String) return message->value->text;
  }
  return describe(error);
}

bool Environment::exceptionPending() const { return env_->exception != nullptr; }
napi_value Environment::pendingException() const { return env_->exception; }

// Gives a null pointer when nothing is pending. Taking the exception does not extend its life: the
// handle still ends with the scope it was made in.
napi_value Environment::takeException() {
  napi_value exception = env_->exception;
  env_->exception = nullptr;
  return exception;
}

// Replaces an exception that is already pending.
void Environment::throwValue(napi_value exception) { env_->exception = exception; }
void Environment::throwError(std::string_view message) { env_->exception = error(message); }

CallResult Environment::call(napi_value function, std::vector<napi_value> arguments,
                             napi_value receiver) {
  requireKind(function, Kind::Function, "call of a value that is not a function");
  // An exception left from earlier would otherwise be taken below and reported as thrown by this
  // call.
  if (env_->exception != nullptr) misuse("call while an exception is pending");
  CallResult result;
  result.value = invoke(env_.get(), function, receiver, arguments.data(), arguments.size());
  if (env_->exception != nullptr) result.exception = takeException();
  return result;
}

std::vector<napi_value> Environment::argumentsOf(napi_callback_info info) const {
  return std::vector<napi_value>(info->arguments, info->arguments + info->count);
}

// The entry is called directly, and an exception it leaves stays pending, unlike in call, so the
// test has to look for it and take it.
napi_value Environment::registerModule(napi_value exports, napi_addon_register_func entry) {
  napi_value returned = entry(env_.get(), exports);
  return returned != nullptr ? returned : exports;
}

void* Environment::instanceData() const { return env_->instanceData; }
void* Environment::instanceDataHint() const { return env_->instanceHint; }

void Environment::teardown() {
  if (env_->tornDown) return;
  // Set before the finaliser runs, so that a teardown called from inside it returns at once
  // instead of running it again.
  env_->tornDown = true;
  if (env_->instanceFinalizer != nullptr) {
    env_->instanceFinalizer(env_.get(), env_->instanceData, env_->instanceHint);
  }
}

bool Environment::tornDown() const { return env_->tornDown; }

// The target is stored as an absolute call number: after 3 calls of the function, k = 2 picks its
// 5th. Calls made before this one therefore do not shift it, and several failures can be queued
// side by side.
void Environment::failCall(std::string_view function, std::uint64_t k, napi_status status,
                           const char* exceptionMessage) {
  Api api = apiByName(function);
  env_->failures.push_back(Failure{false, api, env_->counts[static_cast<unsigned>(api)] + k,
                                   status, exceptionMessage != nullptr,
                                   exceptionMessage != nullptr ? exceptionMessage : ""});
}

void Environment::failNthCall(std::uint64_t n, napi_status status, const char* exceptionMessage) {
  // The leading true makes the failure count calls of any function, so Api::Count is only a
  // filler. After 10 calls in total, n = 1 picks the 11th.
  env_->failures.push_back(Failure{true, Api::Count, env_->total + n, status,
                                   exceptionMessage != nullptr,
                                   exceptionMessage != nullptr ? exceptionMessage : ""});
}

void Environment::clearFailures() { env_->failures.clear(); }

std::uint64_t Environment::callCount(std::string_view function) const {
  return env_->counts[static_cast<unsigned>(apiByName(function))];
}

std::uint64_t Environment::totalCalls() const { return env_->total; }
// Switching the recording off keeps the names logged so far; only clearCallLog drops them.
void Environment::recordCalls(bool on) { env_->recording = on; }
const std::vector<std::string_view>& Environment::callLog() const { return env_->log; }
void Environment::clearCallLog() { env_->log.clear(); }

const std::vector<std::string_view>& nodeApiFunctionNames() {
  // Built once, on the first call, from the same macro table that lists the functions, so names
  // and order follow that table. The reference handed out stays good for later calls.
  static const std::vector<std::string_view> names = {
#define TESTHOST_API_NAME(name) #name,
      ETF_NAPI_FUNCTIONS(TESTHOST_API_NAME)
#undef TESTHOST_API_NAME
  };
  return names;
}

}  // namespace testhost
