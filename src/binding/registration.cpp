/*
 * Sets up the module for one environment: it allocates the state record, hands it to the host as
 * instance data and fills the exports object. The entry point initialises the record and stores
 * the host handle, then registerModule makes the host calls in order. Functions and the error-code
 * table are first gathered on a staging object and then copied to exports. From the moment the
 * host accepts the record, releaseModuleState is what frees it.
 */
#include <cstdlib>
#include <cstring>
#include <new>

#include "host_table.h"
#include "module_state.h"
#include "decode/model_values.h"
#if ETFCODEC_TAPE_DECODER
#include "decode/tape_decoder.h"
#endif

namespace etf {
namespace {

// The finalizer given to napi_set_instance_data. The release helpers take the record itself, so
// freeing it has to come last.
void releaseModuleState(napi_env env, void* data, void*) {
#if ETFCODEC_TAPE_DECODER
  releaseTapeState(env, *static_cast<ModuleState*>(data));
#endif
  releaseTermFactory(env, *static_cast<ModuleState*>(data));
  std::free(data);
}

struct ExportedFunction {
  const char* name;
  napi_callback callback;
};

// One callback may stand under several names: decode and unpack share one, as do encode and pack.
// Each entry becomes a separate function object.
constexpr ExportedFunction kExportedFunctions[] = {
    {"decode", decodeCallback},
    {"unpack", decodeCallback},
    {"encode", encodeCallback},
    {"pack", encodeCallback},
    {"compressTerm", compressTermCallback},
    {"decodeFirst", decodeFirstCallback},
    {"decodeMultiple", decodeMultipleCallback},
    {"decodeWithFlags", decodeWithFlagsCallback},
#if ETFCODEC_TAPE_DECODER
    {"installTapeBuilder", installTapeBuilderCallback},
#endif
    {"installTermFactory", installTermFactoryCallback},
};

// Message -> code, for every message the module throws: the JavaScript halves take the
// codes of their errors from it, so that one table gives every code.
ErrorCode createErrorCodes(napi_env env, napi_value* table) {
  ETF_TRY(host::napi_create_object(env, table));
  return forEachErrorMessage([&](const char* message, const char* code) {
    napi_value text;
    ETF_TRY(host::napi_create_string_utf8(env, code, std::strlen(code), &text));
    return host::napi_set_named_property(env, *table, message, text);
  });
}

ErrorCode createStagingObject(napi_env env, napi_value* staging) {
  ETF_TRY(host::napi_create_object(env, staging));
  for (const ExportedFunction& exported : kExportedFunctions) {
    napi_value function;
    // The function is created without a name of its own (null, length 0); callers find it by the
    // property set below.
    ETF_TRY(host::napi_create_function(env, static_cast<const char*>(nullptr), size_t{0},
                                       exported.callback, static_cast<void*>(nullptr),
                                       &function));
    ETF_TRY(host::napi_set_named_property(env, *staging, exported.name, function));
  }
  napi_value errorCodes;
  ETF_TRY(createErrorCodes(env, &errorCodes));
  return host::napi_set_named_property(env, *staging, "errorCodes", errorCodes);
}

// Copies the staging object's own properties onto exports, one by one, so that a
// failure part way leaves exports with what was copied so far.
ErrorCode copyProperties(napi_env env, napi_value from, napi_value to) {
  napi_value keys;
  // Own enumerable keys are enough, because napi_set_named_property creates enumerable properties
  // on the staging object.
  ETF_TRY(host::napi_get_all_property_names(
      env, from, napi_key_own_only,
      static_cast<napi_key_filter>(napi_key_enumerable), napi_key_numbers_to_strings, &keys));
  uint32_t count = 0;
  ETF_TRY(host::napi_get_array_length(env, keys, &count));
  for (uint32_t i = 0; i < count; ++i) {
    napi_value key;
    napi_value value;
    ETF_TRY(host::napi_get_element(env, keys, i, &key));
    ETF_TRY(host::napi_get_property(env, from, key, &value));
    ETF_TRY(host::napi_set_property(env, to, key, value));
  }
  return ErrorCode::Ok;
}

// Registration reports nothing: a failing host call leaves exports as far as it got.
ErrorCode registerModule(ModuleState* state, napi_value exports) {
  napi_env env = state->env;
  ErrorCode code = host::napi_get_null(env, &state->nullValue);
  // Ownership passes to the host only if this call succeeds. Fetching null comes first, so that a
  // failure there can still free the record below.
  if (code == ErrorCode::Ok) {
    code = host::napi_set_instance_data(env, static_cast<void*>(state), releaseModuleState,
                                        static_cast<void*>(state));
  }
  if (code != ErrorCode::Ok) {
    // Not handed to the host, so nothing else would ever release it.
    std::free(state);
    return code;
  }
  napi_value staging;
  // From here on a failure must not free the state, which the host now owns. Building the whole
  // staging object first also means that a failure in this step leaves exports untouched.
  ETF_TRY(createStagingObject(env, &staging));
  return copyProperties(env, staging, exports);
}

}  // namespace
}  // namespace etf

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env,
                                                                  napi_value exports) {
  // Raw malloc memory, matched by std::free on both release paths. Nothing is initialised by it,
  // so a field added to ModuleState needs its own assignment below.
  auto* state = static_cast<etf::ModuleState*>(std::malloc(sizeof(etf::ModuleState)));
  if (state == nullptr) return exports;
  state->env = env;
  state->nullValue = nullptr;
  state->tapeBuilder = nullptr;
  state->tapeCollector = nullptr;
  state->tapeMinInput = 0;
  state->tapeBuffer = nullptr;
  state->tapeBufferData = nullptr;
  state->tapeBufferSize = 0;
  state->tapeBufferBusy = false;
  state->tapeScratch = nullptr;
  state->termFactory = nullptr;
  state->latin1Slice = nullptr;
  state->input = {nullptr, nullptr, 0};
  // Has to precede registerModule, whose first host call may already need the handle to resolve
  // its function.
  etf::takeHostModule();
  (void)etf::registerModule(state, exports);
  return exports;
}
