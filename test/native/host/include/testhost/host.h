// A Node-API host for native tests and fuzz targets.
//
// The host exports the Node-API functions the module resolves at run time (and, in the
// executables that link a zlib front, zlib's one-shot functions) and backs them with a
// small value model of its own. A napi_env is one Environment; every value lives until
// the innermost Scope open at its creation closes, or until the environment ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <node_api.h>

namespace testhost {

enum class Kind : std::uint8_t {
  Undefined, Null, Boolean, Number, String, BigInt, Symbol,
  Object, Array, Buffer, Function, External, ArrayBuffer,
};

// A native function body for values made by the host itself (getters, test callbacks).
using NativeFunction = std::function<napi_value(napi_env, napi_callback_info)>;

struct CallResult {
  napi_value value = nullptr;      // what the callback returned; undefined for a null return
  napi_value exception = nullptr;  // the exception it left pending, taken off the environment
  bool threw() const { return exception != nullptr; }
};

struct FunctionInfo {
  napi_callback callback = nullptr;
  void* data = nullptr;
  bool named = false;  // created with a non-null name pointer
  std::string name;
};

class Environment {
 public:
  Environment();
  ~Environment();  // tears down (instance-data finaliser) and frees every value
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  napi_env env() const;

  // Values that only live until the scope ends. Values made inside must not be stored
  // into values older than the scope, and a pending exception must be taken before it.
  class Scope {
   public:
    explicit Scope(Environment& environment);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Environment& environment_;
    std::size_t mark_;
  };

  // Making values. None of these count as host calls or can be made to fail.
  napi_value undefined();
  napi_value null();
  napi_value boolean(bool value);
  napi_value number(double value);
  napi_value string(std::string_view utf8);  // ill-formed UTF-8 becomes U+FFFD, as in V8
  napi_value bigint(bool negative, std::vector<std::uint64_t> words);  // words least significant first
  napi_value symbol(std::string_view description);
  napi_value external(void* data);
  napi_value object();
  napi_value array(std::initializer_list<napi_value> elements);
  napi_value array(const std::vector<napi_value>& elements);
  napi_value sparseArray(std::uint32_t length);  // holes only
  napi_value buffer(const void* data, std::size_t length);
  napi_value buffer(const std::vector<std::uint8_t>& bytes);
  napi_value function(napi_callback callback, void* data = nullptr);
  napi_value function(NativeFunction body);
  napi_value error(std::string_view message);

  // JavaScript-like property access, outside the counted host calls.
  void set(napi_value object, std::string_view key, napi_value value);  // "__proto__" sets the prototype
  void set(napi_value object, napi_value key, napi_value value);        // key by ToPropertyKey
  void define(napi_value object, std::string_view key, napi_value value, bool enumerable = true);
  void defineGetter(napi_value object, std::string_view key, NativeFunction getter);
  void setElement(napi_value array, std::uint32_t index, napi_value value);
  napi_value get(napi_value object, std::string_view key);  // runs getters; undefined when absent
  napi_value prototypeOf(napi_value object) const;          // null pointer when none was set

  // Inspection.
  Kind kindOf(napi_value value) const;
  bool booleanOf(napi_value value) const;
  double numberOf(napi_value value) const;
  std::string stringOf(napi_value value) const;
  std::vector<std::uint8_t> bytesOf(napi_value buffer) const;
  // The contents of an ArrayBuffer in place, as a typed array over it reads them.
  const std::uint8_t* arrayBufferData(napi_value arrayBuffer, std::size_t* length) const;
  std::u16string unitsOf(napi_value string) const;  // the UTF-16 code units, lone surrogates kept
  napi_value stringFromUnits(std::u16string_view units);
  std::string toText(napi_value value);  // String(value); misuse for a symbol
  std::string bigintDecimal(napi_value bigint) const;
  std::vector<std::string> ownKeys(napi_value object) const;  // string keys, in the host's order
  std::uint32_t arrayLength(napi_value array) const;
  napi_value element(napi_value array, std::uint32_t index) const;  // undefined for a hole
  FunctionInfo functionInfo(napi_value function) const;
  // Compact JavaScript-like text: 1, -0, "a", 5n, null, [1,"x"], {"a":1}, Error("m").
  std::string describe(napi_value value) const;
  std::string errorMessage(napi_value error) const;  // the message of an Error, else describe()

  // Exceptions.
  bool exceptionPending() const;
  napi_value pendingException() const;
  napi_value takeException();
  void throwValue(napi_value exception);
  void throwError(std::string_view message);

  // Running native code as the host does.
  CallResult call(napi_value function, std::vector<napi_value> arguments,
                  napi_value receiver = nullptr);
  // The arguments a native function body was called with, outside the counted calls.
  std::vector<napi_value> argumentsOf(napi_callback_info info) const;
  // Node's module load: the entry's result replaces exports when it is not null.
  napi_value registerModule(napi_value exports, napi_addon_register_func entry);

  // Instance data, as set by napi_set_instance_data.
  void* instanceData() const;
  void* instanceDataHint() const;
  // Runs the instance-data finaliser once; later calls do nothing. The destructor calls it.
  void teardown();
  bool tornDown() const;

  // Failure injection. The k-th call (counted from now, 1 for the next) of `function`
  // returns `status` without doing anything; with `exceptionMessage` an Error with that
  // message is left pending first, as if the call had run JavaScript that threw.
  // napi_ok as status lets that call run normally.
  void failCall(std::string_view function, std::uint64_t k, napi_status status,
                const char* exceptionMessage = nullptr);
  // The same for the n-th host call of any function.
  void failNthCall(std::uint64_t n, napi_status status, const char* exceptionMessage = nullptr);
  void clearFailures();

  // Counting: every call of an exported Node-API function counts, failed or not.
  std::uint64_t callCount(std::string_view function) const;
  std::uint64_t totalCalls() const;
  void recordCalls(bool on);                          // keeps the names of the calls made
  const std::vector<std::string_view>& callLog() const;
  void clearCallLog();

 private:
  std::unique_ptr<napi_env__> env_;
};

// The names of the Node-API functions the host exports, in the module's table order.
const std::vector<std::string_view>& nodeApiFunctionNames();

// zlib calls carry no environment, so their injection is process-wide. The k-th call
// (from now) of the function returns `result` instead of calling zlib: a status for
// compress/uncompress, the bound for compressBound.
enum class ZlibFunction : std::uint8_t { CompressBound, Compress, Uncompress };
void failZlibCall(ZlibFunction function, std::uint64_t k, unsigned long result);
void clearZlibFailures();
std::uint64_t zlibCallCount(ZlibFunction function);

// Runs `body` in a forked child whose standard error goes to a pipe. A body that returns
// ends the child with exit code 0.
struct ChildOutcome {
  bool exited = false;  // false: ended by a signal
  int exitCode = -1;
  int signal = 0;
  std::string standardError;
};
ChildOutcome runInChild(const std::function<void()>& body);

}  // namespace testhost
