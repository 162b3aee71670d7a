#pragma once

// A valid saved-login record and its owner, for the tests of the record
// types and of record storage.

#include <string>

#include "runtime/credentials/types/record.hpp"

namespace kelto::credentials::testing {

inline const std::string kRecordId = std::string(63, 'a') + "1";
inline const std::string kOperationId = std::string(63, 'b') + "2";
inline const std::string kTransactionId = std::string(63, 'c') + "3";

inline CredentialOwner record_owner() { return {"profile-1", "account-1", "tenant-1", "workspace-1"}; }

inline CredentialRecord login_record(std::string id = kRecordId) {
  CredentialRecord record;
  record.consent_version = "2026-11-privacy-v118";
  record.credential_id = std::move(id);
  record.owner = record_owner();
  record.account_label = "Work mail";
  record.username = Secret::from(std::string_view("alice@example.com")).value();
  record.password = Secret::from(std::string_view("correct horse")).value();
  record.destination = Destination{WebsiteDestination{"https://example.com", "in_app:profile-1", "flow-1", "/login"}};
  record.operation_id = kOperationId;
  return record;
}

inline Rotation rotation(RotationPhase phase = RotationPhase::prepared, std::string_view candidate = "new horse") {
  return Rotation{kTransactionId, phase, Secret::from(candidate).value()};
}

}  // namespace kelto::credentials::testing
