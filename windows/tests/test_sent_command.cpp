// A command sent to the worker within a time-out: what the sender gets
// however the worker's handling and the time-out interleave.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "nudgewise/sent_command.hpp"

namespace nudgewise::win {
namespace {

using namespace std::chrono_literals;

TEST(SentCommand, FinishedInTimeGivesItsResult) {
  SentCommand<int> command;
  ASSERT_TRUE(command.begin());
  command.finish(7);
  EXPECT_EQ(command.takeResult(0ms), 7);
}

// Given up before the worker began: never carried out, and nothing to wait
// for.
TEST(SentCommand, GivenUpBeforeItBeganIsSkipped) {
  SentCommand<int> command;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(command.takeResult(5s), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_FALSE(command.begin());
}

// Begun before the sender gave up: waited for, within the wait.
TEST(SentCommand, BegunInTimeIsWaitedFor) {
  for (auto [work, result] : {std::pair{20ms, std::optional<int>(3)}, std::pair{800ms, std::optional<int>()}}) {
    SentCommand<int> command;
    ASSERT_TRUE(command.begin());
    std::thread worker([&, work = work] {
      std::this_thread::sleep_for(work);
      command.finish(3);
    });
    EXPECT_EQ(command.takeResult(300ms), result) << work.count() << " ms of work";
    worker.join();
  }
}

}  // namespace
}  // namespace nudgewise::win
