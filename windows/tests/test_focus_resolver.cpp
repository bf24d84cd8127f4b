// Whole resolutions: from the foreground window to the reported context.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace nudgewise::win::testing {
namespace {

TEST(Resolve, TheFocusedEditInFull) {
  Desk desk("Notepad.exe", "notes.txt - Editor");
  const int window = desk.add(-1, named(ct::Window, "notes.txt - Editor"));
  desk.add(window, named(ct::Text, "A label next to the field"));
  auto spec = editWithCaret("hello world", 5);
  spec.name = "Body";
  spec.text->caret = 5;
  // The caret before the space is measured through the space.
  spec.text->rectangles = [](int32_t start, int32_t end) {
    return start == 5 && end == 6 ? std::vector<double>{140, 210, 8, 18} : std::vector<double>{};
  };
  const int edit = desk.add(window, spec);
  desk.world.setFocus(edit);

  auto context = desk.resolve("");
  ASSERT_TRUE(context);
  EXPECT_EQ(context->appName, "Notepad.exe");
  EXPECT_EQ(context->bundleIdentifier, "Notepad.exe");
  EXPECT_EQ(context->elementId, "Notepad.exe-42." + std::to_string(edit));
  EXPECT_EQ(context->precedingText, "hello");
  EXPECT_EQ(context->selectedText, "");
  EXPECT_EQ(context->trailingText, " world");
  EXPECT_EQ(context->windowTitle, "notes.txt - Editor");
  EXPECT_EQ(context->surroundingContext, "A label next to the field");
  EXPECT_EQ(context->caretX, 140);
  EXPECT_EQ(context->caretY, 210);
  EXPECT_EQ(context->caretWidth, 2);
  EXPECT_EQ(context->caretHeight, 18);
  EXPECT_EQ(context->caretQuality, "exact");
  EXPECT_EQ(context->inputX, 100);
  EXPECT_EQ(context->inputY, 200);
  EXPECT_EQ(context->inputWidth, 300);
  EXPECT_EQ(context->inputHeight, 60);
  EXPECT_FALSE(context->isSecureField);
  EXPECT_FALSE(context->isRtl);
}

TEST(Resolve, NothingToReport) {
  struct Case {
    const char* name;
    std::function<void(Desk&, int edit)> setUp;
  };
  const Case cases[] = {
      {"no foreground window", [](Desk& d, int) { d.world.setForeground(0, 0, std::nullopt, ""); }},
      {"a window without a process",
       [](Desk& d, int) { d.world.setForeground(foregroundWindow, 0, std::nullopt, "x"); }},
      {"nothing focused", [](Desk& d, int) { d.world.setFocus(-1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk desk;
    const int edit = desk.add(-1, editWithCaret("abc", 3));
    desk.world.setFocus(edit);
    c.setUp(desk, edit);
    EXPECT_FALSE(desk.resolve(""));
  }
}

TEST(Resolve, WithoutUiAutomationNothingIsFound) {
  uia::sim::World world;
  world.setForeground(foregroundWindow, foregroundProcess, "C:\\a.exe", "t");
  world.setFocus(world.add(-1, editWithCaret("abc", 3)));
  FocusResolver resolver(nullptr, nullptr, nullptr, world.desktop());
  EXPECT_FALSE(resolver.resolve(""));
}

TEST(Resolve, IgnoredExecutableIgnoringAsciiCase) {
  struct Case {
    const char* executable;
    const char* ignored;
    bool reported;
  };
  const Case cases[] = {
      {"notepad.exe", "NOTEPAD.EXE", false}, {"NotePad.exe", "notepad.exe", false},
      {"notepad.exe", "", true},             {"notepad.exe", "notepad", true},
      {"Ärger.exe", "äRGER.EXE", true},  // only ASCII letters fold
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.executable) + " / " + c.ignored);
    Desk desk(c.executable);
    desk.world.setFocus(desk.add(-1, editWithCaret("abc", 3)));
    EXPECT_EQ(desk.resolve(c.ignored).has_value(), c.reported);
  }
}

TEST(Resolve, ExecutableNameFromTheImagePath) {
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {"C:\\Program Files\\Editor\\Editor.EXE", "Editor.EXE"},
      {"C:/tools/vim.exe", "vim.exe"},
      {"D:\\mixed/dir\\x.exe", "x.exe"},
      {"plain.exe", "plain.exe"},
      {std::nullopt, ""},
      {std::string(300, 'a'), ""},  // longer than the 260-unit buffer
  };
  for (const auto& [path, name] : cases) {
    Desk desk;
    desk.world.setForeground(foregroundWindow, foregroundProcess, path, "t");
    EXPECT_EQ(desk.resolver.GetForegroundInfo().executable, name) << path.value_or("(none)");
  }
}

TEST(Resolve, WindowTitleIsCutTo511Units) {
  Desk desk("a.exe", std::string(600, 'T'));
  EXPECT_EQ(desk.resolver.GetForegroundInfo().windowTitle, std::string(511, 'T'));
}

TEST(Resolve, SearchFieldsAreNotFollowed) {
  struct Case {
    const char* name;
    const char* automationId;
    bool rejected;
  };
  const Case cases[] = {
      {"SEARCH the web", "", true},     {"Find in page", "", true},      {"", "quick-filter-box", true},
      {"Jump to…", "", true},           {"Go To line", "", true},        {"Quick Open", "", true},
      {"Command Palette", "", true},    {"Message", "composer", false},  {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + c.automationId);
    Desk desk;
    auto spec = editWithCaret("abc", 3);
    spec.name = c.name;
    spec.automationId = c.automationId;
    desk.world.setFocus(desk.add(-1, spec));
    EXPECT_EQ(desk.resolve("").has_value(), !c.rejected);
  }
}

TEST(Resolve, ARejectedCandidatePassesOnToTheNext) {
  Desk desk;
  const int parent = desk.add(-1, named(ct::Pane, ""));
  auto search = editWithCaret("query", 5);
  search.name = "Search";
  const int box = desk.add(parent, search);
  const int body = desk.add(parent, editWithCaret("body text", 4));
  desk.world.setFocus(box);
  auto context = desk.resolve("");
  ASSERT_TRUE(context);
  EXPECT_EQ(context->elementId, "notepad.exe-42." + std::to_string(body));
  EXPECT_EQ(context->precedingText, "body");
}

TEST(Resolve, SecretFieldsAreFlaggedAndGiveNoText) {
  struct Case {
    const char* name;
    const char* automationId;
    bool isPassword;
    bool secure;
  };
  const Case cases[] = {
      {"", "", true, true},
      {"Card Number", "", false, true},
      {"", "txtCVV", false, true},
      {"One-time code", "", false, true},
      {"Passport number", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + std::string(" / ") + c.automationId);
    Desk desk;
    auto spec = editWithCaret("hunter2 and more", 7);
    spec.name = c.name;
    spec.automationId = c.automationId;
    spec.isPassword = c.isPassword;
    desk.world.setFocus(desk.add(-1, spec));
    auto context = desk.resolve("");
    ASSERT_TRUE(context);
    EXPECT_EQ(context->isSecureField, c.secure);
    EXPECT_EQ(context->precedingText, c.secure ? "" : "hunter2");
    EXPECT_EQ(context->trailingText, c.secure ? "" : " and more");
  }
}

TEST(Resolve, WindowTitleFromTheNearestWindowElement) {
  Desk desk("a.exe", "");
  const int outer = desk.add(-1, named(ct::Window, "Outer"));
  const int inner = desk.add(outer, named(ct::Window, "Inner dialog"));
  int at = desk.add(inner, named(ct::Pane, "p"));
  const int edit = desk.add(at, editWithCaret("abc", 3));
  desk.world.setFocus(edit);
  auto context = desk.resolve("");
  ASSERT_TRUE(context);
  EXPECT_EQ(context->windowTitle, "Inner dialog");
}

TEST(Resolve, WindowTitleWalkStopsAfterFifteenElements) {
  for (int panes : {13, 14}) {
    Desk desk("a.exe", "");
    int at = desk.add(-1, named(ct::Window, "Far"));
    for (int i = 0; i < panes; ++i) at = desk.add(at, named(ct::Pane, ""));
    const int edit = desk.add(at, editWithCaret("abc", 3));
    // The edit and 13 panes leave the window the fifteenth element.
    EXPECT_EQ(desk.resolver.resolveWindowTitle(*desk.world.element(edit), foregroundWindow),
              panes == 13 ? "Far" : "")
        << panes;
  }
}

TEST(Rtl, TheLastLineDecides) {
  const std::pair<const char*, bool> cases[] = {
      {"", false},
      {"hello", false},
      {"שלום", true},
      {"مرحبا 123", true},
      {"مرحبا abc", false},
      {"abc مرحبا", true},
      {"مرحبا\n", false},
      {"abc\nשלום", true},
      {"שלום\nabc", false},
      {"123 !?", false},
      {"Ñandú", false},
      {"ﷲ", true},  // presentation forms
  };
  for (auto [text, rtl] : cases) EXPECT_EQ(detectRTL(text), rtl) << text;
}

TEST(Resolve, RightToLeftFieldIsFlagged) {
  Desk desk;
  desk.world.setFocus(desk.add(-1, editWithCaret("שלום", 4)));
  auto context = desk.resolve("");
  ASSERT_TRUE(context);
  EXPECT_TRUE(context->isRtl);
}

// The ignored executable and the host's own windows are known from the
// foreground window alone: UI Automation is not asked anything.
TEST(Resolve, IgnoredAndOwnProcessAskNoUiAutomation) {
  struct Case {
    const char* name;
    const char* ignored;
    bool ownProcess;
  };
  const Case cases[] = {
      {"the ignored executable", "NOTEPAD.EXE", false},
      {"the host's own process", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk desk;
    desk.world.setFocus(desk.add(-1, editWithCaret("abc", 3)));
    if (c.ownProcess) desk.world.setCurrentProcess(foregroundProcess);
    EXPECT_FALSE(desk.resolve(c.ignored));
    desk.world.clearCalls();
    desk.resolver.resolve(c.ignored);
    EXPECT_EQ(desk.world.count("GetFocusedElement"), 0u);
    for (const auto& call : desk.world.calls()) EXPECT_EQ(call.node, -1) << call.method;
  }
}

// A resolution within a budget: the walks stop once it is spent, and then
// nothing of it is reported, however far it got.
TEST(Budget, ASlowApplicationRunsOutOfTime) {
  constexpr int64_t ms = 1'000'000;
  struct Case {
    const char* name;
    int64_t fieldAnswer;  // per call on the focused field
    int64_t paneAnswer;   // per call on each element the search visits
    bool outOfTime;
    std::size_t maxPaneVisits;
  };
  const Case cases[] = {
      {"quick answers", 0, 0, false, 1000},
      {"a field that takes 3 s to answer", 3000 * ms, 0, true, 0},
      // Four calls each (identity, type, two patterns): about 38 in 1.5 s.
      {"a search through slow elements stops at the budget", 0, 10 * ms, true, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk desk("chrome.exe", "Page");
    // A document that is no field, with a field deep below many panes: the
    // search visits the panes.
    auto document = named(ct::Document, "");
    document.answerNanos = c.fieldAnswer;
    const int focused = desk.add(-1, document);
    std::vector<int> panes;
    for (int i = 0; i < 100; ++i) {
      auto spec = named(ct::Pane, "");
      spec.answerNanos = c.paneAnswer;
      panes.push_back(desk.add(focused, spec));
    }
    int at = panes.back();
    for (int i = 0; i < 3; ++i) at = desk.add(at, named(ct::Pane, ""));
    desk.add(at, editWithCaret("hello", 5));
    desk.world.setFocus(focused);
    auto result = desk.resolver.resolveWithin("", 1500 * ms);
    std::size_t paneVisits = 0;
    for (int p : panes) paneVisits += desk.world.count("get_CurrentControlType", p);
    EXPECT_LE(paneVisits, c.maxPaneVisits);
    EXPECT_EQ(!result.has_value(), c.outOfTime);
    if (result) {
      ASSERT_TRUE(*result);
      EXPECT_EQ(*result, desk.resolve());
    }
  }
}

// A refresh the worker handles while the tick waits for an application (a
// wait that lets sent messages in) runs a resolution inside the tick's: the
// tick keeps its own budget afterwards, and is not reported late.
TEST(Budget, AResolutionInsideAnotherLeavesItsBudget) {
  constexpr int64_t ms = 1'000'000;
  Desk desk("chrome.exe", "Page");
  std::optional<std::expected<std::optional<FocusContext>, OutOfTime>> inner;
  bool refreshing = false;
  auto document = named(ct::Document, "");
  // The refresh arrives once, during the tick's first call on the element.
  document.whileAnswering = [&] {
    if (std::exchange(refreshing, true)) return;
    inner = desk.resolver.resolveWithin("", 1500 * ms);
  };
  const int focused = desk.add(-1, document);
  int at = focused;
  for (int i = 0; i < 100; ++i) {
    auto spec = named(ct::Pane, "");
    spec.answerNanos = 10 * ms;
    at = desk.add(focused, spec);
  }
  for (int i = 0; i < 3; ++i) at = desk.add(at, named(ct::Pane, ""));
  desk.add(at, editWithCaret("hello", 5));
  desk.world.setFocus(focused);
  const auto outer = desk.resolver.resolveWithin("", 1500 * ms);
  ASSERT_TRUE(inner);
  EXPECT_FALSE(inner->has_value()) << "the inner resolution ran out of its own time";
  EXPECT_FALSE(outer.has_value()) << "the outer one ran on without a budget";
}

}  // namespace
}  // namespace nudgewise::win::testing
