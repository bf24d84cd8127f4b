// The simulated desktop the test build of the module resolves focus in. The
// tests change it from JavaScript while the worker polls it, so every use
// holds its mutex.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "nudgewise/focus_resolver.hpp"
#include "nudgewise/uia_sim.hpp"

namespace nudgewise::win {

// One focused edit field in a window of the foreground application.
struct SimulatedField {
  std::string executable = "notepad.exe";
  std::string windowTitle = "Untitled";
  std::string name;
  std::string document;
  int32_t selectionStart = 0;
  int32_t selectionEnd = 0;
  // The caret rectangle TextPattern2 reports: left, top, height.
  double caretX = 0;
  double caretY = 0;
  double caretHeight = 0;
  uia::Rect fieldRect{100, 200, 400, 260};
  bool isPassword = false;
  int32_t identity = 1;  // the element's runtime identifier is {42, identity}
  // How long every call on the field takes, as in a hung application.
  int32_t answerDelayMs = 0;
};

class SimulatedDesktop {
 public:
  static SimulatedDesktop& shared();

  // A new desktop with the field focused, or with nothing focused.
  void show(const std::optional<SimulatedField>& field);
  // Within the worker's budget, on the machine's clock.
  std::expected<std::optional<FocusContext>, OutOfTime> resolve(std::string_view ignoredExecutable);
  // How many resolutions looked at the foreground window since the last call.
  std::size_t takeResolutionCount();

 private:
  std::mutex mutex_;
  std::unique_ptr<uia::sim::World> world_;
  std::unique_ptr<FocusResolver> resolver_;
};

}  // namespace nudgewise::win
