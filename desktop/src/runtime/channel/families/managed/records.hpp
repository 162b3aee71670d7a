#pragma once

// The records the model-preparation side of the supervisor reads strictly
// (unknown and repeated keys refused, every required key present): the
// preparation report with its request and memory profile, the manifest of
// the application's Python worker sources, and the binding of a system-one
// job to its requester and engine. What their values must mean is checked by
// the model preparation and the system-one actor.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kelto_core/json.hpp"
#include "kelto_core/record.hpp"
#include "kelto_core/result.hpp"
#include "runtime/channel/families/managed/wire_payloads.hpp"

namespace kelto::runtime_control::managed {

inline constexpr std::string_view kPreparationContract = "kelto.managed_engine_preparation.v1";
// The one model the system-one engine serves.
inline constexpr std::string_view kSystemOneModelId = "norrel-flash";

struct PreparationProfile {
  std::uint64_t peak_gpu_bytes = 0;
  std::optional<std::uint64_t> resident_gpu_bytes;
  std::optional<std::uint64_t> total_kv_tokens;
  std::uint32_t max_parallel_requests = 0;
  std::string source;
  std::optional<std::uint64_t> context_buffer_bytes;
  std::string workload_scope;
  bool full_gpu = false;
  bool physical_device_verified = false;
  bool allocator_ceiling_enforced = false;
  std::string capacity_kind;

  using P = PreparationProfile;
  static constexpr auto keys = json::keys(
      json::required("peak_gpu_bytes", &P::peak_gpu_bytes), json::nullable("resident_gpu_bytes", &P::resident_gpu_bytes),
      json::nullable("total_kv_tokens", &P::total_kv_tokens),
      json::required("max_parallel_requests", &P::max_parallel_requests), json::required("source", &P::source),
      json::nullable("context_buffer_bytes", &P::context_buffer_bytes),
      json::required("workload_scope", &P::workload_scope), json::required("full_gpu", &P::full_gpu),
      json::required("physical_device_verified", &P::physical_device_verified),
      json::required("allocator_ceiling_enforced", &P::allocator_ceiling_enforced),
      json::required("capacity_kind", &P::capacity_kind));
};

struct PreparationEnvelope {
  std::string contract;
  ManagedPreparationRequest request;
  PreparationProfile profile;

  static constexpr auto keys = json::keys(json::required("contract", &PreparationEnvelope::contract),
                                          json::required("request", &PreparationEnvelope::request),
                                          json::required("profile", &PreparationEnvelope::profile));
};

struct FileRecord {
  std::string sha256;
  std::uint64_t size_bytes = 0;
  static constexpr auto keys =
      json::keys(json::required("sha256", &FileRecord::sha256), json::required("size_bytes", &FileRecord::size_bytes));
};

struct SourceManifest {
  std::uint32_t schema_version = 0;
  std::string import_root;
  std::map<std::string, FileRecord> files;  // a path given twice keeps the later record
  static constexpr auto keys = json::keys(json::required("schema_version", &SourceManifest::schema_version),
                                          json::required("import_root", &SourceManifest::import_root),
                                          json::required("files", &SourceManifest::files));
};

namespace system_one {

struct Owner {
  std::string profile_id;
  std::string account_id;
  std::string tenant_id;
  std::string workspace_id;
  static constexpr auto keys =
      json::keys(json::required("profile_id", &Owner::profile_id), json::required("account_id", &Owner::account_id),
                 json::required("tenant_id", &Owner::tenant_id), json::required("workspace_id", &Owner::workspace_id));
};

struct Binding {
  std::string receipt;
  Owner owner;
  std::string catalog_model_id;
  std::string model_id;
  std::string runtime_target;
  std::string runtime_generation;
  std::string execution_fingerprint;
  std::string purpose;
  static constexpr auto keys = json::keys(
      json::required("receipt", &Binding::receipt), json::required("owner", &Binding::owner),
      json::required("catalog_model_id", &Binding::catalog_model_id), json::required("model_id", &Binding::model_id),
      json::required("runtime_target", &Binding::runtime_target),
      json::required("runtime_generation", &Binding::runtime_generation),
      json::required("execution_fingerprint", &Binding::execution_fingerprint),
      json::required("purpose", &Binding::purpose));
};

// The binding as an object, or as an array of its eight values.
[[nodiscard]] Result<Binding> read_binding(const json::Value& value);

}  // namespace system_one

// Whether the request is acceptable: identifier and fingerprint forms, a
// known provider on its device, the context bounds of its purpose, 1 to 64
// parallel requests, a GPU ceiling below 2^63 and a finite time-out above 0
// and at most 900 seconds.
[[nodiscard]] bool validate(const ManagedPreparationRequest& request) noexcept;

// The typed reading of a report text: one envelope, nothing but white space
// after it, at most 128 levels deep.
[[nodiscard]] Result<PreparationEnvelope> read_preparation_report(std::string_view text);

// The manifest "managed-worker-sources.json" from its bytes; the whole input
// must be the record (object or array form).
[[nodiscard]] Result<SourceManifest> read_app_python_source_manifest(std::string_view bytes);

// The request as the compact document a candidate receives, keys in their
// declared order; a time-out that is not finite is written as null.
[[nodiscard]] std::string preparation_request_document(const ManagedPreparationRequest& request);

}  // namespace kelto::runtime_control::managed
