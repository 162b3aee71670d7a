#pragma once

// A paired phone's request to delete one credential record, and the
// short-lived grants that tie the request's second step to its first. A
// grant is bound to the whole request (every field, the relay binding's
// generation included), lives 60 seconds, and is taken by the first execute
// that names it, whatever that execute then decides: a phone that wants to
// try again must prepare again.
//
// Every request is identified by a digest over its owner, its pairing and
// the phone's request identifier, so one request can be deleted once and
// reported afterwards, and the same identifier from another pairing is
// another request.
//
// Reason codes: "credential_mobile_delete_request_invalid",
// "credential_mobile_delete_storage_unavailable",
// "credential_mobile_delete_busy", "credential_entropy_unavailable",
// "credential_mobile_delete_grant_expired",
// "credential_mobile_delete_grant_mismatch", the owner's.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelto_core/result.hpp"
#include "kelto_core/secret.hpp"
#include "kelto_core/unavailable.hpp"
#include "runtime/credentials/lifecycle/mobile_delete_receipts.hpp"
#include "runtime/credentials/types/owner.hpp"
#include "runtime/credentials/types/record.hpp"
#include "runtime/credentials/vault/vault_session.hpp"

namespace kelto::credentials::lifecycle {

inline constexpr char kMobileDeleteRequestInvalid[] = "credential_mobile_delete_request_invalid";


// The checked content of one phone delete request.
struct MobileDeleteBinding {
  CredentialOwner owner;
  std::string account_ref;
  std::uint64_t expected_version = 0;
  // From the caller's check of the phone's relay binding; the same at
  // prepare and execute while that binding is unchanged.
  std::uint64_t relay_binding_generation = 0;
  std::string request_id;
  std::string device_id;
  std::string host_id;
  std::string pairing_key_id;
  MobileRelayScope relay_scope;

  friend bool operator==(const MobileDeleteBinding&, const MobileDeleteBinding&) = default;

  [[nodiscard]] Status validate() const;
  // The accepted receipt row the request stands for under `kind`
  // ("password", "contact" or a structured category).
  [[nodiscard]] Result<MobileReceiptRow> row_for_kind(std::string_view kind) const;
};

namespace mobile_delete {

// SHA-256 over each field as its 8-byte big-endian length and its bytes;
// none when the digest could not be computed.
[[nodiscard]] std::optional<std::string> hash_fields(std::span<const std::string_view> fields);

// The domain tag of a request kind; none for an unknown kind.
[[nodiscard]] std::optional<std::string_view> domain_tag(std::string_view kind);

}  // namespace mobile_delete

struct MobileDeleteGrant {
  MobileDeleteBinding binding;
  std::string kind;
  std::chrono::steady_clock::time_point expires_at;
};

// One family's grant table; the broker's state lock guards it.
class MobileDeleteGrants {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::size_t kMaxGrants = 32;
  static constexpr std::chrono::seconds kLifetime{60};

  // Sweeps the expired grants, then issues a fresh identifier bound to the
  // request.
  [[nodiscard]] Result<std::string> prepare_kind(const MobileDeleteBinding& binding, std::string_view kind,
                                                 TimePoint now, const EntropySource& entropy);
  // Takes the grant out whatever the answer.
  [[nodiscard]] Status consume_kind(std::string_view grant_id, const MobileDeleteBinding& binding,
                                    std::string_view kind, TimePoint now);
  void remove_profile_hash(std::string_view profile_hash);

  [[nodiscard]] const std::map<std::string, MobileDeleteGrant, std::less<>>& grants() const noexcept {
    return grants_;
  }

 private:
  std::map<std::string, MobileDeleteGrant, std::less<>> grants_;
};

// The contact and structured autofill records a phone may delete. Until
// those record families exist every answer is "credential_owner_unavailable".
class MobileDeleteRecords {
 public:
  static constexpr std::string_view kUnavailable = "credential_owner_unavailable";
  virtual ~MobileDeleteRecords() = default;

  // The record's current version, none when it is missing.
  [[nodiscard]] virtual Result<std::optional<std::uint64_t>> contact_version(vault::VaultSession& session,
                                                                             const CredentialOwner& owner,
                                                                             std::string_view reference) = 0;
  // Deletes the record only while it is still at `version`.
  [[nodiscard]] virtual Status destroy_contact_exact(vault::VaultSession& session, const CredentialOwner& owner,
                                                     std::string_view reference, std::uint64_t version) = 0;
  [[nodiscard]] virtual Result<std::optional<std::uint64_t>> structured_version(vault::VaultSession& session,
                                                                                const CredentialOwner& owner,
                                                                                std::string_view category,
                                                                                std::string_view reference) = 0;
  [[nodiscard]] virtual Status destroy_structured_exact(vault::VaultSession& session, const CredentialOwner& owner,
                                                        std::string_view category, std::string_view reference,
                                                        std::uint64_t version) = 0;
};

}  // namespace kelto::credentials::lifecycle

namespace kelto {

template <>
class Unavailable<credentials::lifecycle::MobileDeleteRecords> final
    : public credentials::lifecycle::MobileDeleteRecords {
 public:
  Result<std::optional<std::uint64_t>> contact_version(credentials::vault::VaultSession&,
                                                       const credentials::CredentialOwner&,
                                                       std::string_view) override {
    return refusal<MobileDeleteRecords>();
  }
  Status destroy_contact_exact(credentials::vault::VaultSession&, const credentials::CredentialOwner&,
                               std::string_view, std::uint64_t) override {
    return refusal<MobileDeleteRecords>();
  }
  Result<std::optional<std::uint64_t>> structured_version(credentials::vault::VaultSession&,
                                                          const credentials::CredentialOwner&, std::string_view,
                                                          std::string_view) override {
    return refusal<MobileDeleteRecords>();
  }
  Status destroy_structured_exact(credentials::vault::VaultSession&, const credentials::CredentialOwner&,
                                  std::string_view, std::string_view, std::uint64_t) override {
    return refusal<MobileDeleteRecords>();
  }
};

}  // namespace kelto
