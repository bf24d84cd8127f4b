// Which text field of which application has the keyboard focus.
//
// One resolver per worker thread; it must be used on the thread that owns
// the UI Automation objects it was given.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nudgewise/deadline.hpp"
#include "nudgewise/element_tree.hpp"
#include "nudgewise/focus_context.hpp"
#include "nudgewise/surrounding_context.hpp"
#include "nudgewise/uia.hpp"

namespace nudgewise::win {

struct ForegroundInfo {
  uia::WindowHandle window = 0;
  uint32_t processId = 0;
  std::string executable;  // file name only, case as the system gives it
  std::string windowTitle;
};

// The text around the selection as TextPattern gives it (UTF-8).
struct TextWindow {
  std::string precedingText;
  std::string selectedText;
  std::string trailingText;
  bool read = false;
};

// A resolution that ran past its time budget; what it found is not to be
// reported.
struct OutOfTime {};

class FocusResolver {
 public:
  // automation and the walkers may be null (UI Automation could not be
  // created): every resolution then finds nothing. All four must outlive
  // the resolver.
  FocusResolver(uia::Automation* automation, uia::TreeWalker* rawViewWalker,
                uia::TreeWalker* contentViewWalker, uia::Desktop& desktop);

  // The focused field, unless it belongs to ignoredExecutable (compared
  // ignoring ASCII case; empty ignores nothing) or to this process.
  std::optional<FocusContext> resolve(std::string_view ignoredExecutable);
  // The same within a budget on the desktop's clock: the walks stop once it
  // has run out, and then the answer is OutOfTime.
  std::expected<std::optional<FocusContext>, OutOfTime> resolveWithin(std::string_view ignoredExecutable,
                                                                      int64_t budgetNanos);

  ForegroundInfo GetForegroundInfo();
  std::string ProcessExeName(uint32_t processId);
  std::optional<FocusContext> resolveFromElement(const uia::ElementPtr& element, const ForegroundInfo& info,
                                                 std::string_view ignoredExecutable);
  // The element, up to two parents, the children of those, and for browsers
  // and Electron applications (deep) a bounded search of editable
  // descendants; each element once. The whole list, as forEachCandidate
  // produces it.
  std::vector<uia::ElementPtr> candidateElements(const uia::ElementPtr& element, bool deep);
  std::optional<FocusContext> tryResolveCandidate(uia::Element& element, const ForegroundInfo& info);
  std::string resolveWindowTitle(uia::Element& element, uia::WindowHandle foregroundWindow);
  std::string cachedSurroundingContext(uia::Element& element, std::string_view elementId,
                                       std::string_view executable);

  uia::ElementPtr parentElement(uia::Element& element) { return tree_.parentElement(element); }
  std::vector<uia::ElementPtr> childElements(uia::Element& element) { return tree_.childElements(element); }
  const SurroundingContextCache& surroundingContextCache() const { return surroundingContextCache_; }

 private:
  // Returns true to end the walk.
  using CandidateVisitor = std::function<bool(const uia::ElementPtr&)>;
  // The candidates in order, each produced only when the ones before it were
  // taken and did not end the walk: a field that qualifies at once costs no
  // walk of the tree around it. Whether the visitor ended the walk.
  bool forEachCandidate(const uia::ElementPtr& element, bool deep, const CandidateVisitor& take);
  bool appendEditableDescendants(const std::vector<uia::ElementPtr>& roots, const CandidateVisitor& append);
  std::optional<FocusContext> resolveFocused(std::string_view ignoredExecutable);

  uia::Automation* automation_;
  uia::TreeWalker* contentViewWalker_;  // kept with the others; the walks use the raw view
  uia::Desktop& desktop_;
  ElementTree tree_;
  SurroundingContextCache surroundingContextCache_;
  // Of the resolution in progress; none outside resolveWithin.
  Deadline deadline_;
};

// Element-level steps of the resolution, exposed for the tests.
bool IsDeepScanProcess(std::string_view executable);
bool looksEditable(uia::Element* element);
TextWindow ReadTextPatternWindow(uia::Element& element);
// The last line of text (after its last line feed) decides: a Hebrew or
// Arabic unit first met from its end makes it right-to-left, a Latin letter
// left-to-right.
bool detectRTL(std::string_view text);
// The direction a UTF-16 unit decides: true for a Hebrew or Arabic unit,
// false for a Latin letter, none for anything else.
std::optional<bool> unitDirectionIsRightToLeft(char16_t unit);
bool ContainsSearchMarker(std::string_view text);
bool ContainsSensitiveMarker(std::string_view text);
// A to Z become a to z; every other byte stays.
std::string AsciiLower(std::string_view text);

}  // namespace nudgewise::win
