#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "model_slot.hpp"

namespace harkwell {
namespace {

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

}  // namespace
}  // namespace harkwell
