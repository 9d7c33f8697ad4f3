// Placeholder until the encoder lands.
#include "binding/module_state.h"
namespace etf {
napi_value encodeCallback(napi_env env, napi_callback_info info) {
  CallFrame frame;
  ErrorCode code = enterCall(env, info, &frame);
  if (code == ErrorCode::Ok) code = throwError(*frame.state, "Unknown tag");
  return failureTail(*frame.state, code);
}
}
