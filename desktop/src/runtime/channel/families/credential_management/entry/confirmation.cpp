#include "runtime/channel/families/credential_management/entry/confirmation.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "kelto_platform/native_dialogs.hpp"
#include "runtime/credentials/broker/credential_broker.hpp"
#include "runtime/credentials/enrollment/native_entry.hpp"
#include "runtime/credentials/enrollment/text_rules.hpp"
#include "runtime/credentials/types/identifiers.hpp"
#include "runtime/credentials/rotation/rotation.hpp"

namespace kelto::runtime_control::management::confirmation {

namespace {

using Clock = std::chrono::steady_clock;

// Carries exactly one answer from the main thread to the waiting side. A
// job dropped unrun (the loop went away) closes it without an answer.
class OneAnswer {
 public:
  void send(Result<bool> answer) {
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
  Result<bool> take() {
    std::lock_guard lock(mutex_);
    return std::move(*answer_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<Result<bool>> answer_;
  bool closed_ = false;
};

// Held by the job; closes the channel when the job is destroyed, answered
// or not (a second close after an answer changes nothing).
struct Sender {
  std::shared_ptr<OneAnswer> channel;
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  explicit Sender(std::shared_ptr<OneAnswer> c) : channel(std::move(c)) {}
  ~Sender() { channel->close(); }
};

bool presentable(std::string_view label) {
  return !credentials::blank_text(label) && label.size() <= 512 &&
         !credentials::unsafe_credential_presentation(label);
}

// The same steps as the store's own confirmations: a set flag answers false
// without a window, one credential window at a time, and a flag set while
// it was open makes any answer false.
Result<bool> confirm_agent_use(platform::CredentialWindows& windows, const AgentUse& use, const Lifetime& lifetime) {
  if (!presentable(use.account_label) || !presentable(use.destination_label)) {
    return fail("credential_entry_presentation_invalid");
  }
  if (lifetime->load(std::memory_order_acquire)) return false;
  auto active = credentials::enrollment::EntryActive::claim();
  if (!active) return fail(active.error());
  std::string explanation = use.account_label + "\n" + use.destination_label +
                            "\n\nAn agent run asks to use this saved record here. The agent never sees its values.";
  auto answer = credentials::enrollment::window::confirm(windows, std::move(explanation), "Allow this use?",
                                                         "Allow", lifetime);
  if (!answer) return answer;
  return *answer && !lifetime->load(std::memory_order_acquire);
}

Result<bool> show(platform::CredentialWindows& windows, const ConfirmationAction& action, const Lifetime& lifetime) {
  return std::visit(
      [&]<class A>(const A& a) -> Result<bool> {
        if constexpr (std::is_same_v<A, ForgetRotation>) {
          return credentials::rotation::confirm_forget_rotation(windows, a.label, lifetime);
        } else if constexpr (std::is_same_v<A, BrowserReset>) {
          return credentials::enrollment::confirm_browser_reset(windows, lifetime);
        } else if constexpr (std::is_same_v<A, PasswordServiceDecision>) {
          return credentials::enrollment::confirm_password_service_decision(windows, a.first_line, a.second_line,
                                                                             a.change, false, lifetime);
        } else if constexpr (std::is_same_v<A, PasswordChangeRecovery>) {
          return credentials::enrollment::confirm_password_service_decision(windows, a.first_line, a.second_line,
                                                                             true, true, lifetime);
        } else {
          return confirm_agent_use(windows, a, lifetime);
        }
      },
      action);
}

// On the main thread: nothing is shown for a request already given up, and
// the dialog is shown only while captures are held back.
void main_thread_job(const std::shared_ptr<credentials::CredentialBroker>& broker,
                     const std::shared_ptr<platform::CredentialWindows>& windows, const ConfirmationAction& action,
                     const Lifetime& lifetime, OneAnswer& channel) {
  if (lifetime->load(std::memory_order_acquire)) return channel.send(false);
  if (!broker || !windows) return channel.send(fail("credential_entry_native_unavailable"));
  auto protection = broker->protect_entry();
  if (!protection) return channel.send(fail(protection.error()));
  channel.send(show(*windows, action, lifetime));
}

bool given_up(const EntryContext& context, const Lifetime& lifetime, Clock::time_point deadline) {
  return (context.stopping && context.stopping->load(std::memory_order_acquire)) ||
         lifetime->load(std::memory_order_acquire) || Clock::now() >= deadline;
}

}  // namespace

Result<bool> request_native_confirmation(EntryContext& context, ConfirmationAction action, const Lifetime& lifetime) {
  if (lifetime->load(std::memory_order_acquire)) return fail("credential_entry_cancelled");
  auto channel = std::make_shared<OneAnswer>();
  if (!context.confirmations.run_on_main) return fail("credential_entry_native_unavailable");
  auto sender = std::make_shared<Sender>(channel);
  const bool posted = context.confirmations.run_on_main(
      [sender, broker = context.broker, windows = context.confirmations.windows, action = std::move(action),
       lifetime] { main_thread_job(broker, windows, action, lifetime, *sender->channel); });
  sender.reset();
  if (!posted) return fail("credential_entry_native_unavailable");
  const auto deadline = Clock::now() + context.confirmations.limits.wait;
  const auto give_up = [&]() -> Result<bool> {
    lifetime->store(true);
    return fail("credential_entry_cancelled");
  };
  for (;;) {
    if (given_up(context, lifetime, deadline)) return give_up();
    switch (channel->wait_for(context.confirmations.limits.poll)) {
      case OneAnswer::Wait::timed_out:
        continue;
      case OneAnswer::Wait::closed:
        lifetime->store(true);
        return fail("credential_entry_native_unavailable");
      case OneAnswer::Wait::answered:
        // A late answer is discarded: nothing runs on it.
        if (given_up(context, lifetime, deadline)) return give_up();
        return channel->take();
    }
  }
}

Result<credentials::lifecycle::LifecycleReceipt> delete_account(EntryContext&, const credentials::CredentialOwner&,
                                                               std::string_view, std::uint64_t, const Lifetime&) {
  return fail("credential_owner_unavailable");
}

Result<credentials::lifecycle::ProfilePurgeReceipt> purge_profile(EntryContext&, const credentials::CredentialOwner&,
                                                                  const Lifetime&) {
  return fail("credential_owner_unavailable");
}

}  // namespace kelto::runtime_control::management::confirmation
