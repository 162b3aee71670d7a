#pragma once

// The vocabulary and the central table of the managed-service supervisor:
// the thirteen service kinds, one started instance, the table of all
// instances, model preparations and their bookkeeping, and the rewrite of a
// generic lifecycle code into the code of one kind.
//
// Lifecycle code is written once for every kind and speaks the speech-to-text
// family ("managed_stt_exited"); answers are built after map_reason has
// turned such a code into the family of the kind concerned.

#include <sys/types.h>

#include <any>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kelto_core/json.hpp"
#include "kelto_core/result.hpp"
#include "kelto_core/secret.hpp"
#include "runtime/channel/families/managed/llama_lanes.hpp"
#include "runtime/channel/families/managed/process_logs.hpp"
#include "runtime/channel/families/managed/responses.hpp"
#include "runtime/channel/families/managed/wire_payloads.hpp"
#include "runtime/controller/runtime_launch.hpp"
#include "runtime/controller/process_tree.hpp"
#include "runtime/lifetime/managed_lifetime_unix.hpp"
#include "runtime/lifetime/managed_process_lease.hpp"

namespace kelto::runtime_control::managed {

enum class ServiceKind : std::uint8_t {
  backend,
  stt,
  tts,
  llama,
  llama_embedding,
  llama_extractor,
  llama_system_one,
  llama_media,
  gateway_edge,
  gateway_worker,
  vault,
  google_mcp,
  internet_mcp,
};

inline constexpr std::size_t kServiceKindCount = 13;

// ServiceKind::name: "backend", "stt", ..., "internet-mcp".
[[nodiscard]] std::string_view kind_name(ServiceKind kind) noexcept;
[[nodiscard]] std::optional<ServiceKind> kind_named(std::string_view name) noexcept;
[[nodiscard]] constexpr std::size_t kind_index(ServiceKind kind) noexcept {
  return static_cast<std::size_t>(kind);
}

// The service and lane under which an instance's worker authority is
// issued; none for the backend, the gateway services, the secret store and
// the connector servers.
struct WorkerHttpRole {
  std::string_view service;
  std::string_view lane;
};
[[nodiscard]] std::optional<WorkerHttpRole> worker_http_role(ServiceKind kind) noexcept;

// The kinds that may carry a GPU device and a reservation ("stt" to
// "llama-media").
[[nodiscard]] bool is_gpu_kind(ServiceKind kind) noexcept;
// The kinds that keep further instances beside the incumbent.
[[nodiscard]] bool keeps_extras(ServiceKind kind) noexcept;
// The kinds that read a secret hand-off on their standard input: all but the
// secret store and the connector servers.
[[nodiscard]] bool reads_secret_handoff(ServiceKind kind) noexcept;
// The reason-code prefix of the kind's family ("managed_llama_" for every
// model-server lane).
[[nodiscard]] std::string_view code_prefix(ServiceKind kind) noexcept;

// "managed_stt_" followed by one of the 21 lifecycle suffixes, rewritten to
// the kind's family; any other text comes back unchanged.
[[nodiscard]] std::string map_reason(ServiceKind kind, std::string_view code);

// Receipts and keys compared without an early exit: lengths first, then
// every byte combined before the result is read.
[[nodiscard]] bool receipts_equal(std::string_view a, std::string_view b) noexcept;

// The exit code of a raw wait status when the process exited normally;
// nothing when a signal ended it.
[[nodiscard]] std::optional<int> exit_code_of(int wait_status) noexcept;

// ---------------------------------------------------------------- records

// The binding of a development backend to its executable and arguments.
struct SourceBackendLaunchBinding {
  std::filesystem::path backend_executable;
  std::string backend_executable_digest;
  std::string launch_arguments_digest;
  std::string source_module_digest;
  SecretString binding_token;
};

// One started instance. Dropping it closes the desktop's ends of the child's
// standard streams, stops and joins the log drain and drops the lease; it
// never signals the process (stopping is lifecycle::stop_managed_service).
struct ManagedService {
  std::string receipt;
  std::string endpoint;
  std::optional<SourceBackendLaunchBinding> source_binding;
  std::optional<managed_process_lease::ManagedProcessLease> lease;
  // The direct child: the supervisor of a worker kind, the program itself
  // for the others. It leads the instance's process group.
  runtime::controller::ChildProcess child;
  std::optional<process_logs::ProcessLogDrain> log_drain;
  pid_t process_group = 0;
  // The program's own process: the attested worker under a supervisor,
  // otherwise the child.
  pid_t program_pid = 0;

  ManagedService() = default;
  ManagedService(ManagedService&&) noexcept = default;
  ManagedService& operator=(ManagedService&&) noexcept = default;
  ManagedService(const ManagedService&) = delete;
  ManagedService& operator=(const ManagedService&) = delete;
  ~ManagedService() = default;

  // The raw wait status once the child has exited (reaped or not), nothing
  // while it runs; "managed_stt_status_unavailable" when it cannot be asked.
  [[nodiscard]] Result<std::optional<int>> exit_status();
};

// The GPU memory claimed for one instance ("pending" while it loads,
// "resident" once marked ready).
using ManagedGpuReservation = GpuReservationEntry;

// A model worker's bearer token and the scope of its HTTP authority.
struct ManagedWorkerHttpAuthority {
  SecretString token;
  json::Value authority;  // keys written sorted
  bool retiring = false;

  // The scope's "pid" when it is a 32-bit number.
  [[nodiscard]] std::optional<std::uint32_t> pid() const noexcept;
};

// A GPU residency sample: measured bytes or unmeasured, and whether the
// measurement is verified.
struct GpuSample {
  std::optional<std::uint64_t> measured_bytes;
  bool verified = false;
};

// The checked memory figures of a preparation report.
struct ValidatedPreparationMemory {
  std::optional<std::uint64_t> resident_gpu_bytes;
  std::optional<std::uint64_t> total_kv_tokens;
  std::string capacity_kind;
  std::string workload_scope;
  std::uint64_t peak_gpu_bytes = 0;
  // The report's byte figure (its peak), from which the headroom is derived
  // again once the worker's own residency is measured.
  std::uint64_t report_bytes = 0;
  // Peak minus resident, or the reserved ceiling without a resident figure.
  std::uint64_t headroom_bytes = 0;
  // What the reservation still claims once resident: the headroom.
  std::uint64_t retained_gpu_bytes = 0;
  bool full_gpu = false;
  bool physical_device_verified = false;
  GpuSample residency;
  bool gpu_verified = false;
};

enum class PreparationPhase : std::uint8_t { profiling = 0, prepared = 1, promoted = 2, retiring = 3 };

// The opaque launch records of the model preparation (they live with it).
class PreparedPythonLaunch {
 public:
  virtual ~PreparedPythonLaunch() = default;
  // The argument list the worker is started with in place of the request's,
  // when qualification rewrote it.
  [[nodiscard]] virtual const std::vector<std::string>* arguments() const noexcept { return nullptr; }
};
class AppPythonSource {
 public:
  virtual ~AppPythonSource() = default;
};

struct ManagedModelPreparation {
  ServiceKind kind = ServiceKind::llama;
  PreparationPhase phase = PreparationPhase::profiling;
  ManagedPreparationRequest request;
  std::string gpu_device;
  // The preparation authority document without its token; its "worker"
  // member is the worker authority's scope with "receipt" and "pid".
  json::Value document;
  SecretString signing_key;
  std::optional<ManagedService> candidate;
  std::optional<std::string> incumbent_receipt;
  std::optional<std::string> report_json;
  std::optional<std::string> report_digest;
  std::optional<ValidatedPreparationMemory> memory;
  std::uint64_t fallback_headroom_bytes = 0;
  // From the launch: GPU bytes kept free beside the model, and the ceiling
  // on the memory in use.
  std::uint64_t safety_margin_bytes = 0;
  std::optional<std::uint64_t> configured_limit_bytes;
  std::chrono::steady_clock::time_point deadline{};

  // The document's "worker" object, when there is one.
  [[nodiscard]] const json::Value* worker() const noexcept;
  // Its "receipt" when that is a string.
  [[nodiscard]] const std::string* worker_receipt() const noexcept;
};

struct ExitRecord {
  ServiceKind kind = ServiceKind::backend;
  std::optional<int> exit_code;
};

// The table of one runtime session, behind the services lock.
struct ManagedServices {
  // The system-one actor keeps its job table and runtime here, under the
  // same lock.
  std::any system_one_state;
  std::vector<std::thread> system_one_threads;
  std::array<std::optional<ManagedService>, kServiceKindCount> incumbents;
  std::vector<std::pair<ServiceKind, ManagedService>> extras;
  std::map<std::string, ExitRecord> exited;
  std::map<std::string, ManagedGpuReservation> gpu_reservations;
  std::optional<std::filesystem::path> model_engines_directory;
  std::map<std::string, std::shared_ptr<PreparedPythonLaunch>> prepared_launches;
  std::vector<ManagedService> stranded;
  std::map<std::string, ManagedModelPreparation> preparations;
  std::map<std::string, ManagedWorkerHttpAuthority> worker_authorities;
  std::map<std::string, GpuSample> promotion_samples;
  std::map<std::string, managed_lifetime_unix::WorkerIdentity> worker_identities;
  bool teardown_unconfirmed = false;
  // Written by the bridge: the launch a packaged start is waiting to hand
  // to the backend, and the verified application Python source.
  std::optional<runtime::controller::RuntimeLaunchSpec> pending_launch_spec;
  std::shared_ptr<AppPythonSource> app_python_source;

  ManagedServices() = default;
  ManagedServices(const ManagedServices&) = delete;
  ManagedServices& operator=(const ManagedServices&) = delete;
  ManagedServices(ManagedServices&&) = default;
  ManagedServices& operator=(ManagedServices&&) = default;
  ~ManagedServices();

  // Stores a newly launched instance: the empty incumbent slot, else the
  // extras (kinds that keep them), else in place of the incumbent record.
  void place(ServiceKind kind, ManagedService instance);
  // The incumbent with this receipt, else the first extra of the kind.
  [[nodiscard]] ManagedService* instance_mut(ServiceKind kind, std::string_view receipt);
  [[nodiscard]] std::optional<std::size_t> extra_index(ServiceKind kind, std::string_view receipt) const;
  // The incumbent's receipt first, then the extras of the kind in order.
  [[nodiscard]] std::vector<std::string> instance_receipts(ServiceKind kind) const;
  // The receipt of the instance that serves the kind for the model.
  [[nodiscard]] std::optional<std::string> incumbent_for(ServiceKind kind, std::string_view model_id) const;
  // Whether any incumbent or extra was started with exactly this endpoint.
  [[nodiscard]] bool endpoint_is_owned(std::string_view endpoint) const;

  [[nodiscard]] std::optional<ManagedService>& incumbent(ServiceKind kind) {
    return incumbents[kind_index(kind)];
  }
};

// Adds without wrapping past 2^64 - 1.
[[nodiscard]] constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// The bytes a reservation still holds: the required bytes while pending,
// the retained bytes afterwards.
[[nodiscard]] std::uint64_t pending_bytes_of(const ManagedGpuReservation& reservation) noexcept;

}  // namespace kelto::runtime_control::managed
