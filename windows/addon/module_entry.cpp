// The module entry Node-API looks up when it loads nudgewise.node.
#include "binding.hpp"

extern "C" __declspec(dllexport) napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  return nudgewise::win::RegisterModule(env, exports);
}
