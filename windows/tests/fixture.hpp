// A simulated desktop with one foreground window and a resolver over it.
#pragma once

#include <string>

#include "nudgewise/focus_resolver.hpp"
#include "nudgewise/uia_sim.hpp"

namespace nudgewise::win::testing {

namespace ct = uia::control_type;

inline constexpr uia::WindowHandle foregroundWindow = 0x1234;
inline constexpr uint32_t foregroundProcess = 4321;

struct Desk {
  uia::sim::World world;
  FocusResolver resolver{&world.automation(), &world.rawWalker(), &world.contentWalker(), world.desktop()};

  explicit Desk(std::string executable = "notepad.exe", std::string title = "Untitled") {
    world.setForeground(foregroundWindow, foregroundProcess, "C:\\Program Files\\App\\" + executable,
                        std::move(title));
  }
  int add(int parent, uia::sim::NodeSpec spec) { return world.add(parent, std::move(spec)); }
};

// An edit control with a document and a bare caret at offset caret.
inline uia::sim::NodeSpec editWithCaret(std::string document, int32_t caret) {
  uia::sim::NodeSpec spec;
  spec.controlType = ct::Edit;
  spec.rect = {100, 200, 400, 260};
  spec.text = uia::sim::TextSpec{Utf8ToWide(document), std::pair{caret, caret}, std::nullopt, {}};
  return spec;
}

inline uia::sim::NodeSpec named(int32_t controlType, std::string name) {
  uia::sim::NodeSpec spec;
  spec.controlType = controlType;
  spec.name = std::move(name);
  return spec;
}

}  // namespace nudgewise::win::testing
