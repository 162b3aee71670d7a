#include "runtime/channel/families/credential_management/entry/confirmation.hpp"
#include "runtime/channel/families/credential_management/entry/google_confirmation.hpp"
#include "runtime/channel/families/credential_management/entry/replies.hpp"
#include "runtime/channel/families/credential_management/entry/routes.hpp"
#include "runtime/credentials/broker/credential_broker.hpp"

namespace kelto::runtime_control::management {

namespace {

constexpr std::string_view kCancelled = "credential_entry_cancelled";
constexpr std::string_view kGoogleDecision = "confirm_google_account";

credentials::run_cancellation::RunAuthority& authority(EntryContext& context) {
  return context.broker->run_authority();
}

// Whether the person allowed the prepared use: asked natively only when the
// use needs it, and only when the runtime says it may ask at all. The
// runtime's claim alone never counts as the person's answer.
Result<bool> person_confirmed(EntryContext& context, const ExecuteSignIn& request, const Lifetime& lifetime) {
  const auto use = KELTO_TRY(context.sign_in->prepared_use_confirmation(request.owner, request.run_id,
                                                                        request.use_ref));
  if (!use.requires_confirmation) return false;
  if (!request.human_confirmed) return fail("credential_authorization_required");
  const bool allowed = KELTO_TRY(confirmation::request_native_confirmation(
      context, confirmation::SignInUse{use.account_label, use.destination_label}, lifetime));
  if (!allowed) return fail(kCancelled);
  return true;
}

}  // namespace

Outcome run(EntryContext& context, BrowserDismiss& request, const Lifetime&) {
  return context.sign_in->dismiss_browser_scope(request.owner, request.chat_id, request.tab_id);
}

Outcome run(EntryContext& context, BrowserOffer& request, const Lifetime&) {
  return context.sign_in->browser_login_offer_with(request.owner, request.chat_id, request.tab_id, context.browser,
                                                   request.saves_and_fills());
}

// Only the exact word asks for the Google account picker; its choice
// names the account, so a label beside it is a contradiction.
Outcome run(EntryContext& context, BrowserDecision& request, const Lifetime& lifetime) {
  if (request.decision == kGoogleDecision) {
    if (request.account_label) return fail("credential_request_invalid");
    return google_account_confirmation::confirm(context, request.owner, request.chat_id, request.tab_id,
                                                request.offer_ref, lifetime);
  }
  return context.sign_in->decide_browser_login(request.owner, request.chat_id, request.tab_id, request.offer_ref,
                                               request.decision, request.account_label, lifetime);
}

Outcome run(EntryContext& context, BrowserUse& request, const Lifetime& lifetime) {
  return context.sign_in->human_browser_entry(request.owner, request.chat_id, request.tab_id, request.account_ref,
                                              request.expected_version, request.destination_ref, lifetime,
                                              context.browser, request.is_automatic());
}

// Nothing is reset unless the person said yes while the request still
// stood.
Outcome run(EntryContext& context, PrepareBrowserReset& request, const Lifetime& lifetime) {
  KELTO_TRY_STATUS(request.owner.validate());
  if (!context.broker->available()) return fail(context.broker->unavailable_reason());
  const bool confirmed =
      KELTO_TRY(confirmation::request_native_confirmation(context, confirmation::BrowserReset{}, lifetime));
  if (!confirmed || lifetime->load(std::memory_order_acquire)) return fail(kCancelled);
  auto receipt = KELTO_TRY(context.sign_in->begin_browser_profile_reset(request.owner, context.browser));
  return receipt.to_value();
}

Outcome run(EntryContext& context, CompleteBrowserReset& request, const Lifetime&) {
  auto receipt = KELTO_TRY(
      context.sign_in->complete_browser_profile_reset(request.owner, request.operation_id, context.browser));
  return receipt.to_value();
}

Outcome run(EntryContext& context, PrepareSignIn& request, const Lifetime&) {
  KELTO_TRY_STATUS(authority(context).verify_run_authority(request.owner, request.run_id));
  SignInSurfaces& surfaces = *context.sign_in;
  Result<UsePreparationSummary> prepared = fail("credential_surface_required");
  switch (request.surface) {
    case CredentialSurface::all:
      break;
    case CredentialSurface::in_app:
      prepared = surfaces.prepare_saved_sign_in(request, context.browser);
      break;
    case CredentialSurface::chrome:
      prepared = surfaces.prepare_chrome_sign_in(request);
      break;
    case CredentialSurface::native_app:
      prepared = surfaces.prepare_native_sign_in(request);
      break;
  }
  auto summary = KELTO_TRY(std::move(prepared));
  return summary.to_value();
}

Outcome run(EntryContext& context, ExecuteSignIn& request, const Lifetime& lifetime) {
  KELTO_TRY_STATUS(authority(context).verify_run_authority(request.owner, request.run_id));
  const bool confirmed = KELTO_TRY(person_confirmed(context, request, lifetime));
  SignInSurfaces& surfaces = *context.sign_in;
  const bool chrome = KELTO_TRY(surfaces.has_chrome_use(request.use_ref));
  auto receipt = KELTO_TRY(
      chrome ? surfaces.execute_chrome_sign_in(request.owner, request.run_id, request.use_ref, confirmed)
             : surfaces.execute_saved_sign_in(request.owner, request.run_id, request.use_ref, confirmed,
                                              context.browser));
  return receipt.to_value();
}

Outcome run(EntryContext& context, CancelUse& request, const Lifetime&) {
  KELTO_TRY_STATUS(authority(context).signal_run_cancellation(request.owner, request.run_id));
  return status_reply("cancelled");
}

}  // namespace kelto::runtime_control::management
