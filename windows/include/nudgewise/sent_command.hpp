// A command the JavaScript thread sends to the worker and waits for, within
// a time-out.
//
// A send that times out leaves the message queued, and the worker handles it
// later: so the command is shared (the worker never writes into a sender that
// has gone), and one the sender gave up on before the worker began it is
// skipped, so that a failure reported to JavaScript means nothing was done.
// One the worker has begun is waited for; its own bounds end it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace nudgewise::win {

template <typename Result>
class SentCommand {
 public:
  // Worker: whether to carry the command out (false when the sender gave up
  // first). A command that was begun must be finished.
  bool begin() {
    std::lock_guard lock(mutex_);
    if (state_ != State::Waiting) return false;
    state_ = State::Running;
    return true;
  }
  void finish(Result result) {
    {
      std::lock_guard lock(mutex_);
      result_ = std::move(result);
      state_ = State::Finished;
    }
    finished_.notify_all();
  }

  // Sender, after its send returned: the result when the worker has
  // finished, or finishes within wait having begun in time; none when it
  // had not begun, and then it never will.
  std::optional<Result> takeResult(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    if (state_ == State::Waiting) {
      state_ = State::Abandoned;
      return std::nullopt;
    }
    if (!finished_.wait_for(lock, wait, [&] { return state_ == State::Finished; })) return std::nullopt;
    return std::move(result_);
  }

 private:
  enum class State { Waiting, Running, Finished, Abandoned };
  std::mutex mutex_;
  std::condition_variable finished_;
  State state_ = State::Waiting;
  Result result_{};
};

// What travels as the message's lParam: a reference of its own, which the
// worker takes over (and releases) when it handles the message.
template <typename Command>
using SentCommandBox = std::shared_ptr<Command>;

}  // namespace nudgewise::win
