// The Node-API face of the addon: twelve functions over the worker.
#pragma once

#include <node_api.h>

namespace nudgewise::win {

// Defines the twelve functions on exports and adds the environment clean-up
// hook; returns exports.
napi_value RegisterModule(napi_env env, napi_value exports);

// A Node-API callback that no C++ exception leaves (the host would end):
// one thrown (an allocation that failed) gives Fallback's value instead.
template <napi_value (*Callback)(napi_env, napi_callback_info), napi_value (*Fallback)(napi_env)>
napi_value Guarded(napi_env env, napi_callback_info info) noexcept {
  try {
    return Callback(env, info);
  } catch (...) {
    return Fallback(env);
  }
}

// The value of a function that gives none.
napi_value Undefined(napi_env env);

}  // namespace nudgewise::win
