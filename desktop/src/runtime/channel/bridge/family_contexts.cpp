#include "runtime/channel/bridge/family_contexts.hpp"

#include <map>
#include <vector>

#include "runtime/channel/bridge_inner.hpp"
#include "runtime/channel/families/managed/ports.hpp"

namespace kelto::runtime_control {

namespace {

// The session's connector-widget hand-off record and widget backend binding
// as the managed start validation reaches them; each lock is taken on its
// own.
class SessionWidgetRecipients final : public managed::ConnectorWidgetRecipients {
 public:
  explicit SessionWidgetRecipients(BridgeInner& session) : session_(session) {}

  std::optional<managed::ConnectorWidgetHandoffRecord> issued_handoff() override {
    auto record = session_.connector_widget_handoff.lock("connector_widget_backend_unavailable");
    if (!record || !**record) return std::nullopt;
    const auto& issued = ***record;
    return managed::ConnectorWidgetHandoffRecord{issued.endpoint, issued.token, issued.session_id};
  }

  Result<std::string> validate_recipient(std::string_view executable, std::span<const std::string> args,
                                         const StringMap& env, std::string_view endpoint) override {
    auto binding = session_.widget_backend_binding.lock(kWidgetBackendUnavailable);
    if (!binding || !**binding) return fail(kWidgetBackendUnavailable);
    auto directory = (**binding)->validate_recipient(std::filesystem::path(std::string(executable)),
                                                     std::vector<std::string>(args.begin(), args.end()),
                                                     std::map<std::string, std::string>(env.begin(), env.end()),
                                                     endpoint);
    if (!directory) return std::unexpected(directory.error());
    return directory->string();
  }

  std::optional<std::filesystem::path> recipient_executable() override {
    auto binding = session_.widget_backend_binding.lock(kWidgetBackendUnavailable);
    if (!binding || !**binding) return std::nullopt;
    std::error_code ec;
    auto canonical = std::filesystem::canonical((**binding)->interpreter(), ec);
    if (ec) return std::nullopt;
    return canonical;
  }

 private:
  // The session owns the handlers that hold this; it outlives them.
  BridgeInner& session_;
};

}  // namespace

managed::SessionContext managed_session_context(BridgeInner& session) {
  return managed::SessionContext{
      .stopping = &session.stopping,
      .session_id = session.session_id,
      .control_endpoint = session.control_endpoint,
      .vault_bootstrap_endpoint = session.vault_bootstrap_endpoint,
      .control_token = session.tokens.control,
      .inference_token = session.tokens.inference,
      .script_token = session.tokens.script,
      .vault_bootstrap_backend_token = session.tokens.vault_bootstrap_backend,
      .worker_http_authority_key = session.worker_http_authority_key,
      .backend_gateway_authority = session.backend_gateway_authority,
      .managed_state_dir = session.managed_state_dir,
      .person_signer = session.person_signer,
      .person_audience = session.person_audience,
      .desktop_environment = session.desktop_environment,
      .connector_widgets = std::make_shared<SessionWidgetRecipients>(session),
  };
}

ManagedContext managed_context(BridgeInner& session) {
  return ManagedContext{managed_session_context(session), session.services.managed};
}

WorkerAuthorityContext worker_authority_context(BridgeInner& session) {
  return WorkerAuthorityContext{&session.stopping, session.session_id, session.worker_http_authority_key,
                                session.services.managed};
}

ScriptRuntimeContext script_runtime_context(BridgeInner& session) {
  return ScriptRuntimeContext{&session.stopping, &session.script_runtime, session.services.managed};
}

PrivateInferenceContext private_inference_context(BridgeInner& session) {
  return PrivateInferenceContext{&session.stopping, &session.private_inference_broker,
                                 session.services.crypto_broker};
}

KeepAwakeContext keep_awake_context(BridgeInner& session) {
  return KeepAwakeContext{session.session_id, &session.stopping, session.keep_awake};
}

VaultBootstrapContext vault_bootstrap_context(BridgeInner& session) {
  const FamilyServices& services = session.services;
  return VaultBootstrapContext{&session.stopping, &session.bootstrap_broker_lock, services.vault_bootstrap,
                               services.credential_sessions, services.managed};
}

// A stored cancellation stops the run's credential uses through the
// session's broker; whatever the broker answers, the cancellation stands.
durable::DurableContext durable_context(BridgeInner& session) {
  std::shared_ptr<SessionCredentialBroker> broker = session.session.credentials.shared();
  return durable::DurableContext{
      .leases = &session.durable_leases,
      .data_root = &session.runtime_data_root,
      .signal_cancellation =
          [broker = std::move(broker)](const durable_run_store::cancellation::CancellationScope& scope) {
            (void)broker->signal_run_cancellation(scope);
          },
  };
}

TerminalSecretsContext terminal_secrets_context(BridgeInner& session) {
  return TerminalSecretsContext{&session.stopping, &session.terminal_secrets};
}

CommandAttestationContext command_attestation_context(BridgeInner& session) {
  return CommandAttestationContext{session.session_id, session.services.terminal_launch};
}

GatewayContext gateway_context(BridgeInner& session) {
  return GatewayContext{&session.gateway_admission, session.relay_bindings};
}

}  // namespace kelto::runtime_control
