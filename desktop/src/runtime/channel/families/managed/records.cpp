#include "runtime/channel/families/managed/records.hpp"

#include <cmath>

#include "kelto_core/text.hpp"

namespace kelto::runtime_control::managed {

namespace {

using text::lower_hex;

// Letters, digits, "+", "-", ".", ":" and "_" ("+" is allowed in model
// identifiers).
bool identifier(std::string_view text, std::size_t max) {
  if (text.empty() || text.size() > max) return false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '-' || c == '.' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool validate(const ManagedPreparationRequest& r) noexcept {
  if (!lower_hex(r.preparation_id, 32) || !identifier(r.model_id, 256)) return false;
  if (!lower_hex(r.spec_fingerprint, 64) || !lower_hex(r.model_fingerprint, 64) ||
      !lower_hex(r.engine_fingerprint, 64)) {
    return false;
  }
  const bool vllm = r.provider == "vllm";
  if (!vllm && r.provider != "mlx_lm_custom" && r.provider != "mlx_vlm_custom" &&
      r.provider != "mlx_embedding_custom") {
    return false;
  }
  if (!identifier(r.engine_version, 64)) return false;
  if (r.device_id != (vllm ? "CUDA0" : "MTL0")) return false;
  if (r.purpose != "chat" && r.purpose != "supporting") return false;
  const std::uint64_t min_context = r.purpose == "chat" ? 32'768 : 1;
  if (r.context_window_tokens < min_context || r.context_window_tokens > 2'000'000) return false;
  if (r.max_parallel_requests < 1 || r.max_parallel_requests > 64) return false;
  if (r.reserved_gpu_ceiling_bytes < 1 || r.reserved_gpu_ceiling_bytes > 9'223'372'036'854'775'807ull) return false;
  if (!std::isfinite(r.timeout_seconds) || r.timeout_seconds <= 0 || r.timeout_seconds > 900) return false;
  return true;
}

Result<PreparationEnvelope> read_preparation_report(std::string_view text) {
  return json::read_text<PreparationEnvelope>(text, json::ParseOptions{.max_depth = 128});
}

Result<SourceManifest> read_app_python_source_manifest(std::string_view bytes) {
  auto value = KELTO_TRY(json::parse(bytes));
  SourceManifest manifest;
  auto status = json::Codec<SourceManifest>::read(value, manifest);
  value.wipe();
  if (!status) return std::unexpected(status.error());
  return manifest;
}

namespace system_one {

Result<Binding> read_binding(const json::Value& value) {
  json::Value copy = value;
  Binding binding;
  KELTO_TRY_STATUS(json::Codec<Binding>::read(copy, binding));
  return binding;
}

}  // namespace system_one

std::string preparation_request_document(const ManagedPreparationRequest& r) {
  json::Value doc = json::Object{};
  doc.push("preparation_id", r.preparation_id);
  doc.push("model_id", r.model_id);
  doc.push("spec_fingerprint", r.spec_fingerprint);
  doc.push("model_fingerprint", r.model_fingerprint);
  doc.push("engine_fingerprint", r.engine_fingerprint);
  doc.push("provider", r.provider);
  doc.push("engine_version", r.engine_version);
  doc.push("device_id", r.device_id);
  doc.push("context_window_tokens", r.context_window_tokens);
  doc.push("max_parallel_requests", static_cast<std::uint64_t>(r.max_parallel_requests));
  doc.push("reserved_gpu_ceiling_bytes", r.reserved_gpu_ceiling_bytes);
  doc.push("timeout_seconds", std::isfinite(r.timeout_seconds) ? json::Value(r.timeout_seconds) : json::Value());
  doc.push("purpose", r.purpose);
  return json::write(doc);
}

}  // namespace kelto::runtime_control::managed
