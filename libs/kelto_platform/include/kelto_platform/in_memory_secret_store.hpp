#pragma once

// The secret store of tests: items in memory with the behaviours a real
// keyring shows, switched per item: an item that needs the user's approval
// (a silent read is access_denied; an interactive read asks, and the answer
// may be a refusal), an injected error per operation, and data that is not
// UTF-8. It counts the calls that could have asked the user.

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "kelto_platform/secret_item_store.hpp"

namespace kelto::platform {

class InMemorySecretStore final : public SecretItemStore {
 public:
  enum class Operation : std::uint8_t { read, read_without_interaction, write, remove, exists };

  struct Item {
    std::string data;
    bool needs_approval = false;    // silent reads are refused
    bool approval_refused = false;  // the interactive read's question is answered no
    bool non_utf8 = false;          // reads answer bytes that are not UTF-8
  };

  SecretItemResult<SecretString> read(std::string_view service, std::string_view account) override;
  SecretItemResult<SecretString> read_without_interaction(std::string_view service,
                                                          std::string_view account) override;
  SecretItemResult<void> write(std::string_view service, std::string_view account, std::string_view secret) override;
  SecretItemResult<void> remove(std::string_view service, std::string_view account) override;
  SecretItemResult<bool> exists_without_secret(std::string_view service, std::string_view account) override;
  bool reachable() override;

  // Test controls.
  void put(std::string_view service, std::string_view account, Item item);
  // Every later `operation` on the item answers `error` (also for an item
  // that does not exist); nothing clears the injection.
  void inject(std::string_view service, std::string_view account, Operation operation, SecretItemError error);
  // Writes store their bytes with one more byte, so a read-back differs.
  void set_mangle_writes(bool mangle);
  void set_reachable(bool reachable);
  [[nodiscard]] std::optional<std::string> data(std::string_view service, std::string_view account) const;
  [[nodiscard]] std::size_t size() const;
  // Interactive reads (the calls that could show a prompt).
  [[nodiscard]] std::size_t interactive_calls() const;

 private:
  using Key = std::pair<std::string, std::string>;
  [[nodiscard]] std::optional<SecretItemError> injected(const Key& key, Operation operation) const;

  mutable std::mutex mutex_;
  std::map<Key, Item> items_;
  std::map<std::tuple<std::string, std::string, Operation>, SecretItemError> errors_;
  bool mangle_writes_ = false;
  bool reachable_ = true;
  std::size_t interactive_calls_ = 0;
};

}  // namespace kelto::platform
