#include "disk_budget.hpp"

#include <sys/statvfs.h>

namespace harkwell {

struct DiskBudget::Shared {
    std::mutex mutex;
    std::uint64_t total = kUnlimited;
    std::uint64_t in_use = 0;
};

DiskBudget::DiskBudget(std::uint64_t bytes) : shared_(std::make_shared<Shared>()) { shared_->total = bytes; }

std::uint64_t DiskBudget::total() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->total;
}

std::uint64_t DiskBudget::in_use() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->in_use;
}

void DiskBudget::reset(std::uint64_t bytes) {
    std::lock_guard lock(shared_->mutex);
    shared_->total = bytes;
}

std::optional<DiskBudget::Hold> DiskBudget::try_take(std::uint64_t bytes) {
    {
        std::lock_guard lock(shared_->mutex);
        if (bytes > shared_->total || shared_->in_use > shared_->total - bytes) return std::nullopt;
        shared_->in_use += bytes;
    }
    // The hold keeps the shared count alive: it may outlive the budget.
    auto shared = shared_;
    return Hold(shared.get(), [shared, bytes](const void*) {
        std::lock_guard lock(shared->mutex);
        shared->in_use -= bytes;
    });
}

DiskBudget& conversion_budget() {
    static DiskBudget budget;
    return budget;
}

std::optional<std::uint64_t> free_space(const std::filesystem::path& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
    return std::uint64_t{info.f_bavail} * std::uint64_t{info.f_frsize};
}

}  // namespace harkwell
