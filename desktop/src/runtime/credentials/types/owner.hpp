#pragma once

// Who a saved credential belongs to. The owner's texts are hashed into the
// secret-store key prefix and never become part of a key themselves, so the
// rules here only keep out what would make two owners look alike or make a
// field unusable as an identifier.
//
// Reason codes: "credential_owner_invalid", "credential_owner_unavailable"
// (the digest could not be computed).

#include <string>

#include "kelto_core/record.hpp"
#include "kelto_core/result.hpp"

namespace kelto::credentials {

inline constexpr std::size_t kMaxOwnerFieldBytes = 256;

// A profile and an account within a tenant and a workspace. Reading only
// checks shapes; `validate` decides whether the values may be used, and
// `prefix` validates by itself, so no key is ever made from a bad owner.
struct CredentialOwner {
  std::string profile_id;
  std::string account_id;
  std::string tenant_id;
  std::string workspace_id;

  friend bool operator==(const CredentialOwner&, const CredentialOwner&) = default;

  // Each field, in declared order: 1 to 256 bytes, no white space at either
  // end, no control character. Bidirectional marks and inner spaces pass:
  // the fields are hashed, never shown.
  [[nodiscard]] Status validate() const;

  // "profiles/" + SHA-256(profile_id) + "/owners/" + SHA-256 over every
  // field as an 8-byte big-endian length and its bytes + "/accounts": 154
  // characters. Every owner of one profile shares the second segment, so a
  // whole profile can be found by it.
  [[nodiscard]] Result<std::string> prefix() const;

  static constexpr auto keys = json::keys(json::required("profile_id", &CredentialOwner::profile_id),
                                          json::required("account_id", &CredentialOwner::account_id),
                                          json::required("tenant_id", &CredentialOwner::tenant_id),
                                          json::required("workspace_id", &CredentialOwner::workspace_id));
  // The array form lists all four texts.
  static constexpr auto positional = json::Positional::every_key;
};

inline constexpr std::size_t kOwnerPrefixLength = 154;

}  // namespace kelto::credentials
