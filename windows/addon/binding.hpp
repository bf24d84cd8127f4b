// The Node-API face of the addon: twelve functions over the worker.
#pragma once

#include <node_api.h>

namespace nudgewise::win {

// Defines the twelve functions on exports and adds the environment clean-up
// hook; returns exports.
napi_value RegisterModule(napi_env env, napi_value exports);

}  // namespace nudgewise::win
