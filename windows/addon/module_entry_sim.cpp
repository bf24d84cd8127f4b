// The module entry of the test build: the module's twelve functions, and
// `simulation`, through which the tests set up the simulated desktop.
//
//   simulation.show(field | null)     a focused edit field, or nothing focused
//   simulation.takeResolutionCount()  resolutions since the last call
//   simulation.takeHookTimings()      {calls, totalNanos, maxNanos} of the hook since
//                                     the last call
#include <optional>
#include <string>

#include "binding.hpp"
#include "focus_source_sim.hpp"
#include "keyboard_hook.hpp"

namespace nudgewise::win {
namespace {

napi_value property(napi_env env, napi_value object, const char* name) {
  bool has = false;
  if (napi_has_named_property(env, object, name, &has) != napi_ok || !has) return nullptr;
  napi_value value = nullptr;
  napi_get_named_property(env, object, name, &value);
  return value;
}

void readString(napi_env env, napi_value object, const char* name, std::string& out) {
  napi_value value = property(env, object, name);
  size_t length = 0;
  if (value == nullptr || napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) return;
  out.assign(length, '\0');
  napi_get_value_string_utf8(env, value, out.data(), length + 1, &length);
}

template <typename Number>
void readNumber(napi_env env, napi_value object, const char* name, Number& out) {
  napi_value value = property(env, object, name);
  double number = 0;
  if (value != nullptr && napi_get_value_double(env, value, &number) == napi_ok) out = static_cast<Number>(number);
}

void readBool(napi_env env, napi_value object, const char* name, bool& out) {
  napi_value value = property(env, object, name);
  if (value != nullptr) napi_get_value_bool(env, value, &out);
}

napi_value Show(napi_env env, napi_callback_info info) {
  size_t count = 1;
  napi_value argument = nullptr;
  napi_get_cb_info(env, info, &count, &argument, nullptr, nullptr);
  napi_valuetype type = napi_undefined;
  if (count > 0) napi_typeof(env, argument, &type);
  std::optional<SimulatedField> field;
  if (type == napi_object) {
    field.emplace();
    readString(env, argument, "executable", field->executable);
    readString(env, argument, "windowTitle", field->windowTitle);
    readString(env, argument, "name", field->name);
    readString(env, argument, "document", field->document);
    readNumber(env, argument, "selectionStart", field->selectionStart);
    field->selectionEnd = field->selectionStart;
    readNumber(env, argument, "selectionEnd", field->selectionEnd);
    readNumber(env, argument, "caretX", field->caretX);
    readNumber(env, argument, "caretY", field->caretY);
    readNumber(env, argument, "caretHeight", field->caretHeight);
    readBool(env, argument, "isPassword", field->isPassword);
    readNumber(env, argument, "identity", field->identity);
    readNumber(env, argument, "answerDelayMs", field->answerDelayMs);
  }
  SimulatedDesktop::shared().show(field);
  napi_value undefined = nullptr;
  napi_get_undefined(env, &undefined);
  return undefined;
}

napi_value TakeResolutionCount(napi_env env, napi_callback_info) {
  napi_value value = nullptr;
  napi_create_double(env, static_cast<double>(SimulatedDesktop::shared().takeResolutionCount()), &value);
  return value;
}

napi_value TakeHookTimings(napi_env env, napi_callback_info) {
  napi_value object = nullptr;
  napi_create_object(env, &object);
  const std::pair<const char*, uint64_t> fields[] = {
      {"calls", hookTimings.calls.exchange(0)},
      {"totalNanos", hookTimings.totalNanos.exchange(0)},
      {"maxNanos", hookTimings.maxNanos.exchange(0)},
  };
  for (const auto& [name, number] : fields) {
    napi_value value = nullptr;
    napi_create_double(env, static_cast<double>(number), &value);
    napi_set_named_property(env, object, name, value);
  }
  return object;
}

}  // namespace
}  // namespace nudgewise::win

extern "C" __declspec(dllexport) napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  using namespace nudgewise::win;
  RegisterModule(env, exports);
  try {
    SimulatedDesktop::shared().show(std::nullopt);
  } catch (...) {
    // Without memory for an empty desktop the worker resolves nothing.
  }
  const napi_property_descriptor controls[] = {
      {"show", nullptr, Guarded<Show, Undefined>, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"takeResolutionCount", nullptr, Guarded<TakeResolutionCount, Undefined>, nullptr, nullptr, nullptr,
       napi_default, nullptr},
      {"takeHookTimings", nullptr, Guarded<TakeHookTimings, Undefined>, nullptr, nullptr, nullptr, napi_default,
       nullptr},
  };
  napi_value simulation = nullptr;
  napi_create_object(env, &simulation);
  napi_define_properties(env, simulation, std::size(controls), controls);
  napi_set_named_property(env, exports, "simulation", simulation);
  return exports;
}
