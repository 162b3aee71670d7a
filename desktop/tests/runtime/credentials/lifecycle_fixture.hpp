#pragma once

// Intents and receipt rows for the lifecycle journals' tests, and raw access
// to a journal directory for records the store itself would never write.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kelto_platform/content_free_journal.hpp"
#include "runtime/credentials/lifecycle/mobile_delete_receipts.hpp"
#include "runtime/credentials/lifecycle/revocation_intent.hpp"
#include "runtime/credentials/types/owner.hpp"

namespace kelto::credentials::lifecycle::testing {

// 64 hex digits made of one repeated character.
inline std::string hex(char c) { return std::string(64, c); }

inline CredentialOwner owner(std::string profile = "profile-1") {
  return CredentialOwner{std::move(profile), "account-1", "tenant-1", "workspace-1"};
}

inline RevocationIntent intent(char operation, Action action = Action::revoke, std::uint64_t version = 3,
                               char credential = 'c') {
  RevocationIntent out;
  out.profile_hash = hex('1');
  out.owner_hash = hex('2');
  out.credential_id = hex(credential);
  out.expected_version = version;
  out.operation_id = hex(operation);
  out.action = action;
  return out;
}

inline RevocationIntent superseding(char operation, const RevocationIntent& older, Action action,
                                    std::uint64_t version) {
  auto out = intent(operation, action, version, older.credential_id[0]);
  out.supersedes_operation_id = older.operation_id;
  return out;
}

// The receipt row a phone deletion of `intent` carries.
inline MobileReceiptRow row_for(const RevocationIntent& intent) {
  MobileReceiptRow row;
  row.request_digest = intent.operation_id;
  row.profile_hash = intent.profile_hash;
  row.owner_hash = intent.owner_hash;
  row.pairing_hash = hex('9');
  row.account_ref = intent.credential_id;
  row.expected_version = intent.expected_version;
  return row;
}

inline std::string code(const Status& status) { return status ? "" : std::string(status.error().code()); }
template <class T>
std::string code(const Result<T>& result) {
  return result ? "" : std::string(result.error().code());
}

// The names in a directory, sorted.
inline std::vector<std::string> files(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

inline void put_raw(const std::filesystem::path& root, std::string_view directory, std::string_view name,
                    std::string_view bytes) {
  auto journal = platform::ContentFreeJournal::open(root / directory);
  ASSERT_TRUE(journal);
  ASSERT_TRUE(journal->publish(name, bytes));
}

}  // namespace kelto::credentials::lifecycle::testing
