/*
 * Carries an exported callback from its arguments to a JavaScript result or exception. runCall
 * fills a CallFrame through enterCall, passes it to the step, and turns a failure code from either
 * into a thrown Error. A step can read boolean options from the frame, or throw its own message
 * with throwError and return the resulting code.
 */
#include "fatal_stop.h"
#include "host_table.h"
#include "module_state.h"

namespace etf {

ModuleState& moduleStateOf(napi_env env) {
  void* data = nullptr;
  if (host::napi_get_instance_data(env, &data) != ErrorCode::Ok) {
    static constexpr char message[] = "napi_get_instance_data failed";
    fatalStop(message, sizeof message - 1);
  }
  return *static_cast<ModuleState*>(data);
}

ErrorCode enterCall(napi_env env, napi_callback_info info, CallFrame* frame) {
  // Set before the calls that can return an error, because runCall reads frame.state even when
  // this function fails.
  frame->state = &moduleStateOf(env);
  napi_env stateEnv = frame->state->env;

  // Node-API fills missing arguments with undefined, so a call without options reads as Absent in
  // readCallOption.
  size_t argumentCount = 2;
  napi_value arguments[2];
  ETF_TRY(host::napi_get_cb_info(stateEnv, info, &argumentCount, arguments,
                                 static_cast<napi_value*>(nullptr),
                                 static_cast<void**>(nullptr)));
  frame->value = arguments[0];
  frame->options = arguments[1];
  return host::napi_typeof(stateEnv, frame->options, &frame->optionsType);
}

ErrorCode readOptionalBool(const ModuleState& state, napi_value options, const char* key,
                           std::size_t keyLength, OptionalBool* option) {
  napi_value propertyKey;
  ETF_TRY(host::node_api_create_property_key_utf8(state.env, key, keyLength, &propertyKey));
  napi_value value;
  ETF_TRY(host::napi_get_property(state.env, options, propertyKey, &value));
  napi_valuetype type;
  ETF_TRY(host::napi_typeof(state.env, value, &type));
  if (type == napi_undefined) {
    *option = OptionalBool::Absent;
    return ErrorCode::Ok;
  }
  bool truth = false;
  // Nothing is coerced: null or 1 fails here with boolean_expected and leaves *option unwritten.
  ETF_TRY(host::napi_get_value_bool(state.env, value, &truth));
  *option = truth ? OptionalBool::True : OptionalBool::False;
  return ErrorCode::Ok;
}

ErrorCode readCallOption(const CallFrame& frame, const char* key, std::size_t keyLength,
                         OptionalBool* option) {
  if (frame.optionsType == napi_undefined) {
    *option = OptionalBool::Absent;
    return ErrorCode::Ok;
  }
  return readOptionalBool(*frame.state, frame.options, key, keyLength, option);
}

ErrorCode throwError(const ModuleState& state, const char* message) {
  ErrorCode code = host::napi_throw_error(state.env, errorCodeOf(message), message);
  // A successful throw still returns a failure, so that ETF_TRY unwinds the callers.
  return code == ErrorCode::Ok ? ErrorCode::ExceptionThrown : code;
}

// For ExceptionThrown, Node-API refuses this second throw while the first is pending, so the first
// message survives.
napi_value failureTail(const ModuleState& state, ErrorCode code) {
  (void)throwError(state, errorName(code));
  return nullptr;
}

napi_value runCall(napi_env env, napi_callback_info info, CallStep step) {
  CallFrame frame;
  ErrorCode code = enterCall(env, info, &frame);
  napi_value result = nullptr;
  if (code == ErrorCode::Ok) code = step(frame, &result);
  if (code != ErrorCode::Ok) return failureTail(*frame.state, code);
  return result;
}

}  // namespace etf
