#include "runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <future>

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
    if (threads_ < max_threads_) {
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

std::size_t available_threads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<std::size_t>(count);
    }
    return std::thread::hardware_concurrency();
}

struct JobSlots::Queue : std::enable_shared_from_this<Queue> {
    // Hands the outcome to the waiting coroutine on its own executor; the
    // waiter rides along so that it (and its stop callback) goes there too,
    // never inside the stop callback or under the lock.
    struct Waiter;
    using Complete = std::move_only_function<void(std::optional<Permit>, std::shared_ptr<Waiter>)>;
    struct Waiter {
        Waiter(std::size_t count, Complete complete) : count(count), complete(std::move(complete)) {}
        std::size_t count;
        Complete complete;
        std::optional<std::stop_callback<std::function<void()>>> on_stop;
    };
    using Ready = std::vector<std::pair<std::shared_ptr<Waiter>, Permit>>;

    // Gives back `count` slots when the last copy of the permit goes,
    // unless they are lent out (already given back) then. Its fields change
    // under the queue's lock.
    struct Grant {
        Grant(std::shared_ptr<Queue> queue, std::size_t count) : queue(std::move(queue)), count(count) {}
        Grant(const Grant&) = delete;
        Grant& operator=(const Grant&) = delete;
        ~Grant() {
            if (!lent && count > 0) queue->release(count);
        }
        std::shared_ptr<Queue> queue;
        mutable std::size_t count;
        mutable bool lent = false;
    };

    explicit Queue(std::size_t bound) : bound(bound) {}

    Permit grant_locked(std::size_t count) {
        in_use += count;
        return std::make_shared<const Grant>(shared_from_this(), count);
    }

    // The waiters at the front that now fit, in order; called under the lock.
    void admit_locked(Ready& ready) {
        while (!waiting.empty() && in_use + waiting.front()->count <= bound) {
            auto waiter = std::move(waiting.front());
            waiting.pop_front();
            Permit permit = grant_locked(waiter->count);
            ready.emplace_back(std::move(waiter), std::move(permit));
        }
    }

    static void finish(Ready& ready) {
        for (auto& [waiter, permit] : ready) {
            auto complete = std::move(waiter->complete);
            complete(std::move(permit), std::move(waiter));
        }
    }

    void release(std::size_t count) {
        Ready ready;
        {
            std::lock_guard lock(mutex);
            in_use -= count;
            admit_locked(ready);
        }
        finish(ready);
    }

    // A waiter `first` goes ahead of every other: a job taking back slots it
    // lent, which was admitted before any of them.
    void enqueue(std::size_t count, const std::stop_token& stop, Complete complete, bool first = false) {
        auto waiter = std::make_shared<Waiter>(count, std::move(complete));
        if (stop.stop_requested()) {
            auto done = std::move(waiter->complete);
            done(std::nullopt, std::move(waiter));
            return;
        }
        Ready ready;
        {
            std::lock_guard lock(mutex);
            if (first)
                waiting.push_front(waiter);
            else
                waiting.push_back(waiter);
            admit_locked(ready);
        }
        if (!ready.empty()) {
            finish(ready);
            return;
        }
        if (!stop.stop_possible()) return;
        // Set up outside the lock: a stop requested meanwhile runs the
        // callback here and now, and the callback takes the lock.
        waiter->on_stop.emplace(stop, [weak = std::weak_ptr<Waiter>(waiter), self = shared_from_this()] {
            self->withdraw(weak.lock());
        });
    }

    void withdraw(std::shared_ptr<Waiter> waiter) {
        if (!waiter) return;
        Ready ready;
        {
            std::lock_guard lock(mutex);
            auto at = std::find(waiting.begin(), waiting.end(), waiter);
            if (at == waiting.end()) return;  // granted already
            waiting.erase(at);
            // A large request leaving the front may let smaller ones in.
            admit_locked(ready);
        }
        auto done = std::move(waiter->complete);
        done(std::nullopt, std::move(waiter));
        finish(ready);
    }

    std::mutex mutex;
    const std::size_t bound;
    std::size_t in_use = 0;
    std::deque<std::shared_ptr<Waiter>> waiting;
};

namespace {

// The slots of the admitted job this thread runs, if any.
thread_local JobSlots::Permit running_permit;

}  // namespace

JobSlots::Running::Running(Permit permit) : previous_(std::exchange(running_permit, std::move(permit))) {}

JobSlots::Running::~Running() { running_permit = std::move(previous_); }

JobSlots::Lent::Lent() : permit_(running_permit) {
    if (!permit_) return;
    const auto* grant = static_cast<const Queue::Grant*>(permit_.get());
    Queue& queue = *grant->queue;
    Queue::Ready ready;
    {
        std::lock_guard lock(queue.mutex);
        if (grant->lent || grant->count == 0) {
            permit_.reset();
            return;
        }
        grant->lent = true;
        queue.in_use -= grant->count;
        queue.admit_locked(ready);
    }
    Queue::finish(ready);
}

JobSlots::Lent::~Lent() {
    // Not taken back: the slots stay given back, and the permit, when it
    // goes, gives nothing more.
}

bool JobSlots::Lent::take_back(const std::stop_token& stop) {
    if (!permit_) return true;
    const auto* grant = static_cast<const Queue::Grant*>(permit_.get());
    std::shared_ptr<Queue> queue = grant->queue;
    auto promise = std::make_shared<std::promise<std::optional<Permit>>>();
    auto granted = promise->get_future();
    queue->enqueue(
        grant->count, stop,
        [promise](std::optional<Permit> permit, std::shared_ptr<Queue::Waiter>) { promise->set_value(std::move(permit)); },
        true);
    std::optional<Permit> again = granted.get();
    if (!again) return false;
    // The new grant's slots become the job's own again.
    {
        std::lock_guard lock(queue->mutex);
        static_cast<const Queue::Grant*>(again->get())->count = 0;
        grant->lent = false;
    }
    permit_.reset();
    return true;
}

std::vector<JobSlots::Permit> JobSlots::divide(Permit permit) {
    std::vector<Permit> parts;
    if (!permit) return parts;
    const auto* grant = static_cast<const Queue::Grant*>(permit.get());
    std::lock_guard lock(queue_->mutex);
    for (std::size_t i = 0; i < grant->count; ++i) parts.push_back(std::make_shared<const Queue::Grant>(queue_, 1));
    grant->count = 0;
    return parts;
}

JobSlots::JobSlots(std::size_t bound) : bound_(std::max<std::size_t>(bound, 1)), queue_(std::make_shared<Queue>(bound_)) {}

std::size_t JobSlots::in_use() const {
    std::lock_guard lock(queue_->mutex);
    return queue_->in_use;
}

boost::asio::awaitable<std::optional<JobSlots::Permit>> JobSlots::acquire(std::size_t count, std::stop_token stop) {
    auto initiate = [queue = queue_, count = std::clamp<std::size_t>(count, 1, bound_), stop](auto handler) {
        auto executor = boost::asio::get_associated_executor(handler);
        auto work = boost::asio::make_work_guard(executor);
        Queue::Complete complete = [handler = std::move(handler), executor, work = std::move(work)](
                                       std::optional<Permit> permit, std::shared_ptr<Queue::Waiter> waiter) mutable {
            boost::asio::post(executor, [handler = std::move(handler), permit = std::move(permit),
                                         waiter = std::move(waiter), work = std::move(work)]() mutable {
                waiter.reset();
                std::move(handler)(std::move(permit));
            });
        };
        queue->enqueue(count, stop, std::move(complete));
    };
    auto waiting = boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::optional<Permit>)>(
        std::move(initiate), boost::asio::use_awaitable);
    co_return co_await std::move(waiting);
}

std::size_t job_bound() { return std::max(available_threads(), kMinJobSlots); }

JobSlots& job_slots() {
    // Never destroyed, like the pool: permits may be held by jobs still
    // running when the process exits.
    static auto* slots = new JobSlots(job_bound());
    return *slots;
}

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
