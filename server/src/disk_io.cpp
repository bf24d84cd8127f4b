#include "disk_io.hpp"

#include <unistd.h>

#include <utility>

#include "runtime.hpp"

namespace harkwell {
namespace {

BlockingPool& disk_pool() {
    // Never destroyed, like the blocking pool: a file may still be written
    // or freed when the process exits.
    static auto* pool = new BlockingPool(kDiskThreads);
    return *pool;
}

}  // namespace

void run_on_disk(std::move_only_function<void()> job) { disk_pool().submit(std::move(job)); }

DiskHandle& DiskHandle::operator=(DiskHandle&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void DiskHandle::reset() noexcept {
    if (fd_ < 0) return;
    const int fd = std::exchange(fd_, -1);
    try {
        run_on_disk([fd] { ::close(fd); });
    } catch (...) {
        // No memory to hand it on: closed here rather than leaked.
        ::close(fd);
    }
}

struct DiskQueue::State : std::enable_shared_from_this<State> {
    std::mutex mutex;
    std::deque<std::move_only_function<void()>> jobs;
    bool scheduled = false;

    // Runs the queue's jobs until it is empty; it is scheduled on the pool
    // at most once at a time, which keeps them in order.
    void drain() {
        for (;;) {
            std::move_only_function<void()> job;
            {
                std::lock_guard lock(mutex);
                if (jobs.empty()) {
                    scheduled = false;
                    return;
                }
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            job();
        }
    }
};

DiskQueue::DiskQueue() : state_(std::make_shared<State>()) {}

void DiskQueue::post(std::move_only_function<void()> job) {
    {
        std::lock_guard lock(state_->mutex);
        state_->jobs.push_back(std::move(job));
        if (state_->scheduled) return;
        state_->scheduled = true;
    }
    run_on_disk([state = state_] { state->drain(); });
}

}  // namespace harkwell
