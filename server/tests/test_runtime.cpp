// The blocking pool: results, abnormal ends, and waits that leave the worker
// threads free.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "runtime.hpp"

namespace harkwell {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs a coroutine to its end on a one-thread context and gives its value.
template <class T>
T run(asio::awaitable<T> work) {
    asio::io_context ctx;
    auto future = asio::co_spawn(ctx, std::move(work), asio::use_future);
    ctx.run();
    return future.get();
}

TEST(BlockingPool, ResultsAndAbnormalEnds) {
    auto ok = run(run_blocking([] { return 42; }));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, 42);

    auto thrown = run(run_blocking([]() -> int { throw std::runtime_error("model \"x\" broke"); }));
    ASSERT_FALSE(thrown.has_value());
    EXPECT_THAT(thrown.error(), ::testing::MatchesRegex("task [0-9]+ panicked with message \"model \\\\\"x\\\\\" broke\""));

    auto odd = run(run_blocking([]() -> int { throw 7; }));
    ASSERT_FALSE(odd.has_value());
    EXPECT_THAT(odd.error(), ::testing::MatchesRegex("task [0-9]+ panicked"));

    auto nothing = run(run_blocking([] {}));
    EXPECT_TRUE(nothing.has_value());
}

TEST(BlockingPool, WaitingHoldsNoThreadAndRunsOnTheCallersContext) {
    // One thread serves the context: while one coroutine waits for slow
    // blocking work, another keeps running on that same thread.
    asio::io_context ctx;
    std::atomic<bool> release{false};
    std::thread::id ctx_thread;
    std::thread::id resumed_on;
    int ticks = 0;
    auto slow = asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<int> {
            auto r = co_await run_blocking([&] {
                while (!release) std::this_thread::sleep_for(1ms);
                return 5;
            });
            resumed_on = std::this_thread::get_id();
            co_return *r;
        },
        asio::use_future);
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer t(co_await asio::this_coro::executor);
            for (; ticks < 5; ++ticks) {
                t.expires_after(2ms);
                co_await t.async_wait(asio::use_awaitable);
            }
            release = true;
        },
        asio::detached);
    std::thread runner([&] {
        ctx_thread = std::this_thread::get_id();
        ctx.run();
    });
    runner.join();
    EXPECT_EQ(slow.get(), 5);
    EXPECT_EQ(ticks, 5);
    EXPECT_EQ(resumed_on, ctx_thread);
}

TEST(BlockingPool, FirstOfTwoEndsTheWaitWhileTheOtherRunsOn) {
    using namespace asio::experimental::awaitable_operators;
    std::promise<void> finish_slow;
    auto slow_done = std::make_shared<std::atomic<bool>>(false);
    auto outcome = run([&]() -> asio::awaitable<std::size_t> {
        auto slow = BlockingTask<int>::spawn([f = finish_slow.get_future().share(), slow_done] {
            f.wait();
            *slow_done = true;
            return 1;
        });
        auto failing = BlockingTask<int>::spawn([]() -> int { throw std::runtime_error("boom"); });
        auto first = co_await (slow.wait() || failing.wait());
        co_return first.index();
    }());
    EXPECT_EQ(outcome, 1u);
    EXPECT_FALSE(*slow_done);  // the wait ended; the task goes on
    finish_slow.set_value();
    for (int i = 0; i < 1000 && !*slow_done; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(*slow_done);
}

TEST(BlockingPool, JobsSubmittedTogetherEachGetAThread) {
    for (int round = 0; round < 100; ++round) {
        // One idle thread, then a job that waits for the next one: both must
        // run at once.
        BlockingPool pool;
        std::promise<void> warm;
        pool.submit([&] { warm.set_value(); });
        warm.get_future().wait();
        std::this_thread::sleep_for(1ms);
        std::promise<void> second_ran;
        auto second = second_ran.get_future().share();
        std::promise<void> first_done;
        pool.submit([second, &first_done] {
            second.wait_for(5s);
            first_done.set_value();
        });
        pool.submit([&second_ran] { second_ran.set_value(); });
        ASSERT_EQ(second.wait_for(5s), std::future_status::ready) << "round " << round;
        first_done.get_future().wait();
    }
}

}  // namespace
}  // namespace harkwell

namespace harkwell {
namespace {

// Asks for slots on the context and keeps what it was given, in `granted`
// order of completion.
struct SlotClient {
    explicit SlotClient(std::size_t slots) : count(slots) {}
    std::size_t count;
    std::stop_source stop;
    std::optional<JobSlots::Permit> permit;
    bool done = false;
};

// Runs what is ready; waiters keep the context from running out of work.
void settle(asio::io_context& ctx) {
    ctx.restart();
    ctx.poll();
}

void ask(asio::io_context& ctx, JobSlots& slots, SlotClient& client, std::vector<SlotClient*>& order) {
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            auto waiting = slots.acquire(client.count, client.stop.get_token());
            client.permit = co_await std::move(waiting);
            client.done = true;
            order.push_back(&client);
        },
        asio::detached);
}

TEST(JobSlots, AdmitsInArrivalOrderWithinTheBound) {
    asio::io_context ctx;
    JobSlots slots(3);
    std::vector<SlotClient*> order;
    SlotClient a{1}, b{2}, pair{2}, c{1}, d{1};
    for (SlotClient* client : {&a, &b, &pair, &c, &d}) ask(ctx, slots, *client, order);
    settle(ctx);
    // a and b fill the three slots; the pair waits at the front and the
    // single ones behind it wait too, though one slot would fit them.
    EXPECT_EQ(order, (std::vector<SlotClient*>{&a, &b}));
    EXPECT_EQ(slots.in_use(), 3u);

    a.permit.reset();  // one slot free: still not enough for the pair
    settle(ctx);
    EXPECT_EQ(order.size(), 2u);
    b.permit.reset();  // three free: the pair, then c
    settle(ctx);
    EXPECT_EQ(order, (std::vector<SlotClient*>{&a, &b, &pair, &c}));
    EXPECT_EQ(slots.in_use(), 3u);

    // A copy of a permit holds the slots as long as it lives.
    auto copy = *pair.permit;
    pair.permit.reset();
    c.permit.reset();
    settle(ctx);
    EXPECT_EQ(order.back(), &d);
    EXPECT_EQ(slots.in_use(), 3u);
    copy.reset();
    d.permit.reset();
    EXPECT_EQ(slots.in_use(), 0u);
}

TEST(JobSlots, AStoppedRequestLeavesTheQueueWithoutASlot) {
    asio::io_context ctx;
    JobSlots slots(2);
    std::vector<SlotClient*> order;
    SlotClient a{2}, pair{2}, c{1}, early{1};
    for (SlotClient* client : {&a, &pair, &c}) ask(ctx, slots, *client, order);
    settle(ctx);
    EXPECT_EQ(order, (std::vector<SlotClient*>{&a}));
    // The pair at the front goes: nothing fits yet, so c still waits.
    pair.stop.request_stop();
    settle(ctx);
    EXPECT_TRUE(pair.done);
    EXPECT_FALSE(pair.permit.has_value());
    EXPECT_FALSE(c.done);
    a.permit.reset();
    settle(ctx);
    EXPECT_TRUE(c.done && c.permit.has_value());
    EXPECT_EQ(slots.in_use(), 1u);
    // A request whose stop came before it asked takes nothing, even with
    // slots free.
    early.stop.request_stop();
    ask(ctx, slots, early, order);
    settle(ctx);
    EXPECT_TRUE(early.done);
    EXPECT_FALSE(early.permit.has_value());
    EXPECT_EQ(slots.in_use(), 1u);
}

TEST(JobSlots, BoundFromTheMachine) {
    EXPECT_EQ(job_bound(), std::max(available_threads(), kMinJobSlots));
    EXPECT_EQ(job_slots().bound(), job_bound());
}

}  // namespace
}  // namespace harkwell
