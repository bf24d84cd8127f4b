// Focus polling through the C interface: what counts as a change, what is
// reported once, and what a refresh returns.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "c_interface_fixture.hpp"

namespace nudgewise {
namespace {

using namespace std::chrono_literals;

struct Report {
    bool present;
    std::string elementId, precedingText, trailingText, windowTitle;
    double caretX, caretY;
    bool onMainThread;
    void* userData;
};

std::vector<Report> reports;

void recordFocus(const NWFocusContext* context, void* userData) {
    if (!context) {
        reports.push_back({false, {}, {}, {}, {}, 0, 0, onMainThread(), userData});
        return;
    }
    reports.push_back({true, context->elementId, context->precedingText, context->trailingText, context->windowTitle,
                       context->caretX, context->caretY, onMainThread(), userData});
}

struct FocusPolling : CInterfaceTest {
    int userData = 0;
    std::optional<EditorScene> scene;

    void SetUp() override {
        CInterfaceTest::SetUp();
        reports.clear();
        scene.emplace(world);
        nw_set_focus_change_callback(recordFocus, &userData);
    }
    void TearDown() override {
        nw_stop_focus_polling();
        pump();
    }
    void startPolling() {
        nw_start_focus_polling(250);
        pump();
    }
    void tick() { world.mainLoop.advance(250ms); }
};

TEST_F(FocusPolling, StartingReportsTheFieldAtOnceThenPollsEveryInterval) {
    sim::Node& field = scene->field(u"Hello", {5, 0});
    world.focus(&field);
    nw_start_focus_polling(250);
    EXPECT_TRUE(reports.empty()) << "queued";
    pump();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].present);
    EXPECT_EQ(reports[0].precedingText, "Hello");
    EXPECT_EQ(reports[0].windowTitle, "Draft");
    EXPECT_EQ(reports[0].caretX, 145);
    EXPECT_EQ(reports[0].caretY, 110) << "top-left again";
    EXPECT_EQ(reports[0].userData, &userData);
    EXPECT_TRUE(reports[0].onMainThread);
    EXPECT_EQ(world.log.count("scheduledTimer", "0.250000"), 1u);

    field.text(u"Hello!", {6, 0});
    world.mainLoop.advance(249ms);
    EXPECT_EQ(reports.size(), 1u);
    world.mainLoop.advance(1ms);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].precedingText, "Hello!");
}

TEST_F(FocusPolling, OnlyTheTextBeforeTheCaretAndTheCaretCountAsAChange) {
    const auto fixedCaret = [](TextRange) { return Rect(120, 110, 1, 16); };
    struct Case {
        const char* name;
        std::u16string text;
        TextRange selection;
        bool fixedCaretBounds;
        std::function<void(EditorScene&, sim::Node&)> change;
        bool reported;
    };
    const std::vector<Case> cases = {
        {"typing", u"Hello", {5, 0}, false, [](EditorScene&, sim::Node& f) { f.text(u"Hello!", {6, 0}); }, true},
        {"typing where the caret rectangle stays put", u"Hello", {5, 0}, true,
         [](EditorScene&, sim::Node& f) { f.text(u"Hello!", {6, 0}); }, true},
        {"the caret moves", u"Hello world", {11, 0}, false,
         [](EditorScene&, sim::Node& f) { f.text(u"Hello world", {5, 0}); }, true},
        {"the caret alone moves (a scroll)", u"Hello", {5, 0}, true,
         [](EditorScene&, sim::Node& f) { EditorScene::caretAt(f, [](TextRange) { return Rect(120, 140, 1, 16); }); },
         true},
        {"the same text in another normalisation", u"caf\u00E9", {4, 0}, true,
         [](EditorScene&, sim::Node& f) { f.text(u"cafe\u0301", {5, 0}); }, false},
        {"only the text after the caret", u"Hello", {5, 0}, true,
         [](EditorScene&, sim::Node& f) { f.text(u"Hello world", {5, 0}); }, false},
        {"only the selection", u"Hello world", {6, 0}, true,
         [](EditorScene&, sim::Node& f) { f.text(u"Hello world", {6, 5}); }, false},
        {"only the window title", u"Hello", {5, 0}, true,
         [](EditorScene& s, sim::Node&) { s.window.title(u"Draft 2"); }, false},
        {"only the field's frame", u"Hello", {5, 0}, true,
         [](EditorScene&, sim::Node& f) { f.frame(Rect(100, 100, 500, 200)); }, false},
    };
    startPolling();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Node& field = scene->field(c.text, c.selection);
        if (c.fixedCaretBounds) EditorScene::caretAt(field, fixedCaret);
        world.focus(&field);
        tick();
        ASSERT_EQ(reports.size(), 1u) << "a new field is reported";
        c.change(*scene, field);
        tick();
        EXPECT_EQ(reports.size(), c.reported ? 2u : 1u);
        tick();
        EXPECT_EQ(reports.size(), c.reported ? 2u : 1u) << "reported once";
        reports.clear();
        scene->window.title(u"Draft");
    }
}

TEST_F(FocusPolling, LeavingEveryFieldIsReportedOnceAsNull) {
    sim::Node& field = scene->field(u"Hello", {5, 0});
    world.focus(&field);
    startPolling();
    world.focus(nullptr);
    tick();
    tick();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_FALSE(reports[1].present);
    world.focus(&field);
    tick();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_TRUE(reports[2].present);
}

TEST_F(FocusPolling, ARestartDoesNotReportAnUnchangedFieldAgain) {
    world.focus(&scene->field(u"Hello", {5, 0}));
    startPolling();
    nw_stop_focus_polling();
    pump();
    EXPECT_EQ(world.mainLoop.validTimers(), 0u);
    tick();
    startPolling();
    tick();
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_EQ(world.mainLoop.validTimers(), 1u);
}

TEST_F(FocusPolling, ANullCallbackSilencesReportsWhilePollingGoesOn) {
    sim::Node& field = scene->field(u"Hello", {5, 0});
    world.focus(&field);
    startPolling();
    nw_set_focus_change_callback(nullptr, nullptr);
    field.text(u"Hello!", {6, 0});
    tick();
    nw_set_focus_change_callback(recordFocus, &userData);
    tick();
    EXPECT_EQ(reports.size(), 1u) << "the silent tick still took the change in";
}

TEST_F(FocusPolling, ARefreshReturnsTheFieldWithoutReportingIt) {
    sim::Node& field = scene->field(u"Hello", {5, 0});
    world.focus(&field);
    startPolling();
    field.text(u"Hello!", {6, 0});
    NWFocusContext* context = nw_refresh_focus_now();
    ASSERT_NE(context, nullptr);
    EXPECT_STREQ(context->precedingText, "Hello!");
    EXPECT_EQ(context->caretY, 110);
    EXPECT_STREQ(context->caretQuality, "exact");
    nw_free_focus_context(context);
    tick();
    EXPECT_EQ(reports.size(), 1u) << "neither the refresh nor the tick after it reports";

    world.focus(nullptr);
    context = nw_refresh_focus_now();
    ASSERT_NE(context, nullptr) << "nothing focused: the field last seen";
    EXPECT_STREQ(context->precedingText, "Hello!");
    nw_free_focus_context(context);
}

TEST_F(FocusPolling, ARefreshOfAnotherFieldLeavesItsReportToTheNextTick) {
    // Two fields alike in text and caret: only the element tells them apart.
    sim::Node& first = scene->field(u"Hello", {5, 0});
    world.focus(&first);
    startPolling();
    ASSERT_EQ(reports.size(), 1u);
    sim::Node& second = scene->field(u"Hello", {5, 0});
    world.focus(&second);
    NWFocusContext* context = nw_refresh_focus_now();
    ASSERT_NE(context, nullptr);
    const std::string refreshed = context->elementId;
    nw_free_focus_context(context);
    EXPECT_NE(refreshed, reports[0].elementId);
    tick();
    ASSERT_EQ(reports.size(), 2u) << "the refresh remembered the context, not the field last reported";
    EXPECT_EQ(reports[1].elementId, refreshed);
}

TEST_F(FocusPolling, ARefreshWithNothingEverSeenIsNull) {
    EXPECT_EQ(nw_refresh_focus_now(), nullptr);
}

TEST_F(FocusPolling, TheIgnoredApplicationIsNeverReported) {
    world.focus(&scene->field(u"Hello", {5, 0}));
    startPolling();
    ASSERT_EQ(reports.size(), 1u);

    nw_set_ignored_bundle_identifier("com.example.editor");
    // Queued: a refresh at once on the main thread still sees the old setting.
    NWFocusContext* context = nw_refresh_focus_now();
    EXPECT_NE(context, nullptr);
    nw_free_focus_context(context);
    tick();
    tick();
    ASSERT_EQ(reports.size(), 2u) << "the field the host now ignores is left, once";
    EXPECT_FALSE(reports[1].present);

    nw_set_ignored_bundle_identifier(nullptr);
    tick();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_TRUE(reports[2].present);
}

TEST_F(FocusPolling, TheIntervalIsTakenAsGiven) {
    sim::Node& field = scene->field(u"", {0, 0});
    world.focus(&field);
    for (const std::int32_t interval : {0, -5, 1}) {
        SCOPED_TRACE(interval);
        nw_start_focus_polling(interval);
        pump();
        EXPECT_EQ(world.log.count("scheduledTimer", std::to_string(interval / 1000.0)), 1u);
        EXPECT_EQ(world.mainLoop.validTimers(), 1u) << "a restart replaces the running timer";
    }
    // With 1 ms, two more ticks in 2 ms.
    reports.clear();
    field.text(u"a", {1, 0});
    world.mainLoop.advance(1ms);
    field.text(u"ab", {2, 0});
    world.mainLoop.advance(1ms);
    EXPECT_EQ(reports.size(), 2u);
}

}  // namespace
}  // namespace nudgewise
