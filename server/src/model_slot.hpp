// A mutex-guarded optional model that, like a poisoned lock, refuses every
// later user once its work has ended abnormally (an exception escaped) while
// the lock was held: the model may then be half-updated.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>

#include "runtime.hpp"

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
        Guard(ModelSlot& slot, std::unique_lock<std::timed_mutex> lock)
            : slot_(&slot), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}

        ModelSlot* slot_;
        std::unique_lock<std::timed_mutex> lock_;
        int exceptions_;
    };

    ModelSlot() = default;
    ModelSlot(const ModelSlot&) = delete;
    ModelSlot& operator=(const ModelSlot&) = delete;

    // Blocks until the slot is free; a poisoned slot stays poisoned for good.
    std::expected<Guard, PoisonError> lock() { return guarded(std::unique_lock(mutex_)); }

    // As lock(), but gives up (nullopt) soon after stop is requested, so a
    // run whose client has gone does not wait its turn for nothing. While it
    // waits, the job slots of the calling job are lent to jobs that can run
    // meanwhile, and taken back once the model is free (runtime.hpp), unless
    // another job waiting for this model lends already.
    std::optional<std::expected<Guard, PoisonError>> lock(const std::stop_token& stop) {
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) {
            // One waiter of this model lends at a time: the job its slot lets
            // in may be of this model too, and if that one lent in turn, every
            // queued job of the model would convert its audio at once behind
            // a single run, holding threads and disk while it waits. The
            // lender stops lending as soon as it has the model, so that while
            // it waits for its slot back another waiter lends in its place:
            // the model's holder is never left waiting on the slot of a job
            // that waits for the model.
            std::optional<JobSlots::Lent> lent;
            const auto lend = [&] {
                if (!lent && !lending_.exchange(true, std::memory_order_acq_rel)) lent.emplace();
            };
            const auto stop_lending = [&] {
                if (lent) lending_.store(false, std::memory_order_release);
            };
            lend();
            while (!lock.try_lock_for(kStopCheck)) {
                if (stop.stop_requested()) {
                    stop_lending();
                    return std::nullopt;
                }
                lend();
            }
            stop_lending();
            if (lent && !lent->take_back(stop)) return std::nullopt;
        }
        return guarded(std::move(lock));
    }

    bool poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }

private:
    static constexpr std::chrono::milliseconds kStopCheck{50};

    std::expected<Guard, PoisonError> guarded(std::unique_lock<std::timed_mutex> lock) {
        Guard guard(*this, std::move(lock));
        if (poisoned_.load(std::memory_order_acquire)) return std::unexpected(PoisonError{});
        return guard;
    }

    std::timed_mutex mutex_;
    // A job waiting for the model lends its slots (lock(stop)).
    std::atomic<bool> lending_{false};
    std::optional<T> value_;
    std::atomic<bool> poisoned_{false};
};

}  // namespace harkwell
