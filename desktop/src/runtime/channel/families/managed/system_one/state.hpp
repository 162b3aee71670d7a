#pragma once

// The system-one actor's state: its job table and the engine runtime the last
// qualification established. It lives in the services table
// (`ManagedServices::system_one_state`) and shares the services lock; each
// job has a lock of its own, shared with its runner thread.

#include <any>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "kelto_core/json.hpp"
#include "kelto_core/secret.hpp"
#include "runtime/channel/families/managed/catalog.hpp"
#include "runtime/channel/families/managed/records.hpp"

namespace kelto::runtime_control::managed::system_one {

inline constexpr std::string_view kContract = "kelto.system_one.v1";
inline constexpr std::string_view kQualificationContract = "kelto.system_one.qualification.v1";

// The engine runtime a qualification established.
struct Runtime {
  Binding binding;
  std::string artifact_fingerprint;
  std::string engine_fingerprint;
  std::string pending_qualification_id;
  std::string pending_qualification_fingerprint;
  json::Value engine;
  std::map<std::string, json::Value> qualifications;  // by purpose; empty while pending
  bool invalidated = false;
};

// One job; its members are guarded by `lock`.
struct Job {
  mutable std::mutex lock;
  bool poisoned = false;  // a holder failed part-way; treated as a poisoned lock

  Binding binding;
  std::string request_id;
  std::string qualification_fingerprint;
  std::optional<std::string> probe_qualification_id;
  std::optional<std::string> request_fingerprint;
  std::optional<std::string> response_fingerprint;
  std::chrono::steady_clock::time_point deadline{};
  std::optional<json::Value> answers;
  std::optional<json::Value> observation;
  std::string job_state = "queued";
  std::uint64_t request_bytes = 0;
  std::optional<std::string> job_reason;
  std::optional<std::thread> worker;
  bool qualification_probe = false;
  bool cancel_requested = false;
  bool dispatched = false;
  bool settled = false;
  bool abandoned = false;
  bool runtime_changed = false;
  bool qualification_aborted = false;

  // The session the job was begun in: its runner checks ownership against it.
  std::string session_id;
  // Admission order, for pruning the oldest settled jobs first.
  std::uint64_t sequence = 0;

  // A job holds capacity until it is settled, unless its answer was lost or
  // it still keeps an answer.
  [[nodiscard]] bool holds_capacity() const noexcept {
    return !settled || abandoned || answers.has_value() || observation.has_value();
  }
  // The qualification that owned this probe ended: its answers go.
  void retire_responses() noexcept {
    qualification_aborted = true;
    answers.reset();
    observation.reset();
  }
};

// The job's lock, or "system_one_unavailable" once a holder failed part-way.
[[nodiscard]] inline Result<std::unique_lock<std::mutex>> lock_job(const Job& job) {
  std::unique_lock lock(job.lock);
  if (job.poisoned) return fail("system_one_unavailable");
  return lock;
}

// What the runner needs to reach and accept the engine.
struct ConnectionAuthority {
  SecretString api_key;
  std::string base_url;
  json::Value scope;
};

struct SystemOneState {
  // Keyed by the binding's receipt, a colon and the request id.
  std::map<std::string, std::shared_ptr<Job>> jobs;
  std::optional<Runtime> runtime;
  std::uint64_t next_sequence = 0;

  SystemOneState() = default;
  SystemOneState(const SystemOneState&) = delete;
  SystemOneState& operator=(const SystemOneState&) = delete;
  // Runner threads still held by jobs are normally handed over for joining
  // when their engine is retired; any left are joined here, since a thread
  // handle must not outlive its table.
  ~SystemOneState();
};

// The actor's state inside the services table, created on first use. The
// caller holds the services lock.
[[nodiscard]] SystemOneState& actor_state(ManagedServices& services);

}  // namespace kelto::runtime_control::managed::system_one
