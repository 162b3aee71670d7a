#pragma once

// What admission reads and advances of a session: its identifier and bearer
// tokens, its stop state, the private control gate with its sequence, and the
// clock the gate's deadlines run on. The session owns one; admission and the
// dispatcher see nothing else of it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "kelto_core/result.hpp"
#include "kelto_core/secret.hpp"
#include "kelto_core/sync.hpp"
#include "runtime/channel/dispatch/private_control.hpp"

namespace kelto::runtime_control {

// The bearer tokens of the session, one per lane name; each is 32 fresh
// random bytes as 64 hex digits.
struct SessionTokens {
  SecretString control;
  SecretString policy;
  SecretString terminal;
  SecretString code;
  SecretString viewer;
  SecretString inference;
  SecretString script;
  SecretString browser;
  SecretString vault_bootstrap_runtime;
  SecretString vault_bootstrap_backend;

  // Draws all ten; fails with "runtime_control_entropy_unavailable".
  [[nodiscard]] static Result<SessionTokens> fresh();
};

struct SessionGate {
  // Exactly as the session was started with (not trimmed).
  std::string session_id;
  SessionTokens tokens;

  // Set once when the session begins to stop; never cleared.
  std::atomic<bool> stopping{false};
  // Set just before `stopping` and cleared once the shutdown export is over;
  // while both are set the bootstrap and browser lanes serve the export.
  std::atomic<bool> auxiliary_lanes_open{false};

  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();

  // The private control bridge (capacity 16) behind the mutex that
  // serialises admission across the three listeners.
  Guarded<std::unique_ptr<PrivateControl>> private_control{
      std::make_unique<Unavailable<PrivateControl>>()};
  std::atomic<std::uint64_t> sequence{1};

  // Milliseconds since the session started, saturating.
  [[nodiscard]] std::uint64_t elapsed_ms() const;
};

}  // namespace kelto::runtime_control
