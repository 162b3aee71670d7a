// The service kinds, the rewrite of generic lifecycle codes per kind, the
// table's placement rules, and the payload records of the family.

#include <gtest/gtest.h>

#include "request_support.hpp"
#include "runtime/channel/families/managed/catalog.hpp"
#include "runtime/channel/families/managed/gpu_accounting.hpp"
#include "runtime/channel/families/managed/records.hpp"
#include "runtime/channel/protocol/wire_request.hpp"

namespace kelto::runtime_control::managed {
namespace {

using runtime_control::testing::expect_cases;
using runtime_control::testing::read_payload;
using runtime_control::testing::request;

TEST(ManagedCatalog, KindsAndTheirFacts) {
  const std::vector<std::string_view> names = {"backend",          "stt",          "tts",         "llama",
                                               "llama-embedding",  "llama-extractor", "llama-system-one",
                                               "llama-media",      "gateway-edge", "gateway-worker", "vault",
                                               "google-mcp",       "internet-mcp"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto kind = static_cast<ServiceKind>(i);
    EXPECT_EQ(kind_name(kind), names[i]);
    EXPECT_EQ(kind_named(names[i]), kind);
    EXPECT_EQ(is_gpu_kind(kind), i >= 1 && i <= 7) << names[i];
    EXPECT_EQ(worker_http_role(kind).has_value(), i >= 1 && i <= 7) << names[i];
    EXPECT_EQ(keeps_extras(kind), i == 1 || i == 2 || i == 3 || i == 7) << names[i];
    EXPECT_EQ(reads_secret_handoff(kind), i <= 9) << names[i];
  }
  EXPECT_EQ(worker_http_role(ServiceKind::llama_system_one)->lane, "system_one");
}

TEST(ManagedCatalog, ReasonCodeMapping) {
  struct Case {
    ServiceKind kind;
    std::string_view code;
    std::string_view mapped;
  };
  const std::vector<Case> cases = {
      {ServiceKind::llama_media, "managed_stt_exited", "managed_llama_exited"},
      {ServiceKind::stt, "managed_stt_exited", "managed_stt_exited"},
      {ServiceKind::vault, "managed_stt_process_group_parent_collision", "managed_vault_process_group_parent_collision"},
      {ServiceKind::tts, "managed_tts_exited", "managed_tts_exited"},
      {ServiceKind::backend, "managed_stt_exite", "managed_stt_exite"},
      {ServiceKind::vault, "managed_vault_ownership_lease_unavailable", "managed_vault_ownership_lease_unavailable"},
      {ServiceKind::backend, "managed_stt_endpoint_occupied", "managed_backend_endpoint_occupied"},
      {ServiceKind::gateway_edge, "managed_stt_log_unavailable", "managed_gateway_edge_log_unavailable"},
      {ServiceKind::gateway_worker, "managed_stt_already_running", "managed_gateway_worker_already_running"},
      {ServiceKind::google_mcp, "managed_stt_stopped", "managed_google_mcp_stopped"},
      {ServiceKind::internet_mcp, "managed_stt_receipt_invalid", "managed_internet_mcp_receipt_invalid"},
      {ServiceKind::llama_system_one, "managed_stt_process_group_signal_failed",
       "managed_llama_process_group_signal_failed"},
      {ServiceKind::llama, "MANAGED_STT_EXITED", "MANAGED_STT_EXITED"},
      {ServiceKind::llama, "runtime_control_poisoned", "runtime_control_poisoned"},
      {ServiceKind::tts, "managed_preparation_cancelled", "managed_preparation_cancelled"},
  };
  for (const auto& c : cases) EXPECT_EQ(map_reason(c.kind, c.code), c.mapped) << c.code;
}

ManagedService instance(std::string receipt, std::string endpoint = "e") {
  ManagedService service;
  service.receipt = std::move(receipt);
  service.endpoint = std::move(endpoint);
  return service;
}

TEST(ManagedCatalog, PlacementAndLookup) {
  ManagedServices table;
  table.place(ServiceKind::tts, instance("t1"));
  table.place(ServiceKind::tts, instance("t2", "http://127.0.0.1:2"));
  table.place(ServiceKind::vault, instance("v1"));
  table.place(ServiceKind::vault, instance("v2"));
  ASSERT_EQ(table.extras.size(), 1u);
  EXPECT_EQ(table.incumbent(ServiceKind::vault)->receipt, "v2");
  EXPECT_EQ(table.instance_receipts(ServiceKind::tts), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(table.instance_mut(ServiceKind::tts, "t2"), &table.extras[0].second);
  EXPECT_EQ(table.instance_mut(ServiceKind::stt, "t2"), nullptr);
  EXPECT_TRUE(table.endpoint_is_owned("http://127.0.0.1:2"));
  EXPECT_FALSE(table.endpoint_is_owned("http://127.0.0.1:2/"));

  // Extras without an incumbent are listed in insertion order.
  ManagedServices extras_only;
  extras_only.extras.emplace_back(ServiceKind::llama, instance("a"));
  extras_only.extras.emplace_back(ServiceKind::stt, instance("x"));
  extras_only.extras.emplace_back(ServiceKind::llama, instance("b"));
  EXPECT_EQ(extras_only.instance_receipts(ServiceKind::llama), (std::vector<std::string>{"a", "b"}));

  // The serving instance of a model is found through its reservation.
  table.place(ServiceKind::stt, instance("s1"));
  EXPECT_FALSE(table.incumbent_for(ServiceKind::stt, "model"));
  ManagedGpuReservation reservation;
  reservation.model_id = "model";
  table.gpu_reservations["s1"] = reservation;
  EXPECT_EQ(table.incumbent_for(ServiceKind::stt, "model"), "s1");
  EXPECT_EQ(table.incumbent_for(ServiceKind::vault, "ignored"), "v2");
}

TEST(ManagedCatalog, PendingBytesSaturate) {
  ManagedServices table;
  ManagedGpuReservation big;
  big.device_id = "MTL0";
  big.state = "pending";
  big.required_gpu_bytes = UINT64_MAX - 5;
  table.gpu_reservations["a"] = big;
  table.gpu_reservations["b"] = big;
  ManagedGpuReservation resident = big;
  resident.state = "resident";
  resident.retained_gpu_bytes = 7;
  table.gpu_reservations["c"] = resident;
  auto pending_on = [&](std::string device) {
    GpuCapacitySnapshot snapshot;
    snapshot.device_id = std::move(device);
    return gpu_accounting::pending_gpu_bytes_for_snapshot(table, snapshot);
  };
  EXPECT_EQ(pending_on("MTL0"), UINT64_MAX);
  EXPECT_EQ(pending_on("CUDA0"), 0u);
  table.gpu_reservations.erase("a");
  table.gpu_reservations.erase("b");
  EXPECT_EQ(pending_on("MTL0"), 7u);
}

const std::string kService =
    R"("executable":"/bin/srv","args":[],"env":{},"endpoint":"http://127.0.0.1:1","log_path":"/l")";
const std::string kAdmission =
    R"("model_id":"m","model_fingerprint":"f","engine_fingerprint":"e","context_window_tokens":4,)"
    R"("max_parallel_requests":1,"required_gpu_bytes":1,"safety_margin_bytes":0)";
const std::string kRequest =
    R"({"preparation_id":"p","model_id":"m","spec_fingerprint":"s","model_fingerprint":"f","engine_fingerprint":"e",)"
    R"("provider":"vllm","engine_version":"1","device_id":"CUDA0","context_window_tokens":1,"max_parallel_requests":1,)"
    R"("reserved_gpu_ceiling_bytes":1})";

TEST(ManagedPayloads, ReadingRules) {
  const std::string llama = kService + R"(,"gpu_device":"mps")";
  expect_cases({
      {"stop with unknown keys of any type", request("stop_tts", R"("receipt":"r","n":1,"s":"x","o":{},"z":null)"), true},
      {"stop without receipt", request("stop_tts"), false},
      {"stop receipt null", request("stop_tts", R"("receipt":null)"), false},
      {"stop receipt a number", request("stop_tts", R"("receipt":42)"), false},
      {"stop receipt twice", request("stop_tts", R"("receipt":"a","receipt":"b")"), false},
      {"stop receipt empty", request("stop_tts", R"("receipt":"")"), true},
      {"capital R", request("status_stt", R"("Receipt":"r")"), false},
      {"inventory with extra keys", request("stt_inventory", R"("receipt":"r","x":[1])"), true},
      {"admission null", request("start_stt", llama + R"(,"gpu_admission":null)"), true},
      {"admission a string", request("start_stt", llama + R"(,"gpu_admission":"x")"), false},
      {"admission with an extra key", request("start_stt", llama + R"(,"gpu_admission":{)" + kAdmission + R"(,"x":1})"), false},
      {"admission without model_id",
       request("start_stt", llama + R"(,"gpu_admission":{"model_fingerprint":"f","engine_fingerprint":"e",)"
                                    R"("context_window_tokens":4,"max_parallel_requests":1,"required_gpu_bytes":1,)"
                                    R"("safety_margin_bytes":0})"),
       false},
      {"retained null", request("start_stt", llama + R"(,"gpu_admission":{)" + kAdmission + R"(,"retained_gpu_bytes":null})"),
       false},
      {"parallel over 32 bits",
       request("start_llama", kService + R"(,"gpu_device":"mps","gpu_admission":{"model_id":"m","model_fingerprint":"f",)"
                                         R"("engine_fingerprint":"e","context_window_tokens":4,)"
                                         R"("max_parallel_requests":4294967296,"required_gpu_bytes":1,"safety_margin_bytes":0})"),
       false},
      {"context 1.0",
       request("start_llama", kService + R"(,"gpu_device":"mps","gpu_admission":{"model_id":"m","model_fingerprint":"f",)"
                                         R"("engine_fingerprint":"e","context_window_tokens":1.0,)"
                                         R"("max_parallel_requests":1,"required_gpu_bytes":1,"safety_margin_bytes":0})"),
       false},
      {"admission in its array form", request("start_tts", llama + R"(,"gpu_admission":["m","f","e",0,null,"speech",1,1,0])"), true},
      {"backend secret env null", request("start_backend", kService + R"(,"secret_env":null)"), false},
      {"backend with a gpu device", request("start_backend", kService + R"(,"gpu_device":7)"), true},
      {"llama without env", request("start_llama", R"("executable":"/e","args":[],"endpoint":"e","gpu_device":"g","log_path":"/l")"),
       false},
      {"preparation with an extra key",
       request("start_llama", llama + R"(,"preparation":{"request":)" + kRequest + R"(,"safety_margin_bytes":0,"safety_margin":1})"),
       false},
      {"preparation request with an extra key",
       request("start_llama", llama + R"(,"preparation":{"request":)" + kRequest.substr(0, kRequest.size() - 1) +
                                  R"(,"x":1},"safety_margin_bytes":0})"),
       false},
      {"negative safety margin",
       request("start_llama", llama + R"(,"preparation":{"request":)" + kRequest + R"(,"safety_margin_bytes":-1})"), false},
      {"stop_llama require_idle null", request("stop_llama", R"("receipt":"r","require_idle":null)"), false},
      {"promote without idle_verified", request("promote_model_preparation", R"("preparation_id":"p","receipt":"r")"),
       false},
      {"cancel with an extra key", request("cancel_model_preparation", R"("preparation_id":"p","receipt":"r","safety_margin":1)"),
       true},
      {"begin with binding null",
       request("system_one_begin", R"("contract":"c","binding":null,"request_id":"r","qualification_id":"q",)"
                                   R"("qualification_fingerprint":"f","timeout_ms":1,"request":{})"),
       true},
      {"begin timeout 1.5",
       request("system_one_begin", R"("contract":"c","binding":{},"request_id":"r","qualification_id":"q",)"
                                   R"("qualification_fingerprint":"f","timeout_ms":1.5,"request":{})"),
       false},
      {"qualify without payload", request("system_one_qualify", R"("contract":"c","binding":{})"), false},
      {"poll with a numeric request id", request("system_one_poll", R"("contract":"c","binding":{},"request_id":1)"), false},
      {"gpu capacity without device", request("gpu_capacity", R"("x":1)"), false},
      {"attestation backend pid over 32 bits",
       request("source_backend_attestation",
               R"("source_digest":"s","app_pid":2,"app_executable_sha256":"a","app_identity_digest":"i",)"
               R"("backend_pid":4294967296,"backend_executable_sha256":"b","launch_arguments_digest":"l")"),
       false},
  });

  auto admission = read_payload<payload::StartStt>(request("start_stt", llama + R"(,"gpu_admission":{)" + kAdmission + "}"));
  ASSERT_TRUE(admission.gpu_admission);
  EXPECT_EQ(admission.gpu_admission->capacity_kind, "full_context_requests");
  EXPECT_EQ(admission.gpu_admission->retained_gpu_bytes, 0u);
  EXPECT_FALSE(admission.gpu_admission->total_kv_tokens);
  auto prepared = read_payload<payload::StartLlama>(
      request("start_llama", llama + R"(,"preparation":{"request":)" + kRequest +
                                 R"(,"safety_margin_bytes":9223372036854775808,"configured_limit_bytes":null})"));
  ASSERT_TRUE(prepared.preparation);
  EXPECT_EQ(prepared.preparation->request.timeout_seconds, 180.0);
  EXPECT_EQ(prepared.preparation->request.purpose, "chat");
  EXPECT_FALSE(prepared.preparation->configured_limit_bytes);
  auto stop = read_payload<payload::StopLlama>(request("stop_llama", R"("receipt":"r")"));
  EXPECT_FALSE(stop.require_idle);
  EXPECT_FALSE(stop.lane);
  auto env = read_payload<payload::StartVault>(
      request("start_vault", R"("executable":"e","args":[],"env":{"A":"1","A":"2"},"endpoint":"e","log_path":"l",)"
                             R"("secret_env":{"K":"v"})"));
  EXPECT_EQ(env.env.at("A"), "2");
}

TEST(ManagedPayloads, PreparationRequestValidation) {
  ManagedPreparationRequest good{"0123456789abcdef0123456789abcdef", "norrel-flash+4bit", std::string(64, 'a'),
                                 std::string(64, 'b'), std::string(64, 'c'), "mlx_lm_custom", "0.1.2", "MTL0",
                                 32'768, 4, 1'000, 180, "chat"};
  EXPECT_TRUE(validate(good));
  auto changed = [&](auto edit) {
    auto r = good;
    edit(r);
    return validate(r);
  };
  EXPECT_FALSE(changed([](auto& r) { r.context_window_tokens = 32'767; }));
  EXPECT_TRUE(changed([](auto& r) { r.context_window_tokens = 32'767; r.purpose = "supporting"; }));
  EXPECT_TRUE(changed([](auto& r) { r.timeout_seconds = 900; }));
  EXPECT_FALSE(changed([](auto& r) { r.timeout_seconds = 900.5; }));
  EXPECT_FALSE(changed([](auto& r) { r.timeout_seconds = 0; }));
  EXPECT_FALSE(changed([](auto& r) { r.timeout_seconds = -1; }));
  EXPECT_FALSE(changed([](auto& r) { r.device_id = "CUDA0"; }));
  EXPECT_TRUE(changed([](auto& r) { r.provider = "vllm"; r.device_id = "CUDA0"; }));
  EXPECT_FALSE(changed([](auto& r) { r.preparation_id[0] = 'A'; }));
  EXPECT_FALSE(changed([](auto& r) { r.model_id = "a/b"; }));
  EXPECT_FALSE(changed([](auto& r) { r.max_parallel_requests = 65; }));
  EXPECT_FALSE(changed([](auto& r) { r.reserved_gpu_ceiling_bytes = 9'223'372'036'854'775'808ull; }));
  auto same = good;
  same.timeout_seconds = 180.0;
  EXPECT_EQ(same, good);
  same.engine_version = "0.1.3";
  EXPECT_FALSE(same == good);
  EXPECT_EQ(preparation_request_document(good),
            R"({"preparation_id":"0123456789abcdef0123456789abcdef","model_id":"norrel-flash+4bit","spec_fingerprint":")" +
                std::string(64, 'a') + R"(","model_fingerprint":")" + std::string(64, 'b') +
                R"(","engine_fingerprint":")" + std::string(64, 'c') +
                R"(","provider":"mlx_lm_custom","engine_version":"0.1.2","device_id":"MTL0","context_window_tokens":32768,)"
                R"("max_parallel_requests":4,"reserved_gpu_ceiling_bytes":1000,"timeout_seconds":180.0,"purpose":"chat"})");
}

TEST(ManagedRecords, StrictReaders) {
  const std::string profile =
      R"({"peak_gpu_bytes":10,"resident_gpu_bytes":null,"total_kv_tokens":null,"max_parallel_requests":1,"source":"s",)"
      R"("context_buffer_bytes":null,"workload_scope":"w","full_gpu":true,"physical_device_verified":true,)"
      R"("allocator_ceiling_enforced":false,"capacity_kind":"text_context"})";
  const std::string contract = R"("contract":"kelto.managed_engine_preparation.v1")";
  EXPECT_TRUE(read_preparation_report("{" + contract + R"(,"request":)" + kRequest + R"(,"profile":)" + profile + "}\n  "));
  EXPECT_FALSE(read_preparation_report("{" + contract + R"(,"request":)" + kRequest + "}"));
  std::string unknown = profile;
  unknown.insert(unknown.size() - 1, R"(,"x":1)");
  EXPECT_FALSE(read_preparation_report("{" + contract + R"(,"request":)" + kRequest + R"(,"profile":)" + unknown + "}"));
  std::string no_kind = R"({"peak_gpu_bytes":10,"max_parallel_requests":1,"source":"s","workload_scope":"w",)"
                        R"("full_gpu":true,"physical_device_verified":true,"allocator_ceiling_enforced":false})";
  EXPECT_FALSE(read_preparation_report("{" + contract + R"(,"request":)" + kRequest + R"(,"profile":)" + no_kind + "}"));

  auto manifest = read_app_python_source_manifest(
      R"({"schema_version":1,"import_root":"lib","files":{"a.py":{"sha256":"x","size_bytes":1},"a.py":{"sha256":"y","size_bytes":2}}})"
      "\n  ");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->files.at("a.py").sha256, "y");
  EXPECT_FALSE(read_app_python_source_manifest(R"({"schema_version":1,"import_root":"lib","files":{},"comment":"x"})"));
  EXPECT_FALSE(read_app_python_source_manifest(R"({"schema_version":1,"import_root":"lib","files":{}} {})"));
  EXPECT_TRUE(read_app_python_source_manifest(R"([1,"lib",{}])"));

  const std::string owner = R"({"profile_id":"p","account_id":"a","tenant_id":"t","workspace_id":"w"})";
  auto binding = [&](std::string generation, std::string extra = "", std::string owner_text = "") {
    std::string text = R"({"receipt":"r","owner":)" + (owner_text.empty() ? owner : owner_text) +
                       R"(,"catalog_model_id":"c","model_id":"m","runtime_target":"t","runtime_generation":)" + generation +
                       R"(,"execution_fingerprint":"e")" + extra + "}";
    return system_one::read_binding(*json::parse(text));
  };
  EXPECT_FALSE(binding(R"("3")"));  // no purpose
  EXPECT_TRUE(binding(R"("3")", R"(,"purpose":"p")"));
  EXPECT_FALSE(binding("3", R"(,"purpose":"p")"));
  EXPECT_FALSE(binding(R"("3")", R"(,"purpose":"p")", R"({"profile_id":"p","account_id":"a","tenant_id":"t","workspace_id":"w","x":1})"));
  EXPECT_TRUE(system_one::read_binding(*json::parse(R"(["r",["p","a","t","w"],"c","m","t","g","e","p"])")));
  EXPECT_FALSE(system_one::read_binding(*json::parse(R"(["r",["p","a","t","w"],"c","m","t","g","e","p","x"])")));
}

}  // namespace
}  // namespace kelto::runtime_control::managed
