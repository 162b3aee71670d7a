#pragma once

// The saved login as it is stored, with its rotation state, and the
// secret-free summaries and receipts reported outward. Readers follow the
// rules of every stored credential-store record: one object (or an array of
// its values in order), no unknown or repeated key, every secret member read
// straight into a `Secret`, and on any failure every secret already read is
// wiped before the error is returned. Reading does not validate; record
// storage validates right after reading.
//
// Reason codes of `validate`: "credential_owner_invalid",
// "credential_destination_invalid", "credential_record_invalid".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelto_core/json.hpp"
#include "kelto_core/record.hpp"
#include "kelto_core/result.hpp"
#include "runtime/credentials/secret.hpp"
#include "runtime/credentials/types/destination.hpp"
#include "runtime/credentials/types/owner.hpp"

namespace kelto::credentials {

enum class RotationPhase : std::uint8_t {
  prepared,
  release_may_have_happened,
  remote_accepted,
  candidate_verified,
  promoted_cleanup_pending,
  needs_reconciliation,
};

}  // namespace kelto::credentials

template <>
inline constexpr auto kelto::json::enum_names<kelto::credentials::RotationPhase> = std::array<std::string_view, 6>{
    "prepared",           "release_may_have_happened", "remote_accepted",
    "candidate_verified", "promoted_cleanup_pending",  "needs_reconciliation"};

namespace kelto::credentials {

inline constexpr std::uint32_t kRecordSchemaVersion = 1;
inline constexpr std::size_t kMaxAccountLabelBytes = 80;

// A password rotation under way, kept inside the record it changes.
struct Rotation {
  std::string transaction_id;  // 64 lower-case hex
  RotationPhase phase = RotationPhase::prepared;
  Secret candidate;  // the password being introduced

  friend bool operator==(const Rotation&, const Rotation&) = default;
  static constexpr auto keys = json::keys(json::required("transaction_id", &Rotation::transaction_id),
                                          json::required("phase", &Rotation::phase),
                                          json::required("candidate", &Rotation::candidate));
};

// What the web user interface and the runtime see of a saved login.
struct AccountSummary {
  std::string account_ref;
  std::string account_label;
  std::string destination_label;
  std::uint64_t version = 0;
  bool enabled = false;
  std::string status;  // "cleanup_pending", "revoked", "needs_reconciliation", ...

  // An object value, so its text lists the keys sorted.
  [[nodiscard]] json::Value to_value() const;
};

struct CredentialRecord {
  std::uint32_t schema_version = kRecordSchemaVersion;
  std::string consent_version;
  std::string credential_id;  // the record's reference: 64 lower-case hex
  CredentialOwner owner;
  std::string account_label;
  Secret username;
  Secret password;
  Destination destination;
  std::uint64_t binding_revision = 1;
  std::uint64_t generation = 1;
  bool enabled = true;
  bool requires_attention = false;
  std::string operation_id;  // the operation that last wrote the record
  std::optional<Rotation> rotation;
  // Every older version up to this one is to be destroyed.
  std::optional<std::uint64_t> cleanup_through;

  // Held in memory only: set by record storage while versions up to
  // `cleanup_through` still exist.
  bool cleanup_pending = false;

  // In order, the first failure ending it: the owner, the destination (an
  // imported website must name the owner's in-app profile), then schema
  // version, consent version, owner equality, reference, generation and
  // binding revision, operation identifier, account label, rotation.
  [[nodiscard]] Status validate(const CredentialOwner& expected_owner, std::string_view reference) const;

  // Reads no secret.
  [[nodiscard]] AccountSummary summary(std::uint64_t version) const;

  static constexpr auto keys = json::keys(
      json::required("schema_version", &CredentialRecord::schema_version),
      json::required("consent_version", &CredentialRecord::consent_version),
      json::required("credential_id", &CredentialRecord::credential_id),
      json::required("owner", &CredentialRecord::owner),
      json::required("account_label", &CredentialRecord::account_label),
      json::required("username", &CredentialRecord::username),
      json::required("password", &CredentialRecord::password),
      json::required("destination", &CredentialRecord::destination),
      json::required("binding_revision", &CredentialRecord::binding_revision),
      json::required("generation", &CredentialRecord::generation),
      json::required("enabled", &CredentialRecord::enabled),
      json::required("requires_attention", &CredentialRecord::requires_attention),
      json::required("operation_id", &CredentialRecord::operation_id),
      json::nullable("rotation", &CredentialRecord::rotation),
      json::nullable("cleanup_through", &CredentialRecord::cleanup_through, json::Emit::omit_when_absent));
};

// The outcome of one credential operation, as the runtime receives it.
struct CredentialReceipt {
  std::string operation_id;
  std::string status;
  std::string reason_code;
  std::string dispatch_certainty;

  [[nodiscard]] json::Value to_value() const;
};

// The scope a paired phone states in a delete request: the owner without
// the profile. Only read here; its checks belong to the phone delete flow.
struct MobileRelayScope {
  std::string account_id;
  std::string tenant_id;
  std::string workspace_id;

  friend bool operator==(const MobileRelayScope&, const MobileRelayScope&) = default;
  static constexpr auto keys = json::keys(json::required("account_id", &MobileRelayScope::account_id),
                                          json::required("tenant_id", &MobileRelayScope::tenant_id),
                                          json::required("workspace_id", &MobileRelayScope::workspace_id));
};

// The phase as an in-memory JSON value (a plain string).
[[nodiscard]] json::Value to_value(RotationPhase phase);

// Reads a stored record's text (an object, or an array of its values in
// order). The parsed text is wiped whether or not reading succeeds; on
// failure so is every secret already read.
[[nodiscard]] Result<CredentialRecord> read_credential_record(std::string_view text);

}  // namespace kelto::credentials
