#include <gtest/gtest.h>

#include <functional>

#include "focus_probe.hpp"
#include "sim_fixture.hpp"

namespace nudgewise {
namespace {

// An editor with a window, a group and text fields, on one 1440x900 screen.
class Scene {
public:
    sim::World world;
    Platform platform = world.platform();
    FocusResolver resolver{platform};
    sim::Application* app = &world.addApplication(42, u"com.example.editor", u"Editor");
    sim::Node& window = app->element->child("window").role(u"AXWindow").title(u"Draft");
    sim::Node& group = window.child("group").role(u"AXGroup");

    Scene() {
        world.screens = {{Rect(0, 0, 1440, 900), Rect(0, 0, 1440, 875), 1, 1}};
        world.displayBounds[1] = Rect(0, 0, 1440, 900);
        world.frontmost = 42;
        app->element->set("AXFocusedWindow", sim::value({window.element()}));
    }

    // A native text area at (100, 100, 400, 200) in global coordinates whose
    // zero-length ranges have 1-point-wide bounds 7 points per unit apart.
    sim::Node& field(sim::Node& parent, std::string label, std::u16string text, TextRange selection) {
        return parent.child(std::move(label))
            .role(u"AXTextArea")
            .text(std::move(text), selection)
            .frame(Rect(100, 100, 400, 200))
            .parameterized("AXBoundsForRange", [](const AxValue& p) {
                const TextRange r = *p.get<AxBox>()->range;
                return sim::rectBox(Rect(110 + 7.0 * double(r.location % 50), 110, r.length ? 7 : 1, 16));
            });
    }

    std::u16string idOf(const sim::Node& node, std::u16string_view bundle = u"com.example.editor") {
        const std::string hash = std::to_string(node.hash());
        return std::u16string(bundle) + u"-" + std::u16string(u"42-") + std::u16string(hash.begin(), hash.end());
    }

    std::optional<FocusContext> resolve(std::optional<std::u16string> ignored = std::nullopt) {
        return resolver.resolve(ignored);
    }
};

TEST(FocusResolution, ReportsTheFocusedField) {
    Scene s;
    sim::Node& f = s.field(s.group, "field", u"Hello world", {6, 5});
    s.world.focus(&f);
    const std::optional<FocusContext> c = s.resolve();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->appName, u"Editor");
    EXPECT_EQ(c->bundleIdentifier, u"com.example.editor");
    EXPECT_EQ(c->elementId, s.idOf(f));
    EXPECT_EQ(c->precedingText, u"Hello ");
    EXPECT_EQ(c->selectedText, u"world");
    EXPECT_EQ(c->trailingText, u"");
    EXPECT_EQ(c->windowTitle, u"Draft");
    EXPECT_EQ(c->caretQuality, CaretGeometryQuality::exact);
    // (110 + 42, 110, 1, 16) from the top-left is (152, 774, 1, 16) in AppKit.
    EXPECT_EQ(c->caretRect, Rect(152, 774, 2, 16));
    EXPECT_EQ(c->inputRect, Rect(100, 600, 400, 200));
    EXPECT_FALSE(c->isSecureField);
    EXPECT_FALSE(c->isRtl);
}

TEST(FocusResolution, CandidateOrderAndRejection) {
    struct Case {
        const char* name;
        // Sets the scene up and gives the node expected to be reported (none: no context).
        std::function<const sim::Node*(Scene&)> setup;
        std::optional<std::u16string> ignored;
    };
    const Case cases[] = {
        {"own process",
         [](Scene& s) -> const sim::Node* {
             sim::Node& own = s.world.addNode("own", s.world.ownPid).role(u"AXTextField").text(u"x", {0, 0});
             s.world.focus(&own);
             return nullptr;
         },
         {}},
        {"ignored identifier",
         [](Scene& s) -> const sim::Node* {
             s.world.focus(&s.field(s.group, "f", u"abc", {1, 0}));
             return nullptr;
         },
         u"com.example.editor"},
        {"ignored identifier in another case does not match",
         [](Scene& s) -> const sim::Node* {
             sim::Node& f = s.field(s.group, "f", u"abc", {1, 0});
             s.world.focus(&f);
             return &f;
         },
         u"com.example.Editor"},
        {"open and save panel",
         [](Scene& s) -> const sim::Node* {
             s.app->info.bundleIdentifier = u"com.apple.appkit.xpc.openAndSavePanelService";
             s.world.focus(&s.field(s.group, "f", u"abc", {1, 0}));
             return nullptr;
         },
         {}},
        {"system dialog",
         [](Scene& s) -> const sim::Node* {
             s.window.set("AXSubrole", sim::string(u"AXSystemDialog"));
             s.world.focus(&s.field(s.group, "f", u"abc", {1, 0}));
             return nullptr;
         },
         {}},
        {"search field rejected, its sibling accepted",
         [](Scene& s) -> const sim::Node* {
             sim::Node& search = s.field(s.group, "search", u"query", {5, 0}).set("AXSubrole", sim::string(u"AXSearchField"));
             sim::Node& next = s.field(s.group, "next", u"body", {2, 0});
             s.world.focus(&search);
             return &next;
         },
         {}},
        {"editable static text rejected",
         [](Scene& s) -> const sim::Node* {
             sim::Node& text = s.field(s.group, "label", u"label", {0, 0}).role(u"AXStaticText");
             text.set("AXEditable", sim::boolean(true));
             s.world.focus(&text);
             return nullptr;
         },
         {}},
        {"a group's child accepted after the ancestors",
         [](Scene& s) -> const sim::Node* {
             sim::Node& inner = s.group.child("inner").role(u"AXGroup");
             sim::Node& f = s.field(inner, "f", u"abc", {3, 0});
             s.world.focus(&inner);
             return &f;
         },
         {}},
        {"no bundle identifier and nothing ignored",
         [](Scene& s) -> const sim::Node* {
             s.app->info.bundleIdentifier.reset();
             s.world.focus(&s.field(s.group, "f", u"abc", {1, 0}));
             return nullptr;
         },
         {}},
        {"no bundle identifier while another is ignored",
         [](Scene& s) -> const sim::Node* {
             s.app->info.bundleIdentifier.reset();
             sim::Node& f = s.field(s.group, "f", u"abc", {1, 0});
             s.world.focus(&f);
             return &f;
         },
         u"com.other"},
        {"no selection range and no markers",
         [](Scene& s) -> const sim::Node* {
             sim::Node& f = s.field(s.group, "f", u"abc", {1, 0}).set("AXSelectedTextRange", sim::error(axError::noValue));
             s.world.focus(&f);
             return nullptr;
         },
         {}},
    };
    for (const Case& c : cases) {
        Scene s;
        const sim::Node* expected = c.setup(s);
        const std::optional<FocusContext> context = s.resolve(c.ignored);
        if (!expected) {
            EXPECT_FALSE(context) << c.name;
            continue;
        }
        ASSERT_TRUE(context) << c.name;
        const bool unknown = !s.app->info.bundleIdentifier;
        EXPECT_EQ(context->elementId, s.idOf(*expected, unknown ? u"unknown.bundle" : u"com.example.editor")) << c.name;
    }
}

TEST(FocusResolution, ASearchFieldIsRejectedOnlyAfterItsCaretWasFound) {
    Scene s;
    sim::Node& search = s.field(s.group, "search", u"query", {5, 0}).set("AXPlaceholderValue", sim::string(u"Search"));
    s.world.focus(&search);
    EXPECT_FALSE(s.resolve());
    EXPECT_EQ(s.world.log.count("copyParameterizedAttributeValue", "AXBoundsForRange(5,0)"), 1u);
    EXPECT_EQ(s.world.log.count("copyAttributeValue", "AXPlaceholderValue"), 1u);
    // Rejected before anything of the context was gathered.
    EXPECT_EQ(s.world.log.count("copyAttributeValue", "AXTitle"), 1u);
    EXPECT_EQ(s.world.log.count("monotonicNow"), 0u);
}

TEST(FocusResolution, OwnProcessNeverTriesTheMouse) {
    Scene s;
    sim::Node& own = s.world.addNode("own", s.world.ownPid).role(u"AXTextField");
    s.world.focus(&own);
    s.app->info.bundleIdentifier = u"com.google.Chrome";
    EXPECT_FALSE(s.resolve());
    EXPECT_EQ(s.world.log.count("mouseLocation"), 0u);
    EXPECT_EQ(s.world.log.count("frontmostApplication"), 0u);
}

TEST(FocusResolution, BrowserFallbacksWithoutASystemFocus) {
    Scene s;
    s.app->info.bundleIdentifier = u"com.google.Chrome";
    sim::Node& area = s.field(s.group, "area", u"typed", {5, 0});
    sim::Node& inside = area.child("inside").role(u"AXStaticText");

    // The application's own focused element.
    s.app->element->set("AXFocusedUIElement", sim::value({area.element()}));
    std::optional<FocusContext> c = s.resolve();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->elementId, s.idOf(area, u"com.google.Chrome"));

    // Under the mouse, climbing to the nearest editable element.
    s.app->element->set("AXFocusedUIElement", sim::error(axError::noValue));
    s.world.mouseLocation = {150, 700};
    s.world.hitTest = [&](float x, float y) { return x == 150 && y == 200 ? &inside : nullptr; };
    c = s.resolve();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->elementId, s.idOf(area, u"com.google.Chrome"));

    // Not a primed application: no fallback.
    s.app->info.bundleIdentifier = u"com.example.editor";
    EXPECT_FALSE(s.resolve());
}

TEST(FocusResolution, AFieldThatQualifiesAtOnceLeavesTheTreeAroundItUnread) {
    Scene s;
    s.app->info.bundleIdentifier = u"com.google.Chrome";
    sim::Node& f = s.field(s.group, "f", u"abc", {1, 0});
    // Enough neighbouring text for the harvest to end at the field's parent.
    s.group.child("note").role(u"AXStaticText").set("AXValue", sim::string(std::u16string(120, u'n')));
    sim::Node& elsewhere = s.window.child("elsewhere").role(u"AXGroup");
    for (int i = 0; i < 50; ++i) s.field(elsewhere, numbered("other", i), u"x", {0, 0});
    s.world.focus(&f);
    ASSERT_TRUE(s.resolve());
    EXPECT_EQ(s.world.log.count("copyAttributeNames"), 1u);
    EXPECT_EQ(s.world.log.countOn("other0"), 0u);
}

TEST(FocusResolution, ABrowsersFieldDeepBelowTheFocusIsFoundByTheDescendantSearch) {
    // The focus sits on the web area; the field is three levels below it,
    // neither a child of the focus nor of its ancestors.
    for (const std::u16string bundle : {u"com.google.Chrome", u"com.clickup.desktop-app", u"com.example.editor"}) {
        SCOPED_TRACE(std::string(bundle.begin(), bundle.end()));
        Scene s;
        s.app->info.bundleIdentifier = bundle;
        sim::Node& web = s.group.child("web").role(u"AXWebArea");
        sim::Node& section = web.child("section").role(u"AXGroup");
        sim::Node& field = s.field(section.child("div").role(u"AXGroup"), "field", u"typed", {5, 0});
        s.world.focus(&web);
        const std::optional<FocusContext> c = s.resolve();
        if (bundle == u"com.example.editor") {
            EXPECT_FALSE(c) << "only browsers and listed editors are searched";
            continue;
        }
        ASSERT_TRUE(c);
        EXPECT_EQ(c->elementId, s.idOf(field, bundle));
    }
}

TEST(FocusResolution, CandidatesComeAsTheElementItsAncestorsThenTheirChildren) {
    Scene s;
    sim::Node& parent = s.group.child("parent").role(u"AXGroup");
    sim::Node& element = parent.child("element").role(u"AXGroup");
    sim::Node& child = element.child("child").role(u"AXGroup");
    sim::Node& sibling = parent.child("sibling").role(u"AXGroup");
    sim::Node& uncle = s.group.child("uncle").role(u"AXGroup");
    std::vector<std::uint64_t> order;
    for (const AxElement& e : FocusResolverProbe::candidates(s.resolver, element.element(), false))
        order.push_back(s.platform.accessibility->hash(e));
    EXPECT_EQ(order, (std::vector<std::uint64_t>{element.hash(), parent.hash(), s.group.hash(), child.hash(),
                                                 sibling.hash(), uncle.hash()}))
        << "the element, two ancestors nearest first, then the children of each in that order, once each";
}

TEST(FocusResolution, AWebTextWindowNeverAsksForRangeBounds) {
    // Its selection counts in markers, not in the units of a character range.
    Scene s;
    sim::Node& web = s.group.child("web").role(u"AXTextArea").markerText(u"hello world", {5, 0})
                         .frame(Rect(100, 100, 400, 200));
    web.parameterized("AXBoundsForRange", [](const AxValue&) { return sim::rectBox(Rect(150, 110, 1, 16)); });
    s.world.focus(&web);
    const std::optional<FocusContext> c = s.resolve();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->precedingText, u"hello");
    EXPECT_EQ(c->caretQuality, CaretGeometryQuality::estimated);
    for (const sim::Call& call : s.world.log.calls()) EXPECT_FALSE(call.argument.starts_with("AXBoundsForRange("));
}

TEST(FocusResolution, AFrameIsEstimatedFromOnlyWhenTheFieldListsIt) {
    for (const bool listed : {true, false}) {
        SCOPED_TRACE(listed ? "listed" : "readable but not listed");
        Scene s;
        sim::Node& f = s.field(s.group, "f", u"abc", {1, 0});
        f.parameterized("AXBoundsForRange", [](const AxValue&) { return sim::error(axError::noValue); });
        if (!listed) {
            AxArray names;
            for (const char16_t* n : {u"AXRole", u"AXValue", u"AXNumberOfCharacters", u"AXSelectedTextRange"})
                names.items.push_back({AxString{n}});
            f.attributeNames(sim::value({names}));
        }
        s.world.focus(&f);
        const std::optional<FocusContext> c = s.resolve();
        if (listed) {
            ASSERT_TRUE(c);
            EXPECT_EQ(c->caretQuality, CaretGeometryQuality::estimated);
        } else {
            EXPECT_FALSE(c) << "no caret, so no context";
        }
    }
}

TEST(FocusResolution, TextWindow) {
    const std::u16string twenty = u"abcdefghijklmnopqrst";
    struct Case {
        const char* name;
        std::u16string text;
        TextRange selection;
        bool nativeRanges;  // false: only the whole value is offered
        std::size_t preceding, selected, trailing;
        std::size_t stringRequests;
        bool rejected = false;
    };
    const Case cases[] = {
        {"10000 units, caret at 6000", std::u16string(10000, u'x'), {6000, 0}, true, 4096, 0, 4000, 2},
        {"selection inside", twenty, {10, 5}, true, 10, 5, 5, 3},
        {"selection past the end", twenty, {18, 5}, true, 18, 2, 0, 2},
        {"start one past the end is clamped", twenty, {21, 0}, true, 20, 0, 0, 1},
        {"whole value: selection inside", twenty, {10, 5}, false, 10, 5, 5, 0},
        {"whole value: selection past the end", twenty, {18, 5}, false, 18, 2, 0, 0},
        {"whole value: start one past the end", twenty, {21, 0}, false, 0, 0, 0, 0, true},
        {"negative length", twenty, {3, -1}, true, 0, 0, 0, 0, true},
    };
    for (const Case& c : cases) {
        Scene s;
        sim::Node& f = s.field(s.group, "f", c.text, c.selection);
        if (!c.nativeRanges) f.set("AXNumberOfCharacters", sim::error(axError::attributeUnsupported));
        s.world.focus(&f);
        const std::optional<FocusContext> context = s.resolve();
        std::size_t requests = 0;
        for (const sim::Call& call : s.world.log.calls())
            if (call.argument.starts_with("AXStringForRange(")) ++requests;
        EXPECT_EQ(requests, c.stringRequests) << c.name;
        if (c.rejected) {
            EXPECT_FALSE(context) << c.name;
            continue;
        }
        ASSERT_TRUE(context) << c.name;
        EXPECT_EQ(context->precedingText.size(), c.preceding) << c.name;
        EXPECT_EQ(context->selectedText.size(), c.selected) << c.name;
        EXPECT_EQ(context->trailingText.size(), c.trailing) << c.name;
    }
}

TEST(FocusResolution, CaretAtZeroFallsBackToTheValueWhenTheEmptyRangeGetsNoAnswer) {
    Scene s;
    sim::Node& f = s.field(s.group, "f", u"hello", {0, 0});
    auto original = f.parameterizedAnswer("AXStringForRange");
    f.parameterized("AXStringForRange", [original](const AxValue& p) {
        return p.get<AxBox>()->range->length == 0 ? sim::successWithoutValue() : original(p);
    });
    s.world.focus(&f);
    const std::optional<FocusContext> c = s.resolve();
    ASSERT_TRUE(c);
    EXPECT_EQ(s.world.log.count("copyParameterizedAttributeValue", "AXStringForRange(0,0)"), 1u);
    EXPECT_EQ(c->precedingText, u"");
    EXPECT_EQ(c->trailingText, u"hello");
}

TEST(FocusResolution, FieldWithoutAFrameTakesTheCaretAsItsRectangle) {
    Scene s;
    sim::Node& f = s.field(s.group, "f", u"hello", {2, 0}).set("AXFrame", sim::rectBox(Rect(100, 100, 0, 20)));
    s.world.focus(&f);
    const std::optional<FocusContext> c = s.resolve();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->inputRect, c->caretRect);
}

TEST(FocusResolution, APasswordFieldIsReportedWithoutItsText) {
    Scene s;
    sim::Node& pw = s.field(s.group, "pw", u"hunter2", {3, 2}).set("AXSubrole", sim::string(u"AXSecureTextField"));
    // A second secret field beside it stays out of the surrounding text too.
    s.field(s.group, "pw2", u"", {0, 0}).set("AXSubrole", sim::string(u"AXSecureTextField"))
        .set("AXValue", sim::string(u"correct horse battery"));
    s.group.child("label").role(u"AXStaticText").set("AXValue", sim::string(u"Enter your password"));
    s.world.focus(&pw);
    const std::optional<FocusContext> c = s.resolve();
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->isSecureField);
    EXPECT_EQ(c->precedingText, u"");
    EXPECT_EQ(c->selectedText, u"");
    EXPECT_EQ(c->trailingText, u"");
    EXPECT_EQ(c->surroundingContext, u"Enter your password");
    EXPECT_EQ(c->elementId, s.idOf(pw));
}

TEST(DetectRTL, Table) {
    struct Case {
        const char* name;
        std::u16string text;
        bool expected;
    };
    const Case cases[] = {
        {"empty", u"", false},
        {"Latin then Hebrew", u"hello \u05E9\u05DC\u05D5\u05DD", true},
        {"Hebrew then Latin", u"\u05E9\u05DC\u05D5\u05DD hello", false},
        {"Hebrew with digits and punctuation", u"\u05E9\u05DC\u05D5\u05DD 123.!", true},
        {"trailing line feed", u"\u05E9\u05DC\u05D5\u05DD\n", false},
        {"Hebrew line then Latin line", u"\u05E9\u05DC\u05D5\u05DD\nhello", false},
        {"Latin line then Arabic line", u"hello\u2029\u0645\u0631\u062D\u0628\u0627", true},
        {"Latin-1 letter decides", u"\u05E9 \u00E9", false},
        {"presentation forms", u"x \uFEFC", true},
        {"only digits", u"2024", false},
        {"unpaired surrogate is neutral", u"\u05D0\xD800", true},
    };
    for (const Case& c : cases) EXPECT_EQ(FocusResolver::detectRTL(c.text), c.expected) << c.name;
}

}  // namespace
}  // namespace nudgewise
