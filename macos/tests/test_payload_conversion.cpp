// The C payloads made from the library's records: rectangles flipped to the
// top-left origin, strings copied as UTF-8.
#include <gtest/gtest.h>

#include <string>

#include "bridge.hpp"
#include "platform/sim/world.hpp"

namespace nudgewise {
namespace {

FocusContext field() {
    FocusContext context;
    context.appName = u"Notes";
    context.bundleIdentifier = u"com.example.notes";
    context.elementId = u"com.example.notes-42-5001";
    context.precedingText = u"caf\u00E9 \U0001F600 ";
    context.trailingText = u"after";
    context.selectedText = u"";
    context.windowTitle = u"Draft";
    context.surroundingContext = u"nearby";
    context.caretRect = Rect(100, 700, 2, 20);
    context.inputRect = Rect(50, 600, 400, 150);
    context.caretQuality = CaretGeometryQuality::derived;
    context.isSecureField = false;
    context.isRtl = true;
    return context;
}

struct PayloadTest : testing::Test {
    sim::World& world = sim::World::process();
    void SetUp() override {
        world.screens = {{Rect(0, 0, 1440, 900), Rect(0, 0, 1440, 875), 1, 2.0},
                         {Rect(1440, 0, 1920, 1080), Rect(1440, 0, 1920, 1080), 2, 1.0}};
    }
    void TearDown() override { world.screens.clear(); }
};

TEST_F(PayloadTest, AFocusContextArrivesWithTopLeftRectanglesAndUtf8Strings) {
    NWFocusContext* record = makeCFocusContext(field());
    EXPECT_STREQ(record->appName, "Notes");
    EXPECT_STREQ(record->bundleIdentifier, "com.example.notes");
    EXPECT_STREQ(record->elementId, "com.example.notes-42-5001");
    EXPECT_STREQ(record->precedingText, "caf\xC3\xA9 \xF0\x9F\x98\x80 ");
    EXPECT_STREQ(record->trailingText, "after");
    EXPECT_STREQ(record->selectedText, "");
    EXPECT_STREQ(record->windowTitle, "Draft");
    EXPECT_STREQ(record->surroundingContext, "nearby");
    // Against the primary display, 900 points high: 900 - 700 - 20.
    EXPECT_EQ(record->caretX, 100);
    EXPECT_EQ(record->caretY, 180);
    EXPECT_EQ(record->caretWidth, 2);
    EXPECT_EQ(record->caretHeight, 20);
    EXPECT_EQ(record->inputX, 50);
    EXPECT_EQ(record->inputY, 150);
    EXPECT_EQ(record->inputWidth, 400);
    EXPECT_EQ(record->inputHeight, 150);
    EXPECT_STREQ(record->caretQuality, "derived");
    EXPECT_FALSE(record->isSecureField);
    EXPECT_TRUE(record->isRtl);
    freeCFocusContextFields(*record);
    delete record;
}

TEST_F(PayloadTest, WithNoScreenTheAppKitYStays) {
    world.screens.clear();
    NWFocusContext* record = makeCFocusContext(field());
    EXPECT_EQ(record->caretY, 700);
    EXPECT_EQ(record->inputY, 600);
    freeCFocusContextFields(*record);
    delete record;
}

TEST_F(PayloadTest, NegativeSizesAreTakenAsStored) {
    FocusContext context = field();
    context.caretRect = Rect(100, 700, -2, -20);
    NWFocusContext* record = makeCFocusContext(context);
    EXPECT_EQ(record->caretWidth, -2);
    EXPECT_EQ(record->caretHeight, -20);
    EXPECT_EQ(record->caretY, 220);
    freeCFocusContextFields(*record);
    delete record;
}

TEST_F(PayloadTest, ATextWithANulIsCutThere) {
    FocusContext context = field();
    context.precedingText = std::u16string(u"before") + u'\0' + u"after";
    NWFocusContext* record = makeCFocusContext(context);
    EXPECT_STREQ(record->precedingText, "before");
    freeCFocusContextFields(*record);
    delete record;
}

TEST_F(PayloadTest, AKeyEventCopiesItsFields) {
    NWKeyEvent* record = makeCKeyEvent({48, u"\t\U0001F600", true, false, true, false});
    EXPECT_EQ(record->keyCode, 48);
    EXPECT_STREQ(record->characters, "\t\xF0\x9F\x98\x80");
    EXPECT_TRUE(record->cmd);
    EXPECT_FALSE(record->ctrl);
    EXPECT_TRUE(record->alt);
    EXPECT_FALSE(record->shift);
    freeCKeyEventFields(*record);
    delete record;
}

}  // namespace
}  // namespace nudgewise
