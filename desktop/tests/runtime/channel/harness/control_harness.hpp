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

#include "kelto_core/json.hpp"
#include "kelto_platform/power.hpp"
#include "runtime/channel/bridge_inner.hpp"
#include "runtime/channel/transport/listener.hpp"

namespace kelto::runtime_control::testing {

struct SessionOptions {
  std::string session_id = "session-1";
  bool start_listeners = true;
  // Fills in the session's services before any listener thread reads them.
  std::function<void(BridgeInner&)> configure = {};
};

class ControlSession {
 public:
  explicit ControlSession(SessionOptions options = {});
  ~ControlSession();

  [[nodiscard]] BridgeInner& bridge() { return *bridge_; }
  [[nodiscard]] const std::shared_ptr<BridgeInner>& shared() const { return bridge_; }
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
  void start_listeners();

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
[[nodiscard]] inline WireResponse serve_family(BridgeInner& bridge, WireOperation operation) {
  FamilyHandler& handler = bridge.handlers().of(family_of(operation.op()));
  return handler.serve(std::move(operation), {});
}

// The "kind" and "reason_code" members of an answer ("" when absent).
[[nodiscard]] std::string kind_of(const json::Value& answer);
[[nodiscard]] std::string reason_of(const json::Value& answer);

}  // namespace kelto::runtime_control::testing
