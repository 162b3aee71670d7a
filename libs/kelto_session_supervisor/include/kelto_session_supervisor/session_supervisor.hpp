#pragma once

// One new runtime session: its directories, its mode and the identifier
// generated for it.

#include <filesystem>
#include <string>

#include "kelto_core/result.hpp"
#include "kelto_core/secret.hpp"
#include "kelto_session_supervisor/session_identity.hpp"

namespace kelto::session_supervisor {

// The two directories of a runtime session.
struct RuntimeRoots {
  std::filesystem::path app_state_dir;
  std::filesystem::path data_root;
};

class SessionSupervisor {
 public:
  // Generates the identifier from a random version-4 UUID: "kelto-" + mode
  // word + "-" + the UUID's 32 digits in lower case without hyphens. Fails
  // only when the OS entropy source fails ("runtime_control_entropy_unavailable");
  // there is no weaker fallback.
  [[nodiscard]] static Result<SessionSupervisor> create(RuntimeMode mode, RuntimeRoots roots);
  [[nodiscard]] static Result<SessionSupervisor> create(RuntimeMode mode, RuntimeRoots roots,
                                                        const EntropySource& entropy);

  [[nodiscard]] RuntimeMode mode() const noexcept { return mode_; }
  [[nodiscard]] const RuntimeRoots& roots() const noexcept { return roots_; }
  [[nodiscard]] const std::string& session_id() const noexcept { return session_id_; }

 private:
  SessionSupervisor(RuntimeMode mode, RuntimeRoots roots, std::string session_id)
      : mode_(mode), roots_(std::move(roots)), session_id_(std::move(session_id)) {}
  RuntimeMode mode_;
  RuntimeRoots roots_;
  std::string session_id_;
};

}  // namespace kelto::session_supervisor
