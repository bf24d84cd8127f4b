// The harvest of nearby visible text and its cache.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace nudgewise::win::testing {
namespace {

struct Harvest {
  Desk desk;
  int window;
  int parent;
  int edit;
  explicit Harvest(std::string executable = "notepad.exe") : desk(std::move(executable)) {
    window = desk.add(-1, named(ct::Window, "The window"));
    parent = desk.add(window, named(ct::Pane, ""));
    edit = desk.add(parent, editWithCaret("draft", 5));
  }
  std::string collect() {
    ElementTree tree(&desk.world.rawWalker());
    return collectSurroundingContext(tree, *desk.world.element(edit), desk.resolver.GetForegroundInfo().executable);
  }
};

TEST(PickBestText, Thresholds) {
  struct Case {
    const char* name;
    int32_t type;
    const char* expected;
  };
  const Case cases[] = {
      {"short", ct::Text, "short"},
      {"", ct::Text, ""},
      {"ten bytes!", ct::Pane, ""},
      {"fifteen bytes!!", ct::Pane, "fifteen bytes!!"},
      {"  spaced  ", ct::Hyperlink, "  spaced  "},
      {"doc", ct::Document, "doc"},
      {"editable", ct::Edit, "editable"},
      {"Save (Ctrl+S)", ct::Text, ""},
      {"Ln 4, COLUMN 12", ct::Text, ""},
      {"UTF-8", ct::Text, ""},
      {"Windows (CRLF)", ct::Text, ""},
      {"Spaces: 4", ct::Text, ""},
      {"Press Win+Tab to switch", ct::Pane, ""},
      {"self-hosted alfresco", ct::Text, "self-hosted alfresco"},  // " lf" needs the space
  };
  for (const auto& c : cases) EXPECT_EQ(pickBestText(c.name, c.type), c.expected) << c.name;
}

TEST(Harvest, PiecesKeptAndDescents) {
  Harvest h;
  const int label = h.desk.add(h.parent, named(ct::Text, "Short text"));  // 10 bytes: kept, children read
  h.desk.add(label, named(ct::Text, "under label"));
  const int big = h.desk.add(h.parent, named(ct::Pane, "A pane of twenty b"));  // > 14: kept, children not read
  const int hidden = h.desk.add(big, named(ct::Text, "never read"));
  const int small = h.desk.add(h.parent, named(ct::Pane, "ten bytes!"));  // no piece, children read
  h.desk.add(small, named(ct::Text, "inside small"));
  h.desk.add(h.parent, named(ct::Text, "four"));  // 4 bytes: no piece
  EXPECT_EQ(h.collect(), "Short text\nunder label\nA pane of twenty b\ninside small");
  EXPECT_EQ(h.desk.world.count("get_CurrentName", hidden), 0u);
  EXPECT_EQ(h.desk.world.count("get_CurrentName", h.edit), 0u);
}

TEST(Harvest, LongPiecesAreCutOnWholeCharacters) {
  Harvest h;
  h.desk.add(h.parent, named(ct::Text, std::string(400, 'a')));
  h.desk.add(h.parent, named(ct::Text, std::string(299, 'b') + "\xC3\xA9" + "tail"));
  EXPECT_EQ(h.collect(), std::string(300, 'a') + "\n" + std::string(299, 'b'));
}

TEST(Harvest, UnpairedSurrogatesBecomeReplacementCharacters) {
  Harvest h;
  auto spec = named(ct::Text, "");
  spec.wideName = WideString{WideChar('o'), WideChar('k'), WideChar(0xD83D), WideChar('!'), WideChar('!')};
  h.desk.add(h.parent, spec);
  EXPECT_EQ(h.collect(), "ok\xEF\xBF\xBD!!");
}

TEST(Harvest, WindowChromeGivesNothingNotEvenThroughChildren) {
  const int32_t skipped[] = {ct::ToolBar, ct::MenuBar, ct::Menu,     ct::MenuItem,  ct::Tab,        ct::TabItem,
                             ct::ScrollBar, ct::Button, ct::SplitButton, ct::StatusBar, ct::ToolTip,  ct::Header,
                             ct::HeaderItem, ct::Separator, ct::Thumb, ct::TitleBar,  ct::Tree,       ct::TreeItem};
  for (int32_t type : skipped) {
    Harvest h;
    const int chrome = h.desk.add(h.parent, named(type, "A long name of the control"));
    const int child = h.desk.add(chrome, named(ct::Text, "Text inside the control"));
    EXPECT_EQ(h.collect(), "") << type;
    EXPECT_EQ(h.desk.world.count("get_CurrentName", chrome), 0u) << type;
    EXPECT_EQ(h.desk.world.count("get_CurrentControlType", child), 0u) << type;
  }
}

TEST(Harvest, SecretFieldsGiveNothing) {
  Harvest h;
  auto password = named(ct::Edit, "Account name field");
  password.isPassword = true;
  h.desk.add(h.parent, password);
  h.desk.add(h.parent, named(ct::Text, "Your password is shown"));
  h.desk.add(h.parent, named(ct::Text, "Visible words"));
  EXPECT_EQ(h.collect(), "Visible words");
}

TEST(Harvest, ClimbsWhileLittleTextAndStopsAtTheWindow) {
  Desk desk;
  const int outside = desk.add(-1, named(ct::Pane, ""));
  desk.add(outside, named(ct::Text, "Outside the window"));
  const int window = desk.add(outside, named(ct::Window, "The window"));
  const int parent = desk.add(window, named(ct::Pane, ""));
  const int edit = desk.add(parent, editWithCaret("draft", 5));
  desk.add(window, named(ct::Text, "Beside the pane"));
  desk.add(parent, named(ct::Text, "Near"));  // 4 bytes: no piece
  desk.add(parent, named(ct::Text, "Nearer"));
  ElementTree tree(&desk.world.rawWalker());
  EXPECT_EQ(collectSurroundingContext(tree, *desk.world.element(edit), "a.exe"), "Nearer\nBeside the pane");
  EXPECT_EQ(desk.world.count("GetFirstChildElement", outside), 0u);
}

TEST(Harvest, EnoughTextStopsTheClimb) {
  Harvest h;
  h.desk.add(h.window, named(ct::Text, "One level up"));
  h.desk.add(h.parent, named(ct::Text, std::string(100, 'n')));
  EXPECT_EQ(h.collect(), std::string(100, 'n'));
}

TEST(Harvest, AtMostTenAncestors) {
  Desk desk;
  const int top = desk.add(-1, named(ct::Pane, ""));
  desk.add(top, named(ct::Text, "Eleven levels up"));
  int at = top;
  int tenth = -1;
  for (int i = 0; i < 10; ++i) {
    at = desk.add(at, named(ct::Pane, ""));
    if (i == 0) tenth = at;
  }
  desk.add(tenth, named(ct::Text, "Ten levels up"));
  const int edit = desk.add(at, editWithCaret("x", 1));
  ElementTree tree(&desk.world.rawWalker());
  EXPECT_EQ(collectSurroundingContext(tree, *desk.world.element(edit), "a.exe"), "Ten levels up");
  EXPECT_EQ(desk.world.count("GetFirstChildElement", top), 0u);
}

TEST(Harvest, TotalAndVisitLimits) {
  {
    Harvest h;
    for (int i = 0; i < 20; ++i) h.desk.add(h.parent, named(ct::Text, std::string(200, 'a' + i)));
    const std::string text = h.collect();
    // Twelve pieces of 200 bytes reach 2400; the thirteenth is never read.
    EXPECT_EQ(text.size(), 12u * 200 + 11);
  }
  {
    Harvest h;
    for (int i = 0; i < 600; ++i) h.desk.add(h.parent, named(ct::Pane, "tiny"));
    h.collect();
    // The own element is the first of the 500 visits and is not read; the
    // hundred children never visited are not asked for. Each child comes
    // with its name, from the step that reaches it.
    EXPECT_EQ(h.desk.world.count("get_CachedName"), 499u);
    EXPECT_EQ(h.desk.world.count("get_CurrentName"), 0u);
    EXPECT_EQ(h.desk.world.count("GetNextSiblingElementBuildCache"), 499u);
  }
  {
    Harvest h;
    for (int i = 0; i < 60; ++i) h.desk.add(h.parent, named(ct::Text, "piece " + std::to_string(i)));
    const std::string text = h.collect();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 49);
  }
}

TEST(Harvest, DepthSixBelowTheChildrenOfAnAncestor) {
  Harvest h;
  int at = h.parent;
  std::vector<int> levels;
  for (const char* name : {"L0xxxx", "L1xxxx", "L2xxxx", "L3xxxx", "L4xxxx", "L5xxxx", "L6xxxx", "L7xxxx"}) {
    at = h.desk.add(at, named(ct::Text, name));
    levels.push_back(at);
  }
  EXPECT_EQ(h.collect(), "L0xxxx\nL1xxxx\nL2xxxx\nL3xxxx\nL4xxxx\nL5xxxx\nL6xxxx");
  EXPECT_EQ(h.desk.world.count("GetRuntimeId", levels[7]), 0u);
}

TEST(Harvest, RecentFirstInChatApplications) {
  Harvest h("Slack.exe");
  for (int i = 0; i < 30; ++i) h.desk.add(h.parent, named(ct::Text, "message " + std::to_string(i)));
  const std::string text = h.collect();
  // The 25 newest, last to first while walking, in screen order again.
  std::string expected;
  for (int i = 5; i < 30; ++i) {
    if (i > 5) expected += '\n';
    expected += "message ";
    expected += std::to_string(i);
  }
  EXPECT_EQ(text, expected);
}

TEST(Harvest, TheOwnElementIsNoPiece) {
  Harvest h;
  h.desk.world.node(h.edit).name = "The field's own long name";
  h.desk.add(h.parent, named(ct::Text, "Neighbour"));
  EXPECT_EQ(h.collect(), "Neighbour");
}

TEST(SurroundingCache, TenSecondsPerElement) {
  Harvest h;
  const int neighbour = h.desk.add(h.parent, named(ct::Text, "Before"));
  SurroundingContextCache cache;
  ElementTree tree(&h.desk.world.rawWalker());
  auto ask = [&](int64_t at, const char* elementId) {
    h.desk.world.setClock(at);
    return cachedSurroundingContext(cache, tree, h.desk.world.desktop(), *h.desk.world.element(h.edit), elementId,
                                    "notepad.exe");
  };
  EXPECT_EQ(ask(1'000'000'000, "a"), "Before");
  h.desk.world.node(neighbour).name = "After";
  EXPECT_EQ(ask(10'900'000'000, "a"), "Before");  // 9.9 s later
  EXPECT_EQ(ask(10'999'999'999, "a"), "Before");
  EXPECT_EQ(ask(11'000'000'000, "a"), "After");  // 10.0 s after the harvest
  h.desk.world.node(neighbour).name = "Again";
  EXPECT_EQ(ask(11'000'000'001, "b"), "Again");  // another element
  EXPECT_EQ(cache.elementId, "b");
  EXPECT_EQ(cache.timestamp, 11'000'000'001);
}

// A harvest that meets the resolution's deadline stops there and keeps the
// nearest pieces it found, in their order.
TEST(Harvest, ADeadlineKeepsWhatWasFound) {
  constexpr int64_t ms = 1'000'000;
  Harvest h;
  for (int i = 0; i < 10; ++i) {
    auto spec = named(ct::Text, "piece number " + std::to_string(i));
    // Two calls each (the step that reaches the next one, the look for
    // children): half a second.
    spec.answerNanos = 250 * ms;
    h.desk.add(h.parent, spec);
  }
  const std::string whole = h.collect();
  Deadline deadline(h.desk.world.desktop(), 1000 * ms);
  ElementTree tree(&h.desk.world.rawWalker());
  const std::string partial = collectSurroundingContext(tree, *h.desk.world.element(h.edit), "notepad.exe", &deadline);
  EXPECT_TRUE(deadline.passed());
  EXPECT_EQ(partial, "piece number 0\npiece number 1");
  EXPECT_EQ(whole.substr(0, partial.size()), partial);
}

}  // namespace
}  // namespace nudgewise::win::testing
