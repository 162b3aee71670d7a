#pragma once

// The system-one engine stand-in under a real supervisor: a session that
// starts it as the "llama-system-one" service, scripts it, and builds jobs
// whose authority comes straight from the services table (the instance's
// worker authority), without the actor's ownership checks.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kelto_core/json.hpp"
#include "managed_support.hpp"
#include "runtime/channel/families/managed/system_one/job_runner.hpp"

namespace kelto::runtime_control::managed::system_one::testing {

inline constexpr const char* kSystemOneEngine = KELTO_SYSTEM_ONE_ENGINE;
inline constexpr std::string_view kGgufModel = "ggml-org/Norrel-Flash-GGUF:Norrel-Flash-Q4_K_M.gguf";
inline constexpr std::string_view kMlxModel = "mlx-community/norrel-flash-4bit";

using managed::testing::eventually;

// A decision request of one candidate control and the four questions.
inline std::string decision_request(std::string_view model, std::string_view controls) {
  json::Value request = *json::parse(
      R"({"context_tokens":16384,"truncate":false,"state":{"controls":"","page":{"path":"/qualification","title":"T"}},)"
      R"("questions":{"check":{"type":"noul","instructions":"Is it there?"},"exists":{"type":"noul"},)"
      R"("score":{"type":"score","criteria":{"0":"contradicts","1":"supports"}},)"
      R"("where":{"type":"choice","criteria":{"E0001":null,"none":"no such control"}}}})");
  request.find("state")->find("controls")->as_string() = std::string(controls);
  request.push("model", std::string(model));
  return json::write(request);
}

// A request whose state alone is far beyond a context of 16,384 tokens.
inline std::string overflow_like_request(std::string_view model) {
  std::string state;
  char line[16];
  for (unsigned n = 0; n <= 16'384; ++n) {
    std::snprintf(line, sizeof line, n == 0 ? "%08x" : "\n%08x", n);
    state += line;
  }
  json::Value request = json::Object{};
  request.push("model", std::string(model));
  request.push("state", state);
  request.push("questions", *json::parse(R"({"check":{"type":"noul","instructions":"Hex?"}})"));
  request.push("context_tokens", 16384);
  request.push("truncate", false);
  return json::write(request);
}

// What the runner left in a job, read under its lock.
struct JobView {
  std::string state;
  std::optional<std::string> reason;
  std::optional<std::string> response_fingerprint;
  std::uint64_t request_bytes = 0;
  bool dispatched = false, settled = false, abandoned = false, has_answers = false, has_observation = false;
  explicit JobView(const Job& job) {
    std::lock_guard guard(job.lock);
    state = job.job_state;
    reason = job.job_reason;
    response_fingerprint = job.response_fingerprint;
    request_bytes = job.request_bytes;
    dispatched = job.dispatched;
    settled = job.settled;
    abandoned = job.abandoned;
    has_answers = job.answers.has_value();
    has_observation = job.observation.has_value();
  }
};

// The engine's authority as the services table records it for the job's
// receipt.
inline Result<ConnectionAuthority> recorded_authority(ManagedState& state, Job& job) {
  auto services = KELTO_TRY(state.services.lock("system_one_unavailable"));
  std::string receipt;
  {
    std::lock_guard guard(job.lock);
    receipt = job.binding.receipt;
  }
  auto found = services->worker_authorities.find(receipt);
  if (found == services->worker_authorities.end()) return fail("system_one_local_runtime_changed");
  const json::Value* endpoint = found->second.authority.find("endpoint");
  if (endpoint == nullptr || !endpoint->is_string()) return fail("system_one_local_engine_unqualified");
  return ConnectionAuthority{found->second.token, endpoint->as_string(), found->second.authority};
}

enum class EngineVariant { worker_proof, api_key };

class EngineSession {
 public:
  explicit EngineSession(EngineVariant variant = EngineVariant::worker_proof) : port_(managed::testing::free_port()) {
    std::string executable = kSystemOneEngine;
    std::vector<std::string> args = {"--port", std::to_string(port_), "--script", script_path().string(),
                                     "--trace", trace_path().string()};
    if (variant == EngineVariant::api_key) {
      // Started under the stock server's name, it gets a key and a
      // readiness marker instead of a hand-off.
      auto bin = session_.dir() / "bin";
      std::filesystem::create_directories(bin);
      std::filesystem::create_symlink(kSystemOneEngine, bin / "llama-server");
      executable = (bin / "llama-server").string();
      args.emplace_back("--api-key");
    }
    managed::testing::Start start{.executable = executable,
                                  .args = args,
                                  .endpoint = managed::testing::endpoint_of(port_),
                                  .log_path = session_.log("system-one.log").string(),
                                  .extra = R"("gpu_device":"mps","lane":"system_one")"};
    auto accepted = session_.call("start_llama", start.members());
    receipt_ = managed::testing::ManagedSession::receipt_of(accepted);
    started_ = !receipt_.empty() && eventually([&] { return logs().find("listening on") != std::string::npos; });
  }

  // Whether the engine was accepted and listens.
  [[nodiscard]] bool started() const { return started_; }

  [[nodiscard]] ManagedState& state() { return session_.state(); }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] const std::string& receipt() const { return receipt_; }

  // What the engine does from the next connection on.
  void script(std::string_view word) {
    std::ofstream(script_path(), std::ios::trunc) << word << "\n";
  }

  // The request lines the engine received, in order.
  [[nodiscard]] std::vector<std::string> trace() const {
    std::vector<std::string> lines;
    std::ifstream in(trace_path());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Everything the session's services wrote to their logs.
  [[nodiscard]] std::string logs() const {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(session_.logs())) {
      all += managed::testing::read_file(entry.path());
    }
    return all;
  }

  [[nodiscard]] std::string key() {
    auto services = state().services.lock(kPoisoned);
    auto found = (*services)->worker_authorities.find(receipt_);
    return found == (*services)->worker_authorities.end() ? std::string() : std::string(found->second.token.reveal());
  }

  // A queued job for this engine whose deadline lies `limit` ahead.
  [[nodiscard]] std::shared_ptr<Job> job(std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    auto job = std::make_shared<Job>();
    job->binding.receipt = receipt_;
    job->binding.catalog_model_id = "norrel-flash";
    job->binding.model_id = std::string(kGgufModel);
    job->binding.runtime_target = "nvidia_cuda";
    job->binding.purpose = "find_by_meaning";
    job->request_id = "0123456789abcdef0123456789abcdef";
    job->deadline = std::chrono::steady_clock::now() + limit;
    return job;
  }

  [[nodiscard]] RunnerSettings settings() {
    RunnerSettings settings;
    settings.authority = [&state = state()](Job& job) { return recorded_authority(state, job); };
    return settings;
  }

  [[nodiscard]] bool eventually_running(const Job& job) {
    return eventually([&] {
      std::lock_guard guard(job.lock);
      return job.dispatched;
    });
  }

  void kill_engine() {
    auto services = state().services.lock(kPoisoned);
    auto& incumbent = (*services)->incumbent(ServiceKind::llama_system_one);
    if (incumbent && incumbent->program_pid > 1) ::kill(incumbent->program_pid, SIGKILL);
  }

 private:
  [[nodiscard]] std::filesystem::path script_path() const { return session_.dir() / "engine-script"; }
  [[nodiscard]] std::filesystem::path trace_path() const { return session_.dir() / "engine-trace"; }

  managed::testing::ManagedSession session_;
  std::uint16_t port_;
  std::string receipt_;
  bool started_ = false;
};

}  // namespace kelto::runtime_control::managed::system_one::testing
