// A value written on one thread while deliveries read it on another: every
// read gets one whole value as some single write left it, never parts of two.
#pragma once

#include <mutex>
#include <utility>

namespace nudgewise {

template <class T>
class Guarded {
public:
    constexpr Guarded() = default;

    void store(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    T load() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

}  // namespace nudgewise
