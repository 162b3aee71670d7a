#include "runtime/channel/families/credential_management/entry/confirmation.hpp"

#include "kelto_platform/native_dialogs.hpp"
#include "runtime/channel/families/credential_management/entry/one_answer.hpp"
#include "runtime/credentials/broker/credential_broker.hpp"
#include "runtime/credentials/enrollment/native_entry.hpp"
#include "runtime/credentials/rotation/rotation.hpp"

namespace kelto::runtime_control::management::confirmation {

namespace {

using Clock = std::chrono::steady_clock;

using Channel = OneAnswer<Result<bool>>;
using Sender = AnswerSender<Result<bool>>;

constexpr std::string_view kCancelled = "credential_entry_cancelled";
constexpr std::string_view kForgetRequired = "credential_rotation_forget_confirmation_required";

constexpr std::string_view kSignInTitle = "Allow this sign-in?";
constexpr std::string_view kSignInButton = "Allow sign-in";
constexpr std::string_view kSignInText =
    "An agent task asks KELTO to sign in with this saved login at the destination shown above. KELTO fills the "
    "details itself; the agent never sees the password.";
constexpr std::string_view kAgentUseText =
    "An agent run asks to use this saved record here. The agent never sees its values.";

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
        } else if constexpr (std::is_same_v<A, SignInUse>) {
          return credentials::enrollment::confirm_two_lines(windows, a.destination_label, a.account_label, kSignInText,
                                                            kSignInTitle, kSignInButton, lifetime);
        } else {
          return credentials::enrollment::confirm_two_lines(windows, a.account_label, a.destination_label,
                                                            kAgentUseText, "Allow this use?", "Allow", lifetime);
        }
      },
      action);
}

// On the main thread: nothing is shown for a request already given up, and
// the dialog is shown only while captures are held back.
void main_thread_job(const std::shared_ptr<credentials::CredentialBroker>& broker,
                     const std::shared_ptr<platform::CredentialWindows>& windows, const ConfirmationAction& action,
                     const Lifetime& lifetime, Channel& channel) {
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
  auto channel = std::make_shared<Channel>();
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
      case Channel::Wait::timed_out:
        continue;
      case Channel::Wait::closed:
        lifetime->store(true);
        return fail("credential_entry_native_unavailable");
      case Channel::Wait::answered:
        // A late answer is discarded: nothing runs on it.
        if (given_up(context, lifetime, deadline)) return give_up();
        return channel->take();
    }
  }
}

namespace {

// The end of a deletion or purge that stopped for the person: the answer
// goes to the broker's completion. A request given up still has its
// pending step undone, with a flag of its own that nothing has set.
template <class Complete>
auto ask_then_complete(EntryContext& context, std::string label, const Lifetime& lifetime, Complete complete)
    -> decltype(complete(false, lifetime)) {
  auto answer = request_native_confirmation(context, ForgetRotation{std::move(label)}, lifetime);
  if (answer) return complete(*answer, lifetime);
  if (answer.error().code() != kCancelled) return fail(answer.error());
  auto undone = complete(false, credentials::run_cancellation::new_cancel_flag());
  if (!undone) return fail(undone.error());
  return fail(kCancelled);
}

}  // namespace

Result<credentials::lifecycle::LifecycleReceipt> delete_account(EntryContext& context,
                                                               const credentials::CredentialOwner& owner,
                                                               std::string_view account_ref,
                                                               std::uint64_t expected_version,
                                                               const Lifetime& lifetime) {
  if (!context.broker) return fail("credential_owner_unavailable");
  credentials::CredentialBroker& broker = *context.broker;
  auto receipt = KELTO_TRY(broker.change_account_lifecycle(owner, account_ref, expected_version,
                                                           credentials::lifecycle::Action::remove, lifetime));
  if (receipt.reason_code != kForgetRequired) return receipt;
  auto label =
      KELTO_TRY(broker.account_deletion_confirmation_label(owner, account_ref, expected_version, receipt.operation_id));
  return ask_then_complete(context, std::move(label), lifetime, [&](bool answer, const Lifetime& flag) {
    return broker.complete_account_deletion_cancellable(owner, account_ref, expected_version, receipt.operation_id,
                                                        answer, flag);
  });
}

Result<credentials::lifecycle::ProfilePurgeReceipt> purge_profile(EntryContext& context,
                                                                  const credentials::CredentialOwner& owner,
                                                                  const Lifetime& lifetime) {
  if (!context.broker) return fail("credential_owner_unavailable");
  credentials::CredentialBroker& broker = *context.broker;
  auto receipt = KELTO_TRY(broker.purge_profile_credentials_cancellable(owner, false, *lifetime));
  if (receipt.reason_code != kForgetRequired) return receipt;
  return ask_then_complete(context, std::string(kProfileLabel), lifetime, [&](bool answer, const Lifetime& flag) {
    return broker.complete_profile_purge_cancellable(owner, receipt.operation_id, answer, *flag);
  });
}

}  // namespace kelto::runtime_control::management::confirmation
