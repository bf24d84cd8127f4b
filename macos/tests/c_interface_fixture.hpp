// The C interface over the process's simulated platform, with the main loop
// pumped by the test. The library's state lives for the whole process, so
// every test starts by bringing it back to rest: hook and polling stopped,
// no callbacks, nothing ignored, no field remembered as focused, every
// permission given.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "nudgewise/nudgewise.h"
#include "platform/sim/world.hpp"

namespace nudgewise {

inline bool onMainThread() { return sim::onInitialThread(); }

struct CInterfaceTest : testing::Test {
    sim::World& world = sim::World::process();

    void SetUp() override {
        world.log.allocationFailsIn.clear();
        world.trusted = true;
        world.screenRecordingAllowed = true;
        world.desktopPicture.reset();
        nw_set_focus_change_callback(nullptr, nullptr);
        nw_set_key_down_callback(nullptr, nullptr);
        nw_stop_keyboard_hook();
        nw_set_consume_keys(false);
        nw_set_ignored_bundle_identifier(nullptr);
        world.focus(nullptr);
        world.frontmost.reset();
        // One tick with nothing focused leaves nothing remembered.
        nw_start_focus_polling(1000);
        nw_stop_focus_polling();
        pump();
        world.mainLoop.advance(std::chrono::seconds(1));
        world.keyboard.clearRecords();
        world.pasteboard = {};
        world.screenImage.reset();
        world.log.clear();
    }
    void pump() { world.mainLoop.runPending(); }
};

// An editor in front on one 1440x900 screen, with text areas at (100, 100,
// 400, 200) in global coordinates; by default a zero-length range's bounds
// sit 7 points per unit to the right of x 110, at y 110.
struct EditorScene {
    sim::World& world;
    sim::Application& app;
    sim::Node& window;

    explicit EditorScene(sim::World& w)
        : world(w),
          app(w.addApplication(42, u"com.example.editor", u"Editor")),
          window(app.element->child("window").role(u"AXWindow").title(u"Draft")) {
        world.screens = {{Rect(0, 0, 1440, 900), Rect(0, 0, 1440, 875), 1, 1}};
        world.displayBounds[1] = Rect(0, 0, 1440, 900);
        world.frontmost = 42;
        app.element->set("AXFocusedWindow", sim::value({window.element()}));
    }

    sim::Node& field(std::u16string text, TextRange selection) {
        sim::Node& node = window.child("field").role(u"AXTextArea").text(std::move(text), selection).frame(
            Rect(100, 100, 400, 200));
        caretAt(node, [](TextRange r) { return Rect(110 + 7.0 * double(r.location), 110, r.length ? 7 : 1, 16); });
        return node;
    }
    // The bounds the field reports for a range.
    static void caretAt(sim::Node& node, std::function<Rect(TextRange)> bounds) {
        node.parameterized("AXBoundsForRange", [bounds = std::move(bounds)](const AxValue& p) {
            return sim::rectBox(bounds(*p.get<AxBox>()->range));
        });
    }
};

}  // namespace nudgewise
