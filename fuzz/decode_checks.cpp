#include "decode_checks.h"

#include <string>
#include <vector>

#include "module_driver.h"

namespace etfcodec_fuzz {
namespace {

std::string hexOf(const std::vector<std::uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t byte : bytes) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 15]);
  }
  return text;
}

// Encodes `value` and decodes the bytes again; false when the value is nested deeper
// than the encoder allows, the one refusal a decoded value may meet.
bool roundTrip(ModuleDriver& driver, napi_value value, bool bigintsAsStrings,
               std::vector<std::uint8_t>* bytes, napi_value* decoded) {
  testhost::Environment& env = driver.env();
  testhost::CallResult encoded = driver.call("encode", {value});
  if (encoded.threw()) {
    std::string message = env.errorMessage(encoded.exception);
    if (message != "Reached nesting limit") reportFinding("a decoded value did not encode: " + message);
    return false;
  }
  *bytes = driver.bufferBytes(encoded);
  testhost::CallResult again =
      driver.call("decode", decodeArguments(env, env.buffer(*bytes), bigintsAsStrings));
  if (again.threw()) {
    reportFinding("encoder output " + hexOf(*bytes) + " did not decode: " +
                  env.errorMessage(again.exception));
  }
  *decoded = again.value;
  return true;
}

// Whatever the decoder makes, the encoder writes in one stable form: encoding, decoding
// and encoding again gives the same bytes. Under bigintsAsStrings one more round comes
// first, since integers that the encoder writes as big integers come back as text.
void checkReencoding(ModuleDriver& driver, napi_value decoded, bool bigintsAsStrings) {
  std::vector<std::uint8_t> bytes;
  napi_value value = decoded;
  if (bigintsAsStrings && !roundTrip(driver, value, true, &bytes, &value)) return;
  if (!roundTrip(driver, value, bigintsAsStrings, &bytes, &value)) return;
  std::vector<std::uint8_t> again;
  if (!roundTrip(driver, value, bigintsAsStrings, &again, &value)) {
    reportFinding("a value that encoded once was refused after decoding");
  }
  if (again != bytes) reportFinding("re-encoding changed " + hexOf(bytes) + " into " + hexOf(again));
}

}  // namespace

void fuzzDecode(const std::uint8_t* data, std::size_t size, bool bigintsAsStrings) {
  ModuleDriver& driver = ModuleDriver::instance();
  testhost::Environment& env = driver.env();
  testhost::Environment::Scope scope(env);
  napi_value buffer = env.buffer(data, size);

  CallCost cost;
  testhost::CallResult result =
      driver.call("decode", decodeArguments(env, buffer, bigintsAsStrings), &cost);
  if (!result.threw()) checkReencoding(driver, result.value, bigintsAsStrings);

  driver.injectOneFailure(inputHash(data, size), cost);
  testhost::CallResult failed = driver.call("decode", decodeArguments(env, buffer, bigintsAsStrings));
  std::string injected = driver.clearFailures();
  if (!failed.threw()) reportFinding("decode returned a value although " + injected + " failed");
}

}  // namespace etfcodec_fuzz
