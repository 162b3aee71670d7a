#pragma once

// The channel between a job on the main thread and the connection's thread
// that waits for it: exactly one answer, or closed without one when the job
// was dropped unrun (the loop went away).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace kelto::runtime_control::management {

template <class T>
class OneAnswer {
 public:
  void send(T answer) {
    {
      std::lock_guard lock(mutex_);
      if (answer_ || closed_) return;
      answer_.emplace(std::move(answer));
    }
    ready_.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }
  enum class Wait : std::uint8_t { answered, timed_out, closed };
  Wait wait_for(std::chrono::milliseconds span) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, span, [&] { return answer_.has_value() || closed_; });
    if (answer_) return Wait::answered;
    return closed_ ? Wait::closed : Wait::timed_out;
  }
  T take() {
    std::lock_guard lock(mutex_);
    return std::move(*answer_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<T> answer_;
  bool closed_ = false;
};

// Held by the job; closes the channel when the job is destroyed, answered
// or not (a second close after an answer changes nothing).
template <class T>
struct AnswerSender {
  std::shared_ptr<OneAnswer<T>> channel;
  AnswerSender(const AnswerSender&) = delete;
  AnswerSender& operator=(const AnswerSender&) = delete;
  explicit AnswerSender(std::shared_ptr<OneAnswer<T>> c) : channel(std::move(c)) {}
  ~AnswerSender() { channel->close(); }
};

}  // namespace kelto::runtime_control::management
