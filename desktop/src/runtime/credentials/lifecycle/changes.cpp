#include "runtime/credentials/lifecycle/changes.hpp"

#include <iterator>
#include <limits>
#include <map>

#include "kelto_core/text.hpp"
#include "runtime/credentials/broker/credential_broker.hpp"
#include "runtime/credentials/records/records.hpp"

namespace kelto::credentials::lifecycle {

namespace {

constexpr std::size_t kMaxConfirmationLabelBytes = 512;

}  // namespace

json::Value LifecycleReceipt::to_value() const {
  json::Value out = json::Object{};
  out.push("accountRef", account_ref);
  out.push("operationId", operation_id);
  out.push("reasonCode", reason_code);
  out.push("status", status);
  if (version) {
    out.push("version", *version);
  } else {
    out.push("version", nullptr);
  }
  return out;
}

LifecycleReceipt receipt(const RevocationIntent& intent, std::optional<std::string_view> failure,
                         std::optional<std::uint64_t> version) {
  LifecycleReceipt out;
  out.account_ref = intent.credential_id;
  out.operation_id = intent.operation_id;
  if (!failure) {
    if (intent.is_deletion()) {
      out.status = "deleted";
      out.reason_code = "credential_deleted";
    } else {
      out.status = "revoked";
      out.reason_code = "credential_revoked";
      out.version = version;
    }
    return out;
  }
  out.reason_code = std::string(*failure);
  if (*failure == "credential_version_conflict") {
    out.status = "needs_review";
  } else if (*failure == "credential_rotation_forget_confirmation_required") {
    out.status = "needs_confirmation";
  } else {
    out.status = intent.is_deletion() ? "deletion_pending" : "revocation_pending";
  }
  return out;
}

Status fence(BrokerState& state, const CredentialOwner& owner, std::string_view account_ref) {
  auto record_path = records::path(owner, account_ref);
  if (!record_path) return std::unexpected(std::move(record_path).error());
  state.revoked_paths.insert(*record_path);
  std::erase_if(state.prepared_uses, [&](const auto& entry) {
    return entry.second.owner == owner && entry.second.account_ref == account_ref;
  });
  // An entry window may be open on a removed ticket: its flag closes it.
  std::erase_if(state.enrollments, [&](const auto& entry) {
    const bool fenced = entry.second.owner == owner && entry.second.account == account_ref;
    if (fenced) run_cancellation::set(entry.second.cancelled);
    return fenced;
  });
  return ok();
}


Result<std::optional<std::uint64_t>> apply_intent(vault::VaultSession& session, const RevocationIntent& intent,
                                                  BindingDestroyer destroy_binding) {
  using Applied = std::optional<std::uint64_t>;
  if (!intent.validate()) return fail(kRevocationStorageUnavailable);
  const std::string path = intent.account_path();
  auto found = KELTO_TRY(records::read_key(session, path));

  if (!found) {
    // Versions may outlive the current record; forgetting them may drop
    // rotation candidates, which only a confirmed deletion may do.
    const bool history = KELTO_TRY(session.metadata_exists(path));
    if (history && !(intent.is_deletion() && intent.confirmed_forget_rotation)) {
      return fail("credential_rotation_forget_confirmation_required");
    }
    if (!intent.is_deletion()) return Applied{};
    KELTO_TRY_STATUS(destroy_binding(session, path));
    if (history) KELTO_TRY_STATUS(session.destroy(path));
    return Applied{};
  }

  CredentialRecord& record = found->data;
  const std::uint64_t version = found->version;
  KELTO_TRY_STATUS(record.validate(record.owner, intent.credential_id));
  if (version == 0) return fail("credential_record_invalid");
  // The key names the owner only by digests; the record must be the one
  // whose own owner leads to this key.
  const auto own_path = records::path(record.owner, intent.credential_id);
  if (!own_path || *own_path != path) return fail("credential_owner_invalid");

  // A save whose journal finish was lost: the record already carries this
  // operation, disabled, one version on.
  const bool applied = version == intent.expected_version + 1 && record.operation_id == intent.operation_id &&
                       !record.enabled;
  if (version != intent.expected_version && !applied) return fail("credential_version_conflict");
  if (intent.is_deletion() && record.rotation && !intent.confirmed_forget_rotation) {
    return fail("credential_rotation_forget_confirmation_required");
  }
  std::uint64_t now = version;
  if (!applied) {
    if (record.generation == std::numeric_limits<std::uint64_t>::max()) return fail("credential_record_invalid");
    record.enabled = false;
    ++record.generation;
    record.operation_id = intent.operation_id;
    now = KELTO_TRY(records::save_verified(session, record, version));
  }
  if (!intent.is_deletion()) return Applied{now};
  KELTO_TRY_STATUS(destroy_binding(session, path));
  KELTO_TRY_STATUS(session.destroy(path));
  return Applied{};
}

Result<std::string> deletion_confirmation_label(std::string_view account_label, std::string_view destination_label) {
  std::string label;
  label.reserve(account_label.size() + 4 + destination_label.size());
  label.append(account_label).append(" at ").append(destination_label);
  if (label.size() > kMaxConfirmationLabelBytes || text::has_control_character(label)) {
    return fail("credential_entry_presentation_invalid");
  }
  return label;
}

}  // namespace kelto::credentials::lifecycle
