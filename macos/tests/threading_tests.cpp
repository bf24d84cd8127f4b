// The C interface from many threads at once: waiting calls, queued calls and
// callback setters racing the deliveries on the main thread. Built and run
// under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "c_interface_fixture.hpp"

namespace nudgewise {
namespace {

using namespace std::chrono_literals;

constexpr auto patience = 30s;

using Threading = CInterfaceTest;

TEST_F(Threading, AWaitingCallFromAnotherThreadBlocksUntilTheMainLoopRunsIt) {
    std::atomic<bool> returned{false};
    bool inserted = false;
    std::thread caller([&] {
        inserted = nw_insert_text("hi");
        returned = true;
    });
    // However long the caller is given, it cannot finish without the loop.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned);
    EXPECT_TRUE(world.keyboard.posted().empty());
    ASSERT_TRUE(world.mainLoop.pumpUntil([&] { return returned.load(); }, patience));
    caller.join();
    EXPECT_TRUE(inserted);
    EXPECT_EQ(world.keyboard.posted().size(), 2u);
}

TEST_F(Threading, AWaitingCallRunsAfterTheWorkItsThreadQueuedBefore) {
    std::atomic<bool> returned{false};
    std::thread caller([&] {
        nw_start_keyboard_hook();
        nw_insert_text("a");
        returned = true;
    });
    ASSERT_TRUE(world.mainLoop.pumpUntil([&] { return returned.load(); }, patience));
    caller.join();
    const auto calls = world.log.calls();
    const auto tap = std::ranges::find(calls, "CGEventTapCreate", &sim::Call::function);
    const auto post = std::ranges::find(calls, "CGEventPost", &sim::Call::function);
    ASSERT_NE(tap, calls.end());
    ASSERT_NE(post, calls.end());
    EXPECT_LT(tap, post);
}

TEST_F(Threading, OnTheMainThreadAWaitingCallRunsAtOnceBeforeQueuedWork) {
    nw_start_keyboard_hook();
    EXPECT_TRUE(nw_insert_text("a"));
    EXPECT_EQ(world.keyboard.posted().size(), 2u) << "ran without the loop";
    EXPECT_EQ(world.log.count("CGEventTapCreate"), 0u) << "the queued start has not run yet";
    pump();
    EXPECT_EQ(world.log.count("CGEventTapCreate"), 1u);
}

TEST_F(Threading, WaitingCallsFromManyThreadsEachRunWhole) {
    constexpr int threads = 8;
    constexpr int perThread = 5;
    std::atomic<int> done{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                // Ten letters: two typed chunks that must stay together.
                const std::string text = std::string(8, static_cast<char>('a' + t)) + std::to_string(i) + "!";
                if (!nw_insert_text(text.c_str())) ++failed;
            }
            ++done;
        });
    }
    ASSERT_TRUE(world.mainLoop.pumpUntil([&] { return done.load() == threads; }, patience));
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(failed.load(), 0);

    const auto& posted = world.keyboard.posted();
    ASSERT_EQ(posted.size(), std::size_t{threads * perThread * 4});
    for (std::size_t i = 0; i < posted.size(); i += 4) {
        const std::u16string first = posted[i].characters;
        EXPECT_EQ(first.size(), 8u);
        EXPECT_EQ(posted[i + 2].characters.size(), 2u);
        EXPECT_EQ(posted[i + 2].characters[1], u'!') << "the second chunk follows its own first one";
        EXPECT_TRUE(std::ranges::all_of(first, [&](char16_t c) { return c == first[0]; }));
    }
}

// No fixture: run on its own (as ctest runs each case), the calls here are
// the process's first use of the library.
TEST(ThreadingFirstUse, ManyThreadsAtOnceMakeOneAddon) {
    std::vector<std::thread> callers;
    for (int t = 0; t < 8; ++t) callers.emplace_back([] { nw_start_keyboard_hook(); });
    for (std::thread& caller : callers) caller.join();
    sim::World& world = sim::World::process();
    world.mainLoop.runPending();
    EXPECT_EQ(world.keyboard.liveTaps(), 1u);
}

// Each slot's callback checks that it runs with its own user data, on the
// main thread.
struct Slot {
    std::atomic<int> calls{0};
    std::atomic<int> wrong{0};
};
Slot slotA, slotB;

// Threads that keep replacing a callback pair, each cycling through the three
// choices `replace` makes (0, 1, 2), until the race is over.
class Replacers {
public:
    explicit Replacers(std::function<void(int)> replace) {
        for (int t = 0; t < 4; ++t)
            threads_.emplace_back([this, replace, t] {
                for (int i = 0; !stop_; ++i) replace((i + t) % 3);
            });
    }
    ~Replacers() { stop(); }
    void stop() {
        stop_ = true;
        for (std::thread& thread : threads_)
            if (thread.joinable()) thread.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

bool callbackA(const NWKeyEvent*, void* userData) {
    ++slotA.calls;
    if (userData != &slotA || !onMainThread()) ++slotA.wrong;
    return false;
}

bool callbackB(const NWKeyEvent*, void* userData) {
    ++slotB.calls;
    if (userData != &slotB || !onMainThread()) ++slotB.wrong;
    return true;
}

TEST_F(Threading, KeyCallbackSettersRacingDeliveriesNeverMixAPair) {
    slotA.calls = slotB.calls = slotA.wrong = slotB.wrong = 0;
    nw_start_keyboard_hook();
    nw_set_consume_keys(true);
    pump();
    Replacers replacers([](int choice) {
        switch (choice) {
            case 0: nw_set_key_down_callback(callbackA, &slotA); break;
            case 1: nw_set_key_down_callback(callbackB, &slotB); break;
            default: nw_set_key_down_callback(nullptr, nullptr); break;
        }
    });
    constexpr int presses = 2000;
    for (int i = 0; i < presses; ++i) {
        world.keyboard.press(i % 2 ? 48 : 0, i % 2 ? u"\t" : u"a");
        pump();
    }
    replacers.stop();

    EXPECT_EQ(slotA.wrong.load(), 0);
    EXPECT_EQ(slotB.wrong.load(), 0);
    EXPECT_LE(slotA.calls + slotB.calls, presses);
    EXPECT_EQ(world.keyboard.dropped().size(), std::size_t{presses / 2})
        << "every Tab swallowed whichever callback was in place";
}

void focusCallbackA(const NWFocusContext* context, void* userData) {
    ++slotA.calls;
    if (userData != &slotA || !onMainThread() || !context || !context->precedingText) ++slotA.wrong;
}

void focusCallbackB(const NWFocusContext* context, void* userData) {
    ++slotB.calls;
    if (userData != &slotB || !onMainThread() || !context || !context->precedingText) ++slotB.wrong;
}

TEST_F(Threading, FocusCallbackSettersRacingPollingNeverMixAPair) {
    slotA.calls = slotB.calls = slotA.wrong = slotB.wrong = 0;
    EditorScene scene(world);
    sim::Node& field = scene.field(u"", {0, 0});
    world.focus(&field);
    nw_start_focus_polling(1);
    pump();
    Replacers replacers([](int choice) {
        switch (choice) {
            case 0: nw_set_focus_change_callback(focusCallbackA, &slotA); break;
            case 1: nw_set_focus_change_callback(focusCallbackB, &slotB); break;
            default: nw_set_focus_change_callback(nullptr, nullptr); break;
        }
    });
    // Typing: every tick finds a change to report.
    constexpr int ticks = 300;
    std::u16string text;
    for (int i = 0; i < ticks; ++i) {
        text += u'x';
        field.text(text, {static_cast<std::int64_t>(text.size()), 0});
        world.mainLoop.advance(1ms);
    }
    replacers.stop();
    nw_stop_focus_polling();
    pump();

    EXPECT_EQ(slotA.wrong.load(), 0);
    EXPECT_EQ(slotB.wrong.load(), 0);
    EXPECT_LE(slotA.calls + slotB.calls, ticks);
}

TEST_F(Threading, ARefreshFromAnotherThreadIsConvertedOnTheMainThread) {
    EditorScene scene(world);
    world.focus(&scene.field(u"Hello", {5, 0}));
    constexpr int refreshes = 50;
    std::atomic<int> done{0};
    std::vector<double> caretYs;
    std::thread caller([&] {
        for (int i = 0; i < refreshes; ++i) {
            NWFocusContext* context = nw_refresh_focus_now();
            caretYs.push_back(context ? context->caretY : -1);
            nw_free_focus_context(context);
            ++done;
        }
    });
    // The main thread changes the screens between its turns; the conversion
    // must read them on the main thread too, or ThreadSanitizer objects.
    bool tall = false;
    ASSERT_TRUE(world.mainLoop.pumpUntil(
        [&] {
            tall = !tall;
            world.screens.front().frame.height = tall ? 1000 : 900;
            return done.load() == refreshes;
        },
        patience));
    caller.join();
    for (const double y : caretYs) EXPECT_EQ(y, 110) << "the field is found against the screens it is converted with";
}

}  // namespace
}  // namespace nudgewise
