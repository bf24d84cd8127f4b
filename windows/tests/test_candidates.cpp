// Which elements around the focused one are tried, in which order, and the
// bounded search of editable descendants in browsers and Electron apps.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace nudgewise::win::testing {
namespace {

uia::sim::NodeSpec pane() { return named(ct::Pane, ""); }

// The simulation's runtime ids are 42 and the node's index.
std::vector<std::string> identities(const std::vector<uia::ElementPtr>& elements) {
  std::vector<std::string> out;
  for (const auto& element : elements) out.push_back(elementIdentity(*element));
  return out;
}

std::string id(int node) { return "42." + std::to_string(node); }

TEST(Candidates, ElementParentsAndTheirChildrenEachOnce) {
  Desk desk;
  const int top = desk.add(-1, pane());
  const int grandparent = desk.add(top, pane());
  const int uncle = desk.add(grandparent, pane());
  const int parent = desk.add(grandparent, pane());
  const int sibling = desk.add(parent, pane());
  const int focused = desk.add(parent, editWithCaret("x", 1));
  const int child = desk.add(focused, pane());
  const int cousin = desk.add(uncle, pane());
  auto candidates = desk.resolver.candidateElements(desk.world.element(focused), false);
  // Two parents only: top is never a candidate; the cousin is two levels
  // below a root.
  EXPECT_EQ(identities(candidates),
            (std::vector<std::string>{id(focused), id(parent), id(grandparent), id(child), id(sibling), id(uncle)}));
  EXPECT_EQ(desk.world.count("GetParentElement"), 2u);
  (void)cousin;
}

TEST(Candidates, SameIdentityOnceAndNoIdentityNever) {
  Desk desk;
  const int parent = desk.add(-1, pane());
  const int focused = desk.add(parent, editWithCaret("x", 1));
  auto twin = pane();
  twin.runtimeId = std::vector<int32_t>{42, focused};
  desk.add(parent, twin);
  auto nameless = pane();
  nameless.fails = uia::sim::FailRuntimeId | uia::sim::FailProcessId;
  desk.add(parent, nameless);
  const int last = desk.add(parent, pane());
  auto candidates = desk.resolver.candidateElements(desk.world.element(focused), false);
  EXPECT_EQ(identities(candidates), (std::vector<std::string>{id(focused), id(parent), id(last)}));
}

TEST(Candidates, IdentityFallsBackToProcessAndFrame) {
  Desk desk;
  auto spec = editWithCaret("abc", 3);
  spec.fails = uia::sim::FailRuntimeId;
  spec.processId = 777;
  spec.rect = {-5, 20, 300, 48};
  const int edit = desk.add(-1, spec);
  desk.world.setFocus(edit);
  EXPECT_EQ(elementIdentity(*desk.world.element(edit)), "777--5,20,300,48");
  auto context = desk.resolve("");
  ASSERT_TRUE(context);
  EXPECT_EQ(context->elementId, "notepad.exe-777--5,20,300,48");
}

TEST(Candidates, RuntimeIdsJoinWithDots) {
  Desk desk;
  auto spec = pane();
  spec.runtimeId = std::vector<int32_t>{7, -2147483647 - 1, 0, 2147483647};
  EXPECT_EQ(elementIdentity(*desk.world.element(desk.add(-1, spec))), "7.-2147483648.0.2147483647");
  // Longer than any the platform gives.
  spec.runtimeId = std::vector<int32_t>(40, -2147483647 - 1);
  std::string expected = "-2147483648";
  for (int i = 1; i < 40; ++i) expected += ".-2147483648";
  EXPECT_EQ(elementIdentity(*desk.world.element(desk.add(-1, spec))), expected);
}

TEST(DeepScan, BrowsersAndElectronAppsOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"chrome.exe", true}, {"MSEDGE.EXE", true}, {"Brave.exe", true}, {"vivaldi.exe", true},
      {"opera.exe", true}, {"arc.exe", true}, {"chromium.exe", true}, {"Code.exe", true},
      {"slack.exe", true}, {"discord.exe", true}, {"teams.exe", true}, {"notion.exe", true},
      {"obsidian.exe", true}, {"clickup.exe", true}, {"notepad.exe", false}, {"chrome", false},
      {"xchrome.exe", false}, {"", false}, {"firefox.exe", false},
  };
  for (auto [exe, deep] : cases) EXPECT_EQ(IsDeepScanProcess(exe), deep) << exe;
}

// looksEditable reads the control type of every element the search visits
// and nothing else does during candidateElements, so the call log counts the
// visits.
struct ScanCase {
  const char* name;
  int width;       // children per level
  int depth;       // levels below the focused element
  int editableAt;  // depth whose elements are edits (0: none)
  std::size_t visited;
  std::size_t deepFound;
};

TEST(DeepScan, Bounds) {
  const ScanCase cases[] = {
      {"a wide tree without edits stops at 200 visits", 50, 2, 0, 200, 0},
      {"many edits stop at 12 found", 5, 2, 2, 18, 12},
      {"six levels deep is searched", 1, 10, 6, 7, 1},
      {"seven levels deep is not", 1, 10, 7, 7, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk desk("Code.exe");
    const int focused = desk.add(-1, pane());
    std::vector<int> level{focused};
    for (int d = 1; d <= c.depth; ++d) {
      std::vector<int> next;
      for (int parent : level) {
        for (int i = 0; i < c.width; ++i) {
          next.push_back(desk.add(parent, d == c.editableAt ? editWithCaret("x", 0) : pane()));
        }
      }
      level = std::move(next);
    }
    const auto shallow = desk.resolver.candidateElements(desk.world.element(focused), false).size();
    desk.world.clearCalls();
    const auto deep = desk.resolver.candidateElements(desk.world.element(focused), true).size();
    EXPECT_EQ(desk.world.count("get_CurrentControlType"), c.visited);
    EXPECT_EQ(deep - shallow, c.deepFound);
  }
}

// Each sibling is a cross-process call on a real machine: a search that
// stops after 200 visits does not list the children it never reaches.
TEST(DeepScan, AsksOnlyForTheSiblingsItVisits) {
  Desk desk("chrome.exe");
  const int focused = desk.add(-1, pane());
  for (int i = 0; i < 50; ++i) {
    const int child = desk.add(focused, pane());
    for (int j = 0; j < 50; ++j) desk.add(child, pane());
  }
  desk.resolver.candidateElements(desk.world.element(focused), false);
  const auto shallowSiblings = desk.world.count("GetNextSiblingElement");
  desk.world.clearCalls();
  desk.resolver.candidateElements(desk.world.element(focused), true);
  EXPECT_EQ(desk.world.count("get_CurrentControlType"), 200u);
  // The focused element, its 50 children and 149 grandchildren under three
  // of them; a list read to its end costs one call more than it has
  // siblings.
  EXPECT_EQ(desk.world.count("GetNextSiblingElement") - shallowSiblings, 50u + 50 + 50 + 48);
}

// The search counts its finds even when they are candidates already, and
// keeps visits apart from the candidates' identities.
TEST(DeepScan, FindsAlreadyAmongTheCandidatesStillCount) {
  Desk desk("chrome.exe");
  const int focused = desk.add(-1, pane());
  for (int i = 0; i < 12; ++i) desk.add(focused, editWithCaret("x", 0));
  const int grandchild = desk.add(focused + 1, editWithCaret("x", 0));
  auto candidates = desk.resolver.candidateElements(desk.world.element(focused), true);
  // The focused pane and its twelve edit children; the twelfth find ends the
  // search before the grandchild is reached.
  EXPECT_EQ(candidates.size(), 13u);
  EXPECT_EQ(desk.world.count("get_CurrentControlType", grandchild), 0u);
}

TEST(DeepScan, ADeepFindResolvesWhenNothingNearerQualifies) {
  Desk desk("chrome.exe", "Page");
  const int document = desk.add(-1, named(ct::Document, ""));  // no text pattern: not a field
  int at = desk.add(document, pane());
  for (int i = 0; i < 3; ++i) at = desk.add(at, pane());
  const int edit = desk.add(at, editWithCaret("hello", 5));
  desk.world.setFocus(document);
  auto context = desk.resolve("");
  ASSERT_TRUE(context);
  EXPECT_EQ(context->elementId, "chrome.exe-" + id(edit));

  Desk plain("notepad.exe");
  const int plainDocument = plain.add(-1, named(ct::Document, ""));
  at = plain.add(plainDocument, pane());
  for (int i = 0; i < 3; ++i) at = plain.add(at, pane());
  plain.add(at, editWithCaret("hello", 5));
  plain.world.setFocus(plainDocument);
  EXPECT_FALSE(plain.resolve(""));
}

// The candidates come one at a time: the parents' other children and the
// search are asked for only when the nearer candidates fail.
TEST(LazyCandidates, TheWalkEndsAtTheFirstFieldThatQualifies) {
  for (bool focusedIsField : {true, false}) {
    SCOPED_TRACE(focusedIsField ? "the focused field itself" : "a sibling, among the parent's children");
    Desk desk("chrome.exe");
    const int window = desk.add(-1, named(ct::Window, "Page"));
    const int form = desk.add(window, pane());
    const int focused = desk.add(form, focusedIsField ? editWithCaret("hello", 5) : pane());
    const int field = focusedIsField ? focused : desk.add(form, editWithCaret("hello", 5));
    const int firstOutside = desk.world.size();
    for (int i = 0; i < 20; ++i) {
      const int section = desk.add(window, pane());
      for (int j = 0; j < 20; ++j) desk.add(section, editWithCaret("elsewhere", 0));
    }
    desk.world.setFocus(focused);
    desk.world.setClock(0);
    auto context = desk.resolve();
    ASSERT_TRUE(context);
    EXPECT_EQ(context->elementId, "chrome.exe-" + id(field));
    // Again, with the surrounding text cached: only the walk itself.
    desk.world.clearCalls();
    desk.resolver.resolve("");
    for (const auto& call : desk.world.calls()) EXPECT_LT(call.node, firstOutside) << call.method;
    EXPECT_EQ(desk.world.count("GetParentElement"), focusedIsField ? 0u : 2u);
  }
}

}  // namespace
}  // namespace nudgewise::win::testing
