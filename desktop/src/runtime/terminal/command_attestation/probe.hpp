#pragma once

// The identity probe run in a session's persistent shell as if it were a
// command: the session treats it as its pending command until the completion
// marker comes back. Echo is switched off on the terminal first so the probe
// text itself never lands in the report, and it stays off afterwards (the
// shell's line editor draws its own input). A probe that fails once writing
// has begun leaves the shell in an unknown state, so the session is closed.

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "kelto_core/result.hpp"
#include "kelto_core/secret.hpp"
#include "runtime/terminal/command_attestation/identity.hpp"
#include "runtime/terminal/command_attestation/probe_session.hpp"

namespace kelto::command_attestation {

inline constexpr std::string_view kProbeIncomplete = "terminal_command_attestation_incomplete";
inline constexpr std::string_view kProbeCommandPrefix = "kelto-identity-";
inline constexpr std::chrono::milliseconds kProbeDeadline{3000};

struct ProbeOptions {
  EntropySource entropy = system_entropy();
  std::chrono::milliseconds deadline = kProbeDeadline;
};

// The shell's report (raw bytes, sections framed around `token`), or
// "terminal_state_unavailable" (no nonce; nothing touched),
// "terminal_command_attestation_unavailable" (the terminal's echo could not
// be switched off; the session stays open) or
// "terminal_command_attestation_incomplete" (the session is closed).
[[nodiscard]] Result<std::string> run_probe(ProbeSession& session, std::string_view terminal_session_id, bool zsh,
                                            std::string_view token, std::span<const identity::Stage> stages,
                                            const ProbeOptions& options = {});

}  // namespace kelto::command_attestation
