#include "runtime/channel/families/local_tools/dispatch.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <utility>

#include "kelto_core/sync.hpp"
#include "kelto_core/text.hpp"
#include "runtime/channel/bridge/session_services.hpp"
#include "runtime/channel/bridge/unavailable_session_services.hpp"
#include "runtime/channel/bridge_inner.hpp"
#include "runtime/channel/dispatch/typed_family_handler.hpp"
#include "runtime/channel/families/local_tools/command_attestation/command_attestation.hpp"
#include "runtime/channel/families/local_tools/local_tool_replies.hpp"
#include "runtime/channel/families/local_tools/payloads.hpp"
#include "runtime/channel/families/local_tools/terminal_responses.hpp"
#include "runtime/credentials/command_network_tokens/base64.hpp"
#include "runtime/terminal/network_controls/network_controls.hpp"
#include "runtime/terminal/network_policy/registry.hpp"
#include "runtime/terminal/network_proxy/continuation.hpp"
#include "runtime/terminal/system_proxy/system_proxy.hpp"

namespace kelto::runtime_control {

namespace {

constexpr std::string_view kNotWired = "runtime_control_unavailable";
constexpr std::string_view kRequestInvalid = "terminal_request_invalid";
constexpr std::string_view kControlsUnavailable = "terminal_command_controls_unavailable";
constexpr std::string_view kEnvironmentInvalid = "terminal_user_environment_invalid";
constexpr std::string_view kSecretInvalid = "terminal_elevation_secret_invalid";
constexpr std::string_view kAttestationUnavailable = "terminal_command_attestation_unavailable";
constexpr std::string_view kContinuationUnavailable = "terminal_network_continuation_unavailable";
constexpr std::string_view kPolicyRequestInvalid = "terminal_policy_request_invalid";
constexpr std::string_view kCodeRequestInvalid = "code_intelligence_request_invalid";
constexpr std::string_view kCodeSandboxUnavailable = "code_intelligence_sandbox_unavailable";

// A payload whose record has not been declared yet: the operation cannot be
// served whatever its service can do.
template <class P>
constexpr bool kUndeclared = std::is_same_v<std::remove_cvref_t<P>, Deferred>;

// The managed start's admission and the action time-out that came with it.
struct ManagedAdmission {
  CommandNetworkAdmission admission;
  std::optional<std::uint64_t> action_timeout_ms;
};

bool allowed_percent(std::uint8_t percent) {
  return percent == 0 || percent == 25 || percent == 50 || percent == 75;
}

bool owner_identities(const CommandNetworkOwner& owner) {
  return network_proxy::continuation::identity(owner.profile_id).has_value() &&
         network_proxy::continuation::identity(owner.account_id).has_value() &&
         network_proxy::continuation::identity(owner.tenant_id).has_value() &&
         network_proxy::continuation::identity(owner.workspace_id).has_value();
}

TerminalStartRequest assemble(payload::TerminalStart& start, std::optional<command_attestation::AgentBoundary> boundary) {
  TerminalStartRequest request;
  request.terminal_session_id = std::move(start.terminal_session_id);
  request.command = std::move(start.command);
  request.shell = std::move(start.shell);
  request.stdin_text = std::move(start.stdin_text);
  request.cwd = std::move(start.cwd);
  request.workspace_root = std::move(start.workspace_root);
  request.sandbox_root = std::move(start.sandbox_root);
  request.run_id = std::move(start.run_id);
  request.command_id = std::move(start.command_id);
  request.yield_time_ms = start.yield_time_ms;
  request.tty = start.tty;
  request.login = start.login;
  request.deny_network = start.deny_network;
  request.agent_boundary = boundary;
  return request;
}

WireResponse terminal_error(std::string_view code) { return terminal_result_response(terminal_failure(code)); }

std::string code_of(const Reason& reason) { return reason.code(); }

class Dispatcher {
 public:
  explicit Dispatcher(const LocalToolsContext& c) : c_(c) {}

  WireResponse dispatch(FamilyCall<Family::local_tools> call) {
    return std::visit([&](auto& c) { return serve(c); }, call);
  }

 private:
  // ---------------------------------------------------------------- owner revisions

  [[nodiscard]] std::optional<std::string> controls_owner_revision() const {
    return c_.terminal_launch->command_controls_owner_revision(c_.session_id);
  }

  [[nodiscard]] CommandAttestationContext attestation() const {
    return CommandAttestationContext{c_.session_id, c_.terminal_launch};
  }

  // ---------------------------------------------------------------- capabilities, toolchain, proxy

  WireResponse serve(Call<Operation::terminal_controls_capabilities>&) {
    TerminalControlsCapabilitiesResponse r;
    r.contract_version = 2;
    r.runtime_session_id = c_.session_id;
    r.native_owner_revision = controls_owner_revision();
    const bool available = r.native_owner_revision.has_value();
    r.read_only = r.network_off = r.read_locations = available;
    r.reason_code = available ? "terminal_command_controls_available" : std::string(kControlsUnavailable);
    return WireResponse::of(r);
  }

  WireResponse serve(Call<Operation::terminal_file_access_capabilities>&) {
    TerminalFileAccessCapabilitiesResponse r;
    r.contract_version = 1;
    r.runtime_session_id = c_.session_id;
    r.native_owner_revision = controls_owner_revision();
    r.available = r.native_owner_revision.has_value();
    r.reason_code = r.available ? "terminal_file_access_available" : "terminal_file_access_native_unavailable";
    return WireResponse::of(r);
  }

  WireResponse serve(Call<Operation::terminal_managed_network_capabilities>&) {
    TerminalManagedNetworkCapabilitiesResponse r;
    r.contract_version = 1;
    r.runtime_session_id = c_.session_id;
    r.native_owner_revision = controls_owner_revision();
    r.managed_available = r.native_owner_revision.has_value();
    r.reason_code = r.managed_available ? "terminal_managed_network_available" : std::string(kControlsUnavailable);
    return WireResponse::of(r);
  }

  WireResponse serve(Call<Operation::terminal_attestation_owner>&) {
    TerminalAttestationOwnerResponse r;
    r.contract_version = 1;
    r.runtime_session_id = c_.session_id;
    // The owner is the session identifier, which must be a plain identifier.
    if (text::printable_identifier(c_.session_id)) r.native_owner_revision = controls_owner_revision();
    r.reason_code = r.native_owner_revision ? "terminal_command_attestation_current" : std::string(kAttestationUnavailable);
    return WireResponse::of(r);
  }

  WireResponse serve(Call<Operation::terminal_toolchain_capabilities>&) {
    TerminalToolchainResponse r;
    r.contract_version = 1;
    r.runtime_session_id = c_.session_id;
    r.reason_code = c_.terminals->toolchain_capability();
    r.supported = r.reason_code == "terminal_toolchain_available";
    return WireResponse::of(r);
  }

  WireResponse serve(Call<Operation::terminal_toolchain_capture>& c) {
    TerminalToolchainResponse r;
    r.contract_version = 1;
    r.runtime_session_id = c_.session_id;
    auto capture = c_.terminals->capture_toolchain(c.payload.include_names);
    if (capture) {
      r.supported = true;
      r.captured = true;
      r.reason_code = "terminal_toolchain_captured";
      r.snapshot = std::move(*capture);
    } else {
      r.reason_code = capture.error().code();
      // A capture that failed for its own reasons still says the toolchain
      // is supported; only these three say it is not.
      r.supported = r.reason_code != "terminal_toolchain_shell_unsupported" &&
                    r.reason_code != "terminal_toolchain_account_unavailable" &&
                    r.reason_code != "terminal_toolchain_boundary_unavailable" && r.reason_code != kNotWired;
    }
    return WireResponse::of(r);
  }

  WireResponse serve(Call<Operation::network_proxy_resolve>& c) {
    const std::atomic<bool>& stopping = *c_.stopping;
    auto resolution = c_.proxy_worker.empty()
                          ? system_proxy::resolve(c.payload.url, stopping)
                          : system_proxy::resolve_with(c_.proxy_worker, c.payload.url, stopping);
    NetworkProxyResponse response;
    response.contract_version = 1;
    response.runtime_session_id = c_.session_id;
    response.resolved = resolution.has_value();
    if (resolution) {
      response.proxy_url = *resolution;
      response.reason_code = std::string(system_proxy::code::kResolved);
    } else {
      response.reason_code = std::string(resolution.error());
    }
    return WireResponse::of(response);
  }

  // ---------------------------------------------------------------- starts

  WireResponse serve(Call<Operation::terminal_start>& c) {
    return start(WireOperation::of<Operation::terminal_start>(std::move(c.payload)), std::nullopt, std::nullopt);
  }

  WireResponse serve(Call<Operation::terminal_start_controlled>& c) {
    return start(*c.payload.request.operation, std::move(c.payload.controls), std::nullopt);
  }

  WireResponse serve(Call<Operation::terminal_start_managed>& c) {
    auto& p = c.payload;
    const WireOperation& carried = *p.request.operation;
    const auto* start_payload = carried.payload<payload::TerminalStart>();
    const auto& a = p.admission;
    const bool admitted =
        carried.op() == Operation::terminal_start && start_payload != nullptr &&
        (!p.action_timeout_ms || *p.action_timeout_ms > 0) &&
        network_proxy::validate_admission(a, &network_controls::validate).has_value() &&
        a.runtime_session_id == c_.session_id && a.terminal_session_id == start_payload->terminal_session_id &&
        a.terminal_generation == start_payload->session_generation && a.command_id == start_payload->command_id &&
        start_payload->run_id && *start_payload->run_id == a.run_id && start_payload->agent_boundary &&
        !start_payload->sandbox_root && !start_payload->deny_network &&
        (!p.controls || (p.controls->policy_revision == a.policy_revision &&
                         p.controls->native_owner_revision == a.native_owner_revision && !p.controls->deny_network));
    if (!admitted) return terminal_error(kRequestInvalid);
    return start(carried, std::move(p.controls), ManagedAdmission{std::move(p.admission), p.action_timeout_ms});
  }

  // The common path of the three starts; the first failed step answers and
  // nothing after it runs. Launch resources are remembered only for a start
  // that passed every check here, so a refused start leaves nothing behind;
  // a consumed elevation secret stays consumed, as one-time means one try.
  WireResponse start(WireOperation operation, std::optional<CommandControls> controls,
                     std::optional<ManagedAdmission> managed) {
    if (operation.op() != Operation::terminal_start) return terminal_error(kRequestInvalid);
    auto* start = operation.payload_mut<payload::TerminalStart>();
    if (start == nullptr) return terminal_error(kRequestInvalid);
    if (start->command_resources) {
      const auto& resources = *start->command_resources;
      if (!start->user_environment || !allowed_percent(resources.memory_limit_percent) ||
          !allowed_percent(resources.processor_limit_percent)) {
        return terminal_error(kEnvironmentInvalid);
      }
    }
    if (start->command_owner) {
      if (!owner_identities(*start->command_owner)) return terminal_error(kRequestInvalid);
      if (managed && !(managed->admission.owner == *start->command_owner)) return terminal_error(kRequestInvalid);
    }
    std::optional<command_attestation::AgentBoundary> boundary;
    if (start->agent_boundary) {
      const std::string& word = *start->agent_boundary;
      if (word == "inside") {
        boundary = command_attestation::AgentBoundary::inside;
      } else if (word == "outside") {
        boundary = command_attestation::AgentBoundary::outside;
      } else if (word == "secrets") {
        boundary = command_attestation::AgentBoundary::secrets;
      } else {
        return terminal_error(kRequestInvalid);
      }
    }
    std::optional<CommandNetworkOwner> owner = std::move(start->command_owner);
    std::optional<CommandResources> resources = start->command_resources;
    std::optional<UserEnvironment> environment = std::move(start->user_environment);
    std::vector<std::string> excluded = std::move(start->sandbox_excluded_paths);
    std::optional<SecretString> handle = std::move(start->elevation_secret_handle);
    std::optional<std::string> approval = std::move(start->approval_request_id);
    TerminalStartRequest request = assemble(*start, boundary);

    if (controls) {
      auto revision = controls_owner_revision();
      if (!revision || *revision != controls->native_owner_revision) return terminal_error(kControlsUnavailable);
    }
    std::shared_ptr<ManagedStart> prepared;
    if (managed) {
      auto made = c_.terminals->managed_start(request, managed->admission, managed->action_timeout_ms.has_value(),
                                              managed->action_timeout_ms.value_or(0));
      if (!made) return terminal_result_response(std::unexpected(made.error()));
      prepared = std::move(*made);
    }
    if (handle.has_value() != approval.has_value()) return terminal_error(kSecretInvalid);
    std::optional<OneTimeTerminalSecret> secret;
    if (handle) {
      if (c_.terminal_secrets == nullptr) return terminal_error(kSecretInvalid);
      auto store = c_.terminal_secrets->lock(kSecretInvalid);
      if (!store) return terminal_error(kSecretInvalid);
      auto consumed = (*store)->consume(handle->reveal(), *approval, std::chrono::steady_clock::now());
      if (!consumed) return terminal_error(consumed.error().code());
      secret = std::move(*consumed);
    }
    if (resources) c_.terminal_launch->remember_launch_resources(environment->revision, *resources);
    if (prepared) {
      return terminal_outcome_response(c_.terminals->start_with_network_outcome_and_environment(
          std::move(request), std::move(secret), std::move(excluded), std::move(controls), std::move(prepared),
          std::move(environment)));
    }
    if (owner) {
      return terminal_outcome_response(c_.terminals->start_owned_outcome(std::move(*owner), std::move(request),
                                                                         std::move(secret), std::move(excluded),
                                                                         std::move(controls), std::move(environment)));
    }
    return terminal_outcome_response(c_.terminals->start_with_network_outcome_and_environment(
        std::move(request), std::move(secret), std::move(excluded), std::move(controls), nullptr,
        std::move(environment)));
  }

  // ---------------------------------------------------------------- attestation

  // The launch services as the attestation check sees them: resource
  // limits it would remember are held back until every check of the
  // operation has passed, so a refused attested start leaves nothing behind.
  class HeldResources final : public TerminalLaunchServices {
   public:
    explicit HeldResources(std::shared_ptr<TerminalLaunchServices> real) : real_(std::move(real)) {}
    std::optional<std::string> command_controls_owner_revision(std::string_view session_id) override {
      return real_->command_controls_owner_revision(session_id);
    }
    void remember_launch_resources(std::string_view key, const CommandResources& resources) override {
      held_.emplace(std::string(key), resources);
    }
    void release() {
      if (held_) real_->remember_launch_resources(held_->first, held_->second);
      held_.reset();
    }

   private:
    std::shared_ptr<TerminalLaunchServices> real_;
    std::optional<std::pair<std::string, CommandResources>> held_;
  };

  // The carried start checked against the binding, as the manager takes it.
  struct Carried {
    TerminalStartRequest request;
    LaunchParts launch;
    std::optional<UserEnvironment> environment;
    std::shared_ptr<HeldResources> resources;
  };

  Result<Carried> carried_start(const NestedOperation& nested, const CommandAttestationBinding& binding) {
    auto held = std::make_shared<HeldResources>(c_.terminal_launch);
    auto launch =
        command_attestation::start_request(CommandAttestationContext{c_.session_id, held}, *nested.operation, binding);
    if (!launch) return std::unexpected(launch.error());
    Carried carried;
    carried.resources = std::move(held);
    carried.launch.sandbox_excluded_paths = std::move(launch->start.sandbox_excluded_paths);
    carried.environment = std::move(launch->start.user_environment);
    carried.request = assemble(launch->start, launch->agent_boundary);
    return carried;
  }

  WireResponse serve(Call<Operation::terminal_attestation_prepare>& c) {
    auto& p = c.payload;
    TerminalAttestationPreparedResponse r;
    r.runtime_session_id = c_.session_id;
    if (!command_attestation::current_binding(attestation(), p.binding)) {
      r.reason_code = kControlsUnavailable;
      return WireResponse::of(r);
    }
    auto carried = carried_start(p.request, p.binding);
    if (!carried) {
      r.reason_code = carried.error().code();
      return WireResponse::of(r);
    }
    carried->resources->release();
    auto ticket = c_.terminals->prepare_command_attestation_with_environment(
        std::move(carried->request), p.binding, std::move(carried->launch), std::move(p.controls),
        std::move(p.admission), std::move(carried->environment));
    if (!ticket) {
      r.reason_code = ticket.error().reason_code;
      return WireResponse::of(r);
    }
    r.ticket = std::move(*ticket);
    r.reason_code = "terminal_command_attestation_prepared";
    return WireResponse::of(r);
  }

  WireResponse serve(Call<Operation::terminal_attestation_consume>& c) {
    auto& p = c.payload;
    if (!command_attestation::current_binding(attestation(), p.ticket.binding)) {
      return terminal_error(kControlsUnavailable);
    }
    auto carried = carried_start(p.request, p.ticket.binding);
    if (!carried) return terminal_error(carried.error().code());
    if (p.ticket.terminal_session_id != carried->request.terminal_session_id) return terminal_error(kRequestInvalid);
    std::optional<Deadline> deadline;
    if (p.action_timeout_ms) {
      const auto now = std::chrono::steady_clock::now();
      const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline::max() - now).count();
      if (!p.admission || *p.action_timeout_ms == 0 ||
          *p.action_timeout_ms >= static_cast<std::uint64_t>(room)) {
        return terminal_error(kRequestInvalid);
      }
      deadline = now + std::chrono::milliseconds(*p.action_timeout_ms);
    }
    carried->resources->release();
    return terminal_outcome_response(c_.terminals->consume_command_attestation_with_deadline_and_environment(
        p.ticket, std::move(carried->request), std::move(carried->launch), std::move(p.controls),
        std::move(p.admission), deadline, std::move(carried->environment)));
  }

  WireResponse serve(Call<Operation::terminal_attestation_observe>& c) {
    TerminalAttestationObservedResponse r;
    r.runtime_session_id = c_.session_id;
    r.reason_code = kAttestationUnavailable;
    if (!command_attestation::current_binding(attestation(), c.payload.ticket.binding)) return WireResponse::of(r);
    auto observed = c_.terminals->observe_command_attestation(c.payload.ticket);
    if (!observed) {
      r.reason_code = observed.error().reason_code;
    } else if (*observed) {
      r.available = true;
      r.reason_code = "terminal_command_attestation_current";
    }
    return WireResponse::of(r);
  }

  WireResponse serve(Call<Operation::terminal_attestation_retire>& c) {
    TerminalAttestationRetiredResponse r;
    r.runtime_session_id = c_.session_id;
    r.reason_code = kAttestationUnavailable;
    if (c.payload.ticket.binding.runtime_session_id != c_.session_id) return WireResponse::of(r);
    auto retired = c_.terminals->retire_command_attestation(c.payload.ticket);
    if (!retired) {
      r.reason_code = retired.error().reason_code;
    } else if (*retired) {
      r.retired = true;
      r.reason_code = "terminal_command_attestation_retired";
    }
    return WireResponse::of(r);
  }

  // ---------------------------------------------------------------- held connections

  WireResponse serve(Call<Operation::terminal_network_pending>& c) {
    auto revision = controls_owner_revision();
    if (!revision) return WireResponse::rejected(kControlsUnavailable);
    auto& p = c.payload;
    auto pending = c_.terminals->command_network_pending(p.terminal_session_id, p.command_id, p.terminal_generation,
                                                        p.run_id, p.call_id);
    if (!pending) return WireResponse::rejected(pending.error().reason_code);
    TerminalNetworkPendingResponse r;
    r.contract_version = 1;
    r.runtime_session_id = c_.session_id;
    r.native_owner_revision = std::move(*revision);
    r.source = std::move(*pending);
    return WireResponse::of(r);
  }

  // The source must come from this session; observing and resolving also
  // need it bound to the owner revision in force now.
  bool continues(const CommandNetworkSource& source, bool with_revision) const {
    if (source.runtime_session_id != c_.session_id) return false;
    if (!with_revision) return true;
    auto revision = controls_owner_revision();
    return revision && *revision == source.native_owner_revision;
  }

  // Flag and reason of a held-connection answer.
  static std::pair<bool, std::string> settled(const Result<bool>& answer, std::string_view yes) {
    if (!answer) return {false, answer.error().code()};
    if (*answer) return {true, std::string(yes)};
    return {false, std::string(kContinuationUnavailable)};
  }

  WireResponse serve(Call<Operation::terminal_network_observe>& c) {
    const auto& source = c.payload.source;
    TerminalNetworkObservationResponse r;
    r.pending_id = source.pending_id;
    Result<bool> answer = continues(source, true) ? c_.terminals->observe_command_network(source) : false;
    std::tie(r.available, r.reason_code) = settled(answer, "terminal_network_source_available");
    return WireResponse::of(r);
  }

  WireResponse serve(Call<Operation::terminal_network_resolve>& c) {
    const auto& p = c.payload;
    TerminalNetworkResolutionResponse r;
    r.pending_id = p.source.pending_id;
    Result<bool> answer = continues(p.source, true)
                              ? c_.terminals->resolve_command_network(p.source, p.decision, p.request_id)
                              : false;
    std::tie(r.accepted, r.reason_code) = settled(answer, "terminal_network_resolution_accepted");
    return WireResponse::of(r);
  }

  WireResponse serve(Call<Operation::terminal_network_retire>& c) {
    const auto& source = c.payload.source;
    TerminalNetworkRetirementResponse r;
    r.pending_id = source.pending_id;
    Result<bool> answer = continues(source, false) ? c_.terminals->retire_command_network(source) : false;
    std::tie(r.retired, r.reason_code) = settled(answer, "terminal_network_retired");
    return WireResponse::of(r);
  }

  // ---------------------------------------------------------------- policies

  template <class R>
  R policy_reply() const {
    R r;
    r.runtime_session_id = c_.session_id;
    return r;
  }

  WireResponse serve(Call<Operation::terminal_temporary_reach_prepare>& c) {
    auto r = policy_reply<TerminalTemporaryReachPrepareResponse>();
    auto done = c_.terminals->prepare_temporary_reach(c.payload, c_.session_id);
    if (done) {
      r.grant_id = c.payload.grant_id;
      r.request_digest = c.payload.request_digest;
      r.reason_code = "terminal_temporary_reach_prepared";
    } else {
      r.reason_code = done.error().code();
    }
    return WireResponse::of(r);
  }

  // A template, so that its body is compiled only against a declared payload.
  template <Operation op>
    requires(op == Operation::terminal_temporary_reach_revoke)
  WireResponse serve(Call<op>& c) {
    auto r = policy_reply<TerminalTemporaryReachRevokeResponse>();
    if constexpr (kUndeclared<decltype(c.payload)>) {
      r.reason_code = kNotWired;
    } else {
      auto done = c_.terminals->revoke_temporary_reach(c.payload);
      r.revoked = done.has_value();
      r.reason_code = done ? std::string("terminal_temporary_reach_revoked") : code_of(done.error());
    }
    return WireResponse::of(r);
  }

  WireResponse serve(Call<Operation::terminal_policy_freeze>& c) {
    auto r = policy_reply<TerminalPolicyFreezeResponse>();
    auto ticket = c_.terminals->freeze_command_policy(c.payload.owner, c.payload.policy_revision,
                                                      c.payload.transition_id);
    if (ticket) r.ticket = std::move(*ticket);
    r.reason_code = ticket ? std::string("terminal_policy_frozen") : code_of(ticket.error());
    return WireResponse::of(r);
  }

  WireResponse serve(Call<Operation::terminal_policy_finish>& c) {
    auto r = policy_reply<TerminalPolicyFinishResponse>();
    auto done = c_.terminals->finish_command_policy(c.payload.ticket, c.payload.confirmed_revision);
    r.finished = done.has_value();
    r.reason_code = done ? std::string("terminal_policy_finished") : code_of(done.error());
    return WireResponse::of(r);
  }

  WireResponse serve(Call<Operation::terminal_destination_prepare>& c) {
    auto r = policy_reply<TerminalDestinationPrepareResponse>();
    auto ticket = c_.terminals->prepare_destination_amendment(c.payload);
    if (ticket) r.ticket = std::move(*ticket);
    r.reason_code = ticket ? std::string("terminal_destination_prepared") : code_of(ticket.error());
    return WireResponse::of(r);
  }

  WireResponse serve(Call<Operation::terminal_destination_finish>& c) {
    auto r = policy_reply<TerminalDestinationFinishResponse>();
    auto done = c_.terminals->finish_destination_amendment(c.payload.ticket, c.payload.confirmed_revision);
    r.finished = done.has_value();
    r.reason_code = done ? std::string("terminal_destination_finished") : code_of(done.error());
    return WireResponse::of(r);
  }

  WireResponse serve(Call<Operation::terminal_destination_compatible>& c) {
    auto r = policy_reply<TerminalDestinationCompatibleResponse>();
    auto compatible = c_.terminals->destination_policy_compatible(c.payload);
    r.compatible = compatible && *compatible;
    if (!compatible) {
      r.reason_code = code_of(compatible.error());
    } else {
      r.reason_code = r.compatible ? "terminal_destination_compatible" : "terminal_policy_revision_changed";
    }
    return WireResponse::of(r);
  }

  WireResponse serve(Call<Operation::shared_policy_freeze>& c) {
    auto r = policy_reply<SharedPolicyFreezeResponse>();
    // A freeze is never a reconciliation; asking for one is refused before
    // the registry sees it.
    if (c.payload.reconciled) {
      r.reason_code = kPolicyRequestInvalid;
      return WireResponse::of(r);
    }
    auto ticket = c_.terminals->freeze_shared_policy(c.payload.owner, c.payload.policy, c.payload.transition_id);
    if (ticket) r.ticket = std::move(*ticket);
    r.reason_code = ticket ? std::string("terminal_policy_frozen") : code_of(ticket.error());
    return WireResponse::of(r);
  }

  WireResponse serve(Call<Operation::shared_policy_sync>& c) {
    auto r = policy_reply<SharedPolicyFinishResponse>();
    auto done = c_.terminals->sync_shared_policy(c.payload.owner, c.payload.policy, c.payload.transition_id,
                                                 c.payload.reconciled);
    r.finished = done.has_value();
    r.reason_code = done ? std::string("terminal_policy_finished") : code_of(done.error());
    return WireResponse::of(r);
  }

  WireResponse serve(Call<Operation::shared_policy_finish>& c) {
    auto r = policy_reply<SharedPolicyFinishResponse>();
    const network_policy::CommandPolicyRegistry* registry = c_.terminals->command_policy_registry();
    if (registry == nullptr) {
      r.reason_code = kNotWired;
      return WireResponse::of(r);
    }
    auto done = registry->finish_shared(c.payload.ticket, c.payload.policy);
    r.finished = done.has_value();
    r.reason_code = done ? std::string("terminal_policy_finished")
                         : std::string(network_policy::policy_error_code(done.error()));
    return WireResponse::of(r);
  }

  // ---------------------------------------------------------------- session operations

  // A template, so that its body is compiled only against a declared payload.
  template <Operation op>
    requires(op == Operation::terminal_write_controlled)
  WireResponse serve(Call<op>& c) {
    auto& p = c.payload;
    const WireOperation& carried = *p.request.operation;
    if (carried.op() != Operation::terminal_write) return terminal_error(kRequestInvalid);
    using Write = std::conditional_t<op == Operation::terminal_write_controlled, payload_t<Operation::terminal_write>, void>;
    if constexpr (kUndeclared<Write>) {
      return terminal_error(kNotWired);
    } else {
      const Write* write = carried.payload<Write>();
      if (write == nullptr) return terminal_error(kRequestInvalid);
      auto revision = controls_owner_revision();
      if (!revision || *revision != p.controls.native_owner_revision) return terminal_error(kControlsUnavailable);
      return terminal_outcome_response(c_.terminals->write_command_outcome(
          write->terminal_session_id, write->command_id, write->chars, write->yield_time_ms, std::move(p.controls)));
    }
  }

  // A template, so that its body is compiled only against a declared payload.
  template <Operation op>
    requires(op == Operation::terminal_write)
  WireResponse serve(Call<op>& c) {
    if constexpr (kUndeclared<decltype(c.payload)>) {
      return terminal_error(kNotWired);
    } else {
      auto& p = c.payload;
      return terminal_outcome_response(c_.terminals->write_command_outcome(
          p.terminal_session_id, p.command_id, std::move(p.chars), p.yield_time_ms, std::nullopt));
    }
  }

  // A template, so that its body is compiled only against a declared payload.
  template <Operation op>
    requires(op == Operation::terminal_status)
  WireResponse serve(Call<op>& c) {
    if constexpr (kUndeclared<decltype(c.payload)>) {
      return terminal_error(kNotWired);
    } else {
      auto& p = c.payload;
      return terminal_outcome_response(
          c_.terminals->status_outcome(p.terminal_session_id, p.command_id, p.yield_time_ms));
    }
  }

  // A template, so that its body is compiled only against a declared payload.
  template <Operation op>
    requires(op == Operation::terminal_interrupt_wait)
  WireResponse serve(Call<op>& c) {
    if constexpr (kUndeclared<decltype(c.payload)>) {
      return terminal_error(kNotWired);
    } else {
      auto& p = c.payload;
      auto done = c_.terminals->interrupt_wait(p.terminal_session_id, p.command_id);
      if (!done) return terminal_result_response(std::unexpected(done.error()));
      TerminalWaitInterruptedResponse r;
      r.terminal_session_id = std::move(p.terminal_session_id);
      r.command_id = std::move(p.command_id);
      r.interrupted = true;
      return WireResponse::of(r);
    }
  }

  // A template, so that its body is compiled only against a declared payload.
  template <Operation op>
    requires(op == Operation::terminal_cancel)
  WireResponse serve(Call<op>& c) {
    if constexpr (kUndeclared<decltype(c.payload)>) {
      return terminal_error(kNotWired);
    } else {
      auto& p = c.payload;
      return terminal_result_response(c_.terminals->cancel_command(p.terminal_session_id, p.command_id, p.timeout_ms));
    }
  }

  // A template, so that its body is compiled only against a declared payload.
  template <Operation op>
    requires(op == Operation::terminal_close)
  WireResponse serve(Call<op>& c) {
    if constexpr (kUndeclared<decltype(c.payload)>) {
      return terminal_error(kNotWired);
    } else {
      auto& p = c.payload;
      return terminal_result_response(c_.terminals->close_session(p.terminal_session_id, p.timeout_ms));
    }
  }

  // A template, so that its body is compiled only against a declared payload.
  template <Operation op>
    requires(op == Operation::terminal_resize)
  WireResponse serve(Call<op>& c) {
    if constexpr (kUndeclared<decltype(c.payload)>) {
      return terminal_error(kNotWired);
    } else {
      auto& p = c.payload;
      return terminal_result_response(c_.terminals->resize(p.terminal_session_id, p.rows, p.cols));
    }
  }

  // A template, so that its body is compiled only against a declared payload.
  template <Operation op>
    requires(op == Operation::terminal_cancel_run)
  WireResponse serve(Call<op>& c) {
    if constexpr (kUndeclared<decltype(c.payload)>) {
      return terminal_error(kNotWired);
    } else {
      auto& p = c.payload;
      // The reason is the caller's own text: it goes back in the reply only.
      auto results = c_.terminals->cancel_run_keeping(p.run_id, p.timeout_ms, std::move(p.keep_session_ids));
      return terminal_results_response(std::move(results), std::move(p.run_id), std::move(p.reason));
    }
  }

  // A template, so that its body is compiled only against a declared payload.
  template <Operation op>
    requires(op == Operation::terminal_cancel_all)
  WireResponse serve(Call<op>& c) {
    if constexpr (kUndeclared<decltype(c.payload)>) {
      return terminal_error(kNotWired);
    } else {
      auto& p = c.payload;
      return terminal_results_response(c_.terminals->cancel_all_results(p.timeout_ms), std::nullopt,
                                       std::move(p.reason));
    }
  }

  // ---------------------------------------------------------------- code intelligence

  WireResponse serve(Call<Operation::code_start>& c) {
    auto& p = c.payload;
    if (!p.sandbox) return code_result_response(fail(kCodeSandboxUnavailable));
    if (p.policy) {
      auto revision = controls_owner_revision();
      if (p.policy->runtime_session_id != c_.session_id || !revision ||
          *revision != p.policy->controls.native_owner_revision) {
        return code_result_response(fail(kCodeSandboxUnavailable));
      }
    }
    return code_result_response(c_.code_intelligence->start_with_policy(std::move(p), *c_.terminals));
  }

  // A template, so that its body is compiled only against a declared payload.
  template <Operation op>
    requires(op == Operation::code_write)
  WireResponse serve(Call<op>& c) {
    if constexpr (kUndeclared<decltype(c.payload)>) {
      return code_result_response(fail(kNotWired));
    } else {
      auto& p = c.payload;
      // Text that is not canonical padded Base64 never reaches the session.
      auto bytes = credentials::command_network_tokens::base64_decode(p.data_base64);
      if (!bytes) return code_result_response(fail(kCodeRequestInvalid));
      return code_result_response(c_.code_intelligence->write(p.code_session_id, std::move(*bytes)));
    }
  }

  // A template, so that its body is compiled only against a declared payload.
  template <Operation op>
    requires(op == Operation::code_read)
  WireResponse serve(Call<op>& c) {
    if constexpr (kUndeclared<decltype(c.payload)>) {
      return code_result_response(fail(kNotWired));
    } else {
      return code_result_response(c_.code_intelligence->read(c.payload.code_session_id, c.payload.timeout_ms));
    }
  }

  // A template, so that its body is compiled only against a declared payload.
  template <Operation op>
    requires(op == Operation::code_stop)
  WireResponse serve(Call<op>& c) {
    if constexpr (kUndeclared<decltype(c.payload)>) {
      return code_result_response(fail(kNotWired));
    } else {
      return code_result_response(c_.code_intelligence->stop(c.payload.code_session_id));
    }
  }

  WireResponse serve(Call<Operation::code_stop_all>&) {
    return code_status_response(c_.code_intelligence->stop_all());
  }

  // A template, so that its body is compiled only against a declared payload.
  template <Operation op>
    requires(op == Operation::code_stop_workspace)
  WireResponse serve(Call<op>& c) {
    if constexpr (kUndeclared<decltype(c.payload)>) {
      return code_status_response(fail(kNotWired));
    } else {
      return code_status_response(c_.code_intelligence->stop_workspace(c.payload.owner, c.payload.workspace_root));
    }
  }

  // ---------------------------------------------------------------- browser and host registrations

  // A template, so that its body is compiled only against a declared payload.
  template <Operation op>
    requires(op == Operation::chrome_launch)
  WireResponse serve(Call<op>& c) {
    if constexpr (kUndeclared<decltype(c.payload)>) {
      return chrome_result_response(fail(kNotWired));
    } else {
      auto& p = c.payload;
      ChromeLaunchRequest request{std::move(p.executable), std::move(p.argv_prefix), std::move(p.url),
                                  std::move(p.launch_mode)};
      return chrome_result_response(c_.chrome->launch(request));
    }
  }

  // The registrations of both native hosts are not built: each answers its
  // own kind as not available, whatever the identity mode.
  WireResponse serve(Call<Operation::chrome_native_host_status>&) { return chrome_native_result_response(fail(kNotWired)); }
  WireResponse serve(Call<Operation::chrome_native_host_configure>&) {
    return chrome_native_result_response(fail(kNotWired));
  }
  WireResponse serve(Call<Operation::chrome_native_host_remove>&) { return chrome_native_result_response(fail(kNotWired)); }
  WireResponse serve(Call<Operation::browser_import_helper_host_status>&) {
    return import_helper_result_response(fail(kNotWired));
  }
  WireResponse serve(Call<Operation::browser_import_helper_host_configure>&) {
    return import_helper_result_response(fail(kNotWired));
  }
  WireResponse serve(Call<Operation::browser_import_helper_host_remove>&) {
    return import_helper_result_response(fail(kNotWired));
  }

  const LocalToolsContext& c_;
};

// A missing manager is the not-wired stand-in, so every operation answers
// its own kind.
LocalToolsContext completed(LocalToolsContext context) {
  if (!context.terminals) context.terminals = unavailable<TerminalProcessManager>();
  if (!context.code_intelligence) context.code_intelligence = unavailable<CodeIntelligenceProcessManager>();
  if (!context.chrome) context.chrome = unavailable<ChromeProcessManager>();
  if (!context.terminal_launch) context.terminal_launch = unavailable<TerminalLaunchServices>();
  return context;
}

class LocalToolsHandler final : public TypedFamilyHandler<Family::local_tools> {
 public:
  explicit LocalToolsHandler(LocalToolsContext context) : c_(completed(std::move(context))) {}

 protected:
  WireResponse serve_call(FamilyCall<Family::local_tools> call, RequestContext) override {
    return Dispatcher(c_).dispatch(std::move(call));
  }

 private:
  LocalToolsContext c_;
};

}  // namespace

LocalToolsContext local_tools_context(BridgeInner& session) {
  return LocalToolsContext{
      .session_id = session.session_id,
      .stopping = &session.stopping,
      .proxy_worker = {},
      .terminals = session.session.terminals.shared(),
      .code_intelligence = session.session.code_intelligence.shared(),
      .chrome = session.session.chrome.shared(),
      .terminal_launch = session.services.terminal_launch.shared(),
      .terminal_secrets = &session.terminal_secrets,
      .packaged = session.packaged,
  };
}

WireResponse dispatch_local_tool_operation(const LocalToolsContext& context, WireOperation operation) {
  if (family_of(operation.op()) != Family::local_tools) {
    // Routing by family makes this unreachable; answering anything would
    // hide a broken router.
    std::fputs("central dispatcher admitted a non-local-tool operation to the local-tool handler\n", stderr);
    std::abort();
  }
  const LocalToolsContext complete = completed(context);
  return Dispatcher(complete).dispatch(take_call<Family::local_tools>(std::move(operation)));
}

std::shared_ptr<FamilyHandler> local_tools_handler(LocalToolsContext context) {
  return std::make_shared<LocalToolsHandler>(std::move(context));
}

}  // namespace kelto::runtime_control
