// A mutex-guarded optional model that, like a poisoned lock, refuses every
// later user once its work has ended abnormally (an exception escaped) while
// the lock was held: the model may then be half-updated.
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace harkwell {

// The text of the error that a poisoned slot gives.
inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

struct PoisonError {
    std::string_view text() const noexcept { return kPoisonedLockText; }
};

template <class T>
class ModelSlot {
public:
    // Exclusive access to the slot's content while alive. A guard destroyed
    // by stack unwinding (an exception leaving the holder's scope) poisons
    // the slot.
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : slot_(std::exchange(other.slot_, nullptr)),
              lock_(std::move(other.lock_)),
              exceptions_(other.exceptions_) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() {
            if (slot_ != nullptr && std::uncaught_exceptions() > exceptions_) {
                slot_->poisoned_.store(true, std::memory_order_release);
            }
        }

        std::optional<T>& operator*() noexcept { return slot_->value_; }
        std::optional<T>* operator->() noexcept { return &slot_->value_; }

    private:
        friend class ModelSlot;
        explicit Guard(ModelSlot& slot)
            : slot_(&slot), lock_(slot.mutex_), exceptions_(std::uncaught_exceptions()) {}

        ModelSlot* slot_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    ModelSlot() = default;
    ModelSlot(const ModelSlot&) = delete;
    ModelSlot& operator=(const ModelSlot&) = delete;

    // Blocks until the slot is free; a poisoned slot stays poisoned for good.
    std::expected<Guard, PoisonError> lock() {
        Guard guard(*this);
        if (poisoned_.load(std::memory_order_acquire)) return std::unexpected(PoisonError{});
        return guard;
    }

    bool poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }

private:
    std::mutex mutex_;
    std::optional<T> value_;
    std::atomic<bool> poisoned_{false};
};

}  // namespace harkwell
