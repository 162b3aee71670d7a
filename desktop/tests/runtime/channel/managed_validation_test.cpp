// The checks of a start request: each refusal through the control channel,
// and the rules behind them one by one.

#include <gtest/gtest.h>

#include "managed_support.hpp"
#include "runtime/channel/utility/loopback_url.hpp"
#include "runtime/channel/families/managed/validation.hpp"
#include "runtime/channel/families/managed/worker_authority.hpp"

namespace kelto::runtime_control::managed {
namespace {

using runtime_control::testing::reason_of;
using testing::endpoint_of;
using testing::free_port;
using testing::ManagedSession;
using testing::Start;

TEST(ManagedStartValidation, EachFailureIsRefusedInTheKindsFamily) {
  ManagedSession s;
  auto outside = s.dir() / "elsewhere";
  std::filesystem::create_directories(outside);
  std::filesystem::create_symlink(outside, s.logs() / "escape");
  const std::string log = s.log("v.log").string();
  const std::string endpoint = endpoint_of(free_port());
  auto base = [&] { return Start{.endpoint = endpoint, .log_path = log}; };

  struct Case {
    std::string name;
    std::string operation;
    Start start;
    std::string expected;
  };
  std::vector<Case> cases;
  auto add = [&](std::string name, std::string op, auto change, std::string expected) {
    Start start = base();
    if (op == "start_stt" || op == "start_tts" || op == "start_llama") start.extra = R"("gpu_device":"mps")";
    change(start);
    cases.push_back({std::move(name), std::move(op), std::move(start), std::move(expected)});
  };
  add("blank executable", "start_backend", [](Start& r) { r.executable = "  "; }, "managed_backend_executable_invalid");
  add("relative executable", "start_vault", [](Start& r) { r.executable = "bin/service"; }, "managed_vault_executable_invalid");
  add("missing executable", "start_stt", [](Start& r) { r.executable = "/nonexistent/service"; },
      "managed_stt_executable_invalid");
  add("directory as executable", "start_tts", [](Start& r) { r.executable = "/usr"; }, "managed_tts_executable_invalid");
  add("65 arguments", "start_internet_mcp", [](Start& r) { r.args.assign(65, "a"); },
      "managed_internet_mcp_arguments_invalid");
  add("empty argument", "start_llama", [](Start& r) { r.args = {"--port", ""}; }, "managed_llama_arguments_invalid");
  add("97 variables", "start_vault",
      [](Start& r) {
        for (int i = 0; i < 97; ++i) r.env["V" + std::to_string(i)] = "x";
      },
      "managed_vault_environment_invalid");
  add("name with a hyphen", "start_backend", [](Start& r) { r.env = {{"A-B", "1"}}; }, "managed_backend_environment_invalid");
  add("value of 16385 bytes", "start_gateway_worker", [](Start& r) { r.env = {{"A", std::string(16385, 'v')}}; },
      "managed_gateway_worker_environment_invalid");
  add("script lane prefix in lower case", "start_backend", [](Start& r) { r.env = {{"kelto_runtime_script_x", "1"}}; },
      "managed_backend_environment_invalid");
  add("token name for the vault", "start_vault", [](Start& r) { r.env = {{"MY_TOKEN_FILE", "1"}}; },
      "managed_vault_environment_invalid");
  add("policy token in a worker's env", "start_gateway_worker", [](Start& r) { r.env = {{"KELTO_RUNTIME_POLICY_TOKEN", "t"}}; },
      "managed_gateway_worker_environment_invalid");
  add("mode of another kind's list", "start_google_mcp", [](Start& r) { r.env = {{"KELTO_GOOGLE_OAUTH_MODE", "m"}}; },
      "managed_google_mcp_environment_invalid");
  add("endpoint without a port", "start_backend", [](Start& r) { r.endpoint = "http://127.0.0.1"; },
      "managed_backend_endpoint_invalid");
  add("endpoint on port 80", "start_vault", [](Start& r) { r.endpoint = "http://127.0.0.1:80"; },
      "managed_vault_endpoint_invalid");
  add("https endpoint", "start_stt", [](Start& r) { r.endpoint = "https://127.0.0.1:9000"; }, "managed_stt_endpoint_invalid");
  add("other loopback address", "start_tts", [](Start& r) { r.endpoint = "http://127.0.0.2:9000"; },
      "managed_tts_endpoint_invalid");
  add("three-letter device", "start_stt", [](Start& r) { r.extra = R"("gpu_device":"gpu")"; }, "managed_stt_gpu_device_invalid");
  add("empty device", "start_llama", [](Start& r) { r.extra = R"("gpu_device":"")"; }, "managed_llama_gpu_device_invalid");
  add("vulkan for speech", "start_tts", [](Start& r) { r.extra = R"("gpu_device":"vulkan:0")"; },
      "managed_tts_gpu_device_invalid");
  add("vulkan for the media lane", "start_llama", [](Start& r) { r.extra = R"("gpu_device":"vulkan:0","lane":"media")"; },
      "managed_llama_gpu_device_invalid");
  add("relative log path", "start_backend", [](Start& r) { r.log_path = "logs/v.log"; }, "managed_backend_log_path_invalid");
  add("log path outside the logs directory", "start_vault", [&](Start& r) { r.log_path = (outside / "v.log").string(); },
      "managed_vault_log_path_invalid");
  add("log path through a link out of it", "start_internet_mcp",
      [&](Start& r) { r.log_path = (s.logs() / "escape" / "v.log").string(); }, "managed_internet_mcp_log_path_invalid");
  add("log path in a missing directory", "start_backend", [&](Start& r) { r.log_path = (s.logs() / "no" / "v.log").string(); },
      "managed_backend_log_path_invalid");
  add("log path of 1025 bytes", "start_backend", [&](Start& r) { r.log_path = "/" + std::string(1024, 'l'); },
      "managed_backend_log_path_invalid");
  add("backend secret of the control lane", "start_backend",
      [](Start& r) { r.extra = R"("secret_env":{"KELTO_RUNTIME_CONTROL_TOKEN":"t"})"; }, "managed_backend_environment_invalid");
  add("backend secret in lower case", "start_backend",
      [](Start& r) { r.extra = R"("secret_env":{"kelto_local_api_token":"t"})"; }, "managed_backend_environment_invalid");
  add("empty secret value", "start_backend", [](Start& r) { r.extra = R"("secret_env":{"KELTO_LOCAL_API_TOKEN":""})"; },
      "managed_backend_environment_invalid");
  add("google without its signing key", "start_google_mcp", [](Start&) {}, "managed_google_mcp_environment_invalid");
  add("edge identity in another case", "start_gateway_edge",
      [](Start& r) {
        r.extra = R"("secret_env":{"KELTO_LOCAL_API_SERVICE_IDENTITY":"Wake_up","KELTO_LOCAL_API_SERVICE_TOKEN":"s",)"
                  R"("KELTO_LOCAL_API_TOKEN":"t","KELTO_MOBILE_ACCESS_TOKEN_SIGNING_KEY":"k"})";
      },
      "managed_gateway_edge_environment_invalid");
  add("widget token without its endpoint", "start_backend",
      [](Start& r) { r.extra = R"("secret_env":{"KELTO_CONNECTOR_WIDGET_NATIVE_TOKEN":"t"})"; },
      "managed_backend_environment_invalid");
  add("lane in another case", "start_llama", [](Start& r) { r.extra = R"("gpu_device":"mps","lane":"Main")"; },
      "runtime_control_request_invalid");
  add("admission with a preparation", "start_llama",
      [](Start& r) {
        r.extra = R"("gpu_device":"mps","gpu_admission":{"model_id":"m","model_fingerprint":"f","engine_fingerprint":"e",)"
                  R"("context_window_tokens":1,"total_kv_tokens":1,"max_parallel_requests":1,"required_gpu_bytes":1,)"
                  R"("safety_margin_bytes":0},"preparation":{"request":{"preparation_id":"p","model_id":"m",)"
                  R"("spec_fingerprint":"s","model_fingerprint":"f","engine_fingerprint":"e","provider":"vllm",)"
                  R"("engine_version":"1","device_id":"CUDA0","context_window_tokens":1,"max_parallel_requests":1,)"
                  R"("reserved_gpu_ceiling_bytes":1},"safety_margin_bytes":0})";
      },
      "gpu_admission_invalid");
  add("speech admission of another capacity kind", "start_stt",
      [](Start& r) {
        r.extra = R"("gpu_device":"mps","gpu_admission":{"model_id":"m","model_fingerprint":"f","engine_fingerprint":"e",)"
                  R"("context_window_tokens":0,"max_parallel_requests":1,"required_gpu_bytes":1,"safety_margin_bytes":0})";
      },
      "gpu_admission_invalid");
  add("speech admission that this machine cannot measure", "start_stt",
      [](Start& r) {
        r.extra = R"("gpu_device":"mps","gpu_admission":{"model_id":"m","model_fingerprint":"f","engine_fingerprint":"e",)"
                  R"("context_window_tokens":0,"capacity_kind":"speech","max_parallel_requests":1,)"
                  R"("required_gpu_bytes":1,"safety_margin_bytes":0})";
      },
      "gpu_memory_measurement_unavailable");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = s.call(c.operation, c.start.members());
    EXPECT_EQ(reason_of(answer), c.expected) << json::write(answer);
  }
  // Nothing was started by any of them.
  auto services = s.state().services.lock(kPoisoned);
  for (const auto& slot : (*services)->incumbents) EXPECT_FALSE(slot);
}

TEST(ManagedStartValidation, SecretStoreNeedsItsLeaseDirectory) {
  ManagedSession s(kelto::testing::managed_ports(), [](ManagedConfig& c) { c.managed_process_state_dir.reset(); });
  Start vault{.args = {"--stay"}, .endpoint = endpoint_of(free_port()), .log_path = s.log("v.log").string()};
  EXPECT_EQ(reason_of(s.call("start_vault", vault.members())), "managed_vault_ownership_lease_unavailable");
  // The gateway and connector services do not depend on it.
  EXPECT_EQ(runtime_control::testing::kind_of(s.call("start_internet_mcp", vault.members())), "accepted");
}

TEST(ManagedStartValidation, WithoutALogsDirectoryNoLogIsAccepted) {
  ManagedSession s(kelto::testing::managed_ports(), [](ManagedConfig& c) { c.logs_directory.reset(); });
  Start vault{.args = {"--stay"}, .endpoint = endpoint_of(free_port()), .log_path = s.log("v.log").string()};
  EXPECT_EQ(reason_of(s.call("start_internet_mcp", vault.members())), "managed_internet_mcp_log_path_invalid");
}

TEST(ManagedStartValidation, PreparationCandidates) {
  ManagedSession s;
  auto candidate = [&](std::string_view lane, std::string_view purpose) {
    Start start{.endpoint = endpoint_of(free_port()), .log_path = s.log("c.log").string()};
    start.extra = std::string(R"("gpu_device":"mps","lane":")") + std::string(lane) +
                  R"(","preparation":{"request":{"preparation_id":"0123456789abcdef0123456789abcdef",)"
                  R"("model_id":"norrel-flash+4bit","spec_fingerprint":")" + std::string(64, 'a') +
                  R"(","model_fingerprint":")" + std::string(64, 'b') + R"(","engine_fingerprint":")" +
                  std::string(64, 'c') +
                  R"(","provider":"mlx_lm_custom","engine_version":"0.1","device_id":"MTL0",)"
                  R"("context_window_tokens":32768,"max_parallel_requests":1,"reserved_gpu_ceiling_bytes":1000,)"
                  R"("purpose":")" + std::string(purpose) + R"("},"safety_margin_bytes":0})";
    return reason_of(s.call("start_llama", start.members()));
  };
  EXPECT_EQ(candidate("main", "supporting"), "managed_preparation_request_invalid");
  EXPECT_EQ(candidate("media", "chat"), "managed_preparation_request_invalid");
  // A well-formed candidate reaches the model preparation, which is not
  // wired into this build.
  EXPECT_EQ(candidate("main", "chat"), "managed_engine_probe_unavailable");
}

TEST(ManagedValidationRules, SensitiveNamesAndAllowLists) {
  for (auto name : {"openai_api_key", "X_Auth_HEADER", "TOKEN", "x_secret_y", "Password", "PRIVATE_KEY", "my_api_key",
                    "CREDENTIALS", "ENROLLMENT_ID", "OAUTH", "KELTO_RUNTIME_CONTROL_TOKEN"}) {
    EXPECT_TRUE(validation::is_sensitive_name(name)) << name;
  }
  for (auto name : {"PATH", "HOME", "KELTO_RUNTIME_CONTROL_ENDPOINT", "APIKEY", "PRIVATEKEY"}) {
    EXPECT_FALSE(validation::is_sensitive_name(name)) << name;
  }

  const std::string service = testing::kTestService;
  auto check = [&](ServiceKind kind, StringMap env) {
    std::vector<std::string> args;
    validation::StartRequestShape shape{service, args, env, "http://localhost:9000/x?y=1", "cuda", "/tmp/l.log"};
    return validation::validate_start_request_with_allowlist(shape, is_gpu_kind(kind), validation::plain_allow_list(kind),
                                                             std::nullopt);
  };
  EXPECT_TRUE(check(ServiceKind::gateway_edge, {{"KELTO_RUNTIME_POLICY_TOKEN", "t"}}));
  EXPECT_FALSE(check(ServiceKind::vault, {{"KELTO_RUNTIME_POLICY_TOKEN", "t"}}));
  EXPECT_TRUE(check(ServiceKind::google_mcp, {{"KELTO_GOOGLE_OAUTH_SECURITY_MODE", "s"}}));
  EXPECT_FALSE(check(ServiceKind::google_mcp, {{"mcp_enable_oauth21", "1"}}));
  EXPECT_TRUE(check(ServiceKind::stt, {{"EMPTY", ""}}));
  StringMap ninety_six;
  for (int i = 0; i < 96; ++i) ninety_six["V" + std::to_string(i)] = "x";
  EXPECT_TRUE(check(ServiceKind::backend, ninety_six));
  EXPECT_FALSE(check(ServiceKind::backend, {{std::string(129, 'N'), "x"}}));
}

TEST(ManagedValidationRules, SecretEnvironments) {
  auto secrets = [](std::initializer_list<std::pair<const char*, const char*>> entries) {
    SecretStringMap map;
    for (auto [k, v] : entries) map.emplace(k, SecretString(v));
    return map;
  };
  struct Case {
    const char* name;
    ServiceKind kind;
    SecretStringMap env;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"empty backend", ServiceKind::backend, {}, true},
      {"harmless name for tts", ServiceKind::tts, secrets({{"A", "b"}}), false},
      {"edge with its required names", ServiceKind::gateway_edge,
       secrets({{"KELTO_LOCAL_API_SERVICE_IDENTITY", "wake_up"}, {"KELTO_LOCAL_API_SERVICE_TOKEN", "s"},
                {"KELTO_LOCAL_API_TOKEN", "t"}, {"KELTO_MOBILE_ACCESS_TOKEN_SIGNING_KEY", "k"},
                {"KELTO_LOCAL_API_NOTIFICATION_SERVICE_TOKEN", "n"}}),
       true},
      {"edge with the memory token", ServiceKind::gateway_edge,
       secrets({{"KELTO_LOCAL_API_SERVICE_IDENTITY", "wake_up"}, {"KELTO_LOCAL_API_SERVICE_TOKEN", "s"},
                {"KELTO_LOCAL_API_TOKEN", "t"}, {"KELTO_MOBILE_ACCESS_TOKEN_SIGNING_KEY", "k"},
                {"KELTO_LOCAL_API_MEMORY_SERVICE_TOKEN", "m"}}),
       false},
      {"edge identity with a trailing space", ServiceKind::gateway_edge,
       secrets({{"KELTO_LOCAL_API_SERVICE_IDENTITY", "wake_up "}, {"KELTO_LOCAL_API_SERVICE_TOKEN", "s"},
                {"KELTO_LOCAL_API_TOKEN", "t"}, {"KELTO_MOBILE_ACCESS_TOKEN_SIGNING_KEY", "k"}}),
       false},
      {"worker as telegram", ServiceKind::gateway_worker,
       secrets({{"KELTO_LOCAL_API_SERVICE_IDENTITY", "telegram"}, {"KELTO_LOCAL_API_SERVICE_TOKEN", "s"},
                {"KELTO_LOCAL_API_MEMORY_SERVICE_TOKEN", "m"}}),
       true},
      {"worker with the signing key", ServiceKind::gateway_worker,
       secrets({{"KELTO_LOCAL_API_SERVICE_IDENTITY", "telegram"}, {"KELTO_LOCAL_API_SERVICE_TOKEN", "s"},
                {"KELTO_LOCAL_API_MEMORY_SERVICE_TOKEN", "m"}, {"KELTO_MOBILE_ACCESS_TOKEN_SIGNING_KEY", "k"}}),
       false},
      {"google with a second entry", ServiceKind::google_mcp,
       secrets({{"FASTMCP_SERVER_AUTH_GOOGLE_JWT_SIGNING_KEY", "k"}, {"OTHER", "x"}}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validation::validate_secret_environment(c.kind, c.env).has_value(), c.accepted) << c.name;
  }
  SecretStringMap longest = secrets({{"KELTO_LOCAL_API_TOKEN", ""}});
  longest.at("KELTO_LOCAL_API_TOKEN") = SecretString(std::string(16384, 'x'));
  EXPECT_TRUE(validation::validate_secret_environment(ServiceKind::backend, longest));
  longest.at("KELTO_LOCAL_API_TOKEN") = SecretString(std::string(16385, 'x'));
  EXPECT_FALSE(validation::validate_secret_environment(ServiceKind::backend, longest));
}

TEST(ManagedValidationRules, LoopbackEndpointsAndTheirProbe) {
  const std::vector<std::pair<std::string, bool>> endpoints = {
      {"http://127.0.0.1:9000", true},   {"http://localhost:9000/x?y=1", true}, {"http://[::1]:9000", true},
      {"http://LOCALHOST:9000", true},   {"http://127.0.0.1", false},            {"http://127.0.0.1:80", false},
      {"http://127.0.0.1:080", false},   {"https://127.0.0.1:9000", false},      {"http://127.0.0.2:9000", false},
      {"http://example.com:9000", false}, {"127.0.0.1:9000", false},            {"http://127.0.0.1:65536", false},
  };
  for (const auto& [endpoint, accepted] : endpoints) {
    EXPECT_EQ(validation::loopback_endpoint_port(endpoint).has_value(), accepted) << endpoint;
  }
  EXPECT_TRUE(validation::endpoint_is_occupied("not a url"));
  const auto port = free_port();
  EXPECT_FALSE(validation::endpoint_is_occupied(endpoint_of(port)));
}

TEST(ManagedValidationRules, SafeParentEnvironment) {
  auto env = Environment::from_entries({"Path=/bin", "HOME=/h", "HTTPS_PROXY=p", "EDITOR=vi", "TMPDIR=/t", "AUTH=x"});
  auto kept = validation::safe_parent_environment(env);
  std::vector<std::string> names;
  for (const auto& [name, value] : kept) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Path", "HOME", "HTTPS_PROXY", "TMPDIR"}));
}

TEST(ManagedWorkerOrigin, OnlyPlainLoopbackListeners) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://localhost:8080/v1/", "http://127.0.0.1:8080"},
      {"http://127.1.2.3:9/", "http://127.1.2.3:9"},
      {"http://[0:0:0:0:0:0:0:1]:7", "http://[::1]:7"},
      {"http://127.1:5", "http://127.0.0.1:5"},
      {"http://localhost/v1", ""},
      {"https://localhost:8080", ""},
      {"http://localhost:8080/api", ""},
      {"http://10.0.0.1:8080", ""},
      {"http://user@localhost:8080", ""},
      {"http://localhost:8080/?q", ""},
  };
  for (const auto& [endpoint, origin] : cases) {
    auto got = dispatch::worker_listener_origin(endpoint);
    EXPECT_EQ(got.value_or(""), origin) << endpoint;
  }
  EXPECT_FALSE(dispatch::build_worker_http_authority("s", ServiceKind::tts, "http://127.0.0.1:9", "r", 1, "worker-http-v1"));
  EXPECT_FALSE(dispatch::build_worker_http_authority("s", ServiceKind::backend, "http://127.0.0.1:9", "r", 5, "worker-http-v1"));
  auto built = dispatch::build_worker_http_authority("s", ServiceKind::llama_media, "http://localhost:9/v1", "r", 5,
                                                     "worker-http-v1");
  ASSERT_TRUE(built);
  EXPECT_EQ(json::write(built->authority),
            R"({"contract_version":"worker-http-v1","endpoint":"http://127.0.0.1:9","lane":"media","pid":5,)"
            R"("receipt":"r","service":"llama","session_id":"s"})");
  EXPECT_EQ(built->token.size(), 64u);
}

}  // namespace
}  // namespace kelto::runtime_control::managed
