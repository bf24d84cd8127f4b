#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "focus_probe.hpp"
#include "sim_fixture.hpp"

namespace nudgewise {
namespace {

class Surroundings : public SimTest {
protected:
    FocusResolver resolver{platform};
    sim::Application& app = world.addApplication(42, u"com.example.chat", u"Chat");
    sim::Node& window = app.element->child("window").role(u"AXWindow");
    sim::Node& list = window.child("list").role(u"AXList");
    sim::Node& field = list.child("field").role(u"AXTextArea");

    std::u16string harvest(const std::u16string& bundle = u"com.example.chat") {
        return FocusResolverProbe::surrounding(resolver, field.element(), u"id-" + bundle, bundle);
    }
    std::u16string title() { return FocusResolverProbe::windowTitle(resolver, field.element(), app.info); }
};

sim::Node& text(sim::Node& parent, std::string label, std::u16string value) {
    return parent.child(std::move(label)).role(u"AXStaticText").set("AXValue", sim::string(std::move(value)));
}

// Fifty characters, distinct per number.
std::u16string message(int i) {
    std::u16string m = u"message ";
    m += char16_t(u'A' + i / 26);
    m += char16_t(u'a' + i % 26);
    m.resize(50, u'.');
    return m;
}

std::u16string joinedMessages(int from, int to) {
    std::u16string out;
    for (int i = from; i < to; ++i) {
        if (i > from) out += u'\n';
        out += message(i);
    }
    return out;
}

TEST_F(Surroundings, PiecesAndTheirLimits) {
    text(list, "short", u"  abcd \n");   // 4 characters once trimmed: no piece
    text(list, "five", u"abcde");
    text(list, "long", std::u16string(1000, u'x'));
    // Five characters by grapheme count (e + combining acute counts once).
    text(list, "combining", u"e\u0301e\u0301e\u0301e\u0301e\u0301");
    EXPECT_EQ(harvest(), u"abcde\n" + std::u16string(300, u'x') + u"\ne\u0301e\u0301e\u0301e\u0301e\u0301");
}

TEST_F(Surroundings, ContainersTitlesAndSkippedRoles) {
    sim::Node& titled = list.child("titled").role(u"AXGroup").title(u"Twenty characters!!!");
    text(titled, "hidden", u"below a long title");
    sim::Node& fourteen = list.child("fourteen").role(u"AXGroup").title(u"Fourteen chars");
    text(fourteen, "shown", u"below a short title");
    sim::Node& toolbar = list.child("toolbar").role(u"AXToolbar");
    text(toolbar, "button text", u"never harvested");
    list.child("heading").role(u"AXHeading").set("AXValue", sim::string(u"")).title(u"Heading title");
    // The focused field itself, met below its parent, contributes nothing.
    field.set("AXValue", sim::string(u"the field's own text"));
    text(field, "inside", u"inside the field");
    EXPECT_EQ(harvest(), u"Twenty characters!!!\nbelow a short title\nHeading title");
    EXPECT_EQ(world.log.countOn("button text"), 0u);
    EXPECT_EQ(world.log.countOn("inside"), 0u);
}

TEST_F(Surroundings, ChatApplicationsGoNewestFirst) {
    for (int i = 0; i < 60; ++i) text(list, numbered("m", i), message(i));
    EXPECT_EQ(harvest(u"com.tinyspeck.slackmacgap"), joinedMessages(35, 60));
    EXPECT_EQ(harvest(u"com.example.other"), joinedMessages(0, 48));
}

TEST_F(Surroundings, PieceLimitsAreTwentyFiveForChatsAndFiftyElsewhere) {
    // Sixty texts of ten characters: the piece limit ends the walk, not the budget.
    for (int i = 0; i < 60; ++i) text(list, numbered("t", i), message(i).substr(0, 10));
    const auto pieces = [](const std::u16string& joined) { return std::ranges::count(joined, u'\n') + 1; };
    const std::u16string chat = harvest(u"ru.keepcoder.Telegram");
    EXPECT_EQ(pieces(chat), 25);
    EXPECT_TRUE(chat.ends_with(message(59).substr(0, 10))) << "the newest";
    const std::u16string other = harvest(u"com.example.other");
    EXPECT_EQ(pieces(other), 50);
    EXPECT_TRUE(other.starts_with(message(0).substr(0, 10)));
}

TEST_F(Surroundings, NestedChatMessagesKeepTheirOrderWhileTheNewestFillTheBudget) {
    // Thirty messages, each a group of its author and its body: 60 pieces
    // for 25 places, taken from the end.
    const auto labelled = [](std::u16string label, int i) { return label.append(message(i), 8, 2); };
    const auto author = [&](int i) { return labelled(u"written by ", i); };
    const auto body = [&](int i) { return labelled(u"the body of ", i); };
    for (int i = 0; i < 30; ++i) {
        sim::Node& m = list.child(numbered("message", i)).role(u"AXGroup");
        text(m, numbered("author", i), author(i));
        text(m, numbered("body", i), body(i));
    }
    std::u16string expected = body(17);
    for (int i = 18; i < 30; ++i) expected.append(u"\n").append(author(i)).append(u"\n").append(body(i));
    EXPECT_EQ(harvest(u"com.hnc.Discord"), expected);
}

TEST_F(Surroundings, TheWalkGoesSixLevelsBelowAnAncestorsChildAndNoDeeper) {
    sim::Node* e = &list;
    for (int depth = 0; depth <= 5; ++depth) e = &e->child(numbered("level", depth)).role(u"AXGroup");
    sim::Node& six = text(*e, "six", u"text at depth six");
    text(six, "seven", u"text at depth seven");
    EXPECT_EQ(harvest(), u"text at depth six");
    EXPECT_EQ(world.log.countOn("seven"), 0u);
}

TEST_F(Surroundings, TenAncestorsAtMost) {
    // The field eleven groups deep, with no window above: a text beside the
    // tenth ancestor is read, one beside the eleventh is not.
    sim::Node* e = &app.element->child("top").role(u"AXGroup");
    std::vector<sim::Node*> chain;
    for (int i = 11; i >= 1; --i) chain.push_back(e = &e->child(numbered("ancestor", i)).role(u"AXGroup"));
    sim::Node& deep = e->child("deep field").role(u"AXTextArea");
    text(*chain[0], "beside eleventh", u"beside the eleventh");
    text(*chain[1], "beside tenth", u"beside the tenth");
    EXPECT_EQ(FocusResolverProbe::surrounding(resolver, deep.element(), u"deep", u"com.example.chat"),
              u"beside the tenth");
    EXPECT_EQ(world.log.countOn("beside eleventh"), 0u);
}

TEST_F(Surroundings, ClimbsUntilAnAncestorYieldsEnough) {
    // The list yields 80 characters, so the window is walked too; the list is
    // met again below it and everything it held is skipped.
    text(list, "a", std::u16string(40, u'a'));
    text(list, "b", std::u16string(40, u'b'));
    text(window, "c", std::u16string(30, u'c'));
    EXPECT_EQ(harvest(), std::u16string(40, u'a') + u"\n" + std::u16string(40, u'b') + u"\n" + std::u16string(30, u'c'));
}

TEST_F(Surroundings, AHundredCharactersEndTheClimb) {
    text(list, "a", std::u16string(100, u'a'));
    text(window, "c", std::u16string(30, u'c'));
    EXPECT_EQ(harvest(), std::u16string(100, u'a'));
    EXPECT_EQ(world.log.countOn("c"), 0u);
}

TEST_F(Surroundings, VisitsStopAtFiveHundred) {
    for (int i = 0; i < 600; ++i) text(list, numbered("t", i), u"abc");
    world.log.clear();
    EXPECT_EQ(harvest(), u"");
    // Two role reads for the climb (the list, the window), then one per
    // visit but the field's own, which is met first: 499.
    EXPECT_EQ(world.log.count("copyAttributeValue", "AXRole"), 2u + 499u);
    // Identity (process and hash), role, title, value, children.
    EXPECT_EQ(world.log.countOn("t498"), 2u + 3u + 1u);
    EXPECT_EQ(world.log.countOn("t499"), 0u);
}

TEST_F(Surroundings, NoParentNoText) {
    sim::Node& lonely = world.addNode("lonely", 42).role(u"AXTextField");
    EXPECT_EQ(FocusResolverProbe::surrounding(resolver, lonely.element(), u"lonely", u"b"), u"");
}

TEST_F(Surroundings, CacheAgesOnTheMonotonicClock) {
    text(list, "t", u"some neighbouring text");
    EXPECT_EQ(harvest(), u"some neighbouring text");
    const std::size_t firstWalk = world.log.count("copyAttributeValue");

    world.now += 9.9;
    list.children().back()->set("AXValue", sim::string(u"changed text meanwhile"));
    EXPECT_EQ(harvest(), u"some neighbouring text");
    EXPECT_EQ(world.log.count("copyAttributeValue"), firstWalk) << "no walk within 10 s";

    world.now += 0.1;
    EXPECT_EQ(harvest(), u"changed text meanwhile");

    // Another element replaces the entry.
    world.now += 1;
    FocusResolverProbe::surrounding(resolver, field.element(), u"other", u"com.example.chat");
    const std::size_t before = world.log.count("copyAttributeValue");
    harvest();
    EXPECT_GT(world.log.count("copyAttributeValue"), before);
}

TEST_F(Surroundings, WindowTitle) {
    window.title(u"Window of the field");
    sim::Node& other = app.element->child("other").role(u"AXWindow").title(u"Focused window");
    app.element->set("AXFocusedWindow", sim::value({other.element()}));
    EXPECT_EQ(title(), u"Focused window");

    other.title(u"");
    EXPECT_EQ(title(), u"Window of the field");

    // A window as the 15th ancestor is out of reach; as the 14th it is not.
    sim::Node& far = app.element->child("far").role(u"AXWindow").title(u"Far");
    sim::Node* e = &far;
    for (int i = 0; i < 15; ++i) e = &e->child(numbered("g", i)).role(u"AXGroup");
    EXPECT_EQ(FocusResolverProbe::windowTitle(resolver, e->element(), app.info), u"");
    EXPECT_EQ(FocusResolverProbe::windowTitle(resolver, e->parent()->element(), app.info), u"Far");
}

class DescendantSearch : public SimTest {
protected:
    FocusResolver resolver{platform};
    sim::Node& root = world.addNode("root", 42).role(u"AXWebArea");

    std::size_t candidates() { return FocusResolverProbe::candidates(resolver, root.element(), true).size(); }
};

TEST_F(DescendantSearch, StopsAfter200Visits) {
    sim::Node& box = root.child("box").role(u"AXGroup");
    for (int i = 0; i < 300; ++i) box.child(numbered("g", i)).role(u"AXGroup");
    EXPECT_EQ(candidates(), 2u);
    EXPECT_EQ(world.log.count("copyAttributeValue", "AXRole"), 200u);
}

TEST_F(DescendantSearch, StopsAfter12Found) {
    sim::Node& box = root.child("box").role(u"AXGroup");
    for (int i = 0; i < 20; ++i) box.child(numbered("f", i)).role(u"AXTextField");
    EXPECT_EQ(candidates(), 2u + 12u);
    EXPECT_EQ(world.log.count("copyAttributeValue", "AXRole"), 14u);
}

TEST_F(DescendantSearch, ExaminesDepthSixWithoutExpandingIt) {
    sim::Node* e = &root;
    for (int depth = 1; depth <= 6; ++depth) e = &e->child(numbered("level", depth)).role(u"AXGroup");
    e->set("AXSelectedTextRange", sim::rangeBox({0, 0}));  // editable at depth 6
    e->child("level7").role(u"AXTextField");
    EXPECT_EQ(candidates(), 3u);  // root, its child, the element at depth 6
    EXPECT_EQ(world.log.countOn("level7"), 0u);
}

}  // namespace
}  // namespace nudgewise
