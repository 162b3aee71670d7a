// What a managed child finds in its environment and on its standard input:
// each service reports what it was given to a file, and the test reads it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "managed_support.hpp"

namespace kelto::runtime_control::managed {
namespace {

using runtime_control::testing::kind_of;
using runtime_control::testing::reason_of;
using testing::endpoint_of;
using testing::eventually;
using testing::free_port;
using testing::ManagedSession;
using testing::Start;

struct Report {
  std::map<std::string, std::string> env;
  json::Value handoff;  // null without a hand-off
  bool fd198 = false;
  std::uint32_t pid = 0;
};

// Starts `operation` with a report file and waits for the report.
Report started_report(ManagedSession& s, std::string_view operation, Start start, std::string* receipt = nullptr) {
  auto report_path = s.dir() / (std::string(operation) + ".report");
  start.args.insert(start.args.begin(), {"--report", report_path.string(), "--stay"});
  if (start.endpoint.empty()) start.endpoint = endpoint_of(free_port());
  if (start.log_path.empty()) start.log_path = s.log(std::string(operation) + ".log").string();
  auto answer = s.call(operation, start.members());
  EXPECT_EQ(kind_of(answer), "accepted") << json::write(answer);
  if (receipt != nullptr) *receipt = ManagedSession::receipt_of(answer);
  Report report;
  if (!eventually([&] { return std::filesystem::exists(report_path); })) return report;
  auto text = testing::read_file(report_path);
  report.env = testing::reported_environment(text);
  auto input = testing::reported_stdin(text);
  if (!input.empty()) report.handoff = json::parse(input).value_or(json::Value("unreadable"));
  report.fd198 = text.find("\nfd198 yes") != std::string::npos;
  if (auto at = text.find("\npid "); at != std::string::npos) report.pid = std::stoul(text.substr(at + 5));
  return report;
}

std::string handed(const Report& r, std::string_view name) {
  const json::Value* v = r.handoff.is_object() ? r.handoff.find(name) : nullptr;
  return v != nullptr && v->is_string() ? v->as_string() : std::string("<absent>");
}

TEST(ManagedEnvironment, GatewayWorkerSecretsArriveOnStandardInputOnly) {
  ManagedSession s(ManagedPorts{}, [](ManagedConfig& c) {
    c.desktop_environment = Environment::from_entries(
        {"PATH=/usr/bin:/bin", "Home=/home/u", "SECRET_PATH=/x", "LANG=C", "KELTO_OTHER=1", "GITHUB_TOKEN=t"});
  });
  Start worker{.env = {{"PATH", "/opt/bin"}, {"KELTO_BROWSER_HOST_INCARNATION", "7"}, {"PLAIN", "v"}},
               .extra = R"("secret_env":{"KELTO_LOCAL_API_SERVICE_IDENTITY":"telegram",)"
                        R"("KELTO_LOCAL_API_SERVICE_TOKEN":"service-secret","KELTO_LOCAL_API_MEMORY_SERVICE_TOKEN":"memory-secret"})"};
  auto r = started_report(s, "start_gateway_worker", worker);
  // Inherited: only allowed names, never a sensitive one; the request wins.
  EXPECT_EQ(r.env["PATH"], "/opt/bin");
  EXPECT_EQ(r.env["Home"], "/home/u");
  EXPECT_EQ(r.env["LANG"], "C");
  EXPECT_FALSE(r.env.contains("SECRET_PATH"));
  EXPECT_FALSE(r.env.contains("GITHUB_TOKEN"));
  EXPECT_FALSE(r.env.contains("KELTO_OTHER"));
  EXPECT_EQ(r.env["PLAIN"], "v");
  EXPECT_FALSE(r.env.contains("KELTO_BROWSER_HOST_INCARNATION"));
  EXPECT_EQ(r.env["PYTHONDONTWRITEBYTECODE"], "1");
  EXPECT_EQ(r.env["KELTO_MANAGED_SERVICE"], "gateway-worker");
  EXPECT_FALSE(r.env.contains("KELTO_MANAGED_GPU_DEVICE"));
  EXPECT_EQ(r.env["KELTO_SECRET_HANDOFF"], "stdin-json-v1");
  // The identity is not secret and stays; the tokens move to the hand-off.
  EXPECT_EQ(r.env["KELTO_LOCAL_API_SERVICE_IDENTITY"], "telegram");
  EXPECT_FALSE(r.env.contains("KELTO_LOCAL_API_SERVICE_TOKEN"));
  EXPECT_FALSE(r.env.contains("KELTO_LOCAL_API_MEMORY_SERVICE_TOKEN"));
  EXPECT_EQ(json::write(r.handoff),
            R"({"KELTO_LOCAL_API_MEMORY_SERVICE_TOKEN":"memory-secret","KELTO_LOCAL_API_SERVICE_TOKEN":"service-secret"})");
  // Nothing secret reached the log.
  EXPECT_EQ(testing::read_file(s.log("start_gateway_worker.log")).find("secret"), std::string::npos);
}

TEST(ManagedEnvironment, SecretStoreAndConnectorServersReadNoHandoff) {
  ManagedSession s;
  auto vault = started_report(s, "start_vault", Start{.extra = R"("secret_env":{"KELTO_VAULT_TOKEN":"ignored"})"});
  EXPECT_FALSE(vault.env.contains("KELTO_SECRET_HANDOFF"));
  EXPECT_TRUE(vault.handoff.is_null());
  EXPECT_FALSE(vault.env.contains("KELTO_VAULT_TOKEN"));
  // The connector server's signing key stays in its environment, the one
  // place the program reads it.
  auto google = started_report(
      s, "start_google_mcp",
      Start{.env = {{"MCP_ENABLE_OAUTH21", "1"}},
            .extra = R"("secret_env":{"FASTMCP_SERVER_AUTH_GOOGLE_JWT_SIGNING_KEY":"jwt-key"})"});
  EXPECT_EQ(google.env["FASTMCP_SERVER_AUTH_GOOGLE_JWT_SIGNING_KEY"], "jwt-key");
  EXPECT_FALSE(google.env.contains("KELTO_SECRET_HANDOFF"));
  EXPECT_EQ(testing::read_file(s.log("start_google_mcp.log")).find("jwt-key"), std::string::npos);
}

TEST(ManagedEnvironment, SpeechWorkerGetsItsHttpAuthorityThroughTheHandoff) {
  ManagedSession s;
  std::string receipt;
  auto r = started_report(s, "start_tts", Start{.env = {{"CUDA_DEVICE_ORDER", "FASTEST_FIRST"}, {"GGML_CUDA_P2P", "1"}},
                                                .extra = R"("gpu_device":"cuda:1")"},
                          &receipt);
  EXPECT_EQ(r.env["KELTO_MANAGED_GPU_DEVICE"], "cuda:1");
  EXPECT_EQ(r.env["CUDA_DEVICE_ORDER"], "PCI_BUS_ID");
  EXPECT_FALSE(r.env.contains("GGML_CUDA_P2P"));
  EXPECT_EQ(r.env["KELTO_SECRET_HANDOFF"], "stdin-json-v1");
  auto scope = json::parse(handed(r, "KELTO_WORKER_HTTP_SCOPE"));
  ASSERT_TRUE(scope) << handed(r, "KELTO_WORKER_HTTP_SCOPE");
  EXPECT_EQ(scope->find("contract_version")->as_string(), "worker-http-v1");
  EXPECT_EQ(scope->find("service")->as_string(), "tts");
  EXPECT_EQ(scope->find("lane")->as_string(), "main");
  EXPECT_EQ(scope->find("receipt")->as_string(), receipt);
  EXPECT_EQ(scope->find("session_id")->as_string(), s.bridge().session_id);
  // The authority names the service's own process, not its supervisor.
  EXPECT_EQ(scope->find("pid")->to_u64(), r.pid);
  EXPECT_EQ(handed(r, "KELTO_WORKER_HTTP_TOKEN").size(), 64u);
  auto services = s.state().services.lock(kPoisoned);
  EXPECT_EQ((*services)->worker_authorities.at(receipt).token.reveal(), handed(r, "KELTO_WORKER_HTTP_TOKEN"));
}

TEST(ManagedEnvironment, StockModelServerReadsItsKeyFromItsEnvironment) {
  ManagedSession s;
  std::string receipt;
  auto r = started_report(s, "start_llama", Start{.executable = testing::stock_model_server(s),
                                                  .extra = R"("gpu_device":"metal")"},
                          &receipt);
  EXPECT_EQ(r.env["LLAMA_API_KEY"].size(), 64u);
  EXPECT_FALSE(r.env.contains("KELTO_SECRET_HANDOFF"));
  EXPECT_TRUE(r.handoff.is_null());
  auto services = s.state().services.lock(kPoisoned);
  const auto& authority = (*services)->worker_authorities.at(receipt);
  EXPECT_EQ(authority.token.reveal(), r.env["LLAMA_API_KEY"]);
  EXPECT_EQ(authority.authority.find("contract_version")->as_string(), "llama-api-key-v1");
}

// A capability channel of our own: one end of a pipe.
class PipeBroker final : public Unavailable<ComputerUseBroker> {
 public:
  std::string token;
  std::filesystem::path directory;
  UniqueFd read_end;
  Result<UniqueFd> capability_channel(std::string_view t, const std::filesystem::path& dir) override {
    token = std::string(t);
    directory = dir;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail("computer_broker_capability_pipe_failed");
    read_end.reset(fds[0]);
    return UniqueFd(fds[1]);
  }
};

TEST(ManagedEnvironment, BackendReceivesTheDesktopsChannels) {
  auto broker = std::make_shared<PipeBroker>();
  ManagedPorts ports;
  ports.computer_use = broker;
  ManagedSession s(ports, [](ManagedConfig& c) {
    c.person_proof_public_keys = R"({"audience":"a","keys":["k"]})";
    c.backend_gateway_authority = SecretString("gateway-authority");
    c.vault_bootstrap_endpoint = "http://127.0.0.1:4242";
  });
  s.supervisor().install_computer_use_handoff(
      ComputerUseHandoffSource{SecretString("capability"), "/tmp/broker/broker.sock", "cu-session", std::nullopt});
  std::string receipt;
  auto r = started_report(
      s, "start_backend",
      Start{.env = {{"KELTO_GOOGLE_OAUTH_MODE", "m"}, {"PYTHONPATH", "/requested"}},
            .extra = R"("secret_env":{"KELTO_VAULT_TOKEN":"old-vault","KELTO_LOCAL_API_TOKEN":"local-api"})"},
      &receipt);
  auto& bridge = s.bridge();
  EXPECT_EQ(r.env["KELTO_PERSON_PROOF_PUBLIC_KEYS"], R"({"audience":"a","keys":["k"]})");
  EXPECT_EQ(r.env["KELTO_RUNTIME_INFERENCE_ENDPOINT"], bridge.control_endpoint);
  EXPECT_EQ(r.env["KELTO_RUNTIME_INFERENCE_SESSION_ID"], bridge.session_id);
  EXPECT_EQ(r.env["KELTO_RUNTIME_VAULT_BOOTSTRAP_ENDPOINT"], "http://127.0.0.1:4242");
  EXPECT_EQ(r.env["KELTO_RUNTIME_SCRIPT_ENDPOINT"], bridge.control_endpoint);
  // Allowed in the plain environment, but its name looks like a secret: it
  // travels in the hand-off like the rest.
  EXPECT_EQ(handed(r, "KELTO_GOOGLE_OAUTH_MODE"), "m");
  EXPECT_EQ(r.env["PYTHONPATH"], "/requested");
  EXPECT_EQ(r.env["KELTO_COMPUTER_USE_SOCKET"], "/tmp/broker/broker.sock");
  EXPECT_EQ(r.env["KELTO_COMPUTER_USE_CAPABILITY_FD"], "198");
  EXPECT_EQ(r.env["KELTO_COMPUTER_USE_SESSION_ID"], "cu-session");
  EXPECT_FALSE(r.env.contains("KELTO_COMPUTER_USE_FRAME_ROOT"));
  EXPECT_TRUE(r.fd198);
  EXPECT_EQ(broker->token, "capability");
  EXPECT_EQ(broker->directory, "/tmp/broker");
  for (const auto& [name, value] : r.env) {
    EXPECT_FALSE(name.find("TOKEN") != std::string::npos || name.find("AUTH") != std::string::npos) << name;
  }
  EXPECT_EQ(handed(r, "KELTO_RUNTIME_INFERENCE_TOKEN"), bridge.tokens.inference.reveal());
  EXPECT_EQ(handed(r, "KELTO_RUNTIME_WORKER_HTTP_AUTHORITY_KEY"), bridge.worker_http_authority_key.reveal());
  EXPECT_EQ(handed(r, "KELTO_RUNTIME_VAULT_BOOTSTRAP_TOKEN"), bridge.tokens.vault_bootstrap_backend.reveal());
  EXPECT_EQ(handed(r, "KELTO_RUNTIME_SCRIPT_TOKEN"), bridge.tokens.script.reveal());
  EXPECT_EQ(handed(r, "KELTO_RUNTIME_BROWSER_BACKEND_RECEIPT"), receipt);
  EXPECT_EQ(handed(r, "KELTO_BACKEND_GATEWAY_AUTHORITY"), "gateway-authority");
  EXPECT_EQ(handed(r, "KELTO_LOCAL_API_TOKEN"), "local-api");
  // The secret-store token of the request is replaced by the bootstrap lane.
  EXPECT_EQ(handed(r, "KELTO_VAULT_TOKEN"), "<absent>");
}

TEST(ManagedEnvironment, AComputerUseChannelThatCannotBeOpenedStopsTheBackendStart) {
  ManagedSession s;
  s.supervisor().install_computer_use_handoff(
      ComputerUseHandoffSource{SecretString("capability"), "/tmp/broker/broker.sock", "cu", std::nullopt});
  Start backend{.args = {"--stay"}, .endpoint = endpoint_of(free_port()), .log_path = s.log("b.log").string()};
  EXPECT_EQ(reason_of(s.call("start_backend", backend.members())), "managed_backend_computer_use_handoff_failed");
  // Other kinds never receive it.
  Start worker = backend;
  worker.extra = R"("gpu_device":"mps")";
  EXPECT_EQ(kind_of(s.call("start_stt", worker.members())), "accepted");
}

}  // namespace
}  // namespace kelto::runtime_control::managed
