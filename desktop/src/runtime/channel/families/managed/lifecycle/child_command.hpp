#pragma once

// The environment contract between the desktop and every managed service:
// which variables a child inherits, which the start request supplies, which
// the desktop adds or removes, and which reach the child only through the
// secret hand-off on its standard input. The order of the steps matters: a
// later step overrides or removes what an earlier one set.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelto_core/env.hpp"
#include "kelto_core/result.hpp"
#include "kelto_core/secret.hpp"
#include "kelto_platform/process.hpp"
#include "runtime/channel/families/managed/lifecycle/handoffs.hpp"
#include "runtime/channel/families/managed/lifecycle/launch.hpp"
#include "runtime/channel/families/managed/secret_handoff.hpp"
#include "runtime/channel/families/managed/session_settings.hpp"

namespace kelto::runtime_control::managed::lifecycle {

// What the command assembly decided besides the command itself.
struct AssembledChild {
  std::string receipt;
  // The stock model server's API key ("LLAMA_API_KEY").
  std::optional<SecretString> model_server_key;
  // Present when the child gets a secret hand-off on its standard input.
  std::optional<secret_handoff::HandoffMap> handoff;
  // Held until the child has been spawned.
  std::optional<ComputerUseChildHandoff> computer_use;
};

struct AssemblyInputs {
  // The recipient value of an accepted connector-widget hand-off, or the
  // development backend's source directory: the backend's PYTHONPATH.
  std::optional<std::string> python_path;
  std::optional<ComputerUseHandoffSource> computer_use_source;
  bool draw_model_server_key = false;
};

// Fills the environment, standard input and inherited descriptors of
// `options` (already holding the program and the drain's write end as
// descriptors 1 and 2). Fails with the computer-use hand-off's code or
// "runtime_control_entropy_unavailable".
[[nodiscard]] Result<AssembledChild> assemble_child_command(const SessionContext& session, ManagedState& state,
                                                            const SessionSettings& settings,
                                                            const StartRequest& request, AssemblyInputs inputs,
                                                            platform::SpawnOptions& options);

// After the spawn: the worker authority's scope and token and, for a
// candidate, the preparation authority and request documents join the
// hand-off, and `preparation` keeps the authority document without its token
// in `document` and the token as its `signing_key`. Fails with
// "managed_secret_handoff_failed", "managed_preparation_identity_changed"
// or "runtime_control_entropy_unavailable".
[[nodiscard]] Status add_worker_documents(const SessionContext& session, AssembledChild& child,
                                          const ManagedWorkerHttpAuthority* authority,
                                          ManagedModelPreparation* preparation);

}  // namespace kelto::runtime_control::managed::lifecycle
