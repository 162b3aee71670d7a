#pragma once

// The system-one actor's state: its job table and the engine runtime the last
// qualification established. It lives in the services table
// (`ManagedServices::system_one_state`) and shares the services lock; each
// job has a lock of its own, shared with its runner thread.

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
};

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
};

}  // namespace kelto::runtime_control::managed::system_one
