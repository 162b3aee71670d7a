#include "runtime/credentials/lifecycle/changes.hpp"

#include <iterator>
#include <map>

#include "runtime/credentials/broker/credential_broker.hpp"
#include "runtime/credentials/records/records.hpp"

namespace kelto::credentials::lifecycle {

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
  std::erase_if(state.enrollments, [&](const auto& entry) {
    return entry.second.owner == owner && entry.second.account == account_ref;
  });
  return ok();
}

Result<std::optional<std::uint64_t>> apply_intent(vault::VaultSession&, const RevocationIntent&) {
  return fail(kRevocationStorageUnavailable);
}

}  // namespace kelto::credentials::lifecycle
