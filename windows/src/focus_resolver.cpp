#include "nudgewise/focus_resolver.hpp"

#include <deque>
#include <utility>

#include "classify.hpp"
#include "identity_set.hpp"
#include "nudgewise/caret.hpp"

namespace nudgewise::win {
namespace {

namespace ct = uia::control_type;

constexpr int32_t windowTextCapacity = 512;   // UTF-16 units, terminator included
constexpr int32_t imagePathCapacity = 260;    // UTF-16 units
constexpr int32_t textWindowUnits = 4096;     // each side of the selection
constexpr int candidateParents = 2;
constexpr int scanVisitLimit = 200;
constexpr int scanFindLimit = 12;
constexpr int scanDepthLimit = 6;
constexpr int titleWalkElements = 15;         // the element and 14 ancestors

bool isAcceptedType(int32_t type) { return type == ct::ComboBox || type == ct::Edit || type == ct::Document; }

bool isRejectedType(int32_t type) {
  return type == ct::Button || type == ct::Hyperlink || type == ct::Image || type == ct::MenuItem ||
         type == ct::Text;
}

bool isIgnored(std::string_view executable, std::string_view ignoredExecutable) {
  return !executable.empty() && !ignoredExecutable.empty() && AsciiLower(executable) == AsciiLower(ignoredExecutable);
}

std::string rangeText(uia::TextRange& range, int32_t maxLength) {
  auto text = range.text(maxLength);
  return text ? WideToUtf8(*text) : std::string();
}

// The at most textWindowUnits units that end where the selection starts.
// The range is first narrowed to that many characters before the selection
// (a character is at least one unit), so a long document is never copied
// whole.
std::string textBefore(uia::TextRange& document, uia::TextRange& selected) {
  auto before = document.clone();
  if (!before) return {};
  before->moveEndpointByRange(uia::Endpoint::End, selected, uia::Endpoint::Start);
  before->moveEndpointByRange(uia::Endpoint::Start, selected, uia::Endpoint::Start);
  // A provider that cannot move by characters gets the whole text before
  // the selection, cut below.
  if (!before->moveEndpointByUnit(uia::Endpoint::Start, uia::TextUnit::Character, -textWindowUnits)) {
    before->moveEndpointByRange(uia::Endpoint::Start, document, uia::Endpoint::Start);
  }
  auto text = before->text(-1);
  if (!text) return {};
  WideStringView units(*text);
  if (units.size() > static_cast<std::size_t>(textWindowUnits)) units.remove_prefix(units.size() - textWindowUnits);
  return WideToUtf8(units);
}

std::string textAfter(uia::TextRange& document, uia::TextRange& selected) {
  auto after = document.clone();
  if (!after) return {};
  after->moveEndpointByRange(uia::Endpoint::Start, selected, uia::Endpoint::End);
  return rangeText(*after, textWindowUnits);
}

}  // namespace

FocusResolver::FocusResolver(uia::Automation* automation, uia::TreeWalker* rawViewWalker,
                             uia::TreeWalker* contentViewWalker, uia::Desktop& desktop)
    : automation_(automation), contentViewWalker_(contentViewWalker), desktop_(desktop), tree_(rawViewWalker) {}

// A resolution may run inside another on the same thread: a wait for an
// application's answer lets the worker handle a sent command (a refresh)
// meanwhile. Each keeps its own deadline and gives the outer one back.
std::optional<FocusContext> FocusResolver::resolve(std::string_view ignoredExecutable) {
  const Deadline outer = std::exchange(deadline_, Deadline());
  std::optional<FocusContext> context = resolveFocused(ignoredExecutable);
  deadline_ = outer;
  return context;
}

std::expected<std::optional<FocusContext>, OutOfTime> FocusResolver::resolveWithin(std::string_view ignoredExecutable,
                                                                                   int64_t budgetNanos) {
  const Deadline outer = std::exchange(deadline_, Deadline(desktop_, budgetNanos));
  std::optional<FocusContext> context = resolveFocused(ignoredExecutable);
  const bool late = deadline_.passed();
  deadline_ = outer;
  if (late) return std::unexpected(OutOfTime{});
  return context;
}

std::optional<FocusContext> FocusResolver::resolveFocused(std::string_view ignoredExecutable) {
  const ForegroundInfo info = GetForegroundInfo();
  if (info.processId == 0) return std::nullopt;
  // Both before UI Automation is asked anything. The host's own windows are
  // answered by its UI thread, which may be the very thread waiting for this
  // resolution (refreshFocusNow): asking it would wait out every time-out.
  if (isIgnored(info.executable, ignoredExecutable)) return std::nullopt;
  if (info.processId == desktop_.currentProcessId()) return std::nullopt;
  if (!automation_) return std::nullopt;
  auto element = automation_->focusedElement();
  if (!element || deadline_.passed()) return std::nullopt;
  return resolveFromElement(element, info, ignoredExecutable);
}

ForegroundInfo FocusResolver::GetForegroundInfo() {
  ForegroundInfo info;
  info.window = desktop_.foregroundWindow();
  if (!info.window) return info;
  info.processId = desktop_.windowProcessId(info.window);
  if (info.processId) info.executable = ProcessExeName(info.processId);
  info.windowTitle = WideToUtf8(desktop_.windowText(info.window, windowTextCapacity));
  return info;
}

std::string FocusResolver::ProcessExeName(uint32_t processId) {
  auto path = desktop_.processImagePath(processId, imagePathCapacity);
  if (!path) return {};
  WideStringView name(*path);
  for (std::size_t i = name.size(); i > 0; --i) {
    if (name[i - 1] == WideChar('\\') || name[i - 1] == WideChar('/')) {
      name.remove_prefix(i);
      break;
    }
  }
  return WideToUtf8(name);
}

std::optional<FocusContext> FocusResolver::resolveFromElement(const uia::ElementPtr& element,
                                                              const ForegroundInfo& info,
                                                              std::string_view ignoredExecutable) {
  if (isIgnored(info.executable, ignoredExecutable)) return std::nullopt;
  std::optional<FocusContext> context;
  forEachCandidate(element, IsDeepScanProcess(info.executable), [&](const uia::ElementPtr& candidate) {
    context = tryResolveCandidate(*candidate, info);
    return context.has_value();
  });
  return context;
}

std::vector<uia::ElementPtr> FocusResolver::candidateElements(const uia::ElementPtr& element, bool deep) {
  std::vector<uia::ElementPtr> list;
  forEachCandidate(element, deep, [&](const uia::ElementPtr& candidate) {
    list.push_back(candidate);
    return false;
  });
  return list;
}

bool FocusResolver::forEachCandidate(const uia::ElementPtr& element, bool deep, const CandidateVisitor& take) {
  if (!element) return false;
  IdentitySet added;
  // An element without an identity, or seen before, is dropped. A spent
  // budget ends the walk before the next element is asked anything.
  const CandidateVisitor append = [&](const uia::ElementPtr& candidate) {
    if (deadline_.passed()) return true;
    const std::string identity = elementIdentity(*candidate);
    return !identity.empty() && added.insert(identity) && take(candidate);
  };
  if (append(element)) return true;
  std::vector<uia::ElementPtr> roots{element};
  for (int i = 0; i < candidateParents; ++i) {
    auto parent = parentElement(*roots.back());
    if (!parent) break;
    if (append(parent)) return true;
    roots.push_back(std::move(parent));
  }
  for (auto& root : roots) {
    for (auto child = tree_.firstChildElement(*root); child; child = tree_.nextSiblingElement(*child)) {
      if (append(child)) return true;
    }
  }
  return deep && appendEditableDescendants(roots, append);
}

// Breadth first, as if every visited element queued all its children; but a
// queued element's children are fetched one at a time when their turn
// comes, so the walk asks for no sibling it will not visit (each one is a
// cross-process call).
bool FocusResolver::appendEditableDescendants(const std::vector<uia::ElementPtr>& roots,
                                              const CandidateVisitor& append) {
  struct Entry {
    uia::ElementPtr element;  // a root to visit, or the parent whose children are next
    int depth;                // of the element, or of the children
    bool children;
    uia::ElementPtr last;     // the child visited last
  };
  std::deque<Entry> queue;
  for (auto& root : roots) queue.push_back({root, 0, false, nullptr});
  IdentitySet visitedIdentities;
  int visited = 0;
  int found = 0;
  while (!queue.empty() && visited < scanVisitLimit && found < scanFindLimit) {
    if (deadline_.passed()) return true;
    Entry& front = queue.front();
    uia::ElementPtr element;
    const int depth = front.depth;
    if (!front.children) {
      element = std::move(front.element);
      queue.pop_front();
    } else {
      element = front.last ? tree_.nextSiblingElement(*front.last) : tree_.firstChildElement(*front.element);
      if (!element) {
        queue.pop_front();
        continue;
      }
      front.last = element;
    }
    if (!visitedIdentities.insert(elementIdentity(*element))) continue;
    ++visited;
    // Counted as found also when it was a candidate already.
    if (looksEditable(element.get())) {
      ++found;
      if (append(element)) return true;
    }
    if (depth < scanDepthLimit) queue.push_back({std::move(element), depth + 1, true, nullptr});
  }
  return false;
}

std::optional<FocusContext> FocusResolver::tryResolveCandidate(uia::Element& element, const ForegroundInfo& info) {
  const int32_t type = ElementControlType(element);
  if (!isAcceptedType(type)) {
    if (isRejectedType(type)) return std::nullopt;
    if (!element.hasPattern(uia::PatternId::Text) && !element.hasPattern(uia::PatternId::Value)) {
      return std::nullopt;
    }
  }

  // Between the steps that ask the element several things: an element that
  // answers slowly is left once the budget is spent.
  if (deadline_.passed()) return std::nullopt;
  // Asking for a pattern the element lacks fails, so each read doubles as
  // the test for its pattern.
  TextWindow text = ReadTextPatternWindow(element);
  if (!text.read) {
    // The caret is taken to be at the end of the value.
    text = TextWindow{ElementValue(element), {}, {}, true};
    if (text.precedingText.empty()) return std::nullopt;
  }

  if (deadline_.passed()) return std::nullopt;
  const uia::Rect input = element.boundingRectangle().value_or(uia::Rect{});
  CaretGeometryResult caret = resolveCaretRect(element, input, text.precedingText);
  if (!caret.found) {
    if (input.left >= input.right || input.top >= input.bottom) return std::nullopt;
    caret = {static_cast<double>(input.left), static_cast<double>(input.top), 2,
             static_cast<double>(input.bottom - input.top), "estimated", true};
  }

  if (deadline_.passed()) return std::nullopt;
  const std::string name = ElementName(element);
  auto automationIdWide = element.automationId();
  const std::string automationId = automationIdWide ? WideToUtf8(*automationIdWide) : std::string();
  if (ContainsSearchMarker(name) || ContainsSearchMarker(automationId)) return std::nullopt;

  FocusContext context = InitFocusContext();
  context.isSecureField = element.isPassword().value_or(false) || ContainsSensitiveMarker(name) ||
                          ContainsSensitiveMarker(automationId);
  // A secret field is reported so the host knows not to complete in it, but
  // what was typed into it never leaves the resolver.
  if (context.isSecureField) text = TextWindow{{}, {}, {}, true};
  context.appName = info.executable;
  context.bundleIdentifier = info.executable;
  context.elementId = info.executable + "-" + elementIdentity(element);
  context.precedingText = std::move(text.precedingText);
  context.trailingText = std::move(text.trailingText);
  context.selectedText = std::move(text.selectedText);
  context.isRtl = detectRTL(context.precedingText);
  context.windowTitle = resolveWindowTitle(element, info.window);
  context.surroundingContext = cachedSurroundingContext(element, context.elementId, info.executable);
  context.caretX = caret.x;
  context.caretY = caret.y;
  context.caretWidth = caret.width;
  context.caretHeight = caret.height;
  context.inputX = input.left;
  context.inputY = input.top;
  context.inputWidth = input.right - input.left;
  context.inputHeight = input.bottom - input.top;
  context.caretQuality = std::move(caret.caretQuality);
  return context;
}

std::string FocusResolver::resolveWindowTitle(uia::Element& element, uia::WindowHandle foregroundWindow) {
  if (foregroundWindow) {
    WideString title = desktop_.windowText(foregroundWindow, windowTextCapacity);
    if (!title.empty()) return WideToUtf8(title);
  }
  uia::Element* at = &element;
  uia::ElementPtr held;
  for (int i = 0; i < titleWalkElements; ++i) {
    if (ElementControlType(*at) == ct::Window) return ElementName(*at);
    if (i + 1 == titleWalkElements) break;
    held = parentElement(*at);
    if (!held) break;
    at = held.get();
  }
  return {};
}

std::string FocusResolver::cachedSurroundingContext(uia::Element& element, std::string_view elementId,
                                                    std::string_view executable) {
  return win::cachedSurroundingContext(surroundingContextCache_, tree_, desktop_, element, elementId, executable,
                                       &deadline_);
}

bool IsDeepScanProcess(std::string_view executable) {
  const std::string lower = AsciiLower(executable);
  return classify::isOneOf(lower, {"chrome.exe", "msedge.exe", "brave.exe", "vivaldi.exe", "opera.exe", "arc.exe",
                                   "chromium.exe"}) ||
         classify::isOneOf(lower, {"code.exe", "slack.exe", "discord.exe", "teams.exe", "notion.exe",
                                   "obsidian.exe", "clickup.exe"});
}

bool looksEditable(uia::Element* element) {
  if (!element) return false;
  const int32_t type = ElementControlType(*element);
  if (isAcceptedType(type)) return true;
  if (isRejectedType(type)) return false;
  return element->hasPattern(uia::PatternId::Text) || element->hasPattern(uia::PatternId::Value);
}

TextWindow ReadTextPatternWindow(uia::Element& element) {
  TextWindow window;
  auto pattern = element.textPattern();
  if (!pattern) return window;
  auto document = pattern->documentRange();
  if (!document) return window;
  auto selection = pattern->selection();
  const int32_t count = selection ? selection->length().value_or(0) : 0;
  if (count <= 0) {
    window.precedingText = rangeText(*document, textWindowUnits);
    window.read = true;
    return window;
  }
  auto selected = selection->element(0);
  if (!selected) return window;
  window.precedingText = textBefore(*document, *selected);
  window.selectedText = rangeText(*selected, textWindowUnits);
  window.trailingText = textAfter(*document, *selected);
  window.read = true;
  return window;
}

bool detectRTL(std::string_view text) {
  if (text.empty()) return false;
  if (auto feed = text.rfind('\n'); feed != std::string_view::npos) text.remove_prefix(feed + 1);
  const WideString line = Utf8ToWide(text);
  for (auto it = line.rbegin(); it != line.rend(); ++it) {
    if (auto rightToLeft = unitDirectionIsRightToLeft(static_cast<char16_t>(*it))) return *rightToLeft;
  }
  return false;
}

std::optional<bool> unitDirectionIsRightToLeft(char16_t u) {
  if ((u >= 0x0590 && u <= 0x05FF) || (u >= 0x0600 && u <= 0x06FF) || (u >= 0x0750 && u <= 0x077F) ||
      (u >= 0x08A0 && u <= 0x08FF) || (u >= 0xFB50 && u <= 0xFDFF) || (u >= 0xFE70 && u <= 0xFEFF)) {
    return true;
  }
  if ((u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= 0x00C0 && u <= 0x024F)) return false;
  return std::nullopt;
}

bool ContainsSearchMarker(std::string_view text) {
  return !text.empty() && classify::containsAny(AsciiLower(text), {"search", "find", "filter", "jump to", "go to",
                                                                    "quick open", "command palette"});
}

bool ContainsSensitiveMarker(std::string_view text) {
  return !text.empty() &&
         classify::containsAny(AsciiLower(text),
                               {"password", "passcode", "passphrase", "secure", "cvv", "cvc", "security code",
                                "verification code", "one-time code", "one time code", "social security",
                                "card number", "credit card"});
}

std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

FocusContext InitFocusContext() { return FocusContext{}; }

}  // namespace nudgewise::win
