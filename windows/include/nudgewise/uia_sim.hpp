// A simulated UI Automation and desktop for the tests and benchmarks.
//
// A test builds a tree of elements with their properties and patterns, sets
// the foreground window and the focus, and reads the log of every call the
// resolver made. The simulation answers like the platform (failures and
// "success with nothing" included) and decides nothing the resolver decides.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nudgewise/uia.hpp"

namespace nudgewise::win::uia::sim {

// Calls that can be made to fail on one element; a failing call gives the
// same as the platform's failure (no value, no pattern, no range).
enum Fail : uint32_t {
  FailNone = 0,
  FailControlType = 1u << 0,
  FailName = 1u << 1,
  FailAutomationId = 1u << 2,
  FailBoundingRectangle = 1u << 3,
  FailIsPassword = 1u << 4,
  FailProcessId = 1u << 5,
  FailRuntimeId = 1u << 6,
  FailSelection = 1u << 7,
  FailClone = 1u << 8,
  FailMoveByUnit = 1u << 9,
};

// TextPattern content of an element. Offsets are UTF-16 units.
struct TextSpec {
  WideString document;
  // The selection [start, end); none gives GetSelection an empty array.
  std::optional<std::pair<int32_t, int32_t>> selection;
  // TextPattern2 with its caret at this offset; none: no TextPattern2.
  std::optional<int32_t> caret;
  // GetBoundingRectangles of the range [start, end); an unset function or
  // an empty answer gives an empty array, as the platform does for a range
  // that is not on screen.
  std::function<std::vector<double>(int32_t start, int32_t end)> rectangles;
  // A degenerate range (start == end) has no extent, and a conforming
  // provider (Edit, RichEdit) gives it an empty array; some (browsers) give
  // the caret's rectangle instead, from the function above.
  bool measuresDegenerateRanges = false;
};

struct NodeSpec {
  int32_t controlType = 0;
  std::string name;  // UTF-8; see wideName
  std::optional<WideString> wideName;  // raw UTF-16 instead of name (unpaired surrogates)
  std::string automationId;
  Rect rect;
  bool isPassword = false;
  int32_t processId = 100;
  // Assigned from the node's index when not given.
  std::optional<std::vector<int32_t>> runtimeId;
  std::optional<std::string> value;  // ValuePattern with this value
  std::optional<TextSpec> text;      // TextPattern
  uint32_t fails = FailNone;
  // How long every call on the element (its ranges and patterns included)
  // takes to be answered, as with a busy or hung application.
  int64_t answerNanos = 0;
  // Runs inside every call on the element, before its answer: what the
  // calling thread handles while it waits (a message sent to it).
  std::function<void()> whileAnswering;
};

struct Call {
  const char* method;  // the platform method's name
  int node;            // the element's index, -1 when the call has none
  // Answered in this process (a cached property, the clock): no call to
  // another process.
  bool local = false;
};

class World {
 public:
  World();
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // Adds a node under parent (-1: a root) and returns its index.
  int add(int parent, NodeSpec spec);
  NodeSpec& node(int index);
  int size() const { return static_cast<int>(nodes_.size()); }
  void setFocus(int index);  // -1: nothing focused
  // imagePath none: the process cannot be opened.
  void setForeground(WindowHandle window, uint32_t processId, std::optional<std::string> imagePath,
                     std::string title);
  void setClock(int64_t nanos) { clock_ = nanos; }
  // The process the resolver runs in (the host's); 1 unless set.
  void setCurrentProcess(uint32_t processId) { currentProcess_ = processId; }
  // Real time: the clock is the machine's monotonic clock and a slow
  // element's answer really takes its time. Otherwise the clock stands
  // still unless set, and a slow answer only moves it on.
  void useRealTime() { realTime_ = true; }
  Automation& automation();
  TreeWalker& rawWalker();
  TreeWalker& contentWalker();
  Desktop& desktop();
  ElementPtr element(int index);

  const std::vector<Call>& calls() const { return calls_; }
  std::size_t count(std::string_view method) const;
  std::size_t count(std::string_view method, int node) const;
  void clearCalls() { calls_.clear(); }

 private:
  friend class SimElement;
  friend class SimRange;
  friend class SimRangeArray;
  friend class SimTextPattern;
  friend class SimTextPattern2;
  friend class SimValuePattern;
  friend class SimWalker;
  friend class SimAutomation;
  friend class SimDesktop;

  struct Node;
  // Records the call and lets the element take its time to answer.
  void log(const char* method, int node);
  // Records a call answered in this process (a cached property).
  void logLocal(const char* method, int node) { calls_.push_back({method, node, true}); }
  int64_t now() const;

  std::vector<std::unique_ptr<Node>> nodes_;
  int focus_ = -1;
  WindowHandle foregroundWindow_ = 0;
  uint32_t foregroundProcess_ = 0;
  std::optional<std::string> imagePath_;
  std::string title_;
  int64_t clock_ = 0;
  bool realTime_ = false;
  uint32_t currentProcess_ = 1;
  std::vector<Call> calls_;
  std::unique_ptr<Automation> automation_;
  std::unique_ptr<TreeWalker> rawWalker_;
  std::unique_ptr<TreeWalker> contentWalker_;
  std::unique_ptr<Desktop> desktop_;
};

}  // namespace nudgewise::win::uia::sim
