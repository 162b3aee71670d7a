#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/channel/families/credential_management/entry/confirmation.hpp"
#include "runtime/channel/families/credential_management/entry/replies.hpp"
#include "runtime/channel/families/credential_management/entry/routes.hpp"
#include "runtime/credentials/broker/credential_broker.hpp"

namespace kelto::runtime_control::management {

namespace {

std::string category_name(AutofillCategory category) {
  return std::string(json::enum_names<AutofillCategory>[static_cast<std::size_t>(category)]);
}

template <class Summary>
Result<json::Value> summaries(const std::vector<Summary>& listed) {
  json::Array out;
  out.reserve(listed.size());
  for (const auto& summary : listed) out.push_back(KELTO_TRY(record_reply(summary)));
  return json::Value(std::move(out));
}

// Both status replies: the broker's readiness, the listing (empty without
// a broker session) and the editor, which the person can always open.
// Keys in sorted order; `category` only for structured records.
Outcome status_object(EntryContext& context, const CredentialOwner& owner, std::optional<AutofillCategory> category,
                      const std::function<Result<json::Value>()>& list) {
  KELTO_TRY_STATUS(owner.validate());
  const bool available = context.broker->available();
  json::Value listed = json::Array{};
  std::string reason = "credential_ready";
  if (available) {
    listed = KELTO_TRY(list());
  } else {
    reason = std::string(context.broker->unavailable_reason());
  }
  json::Value reply = json::Object{};
  reply.push("available", available);
  if (category) reply.push("category", category_name(*category));
  if (!category) reply.push("contacts", std::move(listed));
  reply.push("editorAvailable", true);
  reply.push("reason_code", std::move(reason));
  if (category) reply.push("records", std::move(listed));
  return reply;
}

}  // namespace

Outcome run(EntryContext& context, ContactsStatus& request, const Lifetime&) {
  return status_object(context, request.owner, std::nullopt, [&]() -> Result<json::Value> {
    return summaries(KELTO_TRY(context.autofill->list_contacts(request.owner)));
  });
}

Outcome run(EntryContext& context, ContactPrepareAdd& request, const Lifetime&) {
  return ticket_reply(context.autofill->prepare_contact_editor(request.owner, std::nullopt));
}

Outcome run(EntryContext& context, ContactPrepareEdit& request, const Lifetime&) {
  return ticket_reply(context.autofill->prepare_contact_editor(request.owner,
                                                         EditedRecord{request.contact_ref, request.expected_version}));
}

// The acknowledgement echoes the request, not what the store held.
Outcome run(EntryContext& context, ContactDelete& request, const Lifetime&) {
  KELTO_TRY_STATUS(context.autofill->delete_contact(request.owner, request.contact_ref, request.expected_version));
  json::Value reply = json::Object{};
  reply.push("contactRef", request.contact_ref);
  reply.push("expectedVersion", request.expected_version);
  reply.push("status", "deleted");
  return reply;
}

Outcome run(EntryContext& context, ContactBrowserProbe& request, const Lifetime&) {
  return context.autofill->browser_contact_probe(request.owner, request.chat_id, request.tab_id, context.browser);
}

Outcome run(EntryContext& context, ContactBrowserFill& request, const Lifetime& lifetime) {
  return context.autofill->browser_contact_fill(request, *lifetime, context.browser);
}

Outcome run(EntryContext& context, StructuredAutofillStatus& request, const Lifetime&) {
  return status_object(context, request.owner, request.category, [&]() -> Result<json::Value> {
    return summaries(KELTO_TRY(context.autofill->list_structured_autofill(request.owner, request.category)));
  });
}

Outcome run(EntryContext& context, StructuredAutofillPrepareAdd& request, const Lifetime&) {
  return ticket_reply(context.autofill->prepare_structured_editor_with(request.owner, request.category, std::nullopt,
                                                                 request.takes_security_code()));
}

Outcome run(EntryContext& context, StructuredAutofillPrepareEdit& request, const Lifetime&) {
  return ticket_reply(context.autofill->prepare_structured_editor_with(
      request.owner, request.category, EditedRecord{request.record_ref, request.expected_version},
      request.takes_security_code()));
}

Outcome run(EntryContext& context, StructuredAutofillPurgeSecurityCodes& request, const Lifetime&) {
  const std::uint64_t removed = KELTO_TRY(context.autofill->purge_security_codes(request.owner));
  json::Value reply = json::Object{};
  reply.push("removed", removed);
  reply.push("status", "complete");
  return reply;
}

Outcome run(EntryContext& context, StructuredAutofillDelete& request, const Lifetime&) {
  KELTO_TRY_STATUS(context.autofill->delete_structured_autofill(request.owner, request.category, request.record_ref,
                                                                request.expected_version));
  json::Value reply = json::Object{};
  reply.push("category", category_name(request.category));
  reply.push("expectedVersion", request.expected_version);
  reply.push("recordRef", request.record_ref);
  reply.push("status", "deleted");
  return reply;
}

Outcome run(EntryContext& context, PaymentBrowserProbe& request, const Lifetime&) {
  return context.autofill->browser_payment_probe(request.owner, request.chat_id, request.tab_id, context.browser);
}

Outcome run(EntryContext& context, PaymentBrowserFill& request, const Lifetime& lifetime) {
  return context.autofill->browser_payment_fill(request, *lifetime, context.browser);
}

Outcome run(EntryContext& context, AgentAutofillRecords& request, const Lifetime&) {
  return context.autofill->agent_autofill_records(request, context.browser);
}

Outcome run(EntryContext& context, PrepareAgentAutofill& request, const Lifetime&) {
  return context.autofill->prepare_agent_autofill(request, context.browser);
}

// `human_confirmed` is the runtime's claim, never the person's answer: a use
// that needs confirmation runs only after the person allowed it here.
Outcome run(EntryContext& context, ExecuteAgentAutofill& request, const Lifetime& lifetime) {
  auto& autofill = *context.autofill;
  auto pending = KELTO_TRY(autofill.agent_autofill_confirmation(request.owner, request.run_id, request.use_ref));
  if (pending) {
    if (!request.human_confirmed) return fail("credential_authorization_required");
    confirmation::AgentUse use{std::move(pending->record_label), std::move(pending->origin)};
    const bool allowed = KELTO_TRY(confirmation::request_native_confirmation(context, std::move(use), lifetime));
    if (!allowed) return fail("credential_entry_cancelled");
  }
  return autofill.execute_agent_autofill(request.owner, request.run_id, request.use_ref, request.human_confirmed,
                                         context.browser);
}

}  // namespace kelto::runtime_control::management
