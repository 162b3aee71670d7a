#include <cstddef>
#include <string>
#include <string_view>

#include "kelto_core/record.hpp"
#include "kelto_core/text.hpp"
#include "kelto_gateway_compat/relay_binding.hpp"
#include "runtime/channel/families/credential_management/entry/routes.hpp"
#include "runtime/credentials/broker/credential_broker.hpp"

namespace kelto::runtime_control::management {

namespace {

using credentials::lifecycle::MobileDeleteBinding;

constexpr std::string_view kPairingUnavailable = "credential_mobile_pairing_unavailable";
// How long a prepared grant lives, as the broker keeps it.
constexpr std::uint64_t kGrantSeconds = 60;

// The phone's relay fields as the gateway's binding state knows them; no
// generation, so the check answers for the binding in force now.
gateway_compat::RelayMetadata relay_metadata(const MobileDeleteRequest& intent) {
  return gateway_compat::RelayMetadata{.account_id = intent.relay_scope.account_id,
                                       .tenant_id = intent.relay_scope.tenant_id,
                                       .workspace_id = intent.relay_scope.workspace_id,
                                       .device_id = intent.device_id,
                                       .host_id = intent.host_id,
                                       .recipient_key_id = intent.pairing_key_id};
}

MobileDeleteBinding binding_of(const MobileDeleteRequest& intent, std::uint64_t generation) {
  return MobileDeleteBinding{.owner = intent.owner,
                             .account_ref = intent.account_ref,
                             .expected_version = intent.expected_version,
                             .relay_binding_generation = generation,
                             .request_id = intent.request_id,
                             .device_id = intent.device_id,
                             .host_id = intent.host_id,
                             .pairing_key_id = intent.pairing_key_id,
                             .relay_scope = intent.relay_scope};
}

// Runs `call` with the binding of the phone's current relay pairing, the
// relay lock held until the broker has answered: a pairing revoked meanwhile
// cannot slip between the check and the deletion.
template <class Call>
auto with_pairing(EntryContext& context, const MobileDeleteRequest& intent, Call call)
    -> decltype(call(std::declval<MobileDeleteBinding>())) {
  if (!context.relay_bindings) return fail(kPairingUnavailable);
  auto held = context.relay_bindings->lock(kPairingUnavailable);
  if (!held) return fail(kPairingUnavailable);
  const auto bound = (*held)->check(relay_metadata(intent));
  if (!bound) return fail(kPairingUnavailable);
  return call(binding_of(intent, bound->epoch));
}

// Only a grant the broker could have issued is looked for.
Status grant_well_formed(std::string_view grant_id) {
  if (!text::lower_hex(grant_id, 64)) return fail("credential_mobile_delete_grant_mismatch");
  return ok();
}

Outcome grant_reply(const Result<std::string>& grant) {
  if (!grant) return std::unexpected(grant.error());
  json::Value reply = json::Object{};
  reply.push("expires_in_seconds", kGrantSeconds);
  reply.push("grant_id", *grant);
  return reply;
}

template <class R>
Outcome record_reply(const Result<R>& record) {
  if (!record) return std::unexpected(record.error());
  json::Value reply;
  if constexpr (requires { record->to_value(); }) {
    reply = record->to_value();
  } else {
    reply = json::to_value(*record);
  }
  if (!reply.is_object()) return fail("credential_protocol_invalid");
  return reply;
}

std::size_t category_index(AutofillCategory category) { return static_cast<std::size_t>(category); }

}  // namespace

Outcome run(EntryContext& context, MobileDeletePrepare& request, const Lifetime&) {
  return with_pairing(context, request.intent, [&](MobileDeleteBinding binding) {
    return grant_reply(context.broker->prepare_mobile_delete_grant(std::move(binding)));
  });
}

Outcome run(EntryContext& context, MobileDeleteExecute& request, const Lifetime& lifetime) {
  KELTO_TRY_STATUS(grant_well_formed(request.grant_id));
  return with_pairing(context, request.intent, [&](MobileDeleteBinding binding) {
    return record_reply(context.broker->execute_mobile_delete_grant(request.grant_id, std::move(binding), *lifetime));
  });
}

Outcome run(EntryContext& context, MobileDeleteStatus& request, const Lifetime&) {
  return with_pairing(context, request.intent, [&](MobileDeleteBinding binding) {
    return record_reply(context.broker->mobile_delete_status(std::move(binding)));
  });
}

Outcome run(EntryContext& context, MobileContactDeletePrepare& request, const Lifetime&) {
  return with_pairing(context, request.intent, [&](MobileDeleteBinding binding) {
    return grant_reply(context.broker->prepare_mobile_contact_delete_grant(std::move(binding)));
  });
}

Outcome run(EntryContext& context, MobileContactDeleteExecute& request, const Lifetime& lifetime) {
  KELTO_TRY_STATUS(grant_well_formed(request.grant_id));
  return with_pairing(context, request.intent, [&](MobileDeleteBinding binding) {
    return record_reply(
        context.broker->execute_mobile_contact_delete_grant(request.grant_id, std::move(binding), *lifetime));
  });
}

Outcome run(EntryContext& context, MobileContactDeleteStatus& request, const Lifetime&) {
  return with_pairing(context, request.intent, [&](MobileDeleteBinding binding) {
    return record_reply(context.broker->mobile_contact_delete_status(std::move(binding)));
  });
}

Outcome run(EntryContext& context, MobileStructuredDeletePrepare& request, const Lifetime&) {
  return with_pairing(context, request.intent, [&](MobileDeleteBinding binding) {
    return grant_reply(
        context.broker->prepare_mobile_structured_delete_grant(std::move(binding), category_index(request.category)));
  });
}

Outcome run(EntryContext& context, MobileStructuredDeleteExecute& request, const Lifetime& lifetime) {
  KELTO_TRY_STATUS(grant_well_formed(request.grant_id));
  return with_pairing(context, request.intent, [&](MobileDeleteBinding binding) {
    return record_reply(context.broker->execute_mobile_structured_delete_grant(
        request.grant_id, std::move(binding), category_index(request.category), *lifetime));
  });
}

Outcome run(EntryContext& context, MobileStructuredDeleteStatus& request, const Lifetime&) {
  return with_pairing(context, request.intent, [&](MobileDeleteBinding binding) {
    return record_reply(
        context.broker->mobile_structured_delete_status(std::move(binding), category_index(request.category)));
  });
}

}  // namespace kelto::runtime_control::management
