// The pool for blocking work (host lookup, engine runs), apart from the
// worker threads that serve connections, so that a long engine run never
// holds up another connection's requests, and the admission that bounds how
// many engine runs hold its threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <boost/system/error_code.hpp>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace harkwell {

// Threads are started on demand up to a bound and end after a while idle, so
// an idle server holds no blocking threads.
class BlockingPool {
public:
    static constexpr std::size_t kMaxThreads = 512;
    static constexpr std::chrono::seconds kIdleTime{10};

    explicit BlockingPool(std::size_t max_threads = kMaxThreads) : max_threads_(max_threads) {}
    // Waits for the queued and running jobs.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    void submit(std::move_only_function<void()> job);

private:
    void worker();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable drained_;
    std::deque<std::move_only_function<void()>> queue_;
    const std::size_t max_threads_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

// The process-wide pool.
BlockingPool& blocking_pool();

// Hardware threads the process may run on (its CPU affinity); 0 when the
// system cannot tell.
std::size_t available_threads();

// Admission of blocking jobs: an engine run with its ffmpeg and ffprobe
// children holds a slot while it runs. A request for slots waits, holding no
// thread, until they are free and every earlier request has had its own, so
// requests are admitted in arrival order and one for two slots is never
// passed over by later ones for one.
class JobSlots {
public:
    // What holds granted slots; they go back when the last copy goes.
    using Permit = std::shared_ptr<const void>;

    explicit JobSlots(std::size_t bound);
    JobSlots(const JobSlots&) = delete;
    JobSlots& operator=(const JobSlots&) = delete;

    std::size_t bound() const noexcept { return bound_; }
    // Slots held at this moment.
    std::size_t in_use() const;

    // Waits for `count` slots (1 to bound()). Nothing when `stop` is requested
    // first: the request leaves the queue and takes no slot.
    boost::asio::awaitable<std::optional<Permit>> acquire(std::size_t count, std::stop_token stop = {});

    // A permit of several slots as permits of one each, for jobs that run
    // side by side under one admission; the permit given holds none after.
    std::vector<Permit> divide(Permit permit);

    // Marks the calling thread, while alive, as running the admitted job
    // that holds `permit`, so that a wait inside the job can lend its slots.
    class Running {
    public:
        explicit Running(Permit permit);
        ~Running();
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;

    private:
        Permit previous_;
    };

    // While the job on this thread waits for something no slot's work can
    // bring sooner (its model, busy with another run), its slots go back to
    // the jobs that can run meanwhile (those of the other model). take_back()
    // takes them again once the wait is over, waiting for them ahead of every
    // job that has not started; false when stop is requested first. Nothing
    // is lent on a thread that runs no admitted job.
    class Lent {
    public:
        Lent();
        ~Lent();
        Lent(const Lent&) = delete;
        Lent& operator=(const Lent&) = delete;
        bool take_back(const std::stop_token& stop);

    private:
        Permit permit_;
    };

private:
    struct Queue;
    std::size_t bound_;
    std::shared_ptr<Queue> queue_;
};

// The fewest job slots there are: a parallel all-in-one run takes two at once.
inline constexpr std::size_t kMinJobSlots = 2;

// One job per hardware thread the process may run on, at least kMinJobSlots:
// the engines' work is CPU-bound (decoding, resampling, model runs), so more
// at once would only share the cores out thinner while holding more threads
// and temporary files.
std::size_t job_bound();

// The process-wide admission, job_bound() slots.
JobSlots& job_slots();

// The identifier the pool's descriptions of an abnormal end name.
std::uint64_t next_task_id();

// "task {id} panicked with message \"{what}\"" for a standard exception,
// "task {id} panicked" for anything else.
std::string describe_abnormal_end(std::uint64_t id, std::exception_ptr failure);

// The outcome of a blocking task: its result, or the pool's description of
// how it ended abnormally.
template <class R>
using TaskOutcome = std::expected<R, std::string>;

// A job running on the blocking pool. It runs to its end whether or not
// anyone waits for it; any number of coroutines may wait for its outcome.
template <class R>
class BlockingTask {
public:
    using Outcome = TaskOutcome<R>;

    template <class F>
    static BlockingTask spawn(F fn) {
        BlockingTask task;
        auto state = task.state_;
        blocking_pool().submit([state, fn = std::move(fn)]() mutable {
            std::optional<Outcome> outcome;
            try {
                if constexpr (std::is_void_v<R>) {
                    fn();
                    outcome.emplace();
                } else {
                    outcome.emplace(fn());
                }
            } catch (...) {
                outcome.emplace(std::unexpected(describe_abnormal_end(state->id, std::current_exception())));
            }
            state->finish(std::move(*outcome));
        });
        return task;
    }

    std::uint64_t id() const noexcept { return state_->id; }

    // Suspends the calling coroutine until the task has ended; resumes it on
    // its own executor. Cancelling the wait (for example as the losing side
    // of `||`) leaves the task running and throws operation_aborted.
    boost::asio::awaitable<Outcome> wait() const { return wait_on(state_); }

private:
    using Handler = std::move_only_function<void(boost::system::error_code, std::optional<Outcome>)>;

    struct Waiter {
        std::mutex mutex;
        std::optional<Handler> handler;
        std::function<void(std::move_only_function<void()>)> post;

        void complete(boost::system::error_code ec, std::optional<Outcome> outcome) {
            std::optional<Handler> h;
            {
                std::lock_guard lock(mutex);
                h.swap(handler);
            }
            if (!h) return;
            post([h = std::move(*h), ec, outcome = std::move(outcome)]() mutable { h(ec, std::move(outcome)); });
        }
    };

    struct State {
        std::uint64_t id = next_task_id();
        std::mutex mutex;
        std::optional<Outcome> outcome;
        std::vector<std::shared_ptr<Waiter>> waiters;

        void finish(Outcome result) {
            std::vector<std::shared_ptr<Waiter>> ready;
            {
                std::lock_guard lock(mutex);
                outcome = std::move(result);
                ready.swap(waiters);
            }
            for (auto& w : ready) w->complete({}, *outcome);
        }
    };

    BlockingTask() : state_(std::make_shared<State>()) {}

    // A coroutine of its own over the shared state, so the wait never
    // depends on the BlockingTask object it was started from.
    static boost::asio::awaitable<Outcome> wait_on(std::shared_ptr<State> state) {
        auto got = co_await async_wait(state, boost::asio::use_awaitable);
        co_return std::move(*got);
    }

    template <class Token>
    static auto async_wait(const std::shared_ptr<State>& task_state, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::optional<Outcome>)>(
            [state = task_state](auto handler) {
                auto executor = boost::asio::get_associated_executor(handler);
                auto slot = boost::asio::get_associated_cancellation_slot(handler);
                auto waiter = std::make_shared<Waiter>();
                auto work = std::make_shared<decltype(boost::asio::make_work_guard(executor))>(
                    boost::asio::make_work_guard(executor));
                waiter->post = [executor, work](std::move_only_function<void()> fn) mutable {
                    boost::asio::post(executor, [fn = std::move(fn), work]() mutable {
                        fn();
                        work->reset();
                    });
                };
                // The slot is cleared on the waiter's own executor, the only
                // place it may be touched, just before the handler runs.
                if (slot.is_connected()) {
                    waiter->handler.emplace([slot, h = std::move(handler)](boost::system::error_code ec,
                                                                        std::optional<Outcome> o) mutable {
                        slot.clear();
                        h(ec, std::move(o));
                    });
                    slot.assign([waiter](boost::asio::cancellation_type) {
                        waiter->complete(boost::asio::error::operation_aborted, std::nullopt);
                    });
                } else {
                    waiter->handler.emplace(std::move(handler));
                }
                std::optional<Outcome> done;
                {
                    std::lock_guard lock(state->mutex);
                    if (state->outcome) {
                        done = *state->outcome;
                    } else {
                        state->waiters.push_back(waiter);
                    }
                }
                if (done) waiter->complete({}, std::move(done));
            },
            token);
    }

    std::shared_ptr<State> state_;
};

// Runs fn on the blocking pool and waits for it without holding the calling
// thread.
//
// GCC 12 destroys a temporary that has a destructor twice when it sits in a
// co_await expression, so a lambda with captures (strings, paths, handles)
// must be named first:
//   auto job = [path] { return engine.transcribe_file(path, true, false); };
//   auto waiting = run_blocking(std::move(job));
//   auto outcome = co_await std::move(waiting);
template <class F>
boost::asio::awaitable<TaskOutcome<std::invoke_result_t<F>>> run_blocking(F fn) {
    return BlockingTask<std::invoke_result_t<F>>::spawn(std::move(fn)).wait();
}

// Runs fn on the blocking pool once `slots` job slots are granted and holds
// them until fn has returned, waiting for both without holding the calling
// thread. Nothing when `stop` is requested before the slots are granted: fn
// never runs. (Name the lambda first, as for run_blocking.)
template <class F>
boost::asio::awaitable<std::optional<TaskOutcome<std::invoke_result_t<F&>>>> run_admitted(F fn, std::size_t slots,
                                                                                       std::stop_token stop) {
    auto admitting = job_slots().acquire(slots, stop);
    auto permit = co_await std::move(admitting);
    if (!permit) co_return std::nullopt;
    auto job = [fn = std::move(fn), permit = std::move(*permit)]() mutable {
        // The slots go back as soon as the work is done, before anyone
        // waiting for it resumes.
        const auto held = std::move(permit);
        const JobSlots::Running running(held);
        return fn();
    };
    auto running = run_blocking(std::move(job));
    co_return co_await std::move(running);
}

}  // namespace harkwell
