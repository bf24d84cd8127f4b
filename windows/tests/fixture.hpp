// A simulated desktop with one foreground window and a resolver over it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "nudgewise/focus_resolver.hpp"
#include "nudgewise/uia_sim.hpp"

namespace nudgewise::win::testing {

namespace ct = uia::control_type;

inline constexpr uia::WindowHandle foregroundWindow = 0x1234;
inline constexpr uint32_t foregroundProcess = 4321;

// The context as the whole candidate list, built first and then tried in
// order, gives it: what the resolver's lazy walk must give too. A resolver
// of its own, so that neither finds the other's surrounding text cached.
inline std::optional<FocusContext> eagerWalkContext(uia::sim::World& world, std::string_view ignored) {
  FocusResolver resolver{&world.automation(), &world.rawWalker(), &world.contentWalker(), world.desktop()};
  const ForegroundInfo info = resolver.GetForegroundInfo();
  if (info.processId == 0 || info.processId == world.desktop().currentProcessId()) return std::nullopt;
  if (!info.executable.empty() && !ignored.empty() && AsciiLower(info.executable) == AsciiLower(ignored)) {
    return std::nullopt;
  }
  auto element = world.automation().focusedElement();
  if (!element) return std::nullopt;
  for (auto& candidate : resolver.candidateElements(element, IsDeepScanProcess(info.executable))) {
    if (auto context = resolver.tryResolveCandidate(*candidate, info)) return context;
  }
  return std::nullopt;
}

struct Desk {
  uia::sim::World world;
  FocusResolver resolver{&world.automation(), &world.rawWalker(), &world.contentWalker(), world.desktop()};

  explicit Desk(std::string executable = "notepad.exe", std::string title = "Untitled") {
    world.setForeground(foregroundWindow, foregroundProcess, "C:\\Program Files\\App\\" + executable,
                        std::move(title));
  }
  int add(int parent, uia::sim::NodeSpec spec) { return world.add(parent, std::move(spec)); }

  // resolver.resolve, checked against the eager walk over the same desktop.
  std::optional<FocusContext> resolve(std::string_view ignored = "") {
    const std::optional<FocusContext> eager = eagerWalkContext(world, ignored);
    std::optional<FocusContext> context = resolver.resolve(ignored);
    EXPECT_EQ(context, eager) << "the lazy walk and the whole list disagree";
    return context;
  }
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
