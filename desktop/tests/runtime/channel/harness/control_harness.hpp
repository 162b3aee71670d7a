#pragma once

// A control session for tests and the benchmark: fresh tokens, the session's
// private control bridge, the three loopback listeners on system-chosen
// ports, and a keep-awake owner over the in-memory power platform.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "request_text.hpp"
#include "kelto_core/json.hpp"
#include "kelto_platform/power.hpp"
#include "runtime/channel/dispatch/family_handler.hpp"
#include "runtime/channel/dispatch/family_handlers.hpp"
#include "runtime/channel/dispatch/session_gate.hpp"
#include "runtime/channel/protocol/operation.hpp"
#include "runtime/channel/transport/socket.hpp"

// The session itself stays incomplete here: a test that fills in or reads
// more of it than its gate includes bridge_inner.hpp, the others compile
// without it.
namespace kelto::runtime_control {
struct BridgeInner;
class ManagedServicesPort;
}  // namespace kelto::runtime_control

namespace kelto::runtime_control::testing {

// The session starts with every service its stand-in; `configure` replaces
// what the test needs before the families' handlers are registered over
// them, and `handlers` may then replace a family's handler.
// The session starts with every service its stand-in; `managed` (when set)
// and `configure` replace what the test needs before the families' handlers
// are registered over them, and `handlers` may then replace a family's
// handler.
struct SessionOptions {
  std::string session_id = "session-1";
  bool start_listeners = true;
  std::shared_ptr<ManagedServicesPort> managed = {};
  std::function<void(BridgeInner&)> configure = {};
  std::function<void(FamilyHandlers&)> handlers = {};
};

class ControlSession {
 public:
  explicit ControlSession(SessionOptions options = {});
  ~ControlSession();

  [[nodiscard]] BridgeInner& bridge() { return *bridge_; }
  [[nodiscard]] const std::shared_ptr<BridgeInner>& shared() const { return bridge_; }
  // Its identifier, tokens, stop flags and private control gate.
  [[nodiscard]] SessionGate& gate();
  // The runtime lane's endpoint, as the session hands it to the backend.
  [[nodiscard]] const std::string& control_endpoint() const;
  [[nodiscard]] const SecretString& worker_http_authority_key() const;
  [[nodiscard]] std::uint16_t port(Lane lane) const { return ports_[static_cast<std::size_t>(lane)]; }
  [[nodiscard]] power::InMemoryPowerPlatform& power() { return *platform_; }

  // Sets the flags of a stopping session and waits for the listeners.
  Status stop();

  // One request object: the envelope keys, "operation" and `members` (the
  // text of further members, without braces, or empty).
  [[nodiscard]] std::string request(std::string_view token, std::string_view operation,
                                    std::string_view members = {}) const;
  // Sends one request on a lane and returns the answer line parsed.
  [[nodiscard]] json::Value call(Lane lane, std::string_view request_text) const;
  [[nodiscard]] std::string call_text(Lane lane, std::string_view request_text) const;

 private:
  std::array<transport::Socket, 3> bind_listeners();
  void start_listeners(std::array<transport::Socket, 3> sockets);

  std::shared_ptr<BridgeInner> bridge_;
  std::shared_ptr<power::InMemoryPowerPlatform> platform_;
  std::unique_ptr<power::KeepAwakeOwner> owner_;
  // One listener thread per lane, each with the flag it sets when its loop
  // failed.
  std::array<std::uint16_t, 3> ports_{};
  std::array<std::thread, 3> threads_;
  std::array<std::shared_ptr<std::atomic<bool>>, 3> failed_;
};

// A family handler of a test: only serve() is its own.
class TestFamily : public FamilyHandler {
 public:
  std::optional<WireResponse> serve_live(const WireOperation&) override { return std::nullopt; }
  bool admitted_during_shutdown_export(const WireRequest&) override { return false; }
};

// Serves an operation through the session's registered handler of its
// family, as the dispatcher does once admission passed.
[[nodiscard]] WireResponse serve_family(BridgeInner& bridge, WireOperation operation);

// The "kind" and "reason_code" members of an answer ("" when absent).
[[nodiscard]] std::string kind_of(const json::Value& answer);
[[nodiscard]] std::string reason_of(const json::Value& answer);

}  // namespace kelto::runtime_control::testing
