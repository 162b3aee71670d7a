#include "runtime/channel/families/managed/lifecycle/child_command.hpp"

#include "runtime/channel/families/managed/gpu_capacity.hpp"
#include "runtime/channel/families/managed/managed_state.hpp"
#include "runtime/channel/families/managed/records.hpp"
#include "runtime/channel/families/managed/validation.hpp"
#include "runtime/channel/families/script_runtime/script_runtime.hpp"

namespace kelto::runtime_control::managed::lifecycle {

namespace {

constexpr std::string_view kEntropy = "runtime_control_entropy_unavailable";
constexpr std::string_view kHandoffFailed = "managed_secret_handoff_failed";

}  // namespace

Result<AssembledChild> assemble_child_command(const SessionContext& session, ManagedState& state,
                                              const SessionSettings& settings, const StartRequest& request,
                                              AssemblyInputs inputs, platform::SpawnOptions& options) {
  const ServiceKind kind = request.kind;
  AssembledChild child;
  options.stdin_mode = platform::Stdio::null;
  Environment env;
  for (const auto& [name, value] : validation::safe_parent_environment(settings.desktop_environment)) {
    env.set(name, value);
  }
  for (const auto& [name, value] : request.env) env.set(name, value);
  if (request.gpu_device.size() >= 4 && request.gpu_device.starts_with("cuda")) {
    gpu_capacity::pin_cuda_child_environment(env);
  }
  for (const auto& [name, value] : request.secret_env) env.set(name, value.reveal());
  env.set("PYTHONDONTWRITEBYTECODE", "1");
  if (request.preparation) state.ports.model_preparation->restrict_python_loader_environment(env);
  if ((kind == ServiceKind::backend || kind == ServiceKind::gateway_edge) && settings.person_proof_public_keys) {
    env.set("KELTO_PERSON_PROOF_PUBLIC_KEYS", *settings.person_proof_public_keys);
  }
  attach_backend_vault_read_handoff(session, settings.vault_bootstrap_endpoint, kind, env);
  attach_backend_inference_handoff(session, kind, env);
  script_runtime::attach_backend_handoff({session.control_endpoint, session.script_token.reveal(), session.session_id},
                                         kind_name(kind), settings.desktop_environment, env);
  if (kind == ServiceKind::backend && inputs.python_path) {
    env.set("PYTHONPATH", *inputs.python_path);
    env.set("PYTHONSAFEPATH", "1");
    env.set("PYTHONNOUSERSITE", "1");
  }
  auto computer_use = KELTO_TRY(attach_computer_use_handoff(*state.ports.computer_use, inputs.computer_use_source,
                                                            kind, env, options.inherited_fds));
  child.computer_use = std::move(computer_use);
  env.set("KELTO_MANAGED_SERVICE", kind_name(kind));
  if (!request.gpu_device.empty()) env.set("KELTO_MANAGED_GPU_DEVICE", request.gpu_device);
  options.new_process_group = true;
  env.remove("KELTO_ELECTRON_BROWSER_INCARNATION");
  env.remove("KELTO_ELECTRON_BROWSER_RECOVERY_NONCE");
  env.remove("KELTO_BROWSER_HOST_INCARNATION");
  auto receipt = fresh_token(24);
  if (!receipt) return fail(kEntropy);
  child.receipt = std::move(*receipt);
  env.remove("KELTO_RUNTIME_BROWSER_BACKEND_RECEIPT");
  if (inputs.draw_model_server_key) {
    auto key = fresh_token(32);
    if (!key) return fail(kEntropy);
    child.model_server_key = SecretString::take(*key);
  }
  if (reads_secret_handoff(kind) && !child.model_server_key) {
    auto handoff = secret_handoff::take_sensitive_environment(env);
    if (kind == ServiceKind::backend) {
      handoff.insert_or_assign("KELTO_RUNTIME_BROWSER_BACKEND_RECEIPT", SecretString(child.receipt));
      if (auto widget = env.get("KELTO_CONNECTOR_WIDGET_NATIVE_ENDPOINT")) {
        handoff.insert_or_assign("KELTO_CONNECTOR_WIDGET_NATIVE_ENDPOINT", SecretString(*widget));
      }
    }
    env.remove("KELTO_CONNECTOR_WIDGET_NATIVE_ENDPOINT");
    if ((kind == ServiceKind::backend || kind == ServiceKind::gateway_edge) && settings.backend_gateway_authority) {
      handoff.insert_or_assign("KELTO_BACKEND_GATEWAY_AUTHORITY", *settings.backend_gateway_authority);
    }
    secret_handoff::prepare_secret_handoff(env, options.stdin_mode);
    child.handoff = std::move(handoff);
  }
  // The stock model server reads its key from its environment only.
  if (child.model_server_key) env.set("LLAMA_API_KEY", child.model_server_key->reveal());
  options.environment = std::move(env);
  return child;
}

Status add_worker_documents(const SessionContext& session, AssembledChild& child,
                            const ManagedWorkerHttpAuthority* authority, ManagedModelPreparation* preparation) {
  if (authority != nullptr && !child.model_server_key) {
    if (!child.handoff) return fail(kHandoffFailed);
    child.handoff->insert_or_assign("KELTO_WORKER_HTTP_SCOPE", SecretString(json::write(authority->authority)));
    child.handoff->insert_or_assign("KELTO_WORKER_HTTP_TOKEN", authority->token);
  }
  if (preparation == nullptr) return ok();
  const ManagedPreparationRequest& candidate = preparation->request;
  if (authority == nullptr) return fail("managed_preparation_identity_changed");
  auto token = fresh_token(32);
  if (!token) return fail(kEntropy);
  preparation->signing_key = SecretString::take(*token);
  json::Value document = json::Object{};
  document.push("contract_version", "worker-preparation-v1");
  document.push("control_endpoint", session.control_endpoint);
  document.push("preparation_id", candidate.preparation_id);
  document.push("provider_fingerprint", candidate.engine_fingerprint);
  document.push("token", std::string(preparation->signing_key.reveal()));
  document.push("worker", authority->authority);
  std::string written = json::write(document);
  // The record keeps the document without its token.
  json::Object kept;
  for (auto& member : document.as_object()) {
    if (member.key == "token") {
      member.value.wipe();
      continue;
    }
    kept.push_back(std::move(member));
  }
  preparation->document = json::Value(std::move(kept));
  if (!child.handoff) {
    secure_wipe(written);
    return fail(kHandoffFailed);
  }
  child.handoff->insert_or_assign("KELTO_WORKER_PREPARATION_AUTHORITY", SecretString::take(written));
  child.handoff->insert_or_assign("KELTO_WORKER_PREPARATION_REQUEST",
                                  SecretString(preparation_request_document(candidate)));
  return ok();
}

}  // namespace kelto::runtime_control::managed::lifecycle
