#include "runtime/channel/families/managed/lifecycle/launch.hpp"

#include <signal.h>

#include "kelto_core/utf8.hpp"

#include "runtime/channel/families/managed/gpu_accounting.hpp"
#include "runtime/channel/families/managed/lifecycle/child_command.hpp"
#include "runtime/channel/families/managed/lifecycle/instance_stop.hpp"
#include "runtime/channel/families/managed/managed_state.hpp"
#include "runtime/channel/families/managed/records.hpp"
#include "runtime/channel/families/managed/retirement.hpp"
#include "runtime/channel/families/managed/session_settings.hpp"
#include "runtime/channel/families/managed/source_backend.hpp"
#include "runtime/channel/families/managed/validation.hpp"
#include "runtime/channel/families/managed/worker_authority.hpp"
#include "runtime/channel/families/managed/responses.hpp"
#include "runtime/channel/utility/process_group.hpp"
#include "runtime/lifetime/managed_lifetime_unix.hpp"

namespace kelto::runtime_control::managed::lifecycle {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPreparationInvalid = "managed_preparation_request_invalid";

class Launch {
 public:
  Launch(const SessionContext& session, ManagedState& state, StartRequest request)
      : session_(session),
        state_(state),
        request_(std::move(request)),
        kind_(request_.kind),
        settings_(session_settings(session, state.config)) {}

  WireResponse run();

 private:
  WireResponse refuse(std::string_view code) const { return WireResponse::rejected(code); }
  WireResponse refuse_mapped(std::string_view generic) const {
    return WireResponse::rejected(map_reason(kind_, generic));
  }
  std::optional<WireResponse> check_request();
  WireResponse start_locked(ManagedServices& services);
  std::optional<WireResponse> settle_incumbent(ManagedServices& services, std::optional<std::string>& running);
  WireResponse admit(ManagedServices& services, ManagedService instance, AssembledChild child,
                     std::optional<ManagedGpuReservation> reservation, managed_lifetime_unix::LaunchHandshake handshake,
                     std::shared_ptr<PreparedPythonLaunch> prepared, std::optional<fs::path> engines_directory);
  WireResponse failed_owned_launch(ManagedServices& services, ManagedService instance, std::string_view code);

  ConnectorWidgetRecipients& widgets() { return *session_.connector_widgets; }

  const SessionContext& session_;
  ManagedState& state_;
  StartRequest request_;
  const ServiceKind kind_;
  const SessionSettings settings_;
  std::optional<std::string> widget_recipient_;
  std::optional<SourceBackendLaunchBinding> source_binding_;
  std::optional<fs::path> lease_directory_;
  std::optional<ComputerUseHandoffSource> computer_use_;
  std::optional<std::string> incumbent_receipt_;
};

// Phase 1, without the services lock.
std::optional<WireResponse> Launch::check_request() {
  if (request_.preparation) {
    const auto& prepared = request_.preparation->request;
    const std::string_view purpose = kind_ == ServiceKind::llama ? "chat" : "supporting";
    if (!is_gpu_kind(kind_) || request_.gpu_admission || !validate(prepared) || prepared.purpose != purpose) {
      return refuse(kPreparationInvalid);
    }
  }
  const validation::StartRequestShape shape{request_.executable, request_.args,       request_.env,
                                            request_.endpoint,   request_.gpu_device, request_.log_path};
  // Without a logs directory no log path is accepted.
  const fs::path logs_root = settings_.logs_directory.value_or(fs::path{});
  if (auto checked = validation::validate_start_request_with_allowlist(
          shape, is_gpu_kind(kind_), validation::plain_allow_list(kind_), logs_root);
      !checked) {
    return refuse_mapped(checked.error().code());
  }
  if (auto checked = validation::validate_secret_environment(kind_, request_.secret_env); !checked) {
    return refuse_mapped(checked.error().code());
  }
  if (request_.gpu_device == "vulkan:0" && kind_ != ServiceKind::llama && kind_ != ServiceKind::llama_embedding &&
      kind_ != ServiceKind::llama_extractor) {
    return refuse_mapped("managed_stt_gpu_device_invalid");
  }
  auto widget = validation::validate_connector_widget_source_handoff(
      session_, widgets(), kind_, request_.secret_env, request_.executable, request_.args,
      request_.env, request_.endpoint);
  if (!widget) return refuse_mapped(widget.error().code());
  widget_recipient_ = std::move(*widget);
  if (kind_ == ServiceKind::backend && state_.config.source_backend_authority) {
    auto binding = source_backend::build_launch_binding(
        *state_.config.source_backend_authority, *state_.ports.source_digests, session_.session_id,
        state_.config.runtime_owner, request_.executable, request_.args, request_.env, request_.endpoint);
    if (!binding) return refuse(binding.error().code());
    source_binding_ = std::move(*binding);
  }
  if (kind_ == ServiceKind::vault) {
    if (!settings_.managed_process_state_dir) return refuse("managed_vault_ownership_lease_unavailable");
    lease_directory_ = settings_.managed_process_state_dir;
  }
  // The hand-off source has a lock of its own, never held together with the
  // services lock.
  auto source = computer_use_source(state_);
  if (!source) return refuse(source.error().code());
  computer_use_ = std::move(*source);
  return std::nullopt;
}

// The kind's incumbent, if it exited, leaves the table; a running one
// refuses the start of a kind without extras.
std::optional<WireResponse> Launch::settle_incumbent(ManagedServices& services, std::optional<std::string>& running) {
  auto& slot = services.incumbent(kind_);
  if (!slot) return std::nullopt;
  auto status = slot->exit_status();
  if (!status) return refuse_mapped("managed_stt_status_unavailable");
  if (*status) {
    const std::string receipt = slot->receipt;
    const std::optional<int> code = exit_code_of(**status);
    if (kind_ == ServiceKind::backend) {
      state_.ports.browser->retire_backend_admissions(receipt);
      state_.ports.browser->invalidate_backend_task_preparations();
    }
    if (!stop_managed_service(*slot, state_.config.kill_wait)) return refuse_mapped("managed_stt_stop_failed");
    if (keeps_extras(kind_)) services.exited[receipt] = ExitRecord{kind_, code};
    slot.reset();
    dispatch::retire_managed_receipt(services, *state_.ports.system_one, receipt);
    return std::nullopt;
  }
  if (!request_.preparation && !keeps_extras(kind_)) return refuse_mapped("managed_stt_already_running");
  running = slot->receipt;
  return std::nullopt;
}

WireResponse Launch::run() {
  if (auto refused = check_request()) return std::move(*refused);
  auto locked = state_.services.lock(kPoisoned);
  if (!locked) return refuse(kPoisoned);
  return start_locked(**locked);
}

// Phase 2, under the services lock until the answer.
WireResponse Launch::start_locked(ManagedServices& services) {
  if (session_.stopped()) return refuse("runtime_control_session_closed");
  if (kind_ == ServiceKind::backend && services.pending_launch_spec) {
    auto spec = std::move(*services.pending_launch_spec);
    services.pending_launch_spec.reset();
    auto source = state_.ports.model_preparation->app_python_source_for_launch(spec);
    services.app_python_source = source ? std::move(*source) : nullptr;
  }
  if (auto again = validation::validate_connector_widget_source_handoff(
          session_, widgets(), kind_, request_.secret_env, request_.executable, request_.args,
          request_.env, request_.endpoint);
      !again) {
    return refuse_mapped(again.error().code());
  }
  if (keeps_extras(kind_)) {
    if (auto reaped = reap_exited_extra_instances(services, *state_.ports.system_one, kind_, state_.config.kill_wait);
        !reaped) {
      return refuse_mapped(reaped.error().code());
    }
  }
  std::optional<std::string> running;
  if (auto refused = settle_incumbent(services, running)) return std::move(*refused);

  incumbent_receipt_ =
      request_.preparation ? services.incumbent_for(kind_, request_.preparation->request.model_id) : running;
  bool shares_endpoint = false;
  if (incumbent_receipt_) {
    if (ManagedService* incumbent = services.instance_mut(kind_, *incumbent_receipt_)) {
      shares_endpoint = incumbent->endpoint == request_.endpoint;
    }
  }
  if (request_.preparation) {
    const auto& id = request_.preparation->request.preparation_id;
    if (services.preparations.size() > 3) return refuse("managed_preparation_active_work");
    for (const auto& [other_id, preparation] : services.preparations) {
      if (preparation.kind == kind_ && preparation.candidate) return refuse("managed_preparation_active_work");
    }
    if (services.preparations.contains(id)) return refuse("managed_preparation_identity_changed");
  }
  const bool exempt = request_.preparation && shares_endpoint;
  if (!exempt && (services.endpoint_is_owned(request_.endpoint) || validation::endpoint_is_occupied(request_.endpoint))) {
    return refuse_mapped("managed_stt_endpoint_occupied");
  }

  std::optional<ManagedGpuReservation> reservation;
  std::shared_ptr<PreparedPythonLaunch> prepared;
  if (!request_.preparation) {
    auto admitted = gpu_accounting::prepare_gpu_reservation(services, kind_, request_.gpu_device,
                                                            request_.gpu_admission, *state_.gpu);
    if (!admitted) return refuse(admitted.error().code());
    reservation = std::move(*admitted);
  } else {
    auto qualified = state_.ports.model_preparation->qualify_python_preparation(
        services, kind_, request_.preparation->request, request_.executable, request_.args);
    if (!qualified) return refuse(qualified.error().code());
    prepared = std::move(*qualified);
    auto admitted = gpu_accounting::prepare_gpu_preparation_reservation(services, kind_, request_.gpu_device,
                                                                        *request_.preparation, *state_.gpu);
    if (!admitted) return refuse(admitted.error().code());
    reservation = std::move(*admitted);
  }

  std::optional<fs::path> engines_directory;
  if (kind_ == ServiceKind::backend) {
    if (auto root = request_.env.find("KELTO_RUNTIME_ROOT"); root != request_.env.end()) {
      fs::path path(root->second);
      bool parent_step = false;
      for (const auto& part : path) parent_step = parent_step || part == "..";
      if (path.is_absolute() && !parent_step) engines_directory = path / "model-engines";
    }
  }
  if (reservation && request_.gpu_device.size() >= 4 && request_.gpu_device.starts_with("cuda")) {
    auto desktop = settings_.desktop_environment.get("CUDA_VISIBLE_DEVICES");
    std::optional<std::string_view> own;
    if (desktop && utf8::valid(*desktop)) own = *desktop;
    std::optional<std::string_view> requested;
    if (auto it = request_.env.find("CUDA_VISIBLE_DEVICES"); it != request_.env.end()) requested = it->second;
    if (own != requested) return refuse("gpu_device_identity_unavailable");
  }

  const bool official = !request_.preparation && official_llama_server(kind_, request_.executable);
  std::optional<std::string> marker;
  if (official) {
    if (auto origin = dispatch::worker_listener_origin(request_.endpoint)) marker = "listening on " + *origin;
  }
  auto drain = process_logs::ProcessLogDrain::start_watching(request_.log_path, marker,
                                                            settings_.logs_directory.value_or(fs::path{}));
  if (!drain) return refuse_mapped("managed_stt_log_unavailable");

  std::string program = request_.executable;
  if (widget_recipient_) {
    auto recipient = widgets().recipient_executable();
    if (!recipient) return refuse_mapped("managed_stt_environment_invalid");
    program = recipient->string();
  }
  // A qualified preparation runs the rewritten (isolated, bootstrapped) command.
  const std::vector<std::string>& args =
      prepared && prepared->arguments() ? *prepared->arguments() : request_.args;
  auto prepared_command =
      state_.config.supervisor_executable.empty()
          ? managed_lifetime_unix::prepare_command(program, args)
          : managed_lifetime_unix::prepare_command(program, args, state_.config.supervisor_executable);
  if (!prepared_command) return refuse("managed_runtime_lifetime_unavailable");
  auto& options = prepared_command->command.options();

  AssemblyInputs inputs;
  if (widget_recipient_) {
    inputs.python_path = *widget_recipient_;
  } else if (source_binding_) {
    inputs.python_path = state_.config.source_backend_authority->source_directory.string();
  }
  inputs.computer_use_source = computer_use_;
  inputs.draw_model_server_key = official;
  // The drain's pipe is the child's standard output and error.
  UniqueFd output = drain->take_write_end();
  options.inherited_fds.emplace_back(1, output.get());
  options.inherited_fds.emplace_back(2, output.get());
  auto assembled = assemble_child_command(session_, state_, settings_, request_, std::move(inputs), options);
  if (!assembled) return refuse(map_reason(kind_, assembled.error().code()));

  auto spawned = std::move(prepared_command->command).spawn();
  output.reset();
  assembled->computer_use.reset();  // the child holds the channel now
  if (!spawned) return refuse_mapped("managed_stt_launch_failed");

  // Phase 3: admission of the started child.
  runtime::controller::ChildProcess child{spawned->pid, std::move(spawned->stdin_pipe), std::nullopt};
  // A child that cannot be admitted is killed and reaped at once; the table
  // remembers that a process tree may not be confirmed gone.
  auto discard = [&](std::string code) {
    services.teardown_unconfirmed = true;
    ::kill(child.pid, SIGKILL);
    ManagedService doomed;
    doomed.child = std::move(child);
    auto ended = wait_for_child_exit(doomed, state_.config.kill_wait);
    if (ended && *ended) (void)doomed.child.wait();
    return refuse(code);
  };
  if (child.pid < 2) return discard(map_reason(kind_, "managed_stt_launch_failed"));
  auto group = utility::verified_process_group(child.pid);
  if (!group) return discard(map_reason(kind_, group.error().code()));

  ManagedService instance;
  instance.receipt = assembled->receipt;
  instance.endpoint = request_.endpoint;
  instance.source_binding = std::move(source_binding_);
  instance.child = std::move(child);
  instance.log_drain = std::move(*drain);
  instance.process_group = *group;
  instance.program_pid = instance.child.pid;
  return admit(services, std::move(instance), std::move(*assembled), std::move(reservation),
               std::move(prepared_command->handshake), std::move(prepared), std::move(engines_directory));
}

WireResponse Launch::admit(ManagedServices& services, ManagedService instance, AssembledChild child,
                           std::optional<ManagedGpuReservation> reservation,
                           managed_lifetime_unix::LaunchHandshake handshake,
                           std::shared_ptr<PreparedPythonLaunch> prepared, std::optional<fs::path> engines_directory) {
  const std::string receipt = instance.receipt;
  if (reservation) services.gpu_reservations[receipt] = std::move(*reservation);
  auto identity = std::move(handshake).attest(instance.child.pid);
  if (!identity) return failed_owned_launch(services, std::move(instance), "managed_runtime_worker_identity_changed");
  instance.program_pid = static_cast<pid_t>(identity->worker.pid);

  std::optional<ManagedWorkerHttpAuthority> authority;
  if (worker_http_role(kind_)) {
    auto built = dispatch::build_worker_http_authority(
        session_.session_id, kind_, request_.endpoint, receipt, identity->worker.pid,
        child.model_server_key ? dispatch::kLlamaApiKeyContract : dispatch::kWorkerHttpContract);
    if (!built) return failed_owned_launch(services, std::move(instance), built.error().code());
    authority = std::move(*built);
    // The stock model server's key is its bearer token.
    if (child.model_server_key) authority->token = *child.model_server_key;
  }
  std::optional<ManagedModelPreparation> preparation;
  if (request_.preparation) {
    preparation.emplace();
    preparation->kind = kind_;
    preparation->phase = PreparationPhase::profiling;
    preparation->request = request_.preparation->request;
    preparation->gpu_device = request_.gpu_device;
    preparation->incumbent_receipt = incumbent_receipt_;
    preparation->fallback_headroom_bytes = request_.preparation->request.reserved_gpu_ceiling_bytes;
    preparation->safety_margin_bytes = request_.preparation->safety_margin_bytes;
    preparation->configured_limit_bytes = request_.preparation->configured_limit_bytes;
  }
  if (auto added = add_worker_documents(session_, child, authority ? &*authority : nullptr,
                                        preparation ? &*preparation : nullptr);
      !added) {
    return failed_owned_launch(services, std::move(instance), added.error().code());
  }
  if (!identity->verify(instance.child.pid)) {
    return failed_owned_launch(services, std::move(instance), "managed_runtime_worker_identity_changed");
  }
  if (preparation && prepared) {
    if (auto checked = state_.ports.model_preparation->revalidate(*prepared, *preparation); !checked) {
      return failed_owned_launch(services, std::move(instance), checked.error().code());
    }
  }
  if (child.handoff) {
    auto delivered = secret_handoff::deliver_secret_handoff(std::move(instance.child.stdin_pipe),
                                                            std::move(*child.handoff));
    if (!delivered) {
      return failed_owned_launch(services, std::move(instance), map_reason(kind_, delivered.error().code()));
    }
  }
  if (authority) services.worker_authorities[receipt] = std::move(*authority);
  services.worker_identities.insert_or_assign(receipt, *identity);

  const std::uint32_t program_pid = identity->worker.pid;
  if (!preparation) {
    if (kind_ == ServiceKind::vault) {
      auto lease = managed_process_lease::ManagedProcessLease::persist_vault(
          *lease_directory_, instance.child.pid, instance.process_group, request_.endpoint);
      if (!lease) {
        const std::string code = lease.error().code();
        if (!stop_managed_service(instance, state_.config.kill_wait)) {
          services.stranded.push_back(std::move(instance));
          return refuse("managed_vault_stop_failed");
        }
        dispatch::retire_managed_receipt(services, *state_.ports.system_one, receipt);
        return refuse(code);
      }
      instance.lease = std::move(*lease);
    }
    services.place(kind_, std::move(instance));
    if (kind_ == ServiceKind::backend) {
      services.model_engines_directory = std::move(engines_directory);
      state_.ports.browser->invalidate_backend_task_preparations();
    }
    return WireResponse::of(AcceptedResponse{std::string(kind_name(kind_)), program_pid, receipt});
  }

  if (prepared) services.prepared_launches[receipt] = std::move(prepared);
  preparation->deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(preparation->request.timeout_seconds));
  preparation->candidate = std::move(instance);
  const std::string id = preparation->request.preparation_id;
  services.preparations.insert_or_assign(id, std::move(*preparation));
  return WireResponse::of(AcceptedResponse{std::string(kind_name(kind_)), program_pid, receipt});
}

WireResponse Launch::failed_owned_launch(ManagedServices& services, ManagedService instance, std::string_view code) {
  if (stop_managed_service(instance, state_.config.kill_wait)) {
    dispatch::retire_managed_receipt(services, *state_.ports.system_one, instance.receipt);
  } else {
    // Bridge stop tries it again.
    services.stranded.push_back(std::move(instance));
  }
  return refuse(code);
}

}  // namespace

bool official_llama_server(ServiceKind kind, std::string_view executable) {
  if (!is_gpu_kind(kind)) return false;
  auto name = fs::path(std::string(executable)).filename();
  return name == "llama-server" || name == "llama-server.exe";
}

WireResponse start_service_internal(const SessionContext& session, ManagedState& state, StartRequest request) {
  return Launch(session, state, std::move(request)).run();
}

WireResponse spawn_candidate_service(const SessionContext& session, ManagedState& state, StartRequest request) {
  request.secret_env.clear();
  request.gpu_admission.reset();
  return start_service_internal(session, state, std::move(request));
}

}  // namespace kelto::runtime_control::managed::lifecycle
