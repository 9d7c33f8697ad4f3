// encode(value, options) of a value built from the input (see value_builder.h), after one
// byte that picks the options argument.
#include <string>
#include <vector>

#include "module_driver.h"
#include "value_builder.h"

namespace etfcodec_fuzz {
namespace {

// The shapes the options argument can take. NotBoolean passes the number 1 as compress, which
// encode has to refuse.
enum class OptionsForm : std::uint8_t { Missing, Undefined, CompressTrue, CompressFalse, NotBoolean };
// Must equal the number of enumerators: the input's first byte is reduced modulo this before the
// cast, so 7 becomes 2, CompressTrue, and no unnamed form can arise.
constexpr unsigned kOptionsForms = 5;

// Two forms return early without an options object; the other three share one object and differ
// only in its compress value.
std::vector<napi_value> encodeArguments(testhost::Environment& env, napi_value value,
                                        OptionsForm form) {
  switch (form) {
    case OptionsForm::Missing: return {value};
    case OptionsForm::Undefined: return {value, env.undefined()};
    default: break;
  }
  napi_value options = env.object();
  napi_value compress = form == OptionsForm::CompressTrue    ? env.boolean(true)
                        : form == OptionsForm::CompressFalse ? env.boolean(false)
                                                             : env.number(1);
  env.set(options, "compress", compress);
  return {value, options};
}

// What encode wrote decodes, and encoding that decoded value gives the same plain bytes.
void checkOutput(ModuleDriver& driver, const std::vector<std::uint8_t>& bytes, bool compressed) {
  testhost::Environment& env = driver.env();
  testhost::CallResult decoded = driver.call("decode", {env.buffer(bytes)});
  if (decoded.threw()) reportFinding("encode output did not decode: " + env.errorMessage(decoded.exception));
  testhost::CallResult again = driver.call("encode", {decoded.value});
  if (again.threw()) reportFinding("re-encoding failed: " + env.errorMessage(again.exception));
  // The second encode gets no options, so its bytes can be compared only when the first was not
  // asked to compress.
  if (!compressed && driver.bufferBytes(again) != bytes) {
    reportFinding("re-encoding the decoded output changed its bytes");
  }
}

}  // namespace
}  // namespace etfcodec_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace etfcodec_fuzz;
  ModuleDriver& driver = ModuleDriver::instance();
  testhost::Environment& env = driver.env();
  testhost::Environment::Scope scope(env);
  FuzzInput input(data, size);
  auto form = static_cast<OptionsForm>(input.byte() % kOptionsForms);
  napi_value value = ValueBuilder(env, input).build();

  CallCost cost;
  testhost::CallResult result = driver.call("encode", encodeArguments(env, value, form), &cost);
  if (form == OptionsForm::NotBoolean && !result.threw()) {
    reportFinding("a compress option that is not a boolean was accepted");
  }
  if (!result.threw()) checkOutput(driver, driver.bufferBytes(result), form == OptionsForm::CompressTrue);

  // Has to follow the first run, whose cost tells which host and zlib calls there are to fail; the
  // same value and form are then encoded again to repeat those calls.
  driver.injectOneFailure(inputHash(data, size), cost);
  testhost::CallResult failed = driver.call("encode", encodeArguments(env, value, form));
  // Cleared before the verdict, while the call log still belongs to the failed call and can name
  // the host call that was hit.
  std::string injected = driver.clearFailures();
  if (!failed.threw()) reportFinding("encode returned a value although " + injected + " failed");
  return 0;
}
