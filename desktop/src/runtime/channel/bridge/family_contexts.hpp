#pragma once

// The narrow contexts the session hands its families: each family sees the
// stop state and its own services and state, never the whole session. The
// composition that creates the handlers builds them from the session here.

#include "runtime/channel/families/durable/dispatch.hpp"
#include "runtime/channel/families/keep_awake/power.hpp"
#include "runtime/channel/families/local_tools/command_attestation/command_attestation.hpp"
#include "runtime/channel/families/managed/handler.hpp"
#include "runtime/channel/families/private_inference/handler.hpp"
#include "runtime/channel/families/script_runtime/script_runtime.hpp"
#include "runtime/channel/families/terminal_secrets/terminal_secret_store.hpp"
#include "runtime/channel/families/vault_bootstrap/vault_operations.hpp"
#include "runtime/channel/families/worker_authority/worker_authority.hpp"

namespace kelto::runtime_control {

struct BridgeInner;

// What the managed family reads of the session; the connector-widget
// recipients are the session's own hand-off record and widget binding.
[[nodiscard]] managed::SessionContext managed_session_context(BridgeInner& session);
[[nodiscard]] ManagedContext managed_context(BridgeInner& session);
[[nodiscard]] WorkerAuthorityContext worker_authority_context(BridgeInner& session);
[[nodiscard]] ScriptRuntimeContext script_runtime_context(BridgeInner& session);
[[nodiscard]] PrivateInferenceContext private_inference_context(BridgeInner& session);
[[nodiscard]] KeepAwakeContext keep_awake_context(BridgeInner& session);
[[nodiscard]] VaultBootstrapContext vault_bootstrap_context(BridgeInner& session);
[[nodiscard]] TerminalSecretsContext terminal_secrets_context(BridgeInner& session);
[[nodiscard]] CommandAttestationContext command_attestation_context(BridgeInner& session);
[[nodiscard]] durable::DurableContext durable_context(BridgeInner& session);

}  // namespace kelto::runtime_control
