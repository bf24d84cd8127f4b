#include "runtime.hpp"

namespace harkwell {

BlockingPool::~BlockingPool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    drained_.wait(lock, [&] { return threads_ == 0; });
}

void BlockingPool::submit(std::move_only_function<void()> job) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
    // Each idle thread takes one queued job. A woken thread stays counted as
    // idle until it holds the lock again, so the queue length, not the idle
    // count alone, tells whether another thread is needed.
    if (queue_.size() <= idle_) {
        wake_.notify_one();
        return;
    }
    if (threads_ < kMaxThreads) {
        ++threads_;
        std::thread([this] { worker(); }).detach();
    }
    // At the bound the job waits for the next thread to become free.
}

void BlockingPool::worker() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!queue_.empty()) {
            auto job = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            job();
            job = nullptr;  // the job's captures go before the lock is retaken
            lock.lock();
            continue;
        }
        if (stopping_) break;
        ++idle_;
        bool woken = wake_.wait_for(lock, kIdleTime, [&] { return !queue_.empty() || stopping_; });
        --idle_;
        if (!woken) break;
    }
    --threads_;
    if (threads_ == 0) drained_.notify_all();
}

BlockingPool& blocking_pool() {
    // Never destroyed: jobs may still be running when the process exits.
    static auto* pool = new BlockingPool();
    return *pool;
}

// How often an idle stand-in looks whether it has been released.
constexpr std::chrono::milliseconds kStandInPoll{50};

std::atomic<std::size_t> stand_ins{0};

BlockInPlace::BlockInPlace(boost::asio::io_context& context) : released_(std::make_shared<std::atomic<bool>>(false)) {
    stand_ins.fetch_add(1, std::memory_order_acq_rel);
    blocking_pool().submit([&context, released = released_] {
        while (!released->load(std::memory_order_acquire) && !context.stopped()) context.run_one_for(kStandInPoll);
        stand_ins.fetch_sub(1, std::memory_order_acq_rel);
    });
}

std::size_t BlockInPlace::active() { return stand_ins.load(std::memory_order_acquire); }

BlockInPlace::~BlockInPlace() { released_->store(true, std::memory_order_release); }

std::uint64_t next_task_id() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

std::string describe_abnormal_end(std::uint64_t id, std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        std::string quoted = "\"";
        for (char c : std::string_view(e.what())) {
            if (c == '"' || c == '\\') quoted += '\\';
            if (c == '\n') {
                quoted += "\\n";
                continue;
            }
            quoted += c;
        }
        quoted += '"';
        return fmt::format("task {} panicked with message {}", id, quoted);
    } catch (...) {
        return fmt::format("task {} panicked", id);
    }
}

}  // namespace harkwell
