#pragma once

// The main-thread side of the entry's confirmations for tests: a thread of
// the test's own that runs the posted jobs in order, and credential windows
// whose dialogs stay open the way real ones do (until their cancel flag is
// set, or until the answer the test scripted is due).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kelto_platform/native_dialogs.hpp"
#include "runtime/channel/families/credential_management/entry/context.hpp"

namespace kelto::runtime_control::management::testing {

class MainLoop {
 public:
  MainLoop() : thread_([this](const std::stop_token& stop) { serve(stop); }) {}
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;
  // Finishes the job under way; jobs not started are dropped unrun.
  ~MainLoop() {
    thread_.request_stop();
    ready_.notify_all();
  }

  bool post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      if (gone_) return false;
      jobs_.push_back(std::move(job));
    }
    ready_.notify_all();
    return true;
  }
  // The loop has ended: nothing posted from now on is accepted.
  void end() {
    std::lock_guard lock(mutex_);
    gone_ = true;
  }

 private:
  void serve(const std::stop_token& stop) {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return stop.stop_requested() || !jobs_.empty(); });
        if (stop.stop_requested()) {
          jobs_.clear();
          return;
        }
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool gone_ = false;
  std::jthread thread_;
};

// One scripted dialog: its answer and when it is given. Until then, or with
// no answer time at all, the dialog stays open until its flag is set (then
// it answers no), as a real one watching its flag does.
struct DialogScript {
  bool answer = false;
  std::optional<std::chrono::milliseconds> answer_after = std::chrono::milliseconds(0);
  // The picker's row: nothing is the person closing it.
  std::optional<std::size_t> chosen_row = std::nullopt;
};

class HeldWindows final : public platform::CredentialWindows {
 public:
  explicit HeldWindows(DialogScript script = {}) : script_(std::move(script)) {}

  Result<std::optional<shell::TypedDetails>> collect(const shell::CredentialEntry&, const shell::EntryCheck&,
                                                     const shell::CredentialCancel&) override {
    return fail(kUnavailable);
  }
  Result<bool> confirm(const shell::CredentialConfirmation& confirmation,
                       const shell::CredentialCancel& cancelled) override {
    const bool answered = hold(confirmation.explanation, cancelled);
    return answered && script_.answer;
  }
  Result<std::optional<shell::ChosenAccount>> choose_account(const shell::AccountChoice& choice,
                                                             const shell::CredentialCancel& cancelled) override {
    const bool answered = hold(std::to_string(choice.labels.size()) + " accounts", cancelled);
    if (!answered || !script_.chosen_row) return std::optional<shell::ChosenAccount>{};
    return std::optional<shell::ChosenAccount>{shell::ChosenAccount{*script_.chosen_row, SecretString()}};
  }

  // Waits until a dialog has been shown (false when none was within 10 s).
  bool wait_shown() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return !shown_.empty(); });
  }
  // Waits until the dialog shown has closed.
  bool wait_closed() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return !shown_.empty() && !open_; });
  }
  [[nodiscard]] std::vector<std::string> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  // Whether the flag the last dialog was handed had been set when it closed.
  [[nodiscard]] bool closed_by_flag() {
    std::lock_guard lock(mutex_);
    return closed_by_flag_;
  }

 private:
  // True when the scripted answer was given, false when the flag closed
  // the dialog first.
  bool hold(const std::string& text, const shell::CredentialCancel& cancelled) {
    using Clock = std::chrono::steady_clock;
    {
      std::lock_guard lock(mutex_);
      shown_.push_back(text);
      open_ = true;
    }
    changed_.notify_all();
    const auto start = Clock::now();
    const auto due = script_.answer_after ? start + *script_.answer_after : start + std::chrono::seconds(10);
    bool answered = true;
    for (;;) {
      const bool flagged = cancelled && cancelled->load();
      if (flagged) {
        answered = false;
        break;
      }
      if (script_.answer_after && Clock::now() >= due) break;
      if (Clock::now() >= start + std::chrono::seconds(10)) {
        answered = false;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    {
      std::lock_guard lock(mutex_);
      open_ = false;
      closed_by_flag_ = cancelled && cancelled->load();
    }
    changed_.notify_all();
    return answered;
  }

  DialogScript script_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> shown_;
  bool open_ = false;
  bool closed_by_flag_ = false;
};

// The confirmation parts over a test loop and scripted windows, with short
// limits.
inline ConfirmationParts confirmations(MainLoop& loop, std::shared_ptr<HeldWindows> windows,
                                       ConfirmationLimits limits = {.wait = std::chrono::seconds(10),
                                                                    .poll = std::chrono::milliseconds(10),
                                                                    .picker_wait = std::chrono::seconds(10),
                                                                    .picker_poll = std::chrono::milliseconds(10)}) {
  return ConfirmationParts{.windows = std::move(windows),
                           .run_on_main = [&loop](std::function<void()> job) { return loop.post(std::move(job)); },
                           .limits = limits};
}

inline std::shared_ptr<std::atomic<bool>> fresh_lifetime() { return std::make_shared<std::atomic<bool>>(false); }

}  // namespace kelto::runtime_control::management::testing
