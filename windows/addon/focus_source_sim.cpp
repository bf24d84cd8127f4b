#include "focus_source_sim.hpp"

#include "focus_source.hpp"
#include "nudgewise/time_limits.hpp"

namespace nudgewise::win {
namespace {

constexpr uia::WindowHandle foregroundWindow = 0x1234;
constexpr uint32_t foregroundProcess = 4321;

class SimFocusSource final : public FocusSource {
 public:
  std::expected<std::optional<FocusContext>, OutOfTime> resolve(std::string_view ignoredExecutable) override {
    return SimulatedDesktop::shared().resolve(ignoredExecutable);
  }
};

}  // namespace

std::unique_ptr<FocusSource> MakeFocusSource() { return std::make_unique<SimFocusSource>(); }

SimulatedDesktop& SimulatedDesktop::shared() {
  // Never destroyed: the worker may still resolve while the process ends.
  static SimulatedDesktop* desktop = new SimulatedDesktop();
  return *desktop;
}

void SimulatedDesktop::show(const std::optional<SimulatedField>& field) {
  auto world = std::make_unique<uia::sim::World>();
  // A slow field blocks the worker as a hung application would.
  world->useRealTime();
  if (field) {
    world->setForeground(foregroundWindow, foregroundProcess, "C:\\Apps\\" + field->executable,
                         field->windowTitle);
    uia::sim::NodeSpec window;
    window.controlType = uia::control_type::Window;
    window.name = field->windowTitle;
    const int windowNode = world->add(-1, window);

    uia::sim::NodeSpec edit;
    edit.controlType = uia::control_type::Edit;
    edit.name = field->name;
    edit.rect = field->fieldRect;
    edit.isPassword = field->isPassword;
    edit.runtimeId = std::vector<int32_t>{42, field->identity};
    edit.answerNanos = int64_t{field->answerDelayMs} * 1'000'000;
    const int32_t caret = field->selectionEnd;
    const double x = field->caretX, y = field->caretY, height = field->caretHeight;
    edit.text = uia::sim::TextSpec{Utf8ToWide(field->document),
                                   std::pair{field->selectionStart, field->selectionEnd}, caret,
                                   [x, y, height](int32_t start, int32_t end) {
                                     return start == end ? std::vector<double>{x, y, 0, height}
                                                         : std::vector<double>{};
                                   },
                                   /*measuresDegenerateRanges=*/true};
    world->setFocus(world->add(windowNode, edit));
  } else {
    world->setForeground(foregroundWindow, foregroundProcess, "C:\\Apps\\explorer.exe", "Desktop");
  }
  auto resolver = std::make_unique<FocusResolver>(&world->automation(), &world->rawWalker(),
                                                  &world->contentWalker(), world->desktop());
  std::lock_guard lock(mutex_);
  resolver_ = std::move(resolver);
  world_ = std::move(world);
}

std::expected<std::optional<FocusContext>, OutOfTime> SimulatedDesktop::resolve(
    std::string_view ignoredExecutable) {
  std::lock_guard lock(mutex_);
  if (!resolver_) return std::nullopt;
  return resolver_->resolveWithin(ignoredExecutable, limits::resolutionBudgetMs * 1'000'000);
}

std::size_t SimulatedDesktop::takeResolutionCount() {
  std::lock_guard lock(mutex_);
  if (!world_) return 0;
  const std::size_t count = world_->count("GetForegroundWindow");
  world_->clearCalls();
  return count;
}

}  // namespace nudgewise::win
