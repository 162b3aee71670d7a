#include <optional>
#include <string>

#include "runtime/channel/families/credential_management/entry/confirmation.hpp"
#include "runtime/channel/families/credential_management/entry/replies.hpp"
#include "runtime/channel/families/credential_management/entry/routes.hpp"
#include "runtime/credentials/broker/credential_broker.hpp"

namespace kelto::runtime_control::management {

namespace {

// The person confirms what the preflight prepared before the second step
// runs with it; a refused preflight shows nothing, a declined or failed
// confirmation runs nothing.
template <class Preflight, class Execute>
Outcome confirmed(EntryContext& context, Result<Preflight> preflight,
                  confirmation::ConfirmationAction (*prompt)(const Preflight&), const Lifetime& lifetime,
                  Execute&& execute) {
  if (!preflight) return fail(preflight.error());
  if (!preflight->prepared) return fail("credential_protocol_invalid");
  const bool allowed = KELTO_TRY(confirmation::request_native_confirmation(context, prompt(*preflight), lifetime));
  if (!allowed) return fail("credential_entry_cancelled");
  return record_reply(execute(*preflight->prepared));
}

confirmation::ConfirmationAction change_prompt(const ChangePreflight& preflight) {
  return confirmation::PasswordServiceDecision{preflight.first_line, preflight.second_line, true};
}
confirmation::ConfirmationAction enrollment_prompt(const ChangePreflight& preflight) {
  return confirmation::PasswordServiceDecision{preflight.first_line, preflight.second_line, false};
}
confirmation::ConfirmationAction recovery_prompt(const ChangePreflight& preflight) {
  return confirmation::PasswordChangeRecovery{preflight.first_line, preflight.second_line};
}

}  // namespace

Outcome run(EntryContext& context, CommandNetworkStatus& request, const Lifetime&) {
  return context.changes->command_network_provider_status(request.owner);
}

// Both of reference and version edit that provider, neither adds one.
Outcome run(EntryContext& context, CommandNetworkPrepare& request, const Lifetime&) {
  if (request.provider_ref.has_value() != request.expected_version.has_value()) {
    return fail("credential_request_invalid");
  }
  std::optional<ProviderVersion> edited;
  if (request.provider_ref) edited = ProviderVersion{*request.provider_ref, *request.expected_version};
  return ticket_reply(context.changes->prepare_command_network_provider(request.owner, request.configuration, edited));
}

Outcome run(EntryContext& context, CommandNetworkDelete& request, const Lifetime& lifetime) {
  return context.changes->delete_command_network_provider(request.owner, request.provider_ref,
                                                          request.expected_version, *lifetime);
}

Outcome run(EntryContext& context, PasswordImportTicket& request, const Lifetime&) {
  return ticket_reply(context.changes->prepare_password_import_ticket(request.owner));
}

// Without a broker session there is nothing to list, which is not a
// failure; the reply carries no reason code.
Outcome run(EntryContext& context, PasswordImportRecent& request, const Lifetime&) {
  const bool available = context.broker->available();
  json::Array operations;
  if (available) {
    auto recent = KELTO_TRY(context.changes->recent_password_imports(request.owner));
    operations.reserve(recent.size());
    for (const auto& receipt : recent) operations.push_back(KELTO_TRY(record_reply(receipt)));
  }
  json::Value reply = json::Object{};
  reply.push("available", available);
  reply.push("recentOperations", std::move(operations));
  return reply;
}

Outcome run(EntryContext& context, PasswordImportStatus& request, const Lifetime&) {
  return record_reply(context.changes->password_import_status(request.owner, request.operation_id));
}

Outcome run(EntryContext& context, PasswordImportConfirm& request, const Lifetime& lifetime) {
  return record_reply(context.changes->confirm_password_import(request.owner, request.operation_id, *lifetime));
}

Outcome run(EntryContext& context, PasswordImportCancel& request, const Lifetime&) {
  return record_reply(context.changes->cancel_password_import(request.owner, request.operation_id));
}

Outcome run(EntryContext& context, BindImported& request, const Lifetime& lifetime) {
  return record_reply(context.changes->bind_imported_to_browser(request, context.browser, *lifetime));
}

Outcome run(EntryContext& context, RequestPasswordChange& request, const Lifetime& lifetime) {
  auto& changes = *context.changes;
  return confirmed(context,
                   changes.qualified_password_change_preflight(request.owner, request.account_ref,
                                                               request.expected_version),
                   &change_prompt, lifetime, [&](const PreparedChange& plan) {
                     return changes.execute_confirmed_password_change(request.owner, request.account_ref, plan,
                                                                      *lifetime);
                   });
}

Outcome run(EntryContext& context, EnablePasswordChanges& request, const Lifetime& lifetime) {
  auto& changes = *context.changes;
  return confirmed(context,
                   changes.prepare_password_service_enrollment(request.owner, request.account_ref,
                                                               request.expected_version),
                   &enrollment_prompt, lifetime, [&](const PreparedChange& enrollment) {
                     return changes.enroll_confirmed_password_service(request.owner, request.account_ref,
                                                                      enrollment, *lifetime);
                   });
}

Outcome run(EntryContext& context, RecoverPasswordChange& request, const Lifetime& lifetime) {
  auto& changes = *context.changes;
  return confirmed(context,
                   changes.qualified_password_change_recovery_preflight(request.owner, request.account_ref,
                                                                        request.expected_version),
                   &recovery_prompt, lifetime, [&](const PreparedChange& plan) {
                     return changes.execute_confirmed_password_change_recovery(request.owner, request.account_ref,
                                                                               plan, *lifetime);
                   });
}

Outcome run(EntryContext& context, PreparePasswordChange& request, const Lifetime&) {
  return record_reply(context.changes->prepare_tool_password_change(request, request.surface, context.browser));
}

// The operation asks the person itself; it gets the main thread's side of
// the confirmations and the whole lifetime.
Outcome run(EntryContext& context, ExecutePasswordChange& request, const Lifetime& lifetime) {
  return record_reply(context.changes->execute_tool_password_change_with_enrollment(
      request.owner, request.run_id, request.use_ref, request.human_confirmed, context.browser,
      context.confirmations, lifetime));
}

}  // namespace kelto::runtime_control::management
