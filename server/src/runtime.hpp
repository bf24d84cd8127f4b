// The pool for blocking work (host lookup, engine calls of the all-in-one
// route), apart from the worker threads that serve connections, so that a
// long engine run never holds up another connection's requests.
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

    BlockingPool() = default;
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
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

// The process-wide pool.
BlockingPool& blocking_pool();

// For a handler about to block the worker thread that runs `context` (a
// streamed upload, an engine run): while the guard lives, a thread of the
// blocking pool runs the context too, so the context's other connections go
// on being served. That thread leaves once the guard is gone and it has
// finished what it was running.
class BlockInPlace {
public:
    explicit BlockInPlace(boost::asio::io_context& context);
    ~BlockInPlace();
    BlockInPlace(const BlockInPlace&) = delete;
    BlockInPlace& operator=(const BlockInPlace&) = delete;

    // Stand-ins queued or running, in the whole process; a context must
    // outlive the stand-ins lent to it.
    static std::size_t active();

private:
    std::shared_ptr<std::atomic<bool>> released_;
};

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

}  // namespace harkwell
