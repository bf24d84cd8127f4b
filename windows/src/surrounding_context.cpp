#include "nudgewise/surrounding_context.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "classify.hpp"
#include "identity_set.hpp"
#include "nudgewise/focus_resolver.hpp"

namespace nudgewise::win {
namespace {

namespace ct = uia::control_type;

constexpr std::size_t totalLimit = 2400;       // bytes of UTF-8
constexpr int visitLimit = 500;                // elements
constexpr std::size_t recentFirstPieces = 25;
constexpr std::size_t pieceLimit = 50;
constexpr int depthLimit = 6;                  // levels below an ancestor's children
constexpr int ancestorLimit = 10;
constexpr std::size_t keepAbove = 4;           // bytes
constexpr std::size_t cutAt = 300;             // bytes
constexpr std::size_t leafAbove = 14;          // bytes: such a piece ends the descent
constexpr std::size_t climbBelow = 100;        // bytes
constexpr int64_t cacheLifetime = 10'000'000'000;  // nanoseconds

bool isRecentFirst(std::string_view executable) {
  return classify::isOneOf(AsciiLower(executable),
                           {"slack.exe", "discord.exe", "teams.exe", "messenger.exe", "telegram.exe"});
}

// Chrome of the window: nothing below these is text the user looks at.
bool isSkippedSubtree(int32_t type) {
  switch (type) {
    case ct::ToolBar: case ct::MenuBar: case ct::Menu: case ct::MenuItem: case ct::Tab:
    case ct::TabItem: case ct::ScrollBar: case ct::Button: case ct::SplitButton: case ct::StatusBar:
    case ct::ToolTip: case ct::Header: case ct::HeaderItem: case ct::Separator: case ct::Thumb:
    case ct::TitleBar: case ct::Tree: case ct::TreeItem:
      return true;
    default:
      return false;
  }
}

bool isTextType(int32_t type) {
  return type == ct::Text || type == ct::Edit || type == ct::Document || type == ct::Hyperlink;
}

// The longest prefix of text of at most limit bytes that ends on a whole
// UTF-8 sequence.
std::string_view cutWhole(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

class Harvest {
 public:
  Harvest(ElementTree& tree, uia::Element& element, std::string_view executable, Deadline* deadline)
      : tree_(tree), deadline_(deadline), recentFirst_(isRecentFirst(executable)),
        pieceLimit_(recentFirst_ ? recentFirstPieces : pieceLimit) {
    seen_.insert(elementIdentity(element));
  }

  std::string run(uia::Element& element) {
    std::vector<uia::ElementPtr> ancestors;
    uia::ElementPtr at;
    for (int i = 0; i < ancestorLimit; ++i) {
      auto parent = tree_.parentElement(at ? *at : element);
      if (!parent) break;
      ancestors.push_back(parent);
      if (ElementControlType(*parent) == ct::Window) break;
      at = std::move(parent);
    }
    for (auto& ancestor : ancestors) {
      if (total_ >= totalLimit) break;
      harvestChildren(*ancestor, 0);
      if (total_ >= climbBelow) break;
    }
    // Recent-first walks collected the newest text first; the reader wants
    // it in screen order again.
    if (recentFirst_) std::reverse(pieces_.begin(), pieces_.end());
    std::string joined;
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
      if (i) joined += '\n';
      joined += pieces_[i];
    }
    return joined;
  }

 private:
  // A harvest past one of its limits reads nothing more, so the walk stops
  // asking for siblings there.
  bool full() const {
    return total_ >= totalLimit || visited_ >= visitLimit || pieces_.size() >= pieceLimit_ ||
           (deadline_ != nullptr && deadline_->passed());
  }

  void harvestChildren(uia::Element& parent, int depth) {
    if (full()) return;
    // Every child met is asked its identity, type and name at least: they
    // come with the step that reaches it.
    if (recentFirst_) {
      auto children = tree_.childElementsWithProperties(parent);
      for (auto child = children.rbegin(); child != children.rend() && !full(); ++child) harvestText(**child, depth);
      return;
    }
    for (auto child = tree_.firstChildWithProperties(parent); child;
         child = tree_.nextSiblingWithProperties(*child)) {
      harvestText(*child, depth);
      if (full()) break;
    }
  }

  void harvestText(uia::Element& element, int depth) {
    if (depth > depthLimit || full()) return;
    ++visited_;
    if (!seen_.insert(elementIdentity(element))) return;
    const int32_t type = ElementControlType(element);
    if (isSkippedSubtree(type)) return;
    const std::string name = ElementName(element);
    const std::string text = pickBestText(name, type);
    if (text.size() > keepAbove) {
      // A secret field gives nothing here, as its own context gives no text.
      if (ContainsSensitiveMarker(name) || element.isPassword().value_or(false)) return;
      const std::string_view piece = cutWhole(text, cutAt);
      pieces_.emplace_back(piece);
      total_ += piece.size();
      if (text.size() > leafAbove) return;
    }
    if (depth < depthLimit) harvestChildren(element, depth + 1);
  }

  ElementTree& tree_;
  Deadline* deadline_;
  const bool recentFirst_;
  const std::size_t pieceLimit_;
  std::vector<std::string> pieces_;
  std::size_t total_ = 0;
  int visited_ = 0;
  // Holds the own element's identity from the start, so it is never a piece.
  IdentitySet seen_;
};

}  // namespace

std::string pickBestText(std::string_view name, int32_t controlType) {
  if (IsContextNoise(name)) return {};
  if ((isTextType(controlType) && !name.empty()) || name.size() > leafAbove) return std::string(name);
  return {};
}

bool IsContextNoise(std::string_view text) {
  const std::string lower = AsciiLower(text);
  return classify::containsAny(lower, {"ctrl+", "alt+", "shift+", "win+"}) ||
         classify::containsAny(lower, {"line ", "column ", "characters", "plaintext", "utf-8", "utf-16", "crlf",
                                       " lf", "windows (crlf)", "unix (lf)", "spaces: ", "tab size:"});
}

std::string collectSurroundingContext(ElementTree& tree, uia::Element& element, std::string_view executable,
                                      Deadline* deadline) {
  return Harvest(tree, element, executable, deadline).run(element);
}

std::string cachedSurroundingContext(SurroundingContextCache& cache, ElementTree& tree, uia::Desktop& clock,
                                     uia::Element& element, std::string_view elementId,
                                     std::string_view executable, Deadline* deadline) {
  const int64_t now = clock.monotonicNanos();
  if (cache.valid && cache.elementId == elementId && now - cache.timestamp < cacheLifetime) return cache.value;
  cache.value = collectSurroundingContext(tree, element, executable, deadline);
  cache.elementId = elementId;
  cache.timestamp = now;
  cache.valid = true;
  return cache.value;
}

}  // namespace nudgewise::win
