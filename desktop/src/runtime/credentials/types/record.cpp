#include "runtime/credentials/types/record.hpp"

#include "runtime/credentials/types/identifiers.hpp"

namespace kelto::credentials {

namespace {

Status record_invalid() { return fail("credential_record_invalid"); }

bool acceptable_consent_version(std::string_view version) { return valid_reference(version); }

bool acceptable_label(std::string_view label) {
  return !label.empty() && label.size() <= kMaxAccountLabelBytes && !unsafe_credential_presentation(label);
}

std::string_view status_of(const CredentialRecord& record) {
  if (record.cleanup_pending) return "cleanup_pending";
  if (!record.enabled) return "revoked";
  if (record.rotation) return "needs_reconciliation";
  if (record.requires_attention) return "needs_attention";
  if (record.destination.as<ImportedWebsiteDestination>() != nullptr) return "needs_binding";
  return "ready";
}

}  // namespace

Status CredentialRecord::validate(const CredentialOwner& expected_owner, std::string_view reference) const {
  KELTO_TRY_STATUS(expected_owner.validate());
  KELTO_TRY_STATUS(destination.validate());
  if (const auto* imported = destination.as<ImportedWebsiteDestination>()) {
    const std::string_view profile = imported->browser_profile;
    if (profile.substr(kInAppProfilePrefix.size()) != expected_owner.profile_id) {
      return fail("credential_destination_invalid");
    }
  }
  if (schema_version != kRecordSchemaVersion) return record_invalid();
  if (!acceptable_consent_version(consent_version)) return record_invalid();
  if (owner != expected_owner) return record_invalid();
  if (!lower_hex_id(reference) || credential_id != reference) return record_invalid();
  if (generation == 0 || binding_revision == 0) return record_invalid();
  if (!lower_hex_id(operation_id)) return record_invalid();
  if (!acceptable_label(account_label)) return record_invalid();
  if (rotation && !lower_hex_id(rotation->transaction_id)) return record_invalid();
  return ok();
}

AccountSummary CredentialRecord::summary(std::uint64_t version) const {
  return AccountSummary{credential_id, account_label, std::string(destination.label()), version, enabled,
                        std::string(status_of(*this))};
}

json::Value AccountSummary::to_value() const {
  json::Value out = json::Object{};
  out.push("accountLabel", account_label);
  out.push("accountRef", account_ref);
  out.push("destinationLabel", destination_label);
  out.push("enabled", enabled);
  out.push("status", status);
  out.push("version", version);
  return out;
}

json::Value CredentialReceipt::to_value() const {
  json::Value out = json::Object{};
  out.push("dispatch_certainty", dispatch_certainty);
  out.push("operation_id", operation_id);
  out.push("reason_code", reason_code);
  out.push("status", status);
  return out;
}

json::Value to_value(RotationPhase phase) { return json::Value(json::enum_name(phase)); }

Result<CredentialRecord> read_credential_record(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  CredentialRecord record;
  auto read = json::Codec<CredentialRecord>::read(*parsed, record);
  parsed->wipe();
  if (!read) return std::unexpected(std::move(read).error());
  return record;
}

}  // namespace kelto::credentials
