#pragma once

// Small secrets kept by the desktop's secret store, each item named by a
// service and an account. Three backends stand behind this port: the
// freedesktop Secret Service (kelto_secret_service), an owner-only file
// store for machines where no Secret Service answers (file_secret_store.hpp)
// and an in-memory store for tests (in_memory_secret_store.hpp).
//
// Two operations never show anything to the user: read_without_interaction
// (where the store would have to ask, the answer is access_denied or locked)
// and exists_without_secret, which never reads the secret either.

#include <cstdint>
#include <expected>
#include <string_view>

#include "kelto_core/secret.hpp"

namespace kelto::platform {

// In this order; callers map the values by position.
enum class SecretItemError : std::uint8_t {
  missing,        // no such item, or it holds no readable secret
  access_denied,  // refused, would have had to ask while asking was forbidden, or the user cancelled
  locked,         // the store is locked and was not unlocked
  unavailable,    // anything else: the store or its folder is unusable
  invalid,        // the request or the stored item is unacceptable
};

template <class T>
using SecretItemResult = std::expected<T, SecretItemError>;

class SecretItemStore {
 public:
  virtual ~SecretItemStore() = default;
  // May let the store ask the user (an unlock prompt).
  [[nodiscard]] virtual SecretItemResult<SecretString> read(std::string_view service, std::string_view account) = 0;
  [[nodiscard]] virtual SecretItemResult<SecretString> read_without_interaction(std::string_view service,
                                                                                std::string_view account) = 0;
  // Creates the item or replaces its secret.
  [[nodiscard]] virtual SecretItemResult<void> write(std::string_view service, std::string_view account,
                                                     std::string_view secret) = 0;
  // Removing an item that does not exist succeeds.
  [[nodiscard]] virtual SecretItemResult<void> remove(std::string_view service, std::string_view account) = 0;
  [[nodiscard]] virtual SecretItemResult<bool> exists_without_secret(std::string_view service,
                                                                     std::string_view account) = 0;
  // Whether the store answers at all; asks the user nothing.
  [[nodiscard]] virtual bool reachable() = 0;
};

}  // namespace kelto::platform
