#pragma once

// One recorded revocation or deletion of a saved login. The record names the
// login only by digests and identifiers, so the journal that holds it never
// carries anything a reader could use to find the account behind it.
//
// Reason codes: "credential_version_conflict", "credential_entropy_unavailable",
// "credential_revocation_storage_unavailable", the owner's.

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "kelto_core/record.hpp"
#include "kelto_core/result.hpp"
#include "kelto_core/secret.hpp"
#include "runtime/credentials/types/owner.hpp"

namespace kelto::credentials::lifecycle {

enum class Action : std::uint8_t { revoke, remove };

}  // namespace kelto::credentials::lifecycle

template <>
inline constexpr auto kelto::json::enum_names<kelto::credentials::lifecycle::Action> =
    std::array<std::string_view, 2>{"revoke", "delete"};

namespace kelto::credentials::lifecycle {

inline constexpr char kRevocationStorageUnavailable[] = "credential_revocation_storage_unavailable";

// 0 and the largest value stand for "no version" elsewhere, so neither can
// be what a requester saw.
[[nodiscard]] constexpr bool usable_version(std::uint64_t version) noexcept {
  return version != 0 && version != std::numeric_limits<std::uint64_t>::max();
}

struct RevocationIntent {
  std::uint32_t schema_version = 1;
  std::string profile_hash;
  std::string owner_hash;
  std::string credential_id;
  std::uint64_t expected_version = 0;
  std::string operation_id;
  std::optional<std::string> supersedes_operation_id;
  Action action = Action::revoke;
  bool confirmed_forget_rotation = false;
  std::optional<std::string> mobile_request_digest;

  friend bool operator==(const RevocationIntent&, const RevocationIntent&) = default;

  // A fresh operation id from the system's entropy source; the other overload
  // lets tests choose the bytes.
  [[nodiscard]] static Result<RevocationIntent> create(const CredentialOwner& owner, std::string_view credential_id,
                                                       std::uint64_t expected_version, Action action,
                                                       bool confirmed_forget_rotation);
  [[nodiscard]] static Result<RevocationIntent> create(const CredentialOwner& owner, std::string_view credential_id,
                                                       std::uint64_t expected_version, Action action,
                                                       bool confirmed_forget_rotation, const EntropySource& entropy);

  [[nodiscard]] Status validate() const;

  [[nodiscard]] bool is_deletion() const noexcept { return action == Action::remove; }
  [[nodiscard]] bool unconfirmed_deletion() const noexcept { return is_deletion() && !confirmed_forget_rotation; }

  // The login record's key in the secret store; intents of one login share it.
  [[nodiscard]] std::string account_path() const;
  // operation_id + ".0.json" or ".1.json" (confirmed).
  [[nodiscard]] std::string record_name() const;
  // Compact JSON in the declared key order, absent optionals as null.
  [[nodiscard]] std::string body() const;

  static constexpr auto keys = json::keys(
      json::required("schema_version", &RevocationIntent::schema_version),
      json::required("profile_hash", &RevocationIntent::profile_hash),
      json::required("owner_hash", &RevocationIntent::owner_hash),
      json::required("credential_id", &RevocationIntent::credential_id),
      json::required("expected_version", &RevocationIntent::expected_version),
      json::required("operation_id", &RevocationIntent::operation_id),
      json::nullable("supersedes_operation_id", &RevocationIntent::supersedes_operation_id),
      json::required("action", &RevocationIntent::action),
      json::required("confirmed_forget_rotation", &RevocationIntent::confirmed_forget_rotation),
      json::nullable("mobile_request_digest", &RevocationIntent::mobile_request_digest));
  static constexpr auto positional = json::Positional::exact_length;
};

// Equal in every field once the confirmation is ignored: the two records one
// operation may leave behind.
[[nodiscard]] bool agrees_except_confirmation(const RevocationIntent& a, const RevocationIntent& b);

// A stored body (object, or the ten values as an array) that is a valid
// intent; anything else is "credential_revocation_storage_unavailable".
[[nodiscard]] Result<RevocationIntent> read_intent(std::string_view bytes);

// operation_id + "." + state + ".json", the name every journal of the
// lifecycle gives its records.
[[nodiscard]] std::string journal_record_name(std::string_view id, bool second);

}  // namespace kelto::credentials::lifecycle
