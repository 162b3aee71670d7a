#pragma once

// Requests and reports of model preparations as a worker would send them:
// one good request per role and the report that fits it, written as the
// worker writes them (request and profile with every key, in order).

#include <cstdint>
#include <string>

#include "kelto_core/json.hpp"
#include "runtime/channel/families/managed/catalog.hpp"
#include "runtime/channel/families/managed/records.hpp"

namespace kelto::runtime_control::managed::testing {

inline constexpr std::uint64_t kMiB = 1ull << 20;
inline constexpr std::uint64_t kGiBytes = 1ull << 30;

inline ManagedPreparationRequest prepared_request(ServiceKind kind) {
  ManagedPreparationRequest r;
  r.preparation_id = "0123456789abcdef0123456789abcdef";
  r.model_id = "quill-7b+4bit";
  r.spec_fingerprint = std::string(64, 'a');
  r.model_fingerprint = std::string(64, 'b');
  r.engine_fingerprint = std::string(64, 'c');
  r.provider = "mlx_lm_custom";
  r.engine_version = "0.4.1";
  r.device_id = "MTL0";
  r.context_window_tokens = 32'768;
  r.max_parallel_requests = 2;
  r.reserved_gpu_ceiling_bytes = 8 * kGiBytes;
  r.timeout_seconds = 180.0;
  r.purpose = "chat";
  switch (kind) {
    case ServiceKind::llama_embedding:
      r.provider = "mlx_embedding_custom";
      r.purpose = "supporting";
      r.context_window_tokens = 8'192;
      r.max_parallel_requests = 4;
      break;
    case ServiceKind::llama_extractor:
      r.purpose = "supporting";
      r.context_window_tokens = 4'096;
      break;
    case ServiceKind::llama_system_one:
      r.model_id = std::string(kSystemOneModelId);
      r.provider = "mlx_vlm_custom";
      r.purpose = "supporting";
      r.context_window_tokens = 16'384;
      r.max_parallel_requests = 1;
      break;
    default: break;
  }
  return r;
}

// The profile a worker of the request's role reports: 4 GiB peak, 3 GiB
// resident, exactly the key-value capacity the request needs.
inline json::Value fitting_profile(const ManagedPreparationRequest& r) {
  const bool decision = r.model_id == kSystemOneModelId && r.provider == "mlx_vlm_custom";
  const bool embedding = r.provider == "mlx_embedding_custom";
  json::Value p = json::Object{};
  p.push("peak_gpu_bytes", 4 * kGiBytes);
  p.push("resident_gpu_bytes", 3 * kGiBytes);
  p.push("total_kv_tokens", decision || embedding ? json::Value()
                                                  : json::Value(r.context_window_tokens * r.max_parallel_requests));
  p.push("max_parallel_requests", static_cast<std::uint64_t>(r.max_parallel_requests));
  p.push("source", decision    ? "mlx_vozu_decision_profile_v1"
                   : embedding ? "mlx_embedding_native_profile_v1"
                               : "mlx_allocator_context_profile_v1");
  p.push("context_buffer_bytes", decision || embedding ? json::Value() : json::Value(256 * kMiB));
  p.push("workload_scope", "engine_maximum_shapes");
  p.push("full_gpu", true);
  p.push("physical_device_verified", true);
  p.push("allocator_ceiling_enforced", false);
  p.push("capacity_kind", decision ? "decision_joint" : embedding ? "stateless_input" : "full_context_requests");
  return p;
}

inline json::Value report_of(const ManagedPreparationRequest& r, json::Value profile) {
  json::Value report = json::Object{};
  report.push("contract", std::string(kPreparationContract));
  report.push("request", *json::parse(preparation_request_document(r)));
  report.push("profile", std::move(profile));
  return report;
}

inline json::Value fitting_report(const ManagedPreparationRequest& r) { return report_of(r, fitting_profile(r)); }

}  // namespace kelto::runtime_control::managed::testing
