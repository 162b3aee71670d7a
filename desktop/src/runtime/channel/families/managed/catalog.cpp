#include "runtime/channel/families/managed/catalog.hpp"

#include "kelto_core/env.hpp"

#include <sys/wait.h>

#include <array>

namespace kelto::runtime_control {

Result<std::string_view> llama_service_kind(std::optional<std::string_view> lane) {
  std::string name = "main";
  if (lane) {
    auto trimmed = trim_unicode_whitespace(*lane);
    if (!trimmed) return fail("runtime_control_request_invalid");
    name = std::move(*trimmed);
  }
  if (name == "main") return std::string_view("llama");
  if (name == "media") return std::string_view("llama-media");
  if (name == "embedding") return std::string_view("llama-embedding");
  if (name == "extractor") return std::string_view("llama-extractor");
  if (name == "system_one") return std::string_view("llama-system-one");
  return fail("runtime_control_request_invalid");
}

}  // namespace kelto::runtime_control

namespace kelto::runtime_control::managed {

namespace {

struct KindFacts {
  std::string_view name;
  std::string_view prefix;
  std::optional<WorkerHttpRole> role;
  bool extras;
  bool gpu;
  bool handoff;
};

constexpr std::array<KindFacts, kServiceKindCount> kFacts = {{
    {"backend", "managed_backend_", std::nullopt, false, false, true},
    {"stt", "managed_stt_", WorkerHttpRole{"stt", "main"}, true, true, true},
    {"tts", "managed_tts_", WorkerHttpRole{"tts", "main"}, true, true, true},
    {"llama", "managed_llama_", WorkerHttpRole{"llama", "main"}, true, true, true},
    {"llama-embedding", "managed_llama_", WorkerHttpRole{"llama", "embedding"}, false, true, true},
    {"llama-extractor", "managed_llama_", WorkerHttpRole{"llama", "extractor"}, false, true, true},
    {"llama-system-one", "managed_llama_", WorkerHttpRole{"llama", "system_one"}, false, true, true},
    {"llama-media", "managed_llama_", WorkerHttpRole{"llama", "media"}, true, true, true},
    {"gateway-edge", "managed_gateway_edge_", std::nullopt, false, false, true},
    {"gateway-worker", "managed_gateway_worker_", std::nullopt, false, false, true},
    {"vault", "managed_vault_", std::nullopt, false, false, false},
    {"google-mcp", "managed_google_mcp_", std::nullopt, false, false, false},
    {"internet-mcp", "managed_internet_mcp_", std::nullopt, false, false, false},
}};

constexpr std::array<std::string_view, 21> kLifecycleSuffixes = {
    "process_group_signal_failed",
    "process_group_invalid",
    "process_group_parent_collision",
    "process_group_not_owned",
    "stop_failed",
    "stopped",
    "running",
    "exited",
    "not_running",
    "status_unavailable",
    "receipt_invalid",
    "launch_failed",
    "log_unavailable",
    "endpoint_invalid",
    "log_path_invalid",
    "gpu_device_invalid",
    "executable_invalid",
    "environment_invalid",
    "arguments_invalid",
    "already_running",
    "endpoint_occupied",
};

constexpr std::string_view kGenericPrefix = "managed_stt_";

// The family's code when `code` is exactly a generic lifecycle code.
std::string rewrite(std::string_view prefix, std::string_view code) {
  if (code.starts_with(kGenericPrefix)) {
    std::string_view suffix = code.substr(kGenericPrefix.size());
    for (std::string_view known : kLifecycleSuffixes) {
      if (suffix == known) return std::string(prefix) + std::string(suffix);
    }
  }
  return std::string(code);
}

}  // namespace

std::string_view kind_name(ServiceKind kind) noexcept { return kFacts[kind_index(kind)].name; }

std::optional<ServiceKind> kind_named(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kFacts.size(); ++i) {
    if (kFacts[i].name == name) return static_cast<ServiceKind>(i);
  }
  return std::nullopt;
}

std::optional<WorkerHttpRole> worker_http_role(ServiceKind kind) noexcept { return kFacts[kind_index(kind)].role; }
bool is_gpu_kind(ServiceKind kind) noexcept { return kFacts[kind_index(kind)].gpu; }
bool keeps_extras(ServiceKind kind) noexcept { return kFacts[kind_index(kind)].extras; }
bool reads_secret_handoff(ServiceKind kind) noexcept { return kFacts[kind_index(kind)].handoff; }
std::string_view code_prefix(ServiceKind kind) noexcept { return kFacts[kind_index(kind)].prefix; }

std::string map_reason(ServiceKind kind, std::string_view code) { return rewrite(code_prefix(kind), code); }

bool receipts_equal(std::string_view a, std::string_view b) noexcept { return constant_time_equal(a, b); }

std::optional<int> exit_code_of(int wait_status) noexcept {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  return std::nullopt;
}

Result<std::optional<int>> ManagedService::exit_status() {
  auto state = runtime::controller::peek_root(child);
  if (!state) return fail("managed_stt_status_unavailable");
  if (state->kind == runtime::controller::RootState::Kind::running) return std::optional<int>{};
  return std::optional<int>(state->status);
}

std::optional<std::uint32_t> ManagedWorkerHttpAuthority::pid() const noexcept {
  const json::Value* value = authority.find("pid");
  auto number = value != nullptr ? value->to_u64() : std::nullopt;
  if (!number || *number >= (1ull << 32)) return std::nullopt;
  return static_cast<std::uint32_t>(*number);
}

const json::Value* ManagedModelPreparation::worker() const noexcept {
  const json::Value* w = document.find("worker");
  return (w != nullptr && w->is_object()) ? w : nullptr;
}

const std::string* ManagedModelPreparation::worker_receipt() const noexcept {
  const json::Value* w = worker();
  if (w == nullptr) return nullptr;
  const json::Value* r = w->find("receipt");
  return (r != nullptr && r->is_string()) ? &r->as_string() : nullptr;
}

ManagedServices::~ManagedServices() {
  for (auto& thread : system_one_threads) {
    if (!thread.joinable()) continue;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

void ManagedServices::place(ServiceKind kind, ManagedService instance) {
  auto& slot = incumbent(kind);
  if (!slot) {
    slot.emplace(std::move(instance));
  } else if (keeps_extras(kind)) {
    extras.emplace_back(kind, std::move(instance));
  } else {
    // The replaced record goes without its process being signalled.
    slot.emplace(std::move(instance));
  }
}

ManagedService* ManagedServices::instance_mut(ServiceKind kind, std::string_view receipt) {
  auto& slot = incumbent(kind);
  if (slot && receipts_equal(slot->receipt, receipt)) return &*slot;
  if (auto index = extra_index(kind, receipt)) return &extras[*index].second;
  return nullptr;
}

std::optional<std::size_t> ManagedServices::extra_index(ServiceKind kind, std::string_view receipt) const {
  for (std::size_t i = 0; i < extras.size(); ++i) {
    if (extras[i].first == kind && receipts_equal(extras[i].second.receipt, receipt)) return i;
  }
  return std::nullopt;
}

std::vector<std::string> ManagedServices::instance_receipts(ServiceKind kind) const {
  std::vector<std::string> receipts;
  if (const auto& slot = incumbents[kind_index(kind)]) receipts.push_back(slot->receipt);
  for (const auto& [extra_kind, instance] : extras) {
    if (extra_kind == kind) receipts.push_back(instance.receipt);
  }
  return receipts;
}

std::optional<std::string> ManagedServices::incumbent_for(ServiceKind kind, std::string_view model_id) const {
  if (!keeps_extras(kind)) {
    const auto& slot = incumbents[kind_index(kind)];
    return slot ? std::optional<std::string>(slot->receipt) : std::nullopt;
  }
  for (const auto& receipt : instance_receipts(kind)) {
    auto reservation = gpu_reservations.find(receipt);
    if (reservation != gpu_reservations.end() && reservation->second.model_id == model_id) return receipt;
  }
  return std::nullopt;
}

bool ManagedServices::endpoint_is_owned(std::string_view endpoint) const {
  for (const auto& slot : incumbents) {
    if (slot && slot->endpoint == endpoint) return true;
  }
  for (const auto& [kind, instance] : extras) {
    if (instance.endpoint == endpoint) return true;
  }
  return false;
}

std::uint64_t pending_bytes_of(const ManagedGpuReservation& reservation) noexcept {
  return reservation.state == "pending" ? reservation.required_gpu_bytes : reservation.retained_gpu_bytes;
}

}  // namespace kelto::runtime_control::managed
