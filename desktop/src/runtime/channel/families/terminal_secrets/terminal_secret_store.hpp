#pragma once

// One-time terminal secrets: an elevation password the person typed for an
// approved command, kept for a minute under a random handle and taken out at
// most once by the terminal start that names its approval request.

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "kelto_core/result.hpp"
#include "kelto_core/secret.hpp"
#include "kelto_core/sync.hpp"

namespace kelto::runtime_control {

// The password followed by one line feed, wiped when dropped.
class OneTimeTerminalSecret {
 public:
  OneTimeTerminalSecret() = default;
  // Consumes and wipes the password. Fails with
  // "terminal_elevation_secret_invalid" when it is empty after trimming white
  // space, longer than 65,535 bytes or holds a control byte (below 32 or 127).
  [[nodiscard]] static Result<OneTimeTerminalSecret> from_password(std::string& password);
  [[nodiscard]] std::string_view reveal() const noexcept { return bytes_.reveal(); }

 private:
  SecretString bytes_;
};

class TerminalSecretStore {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kLifetime = std::chrono::seconds(60);

  // Removes (and wipes) every entry whose deadline is at or before `now`.
  void prune_expired(Clock::time_point now);
  // Takes the entry out whatever follows; the secret comes back only when
  // the binding matches. Any refusal is "terminal_elevation_secret_invalid".
  [[nodiscard]] Result<OneTimeTerminalSecret> consume(std::string_view handle,
                                                      std::string_view binding,
                                                      Clock::time_point now);
  // Prunes, drops every entry of the same binding and keeps the secret under
  // `handle` until now + 60 s.
  void insert(std::string handle, std::string binding, OneTimeTerminalSecret secret,
              Clock::time_point now);
  // Removes (and wipes) every entry of the binding.
  void remove_binding(std::string_view binding);
  void clear() { entries_.clear(); }
  [[nodiscard]] std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string binding;
    OneTimeTerminalSecret secret;
    Clock::time_point deadline;
  };
  std::map<std::string, Entry> entries_;
};

// What storing a secret sees of the session: its stop flag and its store.
struct TerminalSecretsContext {
  const std::atomic<bool>* stopping = nullptr;
  Guarded<TerminalSecretStore>* store = nullptr;
};

// Stores a secret for an approval request and returns its handle (64 hex
// digits): "terminal_elevation_secret_unavailable" while stopping or with an
// unusable store, "terminal_elevation_secret_invalid" for a malformed
// identifier or password, "runtime_control_entropy_unavailable" when no
// handle can be drawn. An earlier secret of the same request is gone even
// when the new one is refused.
[[nodiscard]] Result<std::string> store_one_time_terminal_secret(const TerminalSecretsContext& context,
                                                                 std::string_view approval_request_id,
                                                                 std::string& password);

}  // namespace kelto::runtime_control
