// The temporary disk the engines' conversions may take at once. Each
// conversion and each set of pieces holds the most it can write, so that the
// files of the runs in flight together never outgrow the folder they are
// written to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

namespace harkwell {

class DiskBudget {
public:
    // Holds bytes of the budget; they go back when the last copy goes.
    using Hold = std::shared_ptr<const void>;

    static constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

    explicit DiskBudget(std::uint64_t bytes = kUnlimited);
    DiskBudget(const DiskBudget&) = delete;
    DiskBudget& operator=(const DiskBudget&) = delete;

    std::uint64_t total() const;
    // Bytes held at this moment.
    std::uint64_t in_use() const;
    // Sets the total; holds already given stay.
    void reset(std::uint64_t bytes);

    // A hold on `bytes`, or nothing when they are not free at this moment.
    std::optional<Hold> try_take(std::uint64_t bytes);

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// The process-wide budget of the engines' conversions, unlimited until the
// server sets it at start.
DiskBudget& conversion_budget();

// Bytes the file system holding path has free for this user; nothing when
// the system cannot tell.
std::optional<std::uint64_t> free_space(const std::filesystem::path& path);

}  // namespace harkwell
