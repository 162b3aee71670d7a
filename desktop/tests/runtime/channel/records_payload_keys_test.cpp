#include <gtest/gtest.h>

#include <string>

#include "request_support.hpp"
#include "runtime/channel/families/durable/durable_records.hpp"
#include "runtime/channel/families/managed/wire_payloads.hpp"
#include "runtime/channel/protocol/wire_request.hpp"

namespace kelto::runtime_control {
namespace {

using testing::expect_cases;
using testing::read_payload;
using testing::request;

const std::string kService = R"("executable":"/bin/srv","args":["-v"],"env":{"A":"1"},"endpoint":"127.0.0.1:1","log_path":"l")";

TEST(RecordsManagedKeys, ServiceStartsAndModelOperations) {
  const std::string attestation =
      R"("source_digest":"s","app_executable_sha256":"a","app_identity_digest":"i","backend_pid":2,)"
      R"("backend_executable_sha256":"b","launch_arguments_digest":"l")";
  const std::string begin =
      R"("contract":"c","request_id":"r","qualification_id":"q","qualification_fingerprint":"f","timeout_ms":5,"request":{})";
  expect_cases({
      {"backend without secret env", request("start_backend", kService), true},
      {"vault ignores a secret env", request("start_vault", kService + R"(,"secret_env":{"K":"v"})"), true},
      {"stt without gpu device", request("start_stt", kService), false},
      {"stt gpu admission null", request("start_stt", kService + R"(,"gpu_device":"0","gpu_admission":null)"), true},
      {"tts gpu admission an object",
       request("start_tts", kService + R"(,"gpu_device":"0","gpu_admission":{"model_id":"m","model_fingerprint":"f",)"
                                       R"("engine_fingerprint":"e","context_window_tokens":0,"max_parallel_requests":1,)"
                                       R"("required_gpu_bytes":1,"safety_margin_bytes":0})"),
       true},
      {"tts gpu admission with a key it does not declare",
       request("start_tts", kService + R"(,"gpu_device":"0","gpu_admission":{"b":1})"), false},
      {"llama with only the required keys", request("start_llama", kService + R"(,"gpu_device":"0")"), true},
      {"llama lane a number", request("start_llama", kService + R"(,"gpu_device":"0","lane":1)"), false},
      {"edge listener null", request("start_gateway_edge", kService + R"(,"listener_endpoint":null)"), true},
      {"endpoint twice", request("start_google_mcp", kService + R"(,"endpoint":"127.0.0.1:1")"), false},
      {"env value not text", request("start_internet_mcp", R"("executable":"e","args":[],"env":{"A":1},"endpoint":"e","log_path":"l")"),
       false},
      {"args null", request("start_gateway_worker", R"("executable":"e","args":null,"env":{},"endpoint":"e","log_path":"l")"),
       false},
      {"binding null", request("system_one_begin", begin + R"(,"binding":null)"), true},
      {"binding missing", request("system_one_begin", begin), false},
      {"attestation with an unknown key", request("source_backend_attestation", attestation + R"(,"app_pid":1,"recipient_key_id":"k")"),
       true},
      {"attestation pid negative", request("source_backend_attestation", attestation + R"(,"app_pid":-1)"), false},
      {"attestation pid over 32 bits", request("source_backend_attestation", attestation + R"(,"app_pid":4294967296)"), false},
  });

  auto backend = read_payload<payload::StartBackend>(request("start_backend", kService));
  EXPECT_TRUE(backend.secret_env.empty());
  auto with_secret = read_payload<payload::StartGatewayEdge>(
      request("start_gateway_edge", kService + R"(,"secret_env":{"TOKEN":"a","TOKEN":"b"})"));
  ASSERT_EQ(with_secret.secret_env.size(), 1u);
  EXPECT_EQ(with_secret.secret_env.at("TOKEN").reveal(), "b");
  EXPECT_FALSE(with_secret.listener_endpoint);
  auto llama = read_payload<payload::StartLlama>(request("start_llama", kService + R"(,"gpu_device":"0")"));
  EXPECT_FALSE(llama.lane);
  EXPECT_FALSE(llama.preparation);
  auto one = read_payload<payload::SystemOneBegin>(request("system_one_begin", begin + R"(,"binding":{"b":1,"a":2})"));
  // A JSON value is held as a map: members in key order.
  EXPECT_EQ(json::write(one.binding), R"({"a":2,"b":1})");
}

TEST(RecordsDurableKeys, DurableGatewayAndRelayPayloads) {
  const std::string outcome =
      R"("database_path":"d","tenant_id":"t","workspace_id":"w","wake_up_id":"u","wake_up_run_id":"r","worker_id":"k",)"
      R"("lease_token":"lt","now":"n","attempt_number":1,"status":"s","wake_up_status":"ws")";
  const std::string relay =
      R"("account_id":"a","tenant_id":"t","workspace_id":"w","device_id":"d","host_id":"h","recipient_key_id":"k")";
  const std::string admit = R"("connection_id":"c","tenant_id":"t","workspace_id":"w","gateway_session_id":"g")";
  expect_cases({
      {"admit without capabilities", request("gateway_admit", admit), true},
      {"admit capabilities null", request("gateway_admit", admit + R"(,"client_capabilities":null)"), false},
      {"admit client kind null", request("gateway_admit", admit + R"(,"client_kind":null)"), true},
      {"relay generation null", request("relay_check", relay + R"(,"binding_generation":null)"), true},
      {"relay generation negative", request("relay_bind", relay + R"(,"binding_generation":-1)"), false},
      {"claim ignores an extra key", request("durable_cancellation_claim", R"("run_id":"r","expected_state_version":1,"committed":true)"),
       true},
      {"release without committed", request("durable_cancellation_release", R"("run_id":"r","expected_state_version":1)"), false},
      {"outcome with only its required keys", request("persist_wake_up_run_outcome", outcome), true},
      {"replay receipt as text",
       request("gateway_replay",
               R"("connection_id":"c","receipt_id":"7","tenant_id":"t","workspace_id":"w","gateway_session_id":"g","last_cursor":1)"),
       false},
      {"state version 1.0",
       request("validate_run_transition",
               R"("current_status":"a","target_status":"b","expected_state_version":1.0,"actual_state_version":1,"publication_committed":true)"),
       false},
      {"run id with a capital R", request("durable_scheduler_claim", R"("Run_id":"r","worker_id":"w")"), false},
      {"capabilities with extra keys", request("scheduled_contract_capabilities", R"("x":1,"y":[])"), true},
      {"guard", request("browser_guard", R"("execution_id":"e","request":{"actor":"agent"},"preflight_id":"p","approval_granted":false)"),
       true},
      {"guard request missing", request("browser_guard", R"("execution_id":"e","preflight_id":"p","approval_granted":false)"),
       false},
      {"guard request text", request("browser_guard", R"("execution_id":"e","request":"x","preflight_id":"p","approval_granted":false)"),
       false},
  });

  auto read = read_payload<payload::PersistWakeUpRunOutcome>(request("persist_wake_up_run_outcome", outcome));
  EXPECT_FALSE(read.retry_after_at);
  EXPECT_FALSE(read.trace_artifact_ref);
  EXPECT_EQ(read.lease_token.reveal(), "lt");
  auto gateway = read_payload<payload::GatewayAdmit>(request("gateway_admit", admit));
  EXPECT_TRUE(gateway.client_capabilities.empty());
  EXPECT_FALSE(gateway.client_kind);
  auto relay_read = read_payload<payload::RelayCheck>(request("relay_check", relay + R"(,"binding_generation":null)"));
  EXPECT_FALSE(relay_read.binding_generation);
}

}  // namespace
}  // namespace kelto::runtime_control
