// Where the worker's focus comes from: UI Automation in the module, the
// simulated UI Automation in the test build of the module. Made and destroyed
// on the worker thread, inside its COM apartment.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "nudgewise/focus_context.hpp"
#include "nudgewise/focus_resolver.hpp"

namespace nudgewise::win {

class FocusSource {
 public:
  virtual ~FocusSource() = default;
  // The focused field, unless it belongs to ignoredExecutable; OutOfTime
  // when the resolution ran past its budget (limits::resolutionBudgetMs).
  virtual std::expected<std::optional<FocusContext>, OutOfTime> resolve(std::string_view ignoredExecutable) = 0;
};

// Creates the UI Automation client, its walkers and the resolver over them.
// When UI Automation cannot be created, the source finds nothing.
std::unique_ptr<FocusSource> MakeFocusSource();

}  // namespace nudgewise::win
