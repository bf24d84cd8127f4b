#include "binding.hpp"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "completion/payload.h"
#include "nudgewise/time_limits.hpp"
#include "worker.hpp"

namespace nudgewise::win {
namespace {

// ---- Thread-safe functions -------------------------------------------------
//
// The handles are replaced on the JavaScript thread while the worker
// delivers, and Node-API finalises them when they are released or when the
// environment closes. One mutex orders all of it: a delivery queues only on
// a handle that is still live, and a finalised handle is cleared before its
// memory goes.
std::mutex tsfnMutex;
napi_threadsafe_function focusChangeTsfn = nullptr;
napi_threadsafe_function keyDownTsfn = nullptr;

// The C callback types the slots hold, as in the C interface of the macOS
// library: the payload belongs to the caller for the duration of the call.
using NWFocusChangeCallback = void (*)(const NWFocusContext* context, void* userData);
using NWKeyDownCallback = bool (*)(const NWKeyEvent* event, void* userData);

// The C slots the worker's handlers call; always ForwardFocusChange and
// ForwardKeyDown once a handler was set.
std::atomic<NWFocusChangeCallback> focusChangeCallback{nullptr};
std::atomic<void*> focusChangeUserData{nullptr};
std::atomic<NWKeyDownCallback> keyDownCallback{nullptr};
std::atomic<void*> keyDownUserData{nullptr};

// A focus event waiting in the queue: the record and whether there is no
// context at all (then every field is empty).
struct QueuedFocus {
  NWFocusContext context;
  bool noContext;
};

char* copyOrNull(const char* text) { return text != nullptr ? strdup(text) : nullptr; }

void freeFocusStrings(NWFocusContext& context) {
  for (const char* text : {context.appName, context.bundleIdentifier, context.elementId, context.precedingText,
                           context.trailingText, context.selectedText, context.windowTitle,
                           context.surroundingContext, context.caretQuality}) {
    std::free(const_cast<char*>(text));
  }
}

NWFocusContext* ContextToCStruct(const FocusContext& context) {
  auto* record = static_cast<NWFocusContext*>(std::calloc(1, sizeof(NWFocusContext)));
  if (record == nullptr) return nullptr;
  record->appName = strdup(context.appName.c_str());
  record->bundleIdentifier = strdup(context.bundleIdentifier.c_str());
  record->elementId = strdup(context.elementId.c_str());
  record->precedingText = strdup(context.precedingText.c_str());
  record->trailingText = strdup(context.trailingText.c_str());
  record->selectedText = strdup(context.selectedText.c_str());
  record->windowTitle = strdup(context.windowTitle.c_str());
  record->surroundingContext = strdup(context.surroundingContext.c_str());
  record->caretX = context.caretX;
  record->caretY = context.caretY;
  record->caretWidth = context.caretWidth;
  record->caretHeight = context.caretHeight;
  record->inputX = context.inputX;
  record->inputY = context.inputY;
  record->inputWidth = context.inputWidth;
  record->inputHeight = context.inputHeight;
  record->caretQuality = strdup(context.caretQuality.c_str());
  record->isSecureField = context.isSecureField;
  record->isRtl = context.isRtl;
  return record;
}

void freeFocusRecord(NWFocusContext* record) {
  if (record == nullptr) return;
  freeFocusStrings(*record);
  std::free(record);
}

// ---- Worker side -------------------------------------------------------------

void ForwardFocusChange(const NWFocusContext* context, void*) {
  std::lock_guard lock(tsfnMutex);
  if (focusChangeTsfn == nullptr) return;
  auto* queued = static_cast<QueuedFocus*>(std::calloc(1, sizeof(QueuedFocus)));
  if (queued == nullptr) return;
  if (context == nullptr) {
    queued->noContext = true;
  } else {
    NWFocusContext& copy = queued->context;
    copy.appName = copyOrNull(context->appName);
    copy.bundleIdentifier = copyOrNull(context->bundleIdentifier);
    copy.elementId = copyOrNull(context->elementId);
    copy.precedingText = copyOrNull(context->precedingText);
    copy.trailingText = copyOrNull(context->trailingText);
    copy.selectedText = copyOrNull(context->selectedText);
    copy.windowTitle = copyOrNull(context->windowTitle);
    copy.surroundingContext = copyOrNull(context->surroundingContext);
    copy.caretX = context->caretX;
    copy.caretY = context->caretY;
    copy.caretWidth = context->caretWidth;
    copy.caretHeight = context->caretHeight;
    copy.inputX = context->inputX;
    copy.inputY = context->inputY;
    copy.inputWidth = context->inputWidth;
    copy.inputHeight = context->inputHeight;
    copy.caretQuality = copyOrNull(context->caretQuality);
    copy.isSecureField = context->isSecureField;
    copy.isRtl = context->isRtl;
  }
  if (napi_call_threadsafe_function(focusChangeTsfn, queued, napi_tsfn_nonblocking) != napi_ok) {
    // Closing (the environment is going): the queue did not take the copy.
    freeFocusStrings(queued->context);
    std::free(queued);
  }
}

bool ForwardKeyDown(const NWKeyEvent* event, void*) {
  if (event == nullptr) return false;
  std::lock_guard lock(tsfnMutex);
  if (keyDownTsfn == nullptr) return false;
  auto* copy = static_cast<NWKeyEvent*>(std::calloc(1, sizeof(NWKeyEvent)));
  if (copy == nullptr) return false;
  copy->keyCode = event->keyCode;
  copy->characters = copyOrNull(event->characters);
  copy->cmd = event->cmd;
  copy->ctrl = event->ctrl;
  copy->alt = event->alt;
  copy->shift = event->shift;
  if (napi_call_threadsafe_function(keyDownTsfn, copy, napi_tsfn_nonblocking) != napi_ok) {
    std::free(const_cast<char*>(copy->characters));
    std::free(copy);
  }
  return false;
}

void FocusContextToCallback(const std::optional<FocusContext>& context) {
  NWFocusChangeCallback callback = focusChangeCallback.load();
  if (callback == nullptr) return;
  if (!context) {
    callback(nullptr, focusChangeUserData.load());
    return;
  }
  NWFocusContext* record = ContextToCStruct(*context);
  if (record == nullptr) return;
  callback(record, focusChangeUserData.load());
  freeFocusRecord(record);
}

bool KeyEventToCallback(const KeyEventData& key) {
  NWKeyDownCallback callback = keyDownCallback.load();
  if (callback == nullptr) return false;
  NWKeyEvent event{};
  event.keyCode = key.keyCode;
  event.characters = key.characters.c_str();
  event.cmd = key.cmd;
  event.ctrl = key.ctrl;
  event.alt = key.alt;
  event.shift = key.shift;
  return callback(&event, keyDownUserData.load());
}

// ---- JavaScript side ---------------------------------------------------------
//
// The statuses of creating values and setting properties are not checked:
// they fail only while an exception is pending or the environment closes,
// and then nothing the object would carry can reach JavaScript anyway.

napi_value makeString(napi_env env, const char* text) {
  napi_value value = nullptr;
  napi_create_string_utf8(env, text != nullptr ? text : "", NAPI_AUTO_LENGTH, &value);
  return value;
}

napi_value makeBool(napi_env env, bool flag) {
  napi_value value = nullptr;
  napi_get_boolean(env, flag, &value);
  return value;
}

napi_value makeNumber(napi_env env, double number) {
  napi_value value = nullptr;
  napi_create_double(env, number, &value);
  return value;
}

napi_value undefinedValue(napi_env env) {
  napi_value value = nullptr;
  napi_get_undefined(env, &value);
  return value;
}

napi_value nullValue(napi_env env) {
  napi_value value = nullptr;
  napi_get_null(env, &value);
  return value;
}

napi_value makeRect(napi_env env, double x, double y, double width, double height) {
  napi_value rect = nullptr;
  napi_create_object(env, &rect);
  napi_set_named_property(env, rect, "x", makeNumber(env, x));
  napi_set_named_property(env, rect, "y", makeNumber(env, y));
  napi_set_named_property(env, rect, "width", makeNumber(env, width));
  napi_set_named_property(env, rect, "height", makeNumber(env, height));
  return rect;
}

napi_value makeFocusObject(napi_env env, const NWFocusContext& context) {
  napi_value object = nullptr;
  napi_create_object(env, &object);
  napi_set_named_property(env, object, "appName", makeString(env, context.appName));
  napi_set_named_property(env, object, "bundleIdentifier", makeString(env, context.bundleIdentifier));
  napi_set_named_property(env, object, "elementId", makeString(env, context.elementId));
  napi_set_named_property(env, object, "precedingText", makeString(env, context.precedingText));
  napi_set_named_property(env, object, "trailingText", makeString(env, context.trailingText));
  napi_set_named_property(env, object, "selectedText", makeString(env, context.selectedText));
  napi_set_named_property(env, object, "windowTitle", makeString(env, context.windowTitle));
  napi_set_named_property(env, object, "surroundingContext", makeString(env, context.surroundingContext));
  napi_set_named_property(env, object, "caretQuality", makeString(env, context.caretQuality));
  napi_set_named_property(env, object, "isSecureField", makeBool(env, context.isSecureField));
  napi_set_named_property(env, object, "isRtl", makeBool(env, context.isRtl));
  napi_set_named_property(env, object, "caretRect",
                          makeRect(env, context.caretX, context.caretY, context.caretWidth, context.caretHeight));
  napi_set_named_property(env, object, "inputRect",
                          makeRect(env, context.inputX, context.inputY, context.inputWidth, context.inputHeight));
  return object;
}

// NULL gives null; a record gives the focus object, and the record is freed.
napi_value FocusContextToJs(napi_env env, NWFocusContext* record) {
  if (record == nullptr) return nullValue(env);
  napi_value object = makeFocusObject(env, *record);
  freeFocusRecord(record);
  return object;
}

// Calls a handler with one argument; an exception it throws is dropped, so
// that later events still arrive.
void callHandler(napi_env env, napi_value handler, napi_value argument) {
  napi_value result = nullptr;
  if (napi_call_function(env, undefinedValue(env), handler, 1, &argument, &result) == napi_pending_exception) {
    napi_value exception = nullptr;
    napi_get_and_clear_last_exception(env, &exception);
  }
}

void EmitFocusChangeToJs(napi_env env, napi_value handler, void*, void* data) {
  auto* queued = static_cast<QueuedFocus*>(data);
  if (queued == nullptr) return;
  // Without an environment (it is closing) the event is only freed.
  if (env != nullptr && handler != nullptr) {
    callHandler(env, handler, queued->noContext ? nullValue(env) : makeFocusObject(env, queued->context));
  }
  freeFocusStrings(queued->context);
  std::free(queued);
}

void EmitKeyDownToJs(napi_env env, napi_value handler, void*, void* data) {
  auto* event = static_cast<NWKeyEvent*>(data);
  if (event == nullptr) return;
  if (env != nullptr && handler != nullptr) {
    napi_value key = nullptr;
    napi_create_object(env, &key);
    napi_value code = nullptr;
    napi_create_uint32(env, event->keyCode, &code);
    napi_set_named_property(env, key, "keyCode", code);
    napi_set_named_property(env, key, "characters", makeString(env, event->characters));
    napi_set_named_property(env, key, "cmd", makeBool(env, event->cmd));
    napi_set_named_property(env, key, "ctrl", makeBool(env, event->ctrl));
    napi_set_named_property(env, key, "alt", makeBool(env, event->alt));
    napi_set_named_property(env, key, "shift", makeBool(env, event->shift));
    callHandler(env, handler, key);
  }
  std::free(const_cast<char*>(event->characters));
  std::free(event);
}

// What the finaliser of one thread-safe function needs: the slot that may
// still hold it.
struct Registration {
  napi_threadsafe_function* slot;
  napi_threadsafe_function handle;
};

// Runs when Node-API finalises a thread-safe function, after its release or
// as the environment closes: from then on no delivery may queue on it.
void ForgetThreadsafeFunction(napi_env, void* data, void*) {
  auto* registration = static_cast<Registration*>(data);
  try {
    std::lock_guard lock(tsfnMutex);
    if (*registration->slot == registration->handle) *registration->slot = nullptr;
  } catch (const std::system_error&) {
    // The lock cannot fail on a mutex this module owns; nothing may leave
    // a finaliser all the same.
  }
  delete registration;
}

// Releases the slot's thread-safe function (events already queued on it are
// still delivered) and creates one for handler; a handler that is not a
// function leaves the slot empty, so deliveries are dropped until a later call.
void replaceThreadsafeFunction(napi_env env, napi_value handler, napi_threadsafe_function& slot,
                               const char* resourceName, napi_threadsafe_function_call_js emit) {
  napi_threadsafe_function previous = nullptr;
  {
    std::lock_guard lock(tsfnMutex);
    previous = std::exchange(slot, nullptr);
  }
  // Outside the lock: the release may finalise, and the finaliser takes it.
  if (previous != nullptr) napi_release_threadsafe_function(previous, napi_tsfn_release);

  napi_valuetype type = napi_undefined;
  if (handler == nullptr || napi_typeof(env, handler, &type) != napi_ok || type != napi_function) return;
  auto* registration = new Registration{&slot, nullptr};
  napi_threadsafe_function created = nullptr;
  if (napi_create_threadsafe_function(env, handler, nullptr, makeString(env, resourceName), 0, 1, registration,
                                      ForgetThreadsafeFunction, nullptr, emit, &created) != napi_ok) {
    delete registration;
    return;
  }
  // Never keeps the host's event loop alive.
  napi_unref_threadsafe_function(env, created);
  std::lock_guard lock(tsfnMutex);
  registration->handle = created;
  slot = created;
}

// ---- Arguments -----------------------------------------------------------------

struct Arguments {
  size_t count = 0;
  napi_value values[2] = {};
};

Arguments readArguments(napi_env env, napi_callback_info info, size_t wanted) {
  Arguments arguments;
  arguments.count = wanted;
  if (napi_get_cb_info(env, info, &arguments.count, arguments.values, nullptr, nullptr) != napi_ok) {
    arguments.count = 0;
  }
  if (arguments.count > wanted) arguments.count = wanted;
  return arguments;
}

napi_valuetype typeOf(napi_env env, const Arguments& arguments, size_t index) {
  napi_valuetype type = napi_undefined;
  if (index < arguments.count && napi_typeof(env, arguments.values[index], &type) != napi_ok) type = napi_undefined;
  return index < arguments.count ? type : napi_undefined;
}

// A finite number that fits a 32-bit signed integer once truncated toward
// zero; anything else is absent.
std::optional<int32_t> int32Argument(napi_env env, const Arguments& arguments, size_t index) {
  if (typeOf(env, arguments, index) != napi_number) return std::nullopt;
  double number = 0;
  if (napi_get_value_double(env, arguments.values[index], &number) != napi_ok) return std::nullopt;
  if (!std::isfinite(number)) return std::nullopt;
  number = std::trunc(number);
  if (number < std::numeric_limits<int32_t>::min() || number > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(number);
}

bool boolArgument(napi_env env, const Arguments& arguments, size_t index, bool fallback) {
  if (typeOf(env, arguments, index) != napi_boolean) return fallback;
  bool flag = fallback;
  if (napi_get_value_bool(env, arguments.values[index], &flag) != napi_ok) return fallback;
  return flag;
}

std::optional<std::string> stringArgument(napi_env env, const Arguments& arguments, size_t index) {
  if (typeOf(env, arguments, index) != napi_string) return std::nullopt;
  size_t length = 0;
  if (napi_get_value_string_utf8(env, arguments.values[index], nullptr, 0, &length) != napi_ok) return std::nullopt;
  std::string text(length, '\0');
  size_t copied = 0;
  if (napi_get_value_string_utf8(env, arguments.values[index], text.data(), length + 1, &copied) != napi_ok) {
    return std::nullopt;
  }
  text.resize(copied);
  return text;
}

// ---- The worker ------------------------------------------------------------------

// Posts a command when the worker runs and has its window; the command is
// dropped otherwise.
bool postToWorker(UINT message, WPARAM wParam = 0) {
  Worker& worker = GetWorker();
  HWND window = worker.window();
  return worker.running() && window != nullptr && PostMessageW(window, message, wParam, 0);
}

// Posts a command to the hook's thread when the worker runs and has its
// window, as commands to the worker itself; dropped otherwise.
bool postToHook(UINT message, WPARAM wParam = 0) {
  Worker& worker = GetWorker();
  return worker.running() && worker.window() != nullptr && worker.postToHook(message, wParam);
}

// Sends a command and waits for its result, within the command time-out;
// none when the worker did not take it in time (it then never carries it
// out) or has no window.
template <typename Command>
auto sendToWorker(UINT message, const std::shared_ptr<Command>& command)
    -> decltype(command->takeResult(std::chrono::milliseconds())) {
  HWND window = GetWorker().window();
  if (window == nullptr) return std::nullopt;
  auto box = std::make_unique<SentCommandBox<Command>>(command);
  DWORD_PTR unused = 0;
  // Whether or not the send completes, the message is the worker's now: it
  // frees the box when it handles the message (a message that can no longer
  // be delivered, to a window that is gone, leaves the box behind).
  SendMessageTimeoutW(window, message, 0, reinterpret_cast<LPARAM>(box.release()), SMTO_NORMAL,
                      limits::commandTimeoutMs, &unused);
  // A command the worker began in time is finished within its own bounds.
  return command->takeResult(std::chrono::milliseconds(limits::commandTimeoutMs));
}

void SetIgnoredIdentifier(const char* identifier) {
  auto copy = std::make_unique<std::string>(identifier != nullptr ? identifier : "");
  GetWorker().EnsureStarted();
  if (postToWorker(MsgSetIgnoredIdentifier, reinterpret_cast<WPARAM>(copy.get()))) copy.release();
}

// ---- The twelve functions ----------------------------------------------------------

constexpr int32_t defaultPollIntervalMs = 80;

napi_value IsAccessibilityTrusted(napi_env env, napi_callback_info) {
  GetWorker();
  return makeBool(env, true);
}

napi_value StartFocusPolling(napi_env env, napi_callback_info info) {
  const Arguments arguments = readArguments(env, info, 1);
  const int32_t interval = int32Argument(env, arguments, 0).value_or(defaultPollIntervalMs);
  Worker& worker = GetWorker();
  worker.EnsureStarted();
  postToWorker(MsgStartFocusPolling, static_cast<WPARAM>(static_cast<uint32_t>(interval)));
  return undefinedValue(env);
}

napi_value StopFocusPolling(napi_env env, napi_callback_info) {
  postToWorker(MsgStopFocusPolling);
  return undefinedValue(env);
}

napi_value StartKeyboardHook(napi_env env, napi_callback_info) {
  GetWorker().EnsureStarted();
  postToHook(MsgStartKeyboardHook);
  return undefinedValue(env);
}

napi_value StopKeyboardHook(napi_env env, napi_callback_info) {
  postToHook(MsgStopKeyboardHook);
  return undefinedValue(env);
}

napi_value SetConsumeKeys(napi_env env, napi_callback_info info) {
  const Arguments arguments = readArguments(env, info, 1);
  const bool consume = boolArgument(env, arguments, 0, false);
  postToHook(MsgSetConsumeKeys, consume ? 1 : 0);
  return undefinedValue(env);
}

napi_value OnFocusChange(napi_env env, napi_callback_info info) {
  const Arguments arguments = readArguments(env, info, 1);
  replaceThreadsafeFunction(env, arguments.count > 0 ? arguments.values[0] : nullptr, focusChangeTsfn,
                            "focusChange", EmitFocusChangeToJs);
  focusChangeUserData.store(nullptr);
  focusChangeCallback.store(ForwardFocusChange);
  GetWorker().setFocusHandler(FocusContextToCallback);
  return undefinedValue(env);
}

napi_value OnKeyDown(napi_env env, napi_callback_info info) {
  const Arguments arguments = readArguments(env, info, 1);
  replaceThreadsafeFunction(env, arguments.count > 0 ? arguments.values[0] : nullptr, keyDownTsfn, "keyDown",
                            EmitKeyDownToJs);
  keyDownUserData.store(nullptr);
  keyDownCallback.store(ForwardKeyDown);
  GetWorker().setKeyHandler(KeyEventToCallback);
  return undefinedValue(env);
}

napi_value InsertText(napi_env env, napi_callback_info info) {
  const Arguments arguments = readArguments(env, info, 1);
  std::optional<std::string> text = stringArgument(env, arguments, 0);
  if (!text) return makeBool(env, false);
  GetWorker().EnsureStarted();
  auto command = std::make_shared<InsertCommand>();
  command->text = std::move(*text);
  return makeBool(env, sendToWorker(MsgInsertText, command).value_or(false));
}

napi_value SampleScreenColor(napi_env env, napi_callback_info info) {
  const Arguments arguments = readArguments(env, info, 2);
  const std::optional<int32_t> x = int32Argument(env, arguments, 0);
  const std::optional<int32_t> y = int32Argument(env, arguments, 1);
  uint32_t color = 0xFFFFFF;
  if (x && y) {
    if (HDC screen = GetDC(nullptr)) {
      const COLORREF pixel = GetPixel(screen, *x, *y);
      ReleaseDC(nullptr, screen);
      if (pixel != CLR_INVALID) color = GetRValue(pixel) * 65536u + GetGValue(pixel) * 256u + GetBValue(pixel);
    }
  }
  char text[8];
  std::snprintf(text, sizeof text, "#%06X", static_cast<unsigned>(color));
  return makeString(env, text);
}

napi_value RefreshFocusNow(napi_env env, napi_callback_info) {
  GetWorker().EnsureStarted();
  const std::optional<FocusContext> context =
      sendToWorker(MsgRefreshFocusNow, std::make_shared<RefreshCommand>()).value_or(std::nullopt);
  return FocusContextToJs(env, context ? ContextToCStruct(*context) : nullptr);
}

napi_value SetIgnoredBundleIdentifier(napi_env env, napi_callback_info info) {
  const Arguments arguments = readArguments(env, info, 1);
  const std::optional<std::string> identifier = stringArgument(env, arguments, 0);
  SetIgnoredIdentifier(identifier ? identifier->c_str() : nullptr);
  return undefinedValue(env);
}

// The host environment closes: stop the hook and polling. The thread-safe
// functions have been finalised by then (their finalisers cleared the slots).
void EnvCleanupHook(void*) {
  try {
    postToHook(MsgStopKeyboardHook);
    postToWorker(MsgStopFocusPolling);
  } catch (...) {
    // The worker could not even be made: there is nothing to stop.
  }
}

napi_property_descriptor method(const char* name, napi_callback function) {
  return {name, nullptr, function, nullptr, nullptr, nullptr, napi_enumerable, nullptr};
}

// The failure values of the functions that give a value.
napi_value falseValue(napi_env env) { return makeBool(env, false); }
napi_value trueValue(napi_env env) { return makeBool(env, true); }
napi_value whiteColor(napi_env env) { return makeString(env, "#FFFFFF"); }

}  // namespace

napi_value Undefined(napi_env env) { return undefinedValue(env); }

napi_value RegisterModule(napi_env env, napi_value exports) {
  napi_add_env_cleanup_hook(env, EnvCleanupHook, nullptr);
  const napi_property_descriptor functions[] = {
      method("isAccessibilityTrusted", Guarded<IsAccessibilityTrusted, trueValue>),
      method("startFocusPolling", Guarded<StartFocusPolling, Undefined>),
      method("stopFocusPolling", Guarded<StopFocusPolling, Undefined>),
      method("startKeyboardHook", Guarded<StartKeyboardHook, Undefined>),
      method("stopKeyboardHook", Guarded<StopKeyboardHook, Undefined>),
      method("setConsumeKeys", Guarded<SetConsumeKeys, Undefined>),
      method("onFocusChange", Guarded<OnFocusChange, Undefined>),
      method("onKeyDown", Guarded<OnKeyDown, Undefined>),
      method("insertText", Guarded<InsertText, falseValue>),
      method("sampleScreenColor", Guarded<SampleScreenColor, whiteColor>),
      method("refreshFocusNow", Guarded<RefreshFocusNow, nullValue>),
      method("setIgnoredBundleIdentifier", Guarded<SetIgnoredBundleIdentifier, Undefined>),
  };
  napi_define_properties(env, exports, std::size(functions), functions);
  return exports;
}

}  // namespace nudgewise::win
