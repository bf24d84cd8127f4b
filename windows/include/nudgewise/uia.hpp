// The addon's view of UI Automation and the few Win32 calls around it.
//
// Everything the resolver decides lives above these interfaces; a backend
// answers one platform call per method and decides nothing. Two backends
// exist: the COM adapter (uia_com.hpp, Windows only) and the simulation
// (uia_sim.hpp) that the tests drive.
//
// Conventions shared by every method:
// - A failed call and a call that succeeds with nothing look the same to
//   the resolver, so both come back as an empty optional or a null pointer.
// - Texts are UTF-16 as UI Automation gives them (`WideString`, unpaired
//   surrogates included); the resolver converts them.
// - Elements are shared handles: the candidates list, the walk queues and
//   the caller may hold the same element at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "nudgewise/text.hpp"

namespace nudgewise::win::uia {

// Identifiers UI Automation defines; the values are the platform's.
namespace control_type {
inline constexpr int32_t Button = 50000;
inline constexpr int32_t ComboBox = 50003;
inline constexpr int32_t Edit = 50004;
inline constexpr int32_t Hyperlink = 50005;
inline constexpr int32_t Image = 50006;
inline constexpr int32_t Menu = 50009;
inline constexpr int32_t MenuBar = 50010;
inline constexpr int32_t MenuItem = 50011;
inline constexpr int32_t ScrollBar = 50014;
inline constexpr int32_t StatusBar = 50017;
inline constexpr int32_t Tab = 50018;
inline constexpr int32_t TabItem = 50019;
inline constexpr int32_t Text = 50020;
inline constexpr int32_t ToolBar = 50021;
inline constexpr int32_t ToolTip = 50022;
inline constexpr int32_t Tree = 50023;
inline constexpr int32_t TreeItem = 50024;
inline constexpr int32_t Thumb = 50027;
inline constexpr int32_t Document = 50030;
inline constexpr int32_t SplitButton = 50031;
inline constexpr int32_t Window = 50032;
inline constexpr int32_t Pane = 50033;
inline constexpr int32_t Header = 50034;
inline constexpr int32_t HeaderItem = 50035;
inline constexpr int32_t TitleBar = 50037;
inline constexpr int32_t Separator = 50038;
}  // namespace control_type

enum class PatternId : int32_t {
  Value = 10002,
  Text = 10014,
  Text2 = 10024,
};

enum class Endpoint : int32_t { Start = 0, End = 1 };
enum class TextUnit : int32_t { Character = 0 };

// Integer screen pixels, as CurrentBoundingRectangle gives them.
struct Rect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
  bool operator==(const Rect&) const = default;
};

class TextRange;
using TextRangePtr = std::unique_ptr<TextRange>;

class TextRange {
 public:
  virtual ~TextRange() = default;
  // Clone.
  virtual TextRangePtr clone() = 0;
  // GetText(maxLength); -1 asks for the whole range.
  virtual std::optional<WideString> text(int32_t maxLength) = 0;
  // GetBoundingRectangles: left, top, width, height per line, flattened.
  virtual std::optional<std::vector<double>> boundingRectangles() = 0;
  // MoveEndpointByRange: this range's endpoint to the target's endpoint.
  virtual bool moveEndpointByRange(Endpoint endpoint, TextRange& target, Endpoint targetEndpoint) = 0;
  // CompareEndpoints: negative, zero or positive as this range's endpoint
  // lies before, at or after the target's endpoint.
  virtual std::optional<int32_t> compareEndpoints(Endpoint endpoint, TextRange& target, Endpoint targetEndpoint) = 0;
  // MoveEndpointByUnit: the count actually moved, or empty on failure.
  virtual std::optional<int32_t> moveEndpointByUnit(Endpoint endpoint, TextUnit unit, int32_t count) = 0;
};

// IUIAutomationTextRangeArray.
class TextRangeArray {
 public:
  virtual ~TextRangeArray() = default;
  virtual std::optional<int32_t> length() = 0;
  virtual TextRangePtr element(int32_t index) = 0;
};

class TextPattern {
 public:
  virtual ~TextPattern() = default;
  virtual TextRangePtr documentRange() = 0;
  virtual std::unique_ptr<TextRangeArray> selection() = 0;
};

class TextPattern2 {
 public:
  virtual ~TextPattern2() = default;
  // GetCaretRange; its is-active output is not needed.
  virtual TextRangePtr caretRange() = 0;
};

class ValuePattern {
 public:
  virtual ~ValuePattern() = default;
  virtual std::optional<WideString> currentValue() = 0;
};

class Element {
 public:
  virtual ~Element() = default;
  virtual std::optional<int32_t> controlType() = 0;
  virtual std::optional<WideString> name() = 0;
  virtual std::optional<WideString> automationId() = 0;
  virtual std::optional<Rect> boundingRectangle() = 0;
  virtual std::optional<bool> isPassword() = 0;
  virtual std::optional<int32_t> processId() = 0;
  virtual std::optional<std::vector<int32_t>> runtimeId() = 0;
  // GetCurrentPattern: whether the element gives the pattern at all.
  virtual bool hasPattern(PatternId pattern) = 0;
  // GetCurrentPatternAs for the three patterns the resolver reads.
  virtual std::unique_ptr<TextPattern> textPattern() = 0;
  virtual std::unique_ptr<TextPattern2> textPattern2() = 0;
  virtual std::unique_ptr<ValuePattern> valuePattern() = 0;
};
using ElementPtr = std::shared_ptr<Element>;

class TreeWalker {
 public:
  virtual ~TreeWalker() = default;
  virtual ElementPtr parent(Element& element) = 0;
  virtual ElementPtr firstChild(Element& element) = 0;
  virtual ElementPtr nextSibling(Element& element) = 0;
  // The same steps with a cache request (GetFirstChildElementBuildCache,
  // GetNextSiblingElementBuildCache): the element comes with its runtime id,
  // control type, name, password flag, process id and bounding rectangle,
  // and reading those from it asks the provider nothing more. Its other
  // properties and patterns are read as from any element.
  virtual ElementPtr firstChildWithProperties(Element& element) = 0;
  virtual ElementPtr nextSiblingWithProperties(Element& element) = 0;
};

class Automation {
 public:
  virtual ~Automation() = default;
  virtual ElementPtr focusedElement() = 0;
};

// A window handle as an integer; 0 is no window.
using WindowHandle = std::uintptr_t;

// Win32 outside UI Automation, and the clock.
class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual WindowHandle foregroundWindow() = 0;
  // GetWindowThreadProcessId; 0 when the window has no process.
  virtual uint32_t windowProcessId(WindowHandle window) = 0;
  // GetWindowTextW into a buffer of capacity units (so at most capacity - 1).
  virtual WideString windowText(WindowHandle window, int32_t capacity) = 0;
  // QueryFullProcessImageNameW (flags 0, buffer of capacity units) on the
  // process opened for limited query; the handle is closed again.
  virtual std::optional<WideString> processImagePath(uint32_t processId, int32_t capacity) = 0;
  // GetCurrentProcessId: the host's own process.
  virtual uint32_t currentProcessId() = 0;
  // The monotonic performance counter in nanoseconds.
  virtual int64_t monotonicNanos() = 0;
};

}  // namespace nudgewise::win::uia
