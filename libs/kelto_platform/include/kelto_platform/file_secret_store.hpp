#pragma once

// The secret store of a machine where no Secret Service answers: one private
// file (this user's, mode 0600, one link) per item in an owner-only folder
// (0700), named by a SHA-256 digest of the service and the account, replaced
// atomically. An item file binds its own service and account, so a file
// copied under another item's name does not read. Files and folders that are
// not as this store makes them answer unavailable and are never repaired.
//
// It keeps the secrets only as safe as the user's account: it stands in for
// a keyring, it is not one.

#include <filesystem>
#include <string>
#include <string_view>

#include "kelto_platform/secret_item_store.hpp"

namespace kelto::platform {

class FileSecretStore final : public SecretItemStore {
 public:
  // `folder` is made on the first write (with its missing parents, 0700).
  explicit FileSecretStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

  SecretItemResult<SecretString> read(std::string_view service, std::string_view account) override;
  SecretItemResult<SecretString> read_without_interaction(std::string_view service,
                                                          std::string_view account) override;
  SecretItemResult<void> write(std::string_view service, std::string_view account, std::string_view secret) override;
  SecretItemResult<void> remove(std::string_view service, std::string_view account) override;
  SecretItemResult<bool> exists_without_secret(std::string_view service, std::string_view account) override;
  bool reachable() override { return true; }

  // The item file's name: 64 hex digits of the framed digest, then ".item".
  [[nodiscard]] static std::string item_file_name(std::string_view service, std::string_view account);
  // The file's bytes for an item, and their reader (which wipes what it
  // parsed and answers invalid for a file of another item or form).
  [[nodiscard]] static std::string encode_item(std::string_view service, std::string_view account,
                                               std::string_view secret);
  [[nodiscard]] static SecretItemResult<SecretString> decode_item(std::string_view bytes, std::string_view service,
                                                                  std::string_view account);

 private:
  std::filesystem::path folder_;
};

}  // namespace kelto::platform
