// The conversion budget and the bound of one conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "audio_input.hpp"
#include "disk_budget.hpp"

namespace harkwell {
namespace {

TEST(DiskBudget, HoldsWithinTheTotalAndGivesBackWhenTheLastCopyGoes) {
    DiskBudget budget(100);
    auto sixty = budget.try_take(60);
    ASSERT_TRUE(sixty.has_value());
    EXPECT_FALSE(budget.try_take(41).has_value()) << "past the total";
    auto forty = budget.try_take(40);
    ASSERT_TRUE(forty.has_value());
    EXPECT_EQ(budget.in_use(), 100u);
    EXPECT_FALSE(budget.try_take(1).has_value());
    DiskBudget::Hold copy = *sixty;
    sixty.reset();
    EXPECT_EQ(budget.in_use(), 100u) << "a copy still holds it";
    copy.reset();
    EXPECT_EQ(budget.in_use(), 40u);
    EXPECT_FALSE(budget.try_take(std::numeric_limits<std::uint64_t>::max()).has_value()) << "no overflow";
    // A smaller total leaves the holds given; nothing more fits until they go.
    budget.reset(30);
    EXPECT_FALSE(budget.try_take(1).has_value());
    forty.reset();
    EXPECT_TRUE(budget.try_take(30).has_value());
}

TEST(DiskBudget, HoldsOutliveTheBudget) {
    std::optional<DiskBudget::Hold> hold;
    {
        DiskBudget budget(10);
        hold = budget.try_take(10);
    }
    hold.reset();  // gives back into a count that no budget shows any more
}

TEST(ConversionBound, TheClaimAndItsMarginWithinTheLimit) {
    struct Case {
        const char* name;
        double claimed;
        double limit;
    };
    const Case cases[] = {
        {"short: the least margin", 2.0, 2.0 + kMinClaimMarginSeconds},
        {"long: the share", 3600.0, 3600.0 * (1.0 + kClaimMarginShare)},
        {"near the maximum: the limit", kMaxAudioSeconds, kConversionLimitSeconds},
        {"unknown", 0.0, kConversionLimitSeconds},
        {"not a number", std::nan(""), kConversionLimitSeconds},
        {"infinite", INFINITY, kConversionLimitSeconds},
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(conversion_limit(c.claimed), c.limit) << c.name;
    // 16-bit mono at 16 kHz, with room for the header.
    EXPECT_EQ(wav_bytes(1.0) - wav_bytes(0.0), 32000u);
    EXPECT_GE(wav_bytes(0.0), 80u);
}

}  // namespace
}  // namespace harkwell
