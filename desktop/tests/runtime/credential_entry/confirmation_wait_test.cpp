// The native confirmation's wait: the connection's thread waits for the
// answer of a dialog shown on a stand-in main thread, with short limits, and
// gives up on cancellation, the session's stop and the deadline.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kelto_platform/native_dialogs.hpp"
#include "recording_hooks.hpp"
#include "runtime/channel/families/credential_management/entry/confirmation.hpp"
#include "runtime/credentials/broker/credential_broker.hpp"
#include "saved_login_fixture.hpp"

namespace kelto::runtime_control::management {
namespace {

using namespace std::chrono_literals;
using confirmation::ConfirmationAction;
using credentials::testing::code_of;
using Clock = std::chrono::steady_clock;

// "yes", "no", or the reason code.
std::string said(const Result<bool>& answer) {
  if (!answer) return std::string(answer.error().code());
  return *answer ? "yes" : "no";
}

// Dialogs that answer as the test says, recording what they were asked. A
// held dialog stays open until it is released or its cancel flag is set.
class ScriptedWindows final : public platform::CredentialWindows {
 public:
  enum class Script : std::uint8_t { yes, no, hold, yes_after_delay };

  Result<std::optional<shell::TypedDetails>> collect(const shell::CredentialEntry&, const shell::EntryCheck&,
                                                     const shell::CredentialCancel&) override {
    return fail(kUnavailable);
  }
  Result<std::optional<shell::ChosenAccount>> choose_account(const shell::AccountChoice&,
                                                             const shell::CredentialCancel&) override {
    return fail(kUnavailable);
  }
  Result<bool> confirm(const shell::CredentialConfirmation& confirmation,
                       const shell::CredentialCancel& cancelled) override {
    std::unique_lock lock(mutex_);
    titles.push_back(confirmation.title);
    shown_.notify_all();
    switch (script) {
      case Script::yes:
        return true;
      case Script::no:
        return false;
      case Script::yes_after_delay:
        lock.unlock();
        std::this_thread::sleep_for(delay);
        return true;
      case Script::hold:
        while (!released_ && !cancelled->load()) shown_.wait_for(lock, 5ms);
        saw_cancel = cancelled->load();
        return released_;
    }
    return false;
  }

  // Blocks until `count` dialogs were shown.
  bool wait_shown(std::size_t count) {
    std::unique_lock lock(mutex_);
    return shown_.wait_for(lock, 10s, [&] { return titles.size() >= count; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  std::vector<std::string> shown() {
    std::lock_guard lock(mutex_);
    return titles;
  }

  Script script = Script::yes;
  std::chrono::milliseconds delay{0};
  std::atomic<bool> saw_cancel{false};

 private:
  std::mutex mutex_;
  std::condition_variable shown_;
  std::vector<std::string> titles;
  bool released_ = false;
};

// A main thread that runs posted jobs in order, or holds them until told.
class MainLoop {
 public:
  MainLoop() : thread_([this](const std::stop_token& stop) { loop(stop); }) {}
  ~MainLoop() {
    thread_.request_stop();
    ready_.notify_all();
  }
  bool post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_all();
    return true;
  }
  void pause() {
    std::lock_guard lock(mutex_);
    paused_ = true;
  }
  void resume() {
    {
      std::lock_guard lock(mutex_);
      paused_ = false;
    }
    ready_.notify_all();
  }
  // Waits until every posted job has run.
  void drain() {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, 10s, [&] { return jobs_.empty() && !running_; });
  }

 private:
  void loop(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      ready_.wait_for(lock, 10ms, [&] { return !paused_ && !jobs_.empty(); });
      if (paused_ || jobs_.empty()) continue;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      running_ = true;
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      running_ = false;
      ready_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<std::function<void()>> jobs_;
  bool paused_ = false;
  bool running_ = false;
  std::jthread thread_;
};

class ConfirmationWait : public ::testing::Test {
 protected:
  void SetUp() override {
    broker = credentials::CredentialBroker::create(
        credentials::CredentialBrokerOptions{.runtime_session_id = "run-1", .session = {}, .hooks = hooks});
    ASSERT_TRUE(broker->attach_capture_coordinator(std::make_shared<credentials::testing::GrantingCoordinator>()));
    context.broker = broker;
    context.stopping = &stopping;
    context.confirmations.windows = windows;
    context.confirmations.run_on_main = [this](std::function<void()> job) { return loop->post(std::move(job)); };
    context.confirmations.limits = {.wait = 5s, .poll = 20ms};
  }
  void TearDown() override {
    windows->release();
    loop.reset();
  }

  Result<bool> ask(ConfirmationAction action = confirmation::ForgetRotation{"Work mail"}) {
    return confirmation::request_native_confirmation(context, std::move(action), lifetime);
  }
  // Sets `flag` once the next dialog is on screen.
  std::jthread set_when_shown(std::atomic<bool>& flag) {
    return std::jthread([this, &flag, next = windows->shown().size() + 1] {
      windows->wait_shown(next);
      flag.store(true);
    });
  }

  std::shared_ptr<credentials::testing::RecordingHooks> hooks =
      std::make_shared<credentials::testing::RecordingHooks>();
  std::shared_ptr<credentials::CredentialBroker> broker;
  std::shared_ptr<ScriptedWindows> windows = std::make_shared<ScriptedWindows>();
  std::unique_ptr<MainLoop> loop = std::make_unique<MainLoop>();
  std::atomic<bool> stopping{false};
  Lifetime lifetime = std::make_shared<std::atomic<bool>>(false);
  EntryContext context;
};

TEST_F(ConfirmationWait, ThePersonsAnswerIsTheResult) {
  windows->script = ScriptedWindows::Script::yes;
  EXPECT_EQ(said(ask()), "yes");
  windows->script = ScriptedWindows::Script::no;
  EXPECT_EQ(said(ask()), "no");
  EXPECT_FALSE(lifetime->load());
}

TEST_F(ConfirmationWait, EachPromptShowsItsOwnDialog) {
  const std::vector<std::pair<ConfirmationAction, std::string>> cases = {
      {confirmation::ForgetRotation{"Work mail"}, "Forget passwords that may still be needed?"},
      {confirmation::BrowserReset{}, "Reset this profile's in-app browser?"},
      {confirmation::PasswordServiceDecision{"Work mail", "https://git.example.com", false},
       "Enable password changes for this account?"},
      {confirmation::PasswordServiceDecision{"Work mail", "https://git.example.com", true},
       "Change this account's password?"},
      {confirmation::PasswordChangeRecovery{"Work mail", "https://git.example.com"},
       "Verify this interrupted password change?"},
  };
  for (const auto& [action, title] : cases) {
    SCOPED_TRACE(title);
    EXPECT_EQ(said(ask(action)), "yes");
    ASSERT_FALSE(windows->shown().empty());
    EXPECT_EQ(windows->shown().back(), title);
  }
  EXPECT_EQ(windows->shown().size(), cases.size());
}

// Whatever stops the wait sets the lifetime flag, so the open dialog closes
// on it; the result is a cancellation, never the dialog's "no".
TEST_F(ConfirmationWait, CancellationOrStopWhileWaitingClosesTheDialog) {
  windows->script = ScriptedWindows::Script::hold;
  for (std::atomic<bool>* stopper : {lifetime.get(), &stopping}) {
    lifetime->store(false);
    stopping.store(false);
    windows->saw_cancel = false;
    auto stop = set_when_shown(*stopper);
    EXPECT_EQ(code_of(ask()), "credential_entry_cancelled");
    EXPECT_TRUE(lifetime->load());
    stop.join();
    loop->drain();
    EXPECT_TRUE(windows->saw_cancel);
  }
}

TEST_F(ConfirmationWait, PastTheDeadlineTheWaitGivesUp) {
  windows->script = ScriptedWindows::Script::hold;
  context.confirmations.limits = {.wait = 150ms, .poll = 20ms};
  const auto started = Clock::now();
  EXPECT_EQ(code_of(ask()), "credential_entry_cancelled");
  const auto waited = Clock::now() - started;
  EXPECT_GE(waited, 150ms);
  EXPECT_LT(waited, 2s);
  EXPECT_TRUE(lifetime->load());
  loop->drain();
  EXPECT_TRUE(windows->saw_cancel);
}

// The "yes" arrives within one (long) poll but after the deadline: it is
// dropped, and the request counts as cancelled.
TEST_F(ConfirmationWait, AnAnswerAfterTheDeadlineIsDiscarded) {
  windows->script = ScriptedWindows::Script::yes_after_delay;
  windows->delay = 300ms;
  context.confirmations.limits = {.wait = 100ms, .poll = 3s};
  EXPECT_EQ(code_of(ask()), "credential_entry_cancelled");
  EXPECT_TRUE(lifetime->load());
}

// A job that runs only after the wait gave up shows nothing.
TEST_F(ConfirmationWait, AJobRunAfterTheWaitGaveUpShowsNoDialog) {
  loop->pause();
  context.confirmations.limits = {.wait = 60ms, .poll = 20ms};
  EXPECT_EQ(code_of(ask()), "credential_entry_cancelled");
  loop->resume();
  loop->drain();
  EXPECT_TRUE(windows->shown().empty());
}

TEST_F(ConfirmationWait, WithoutAMainThreadNothingIsShown) {
  struct Case {
    std::string name;
    std::function<bool(std::function<void()>)> run_on_main;
    bool flag_set;
  };
  const Case cases[] = {
      {"no event loop", nullptr, false},
      {"posting refused", [](std::function<void()>) { return false; }, false},
      // The loop went away with the job unrun: the dialog side is gone.
      {"job dropped unrun", [](std::function<void()> job) { job = nullptr; return true; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lifetime->store(false);
    context.confirmations.run_on_main = c.run_on_main;
    EXPECT_EQ(code_of(ask()), "credential_entry_native_unavailable");
    EXPECT_EQ(lifetime->load(), c.flag_set);
  }
  EXPECT_TRUE(windows->shown().empty());
}

TEST_F(ConfirmationWait, RefusalsBeforeTheDialog) {
  // A request already cancelled posts nothing.
  bool posted = false;
  context.confirmations.run_on_main = [&](std::function<void()>) { return posted = true; };
  lifetime->store(true);
  EXPECT_EQ(code_of(ask()), "credential_entry_cancelled");
  EXPECT_FALSE(posted);

  // Without a capture coordinator the screen cannot be shielded, so no
  // dialog opens and the refusal is the answer.
  lifetime->store(false);
  context.confirmations.run_on_main = [this](std::function<void()> job) { return loop->post(std::move(job)); };
  context.broker = credentials::CredentialBroker::create(
      credentials::CredentialBrokerOptions{.runtime_session_id = "run-2", .session = {}, .hooks = hooks});
  EXPECT_EQ(code_of(ask()), "credential_capture_unavailable");
  EXPECT_TRUE(windows->shown().empty());
}

}  // namespace
}  // namespace kelto::runtime_control::management
