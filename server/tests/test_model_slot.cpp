#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <stdexcept>
#include <vector>

#include "model_slot.hpp"
#include "test_support.hpp"

namespace harkwell {
namespace {

using test::eventually;

TEST(ModelSlot, HoldsAValueAcrossLocks) {
    ModelSlot<std::string> slot;
    {
        auto guard = slot.lock();
        ASSERT_TRUE(guard.has_value());
        EXPECT_FALSE((**guard).has_value());
        (**guard).emplace("model");
    }
    auto guard = slot.lock();
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(**guard, "model");
    EXPECT_FALSE(slot.poisoned());
}

TEST(ModelSlot, ExceptionEscapingWhileHeldPoisonsForGood) {
    ModelSlot<int> slot;
    EXPECT_THROW(
        {
            auto guard = slot.lock();
            ASSERT_TRUE(guard.has_value());
            (**guard).emplace(1);
            throw std::runtime_error("inference blew up");
        },
        std::runtime_error);
    EXPECT_TRUE(slot.poisoned());
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto guard = slot.lock();
        ASSERT_FALSE(guard.has_value());
        EXPECT_EQ(guard.error().text(), "poisoned lock: another task failed inside");
    }
}

TEST(ModelSlot, ExceptionsHandledInsideOrOutsideTheHoldDoNotPoison) {
    ModelSlot<int> slot;
    {
        auto guard = slot.lock();
        try {
            throw std::runtime_error("handled while held");
        } catch (const std::exception&) {
        }
    }
    EXPECT_FALSE(slot.poisoned());
    // A lock taken and released normally inside a destructor that runs
    // during unwinding is not the failing work.
    struct LocksOnUnwind {
        ModelSlot<int>& slot;
        ~LocksOnUnwind() { auto guard = slot.lock(); }
    };
    try {
        LocksOnUnwind locker{slot};
        throw std::runtime_error("elsewhere");
    } catch (const std::exception&) {
    }
    EXPECT_FALSE(slot.poisoned());
    EXPECT_TRUE(slot.lock().has_value());
}

TEST(ModelSlot, HoldersRunOneAtATime) {
    ModelSlot<long> slot;
    (**slot.lock()).emplace(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&slot] {
            for (int i = 0; i < 2000; ++i) {
                auto guard = slot.lock();
                // A read-modify-write split in two: overlapping holders would lose updates.
                const long seen = **(*guard);
                std::this_thread::yield();
                **(*guard) = seen + 1;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(**(*slot.lock()), 16000);
}

// A job that waits for its model (held by another run) lends its job slot
// to jobs that can run meanwhile, and takes it back, ahead of every job not
// yet started, once the model is free; or gives up when stopped meanwhile.
TEST(ModelSlot, AJobWaitingForItsModelLendsItsSlot) {
    namespace asio = boost::asio;
    using std::chrono::milliseconds;
    asio::io_context ctx;
    auto work = asio::make_work_guard(ctx);
    std::thread loop([&] { ctx.run(); });
    JobSlots slots(2);
    const auto acquire = [&] { return asio::co_spawn(ctx, slots.acquire(1), asio::use_future); };
    const auto ready = [](auto& future, milliseconds wait) {
        return future.wait_for(wait) == std::future_status::ready;
    };
    ModelSlot<int> model;
    // Another run holds the model (no slot of these: it stands for a run
    // that is done with its own).
    const auto hold_model = [&](std::promise<void>& release, std::atomic<bool>& held) {
        return std::thread([&] {
            auto guard = model.lock();
            held = true;
            release.get_future().wait();
        });
    };

    std::promise<void> release;
    std::atomic<bool> held{false};
    std::thread holder = hold_model(release, held);
    ASSERT_TRUE(eventually([&] { return held.load(); }));
    // A job of that model waits for it, and lends its slot meanwhile.
    std::future<std::optional<JobSlots::Permit>> later;
    std::atomic<bool> ran{false};
    std::atomic<bool> later_was_ready{true};
    std::thread job([&, permit = *acquire().get()] {
        const JobSlots::Running running(permit);
        auto guard = model.lock(std::stop_token());
        ASSERT_TRUE(guard && *guard);
        later_was_ready = later.wait_for(milliseconds(0)) == std::future_status::ready;
        ran = true;
    });
    ASSERT_TRUE(eventually([&] { return slots.in_use() == 0; }));
    // Both slots go to jobs of the other model; a later job waits.
    auto other = acquire();
    auto second_other = acquire();
    ASSERT_TRUE(ready(other, milliseconds(20000)));
    ASSERT_TRUE(ready(second_other, milliseconds(20000)));
    later = acquire();
    release.set_value();
    holder.join();
    EXPECT_FALSE(ready(later, milliseconds(50)));
    EXPECT_FALSE(ran) << "the model is free, but no slot is";
    // A slot frees: the waiting job has it back before the later one.
    other.get().reset();
    job.join();
    EXPECT_TRUE(ran);
    EXPECT_FALSE(later_was_ready);
    ASSERT_TRUE(ready(later, milliseconds(20000)));
    auto later_permit = later.get();
    EXPECT_EQ(slots.in_use(), 2u);

    // Stopped while it waits for its slot back: no model, no slot.
    second_other.get().reset();
    later_permit.reset();
    std::promise<void> release_again;
    std::atomic<bool> held_again{false};
    std::thread holder_again = hold_model(release_again, held_again);
    ASSERT_TRUE(eventually([&] { return held_again.load(); }));
    std::stop_source stop;
    std::atomic<bool> gave_up{false};
    std::thread stopped([&, permit = *acquire().get()] {
        const JobSlots::Running running(permit);
        gave_up = !model.lock(stop.get_token()).has_value();
    });
    ASSERT_TRUE(eventually([&] { return slots.in_use() == 0; }));
    auto first_blocker = acquire();
    auto second_blocker = acquire();
    ASSERT_TRUE(ready(first_blocker, milliseconds(20000)));
    ASSERT_TRUE(ready(second_blocker, milliseconds(20000)));
    release_again.set_value();
    holder_again.join();
    std::this_thread::sleep_for(milliseconds(50));
    stop.request_stop();
    stopped.join();
    EXPECT_TRUE(gave_up);
    EXPECT_TRUE(model.lock().has_value()) << "the model is free again";
    EXPECT_EQ(slots.in_use(), 2u);
    first_blocker.get().reset();
    second_blocker.get().reset();
    EXPECT_EQ(slots.in_use(), 0u);
    work.reset();
    loop.join();
}

// Only one job waiting for a model lends its slot at a time: a second one
// keeps its own, so jobs of one model do not let each other in, one after
// another, until every queued one has converted its audio behind a single
// run; and none is left waiting for a slot another waiter holds.
TEST(ModelSlot, OnlyOneJobWaitingForAModelLends) {
    namespace asio = boost::asio;
    using std::chrono::milliseconds;
    asio::io_context ctx;
    auto work = asio::make_work_guard(ctx);
    std::thread loop([&] { ctx.run(); });
    JobSlots slots(2);
    const auto acquire = [&] { return *asio::co_spawn(ctx, slots.acquire(1), asio::use_future).get(); };
    ModelSlot<int> model;
    std::promise<void> release;
    std::atomic<bool> held{false};
    std::thread holder([&] {
        auto guard = model.lock();
        held = true;
        release.get_future().wait();
    });
    ASSERT_TRUE(eventually([&] { return held.load(); }));

    std::atomic<int> ran{0};
    const auto waiting_job = [&](JobSlots::Permit permit) {
        return std::thread([&, permit = std::move(permit)] {
            const JobSlots::Running running(permit);
            auto guard = model.lock(std::stop_token());
            EXPECT_TRUE(guard && *guard);
            ++ran;
        });
    };
    std::thread first = waiting_job(acquire());
    ASSERT_TRUE(eventually([&] { return slots.in_use() == 0; })) << "the first lends its slot";
    std::thread second = waiting_job(acquire());
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(slots.in_use(), 1u) << "the second keeps its slot";
    // A third takes the last slot. Whichever of the three gets the model
    // first, it gets a slot back: the first's, if it has it, waits for a
    // slot that another waiter then lends.
    std::thread third = waiting_job(acquire());

    release.set_value();
    holder.join();
    EXPECT_TRUE(eventually([&] { return ran.load() == 3; })) << "every job ran";
    first.join();
    second.join();
    third.join();
    EXPECT_EQ(slots.in_use(), 0u);
    work.reset();
    loop.join();
}

}  // namespace
}  // namespace harkwell
