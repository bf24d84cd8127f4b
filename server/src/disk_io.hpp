// The file work of uploads (writes, closes, the freeing of deleted files) on
// a few threads of their own, so that the serving loops never wait on the
// disk and a slow disk never holds up an engine run's pool either.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace harkwell {

// Threads for file work: a handful keeps several uploads' writes going at
// once, more would only queue at the disk.
inline constexpr std::size_t kDiskThreads = 4;

// Runs job on the disk threads, in no particular order with other jobs.
void run_on_disk(std::move_only_function<void()> job);

// An open descriptor whose close goes to the disk threads: the last close
// of a file already deleted frees its data, which takes about as long as
// writing it did. Move-only; a moved-from handle closes nothing.
class DiskHandle {
public:
    DiskHandle() = default;
    explicit DiskHandle(int fd) noexcept : fd_(fd) {}
    DiskHandle(DiskHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    DiskHandle& operator=(DiskHandle&& other) noexcept;
    DiskHandle(const DiskHandle&) = delete;
    DiskHandle& operator=(const DiskHandle&) = delete;
    ~DiskHandle() { reset(); }

    int get() const noexcept { return fd_; }
    void reset() noexcept;

private:
    int fd_ = -1;
};

// One file's work in the order it was given: its jobs run one at a time on
// the disk threads, each after the one before has ended; the jobs of
// different queues run side by side. A queue whose owner has gone still
// runs what was given to it.
class DiskQueue {
public:
    DiskQueue();
    void post(std::move_only_function<void()> job);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace harkwell
