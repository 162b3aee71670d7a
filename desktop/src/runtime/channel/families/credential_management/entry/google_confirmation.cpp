#include "runtime/channel/families/credential_management/entry/google_confirmation.hpp"

#include <optional>

#include "kelto_platform/native_dialogs.hpp"
#include "runtime/channel/families/credential_management/entry/one_answer.hpp"
#include "runtime/credentials/broker/credential_broker.hpp"
#include "runtime/credentials/enrollment/google_account.hpp"

namespace kelto::runtime_control::management::google_account_confirmation {

namespace {

using Clock = std::chrono::steady_clock;
using Choice = Result<std::optional<credentials::GoogleAccountSelection>>;
using Channel = OneAnswer<Choice>;
using Sender = AnswerSender<Choice>;

constexpr std::string_view kCancelled = "credential_entry_cancelled";
constexpr std::string_view kNativeUnavailable = "credential_entry_native_unavailable";

// On the main thread: nothing is shown for a request already given up, and
// the picker is shown only while captures are held back.
void main_thread_job(const std::shared_ptr<credentials::CredentialBroker>& broker,
                     const std::shared_ptr<platform::CredentialWindows>& windows,
                     credentials::GoogleAccountPicker picker, const Lifetime& lifetime, Channel& channel) {
  if (lifetime->load(std::memory_order_acquire)) return channel.send(std::optional<credentials::GoogleAccountSelection>{});
  if (!broker || !windows) return channel.send(fail(kNativeUnavailable));
  auto protection = broker->protect_entry();
  if (!protection) return channel.send(fail(protection.error()));
  channel.send(credentials::enrollment::google::collect(*windows, std::move(picker), lifetime));
}

}  // namespace

Outcome confirm(EntryContext& context, const credentials::CredentialOwner& owner, std::string_view chat_id,
                std::string_view tab_id, std::string_view offer_ref, const Lifetime& lifetime) {
  if (!context.sign_in) return fail(SignInSurfaces::kUnavailable);
  SignInSurfaces& surfaces = *context.sign_in;
  const auto prepared =
      KELTO_TRY(surfaces.prepare_google_account_confirmation(owner, chat_id, tab_id, offer_ref, context.browser));
  auto picker = KELTO_TRY(surfaces.google_account_picker(prepared));

  if (!context.confirmations.run_on_main) return fail(kNativeUnavailable);
  auto channel = std::make_shared<Channel>();
  auto sender = std::make_shared<Sender>(channel);
  const bool posted = context.confirmations.run_on_main(
      [sender, broker = context.broker, windows = context.confirmations.windows, picker = std::move(picker),
       lifetime]() mutable { main_thread_job(broker, windows, std::move(picker), lifetime, *sender->channel); });
  sender.reset();
  if (!posted) return fail(kNativeUnavailable);

  const auto deadline = Clock::now() + context.confirmations.limits.picker_wait;
  // The page asks the browser host each time: an offer that moved on ends
  // the wait as a cancellation would.
  const auto given_up = [&] {
    if ((context.stopping && context.stopping->load(std::memory_order_acquire)) ||
        lifetime->load(std::memory_order_acquire) || Clock::now() >= deadline) {
      return true;
    }
    auto current = surfaces.google_confirmation_current(prepared, context.browser);
    return !current || !*current;
  };
  for (;;) {
    if (given_up()) break;
    const auto waited = channel->wait_for(context.confirmations.limits.picker_poll);
    if (waited == Channel::Wait::timed_out) continue;
    if (waited == Channel::Wait::closed) {
      lifetime->store(true);
      return fail(kNativeUnavailable);
    }
    // A late choice is discarded: nothing is filled on it.
    if (given_up()) break;
    auto choice = channel->take();
    if (!choice) return fail(choice.error());
    if (!*choice) return fail(kCancelled);
    return surfaces.complete_google_account_choice(prepared, chat_id, **choice, lifetime, context.browser);
  }
  lifetime->store(true);
  return fail(kCancelled);
}

}  // namespace kelto::runtime_control::management::google_account_confirmation
