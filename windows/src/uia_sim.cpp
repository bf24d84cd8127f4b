#include "nudgewise/uia_sim.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace nudgewise::win::uia::sim {

class SimElement;

struct World::Node {
  NodeSpec spec;
  int parent = -1;
  int position = 0;  // among the parent's children
  std::vector<int> children;
  std::shared_ptr<SimElement> element;
};

// A range over one node's document; both ends are UTF-16 offsets.
class SimRange final : public TextRange {
 public:
  SimRange(World& world, int node, int32_t start, int32_t end) : world_(world), node_(node), start_(start), end_(end) {}

  TextRangePtr clone() override {
    world_.log("Clone", node_);
    if (spec().fails & FailClone) return nullptr;
    return std::make_unique<SimRange>(world_, node_, start_, end_);
  }
  std::optional<WideString> text(int32_t maxLength) override {
    world_.log("GetText", node_);
    const auto& document = spec().text->document;
    int32_t length = end_ - start_;
    if (maxLength >= 0) length = std::min(length, maxLength);
    return document.substr(static_cast<std::size_t>(start_), static_cast<std::size_t>(length));
  }
  std::optional<std::vector<double>> boundingRectangles() override {
    world_.log("GetBoundingRectangles", node_);
    const auto& rectangles = spec().text->rectangles;
    if (!rectangles || (start_ == end_ && !spec().text->measuresDegenerateRanges)) return std::vector<double>{};
    return rectangles(start_, end_);
  }
  bool moveEndpointByRange(Endpoint endpoint, TextRange& target, Endpoint targetEndpoint) override {
    world_.log("MoveEndpointByRange", node_);
    auto* other = dynamic_cast<SimRange*>(&target);
    if (!other || other->node_ != node_) return false;
    set(endpoint, targetEndpoint == Endpoint::Start ? other->start_ : other->end_);
    return true;
  }
  std::optional<int32_t> compareEndpoints(Endpoint endpoint, TextRange& target, Endpoint targetEndpoint) override {
    world_.log("CompareEndpoints", node_);
    auto* other = dynamic_cast<SimRange*>(&target);
    if (!other || other->node_ != node_) return std::nullopt;
    const int32_t mine = endpoint == Endpoint::Start ? start_ : end_;
    const int32_t theirs = targetEndpoint == Endpoint::Start ? other->start_ : other->end_;
    return mine < theirs ? -1 : mine > theirs ? 1 : 0;
  }
  std::optional<int32_t> moveEndpointByUnit(Endpoint endpoint, TextUnit, int32_t count) override {
    world_.log("MoveEndpointByUnit", node_);
    if (spec().fails & FailMoveByUnit) return std::nullopt;
    const auto size = static_cast<int32_t>(spec().text->document.size());
    const int32_t from = endpoint == Endpoint::Start ? start_ : end_;
    const int32_t to = std::clamp<int64_t>(int64_t{from} + count, 0, size);
    set(endpoint, to);
    return to - from;
  }

 private:
  const NodeSpec& spec() const { return world_.nodes_[node_]->spec; }
  // Moving one end past the other drags the other along, as the platform does.
  void set(Endpoint endpoint, int32_t offset) {
    if (endpoint == Endpoint::Start) {
      start_ = offset;
      end_ = std::max(end_, offset);
    } else {
      end_ = offset;
      start_ = std::min(start_, offset);
    }
  }

  World& world_;
  int node_;
  int32_t start_;
  int32_t end_;
};

class SimRangeArray final : public TextRangeArray {
 public:
  SimRangeArray(World& world, int node, std::vector<std::pair<int32_t, int32_t>> ranges)
      : world_(world), node_(node), ranges_(std::move(ranges)) {}
  std::optional<int32_t> length() override {
    world_.log("get_Length", node_);
    return static_cast<int32_t>(ranges_.size());
  }
  TextRangePtr element(int32_t index) override {
    world_.log("GetElement", node_);
    if (index < 0 || static_cast<std::size_t>(index) >= ranges_.size()) return nullptr;
    return std::make_unique<SimRange>(world_, node_, ranges_[index].first, ranges_[index].second);
  }

 private:
  World& world_;
  int node_;
  std::vector<std::pair<int32_t, int32_t>> ranges_;
};

class SimTextPattern final : public TextPattern {
 public:
  SimTextPattern(World& world, int node) : world_(world), node_(node) {}
  TextRangePtr documentRange() override {
    world_.log("get_DocumentRange", node_);
    const auto size = static_cast<int32_t>(world_.nodes_[node_]->spec.text->document.size());
    return std::make_unique<SimRange>(world_, node_, 0, size);
  }
  std::unique_ptr<TextRangeArray> selection() override {
    world_.log("GetSelection", node_);
    const NodeSpec& spec = world_.nodes_[node_]->spec;
    if (spec.fails & FailSelection) return nullptr;
    std::vector<std::pair<int32_t, int32_t>> ranges;
    if (spec.text->selection) ranges.push_back(*spec.text->selection);
    return std::make_unique<SimRangeArray>(world_, node_, std::move(ranges));
  }

 private:
  World& world_;
  int node_;
};

class SimTextPattern2 final : public TextPattern2 {
 public:
  SimTextPattern2(World& world, int node) : world_(world), node_(node) {}
  TextRangePtr caretRange() override {
    world_.log("GetCaretRange", node_);
    const int32_t caret = *world_.nodes_[node_]->spec.text->caret;
    return std::make_unique<SimRange>(world_, node_, caret, caret);
  }

 private:
  World& world_;
  int node_;
};

class SimValuePattern final : public ValuePattern {
 public:
  SimValuePattern(World& world, int node) : world_(world), node_(node) {}
  std::optional<WideString> currentValue() override {
    world_.log("get_CurrentValue", node_);
    return Utf8ToWide(*world_.nodes_[node_]->spec.value);
  }

 private:
  World& world_;
  int node_;
};

class SimElement final : public Element {
 public:
  // cached: made by a walk with a cache request, so the properties it
  // caches are read locally (logged as the Cached calls they are).
  SimElement(World& world, int node, bool cached = false) : world_(world), node_(node), cached_(cached) {}
  int node() const { return node_; }

  std::optional<int32_t> controlType() override {
    return read("get_CurrentControlType", "get_CachedControlType", FailControlType,
                [](const NodeSpec& s) { return s.controlType; });
  }
  std::optional<WideString> name() override {
    return read("get_CurrentName", "get_CachedName", FailName,
                [](const NodeSpec& s) { return s.wideName ? *s.wideName : Utf8ToWide(s.name); });
  }
  std::optional<WideString> automationId() override {
    return read("get_CurrentAutomationId", nullptr, FailAutomationId,
                [](const NodeSpec& s) { return Utf8ToWide(s.automationId); });
  }
  std::optional<Rect> boundingRectangle() override {
    return read("get_CurrentBoundingRectangle", "get_CachedBoundingRectangle", FailBoundingRectangle,
                [](const NodeSpec& s) { return s.rect; });
  }
  std::optional<bool> isPassword() override {
    return read("get_CurrentIsPassword", "get_CachedIsPassword", FailIsPassword,
                [](const NodeSpec& s) { return s.isPassword; });
  }
  std::optional<int32_t> processId() override {
    return read("get_CurrentProcessId", "get_CachedProcessId", FailProcessId,
                [](const NodeSpec& s) { return s.processId; });
  }
  std::optional<std::vector<int32_t>> runtimeId() override {
    return read("GetRuntimeId", "GetCachedPropertyValue(RuntimeId)", FailRuntimeId, [this](const NodeSpec& s) {
      return s.runtimeId ? *s.runtimeId : std::vector<int32_t>{42, node_};
    });
  }
  bool hasPattern(PatternId pattern) override {
    world_.log("GetCurrentPattern", node_);
    const NodeSpec& s = spec();
    switch (pattern) {
      case PatternId::Value: return s.value.has_value();
      case PatternId::Text: return s.text.has_value();
      case PatternId::Text2: return s.text && s.text->caret;
    }
    return false;
  }
  std::unique_ptr<TextPattern> textPattern() override {
    world_.log("GetCurrentPatternAs(TextPattern)", node_);
    if (!spec().text) return nullptr;
    return std::make_unique<SimTextPattern>(world_, node_);
  }
  std::unique_ptr<TextPattern2> textPattern2() override {
    world_.log("GetCurrentPatternAs(TextPattern2)", node_);
    if (!spec().text || !spec().text->caret) return nullptr;
    return std::make_unique<SimTextPattern2>(world_, node_);
  }
  std::unique_ptr<ValuePattern> valuePattern() override {
    world_.log("GetCurrentPatternAs(ValuePattern)", node_);
    if (!spec().value) return nullptr;
    return std::make_unique<SimValuePattern>(world_, node_);
  }

 private:
  const NodeSpec& spec() const { return world_.nodes_[node_]->spec; }
  // A property this element holds in its cache (cachedMethod) is read
  // locally: the provider takes no call and no time for it.
  template <typename Get>
  auto read(const char* method, const char* cachedMethod, Fail fail, Get get)
      -> std::optional<decltype(get(std::declval<const NodeSpec&>()))> {
    if (cached_ && cachedMethod != nullptr) {
      world_.logLocal(cachedMethod, node_);
    } else {
      world_.log(method, node_);
    }
    if (spec().fails & fail) return std::nullopt;
    return get(spec());
  }

  World& world_;
  int node_;
  bool cached_;
};

class SimWalker final : public TreeWalker {
 public:
  explicit SimWalker(World& world) : world_(world) {}
  ElementPtr parent(Element& element) override {
    const int node = index(element);
    world_.log("GetParentElement", node);
    return at(node < 0 ? -1 : world_.nodes_[node]->parent);
  }
  ElementPtr firstChild(Element& element) override {
    const int node = index(element);
    world_.log("GetFirstChildElement", node);
    if (node < 0 || world_.nodes_[node]->children.empty()) return nullptr;
    return at(world_.nodes_[node]->children.front());
  }
  ElementPtr nextSibling(Element& element) override {
    const int node = index(element);
    world_.log("GetNextSiblingElement", node);
    return at(nextSiblingOf(node));
  }
  ElementPtr firstChildWithProperties(Element& element) override {
    const int node = index(element);
    world_.log("GetFirstChildElementBuildCache", node);
    if (node < 0 || world_.nodes_[node]->children.empty()) return nullptr;
    return cachedAt(world_.nodes_[node]->children.front());
  }
  ElementPtr nextSiblingWithProperties(Element& element) override {
    const int node = index(element);
    world_.log("GetNextSiblingElementBuildCache", node);
    return cachedAt(nextSiblingOf(node));
  }

 private:
  int nextSiblingOf(int node) const {
    if (node < 0) return -1;
    const int parent = world_.nodes_[node]->parent;
    if (parent < 0) return -1;
    const auto& siblings = world_.nodes_[parent]->children;
    const auto next = static_cast<std::size_t>(world_.nodes_[node]->position) + 1;
    return next < siblings.size() ? siblings[next] : -1;
  }
  ElementPtr cachedAt(int node) {
    return node < 0 ? nullptr : std::make_shared<SimElement>(world_, node, /*cached=*/true);
  }
  static int index(Element& element) {
    auto* sim = dynamic_cast<SimElement*>(&element);
    return sim ? sim->node() : -1;
  }
  ElementPtr at(int node) { return node < 0 ? nullptr : world_.nodes_[node]->element; }

  World& world_;
};

class SimAutomation final : public Automation {
 public:
  explicit SimAutomation(World& world) : world_(world) {}
  ElementPtr focusedElement() override {
    world_.log("GetFocusedElement", world_.focus_);
    return world_.focus_ < 0 ? nullptr : world_.nodes_[world_.focus_]->element;
  }

 private:
  World& world_;
};

class SimDesktop final : public Desktop {
 public:
  explicit SimDesktop(World& world) : world_(world) {}
  WindowHandle foregroundWindow() override {
    world_.log("GetForegroundWindow", -1);
    return world_.foregroundWindow_;
  }
  uint32_t windowProcessId(WindowHandle window) override {
    world_.log("GetWindowThreadProcessId", -1);
    return window == world_.foregroundWindow_ ? world_.foregroundProcess_ : 0;
  }
  WideString windowText(WindowHandle window, int32_t capacity) override {
    world_.log("GetWindowTextW", -1);
    if (window != world_.foregroundWindow_ || capacity <= 0) return {};
    WideString title = Utf8ToWide(world_.title_);
    if (title.size() >= static_cast<std::size_t>(capacity)) title.resize(static_cast<std::size_t>(capacity) - 1);
    return title;
  }
  std::optional<WideString> processImagePath(uint32_t processId, int32_t capacity) override {
    world_.log("QueryFullProcessImageNameW", -1);
    if (processId != world_.foregroundProcess_ || !world_.imagePath_) return std::nullopt;
    WideString path = Utf8ToWide(*world_.imagePath_);
    // The platform fails rather than cut a path that does not fit.
    if (path.size() >= static_cast<std::size_t>(capacity)) return std::nullopt;
    return path;
  }
  uint32_t currentProcessId() override {
    world_.log("GetCurrentProcessId", -1);
    return world_.currentProcess_;
  }
  int64_t monotonicNanos() override {
    world_.logLocal("QueryPerformanceCounter", -1);
    return world_.now();
  }

 private:
  World& world_;
};

World::World()
    : automation_(std::make_unique<SimAutomation>(*this)),
      rawWalker_(std::make_unique<SimWalker>(*this)),
      contentWalker_(std::make_unique<SimWalker>(*this)),
      desktop_(std::make_unique<SimDesktop>(*this)) {}

World::~World() = default;

int World::add(int parent, NodeSpec spec) {
  const int index = static_cast<int>(nodes_.size());
  auto node = std::make_unique<Node>();
  node->spec = std::move(spec);
  node->parent = parent;
  node->element = std::make_shared<SimElement>(*this, index);
  nodes_.push_back(std::move(node));
  if (parent >= 0) {
    nodes_.back()->position = static_cast<int>(nodes_[parent]->children.size());
    nodes_[parent]->children.push_back(index);
  }
  return index;
}

void World::log(const char* method, int node) {
  calls_.push_back({method, node});
  if (node < 0 || static_cast<std::size_t>(node) >= nodes_.size()) return;
  if (nodes_[node]->spec.whileAnswering) {
    // A copy: what runs meanwhile may make calls of its own on this element.
    const auto meanwhile = nodes_[node]->spec.whileAnswering;
    meanwhile();
  }
  const int64_t answer = nodes_[node]->spec.answerNanos;
  if (answer <= 0) return;
  if (realTime_) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(answer));
  } else {
    clock_ += answer;
  }
}

int64_t World::now() const {
  if (!realTime_) return clock_;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

NodeSpec& World::node(int index) { return nodes_.at(index)->spec; }
void World::setFocus(int index) { focus_ = index; }

void World::setForeground(WindowHandle window, uint32_t processId, std::optional<std::string> imagePath,
                          std::string title) {
  foregroundWindow_ = window;
  foregroundProcess_ = processId;
  imagePath_ = std::move(imagePath);
  title_ = std::move(title);
}

Automation& World::automation() { return *automation_; }
TreeWalker& World::rawWalker() { return *rawWalker_; }
TreeWalker& World::contentWalker() { return *contentWalker_; }
Desktop& World::desktop() { return *desktop_; }
ElementPtr World::element(int index) { return nodes_.at(index)->element; }

std::size_t World::count(std::string_view method) const {
  return static_cast<std::size_t>(
      std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) { return method == c.method; }));
}

std::size_t World::count(std::string_view method, int node) const {
  return static_cast<std::size_t>(std::count_if(
      calls_.begin(), calls_.end(), [&](const Call& c) { return c.node == node && method == c.method; }));
}

}  // namespace nudgewise::win::uia::sim
