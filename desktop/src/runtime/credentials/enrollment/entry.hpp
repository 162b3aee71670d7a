#pragma once

// What a native entry window collects and shows, and the rule that at most
// one native credential window is on screen at a time.

#include <atomic>
#include <cstdint>
#include <string>

#include "kelto_core/result.hpp"
#include "kelto_core/secret.hpp"

namespace kelto::credentials {

// The user name and password typed into an entry window (in the token mode
// both are the token), each wiped when released.
class SecretPair {
 public:
  static constexpr std::size_t kMaxBytes = 4096;

  // Takes both texts over: each 1 to 4,096 bytes without a NUL byte, else
  // both are wiped and "credential_entry_values_invalid" is returned.
  [[nodiscard]] static Result<SecretPair> make(SecretString username, SecretString password);
  // One text's rule: 1 to 4,096 bytes without a NUL byte.
  [[nodiscard]] static bool acceptable(const SecretString& value);

  [[nodiscard]] const SecretString& username() const noexcept { return username_; }
  [[nodiscard]] const SecretString& password() const noexcept { return password_; }

 private:
  SecretPair(SecretString username, SecretString password)
      : username_(std::move(username)), password_(std::move(password)) {}

  SecretString username_;
  SecretString password_;
};

enum class EntryMode : std::uint8_t {
  save_login = 0,
  update_login = 1,
  approve_destination = 2,
  password_change = 3,
  command_token = 4,
};

struct EntryPrompt {
  std::string presentation;  // the first line of the explanation
  std::string label;         // the second line
  // Pre-fill the secret fields with a generated password and lock them.
  bool generate = false;
  EntryMode mode = EntryMode::save_login;
};

namespace enrollment {

// Set while any native entry, picker or confirmation of the credential
// store is on screen.
inline std::atomic<bool> ENTRY_ACTIVE{false};

// Holds ENTRY_ACTIVE for one window; "credential_entry_busy" when another
// window holds it. Released on every way out.
class EntryActive {
 public:
  [[nodiscard]] static Result<EntryActive> claim();
  EntryActive(EntryActive&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  EntryActive& operator=(EntryActive&&) = delete;
  EntryActive(const EntryActive&) = delete;
  EntryActive& operator=(const EntryActive&) = delete;
  ~EntryActive() {
    if (held_) ENTRY_ACTIVE.store(false, std::memory_order_release);
  }

 private:
  EntryActive() = default;
  bool held_ = true;
};

}  // namespace enrollment

}  // namespace kelto::credentials
