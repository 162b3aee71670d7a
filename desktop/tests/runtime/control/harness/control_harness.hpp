#pragma once

// A control session for tests and the benchmark: fresh tokens, the three
// loopback listeners on system-chosen ports, a keep-awake owner over the
// in-memory power platform, and a sequencing gate that behaves as the
// session's private control bridge does (next sequence, class pairing,
// bounded queue, cancellation, deadline, closing).

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "kelto_core/json.hpp"
#include "kelto_platform/power.hpp"
#include "runtime/control/bridge_inner.hpp"
#include "runtime/control/transport/listener.hpp"

namespace kelto::runtime_control::testing {

// Written from what admission relies on of the private control bridge: the
// first sequence is 1 and each submission must carry the next one; a request
// kind must be its class plus one; the queue holds at most `capacity`
// envelopes (one more closes the bridge); a request taken later than its
// time-out is refused; a closed bridge refuses everything.
class SequencedPrivateControl final : public PrivateControl {
 public:
  explicit SequencedPrivateControl(std::size_t capacity = 16) : capacity_(capacity) {}
  PrivateControlSubmit submit_request(std::uint16_t frame_kind, std::uint64_t sequence,
                                      std::uint32_t timeout_ms, std::uint8_t operation_class,
                                      std::uint64_t now_ms) override;
  PrivateControlNext process_next(std::uint64_t now_ms) override;
  void close() override;
  // Marks a queued sequence cancelled (a cancellation envelope).
  bool cancel(std::uint64_t sequence);

 private:
  struct Pending {
    std::uint64_t sequence;
    std::uint32_t timeout_ms;
    std::uint8_t operation_class;
    std::uint64_t submitted_ms;
  };
  std::size_t capacity_;
  bool closed_ = false;
  std::uint64_t next_ = 1;
  std::deque<Pending> queue_;
  std::set<std::uint64_t> cancelled_;
};

struct SessionOptions {
  std::string session_id = "session-1";
  bool start_listeners = true;
};

class ControlSession {
 public:
  explicit ControlSession(SessionOptions options = {});
  ~ControlSession();

  [[nodiscard]] BridgeInner& bridge() { return *bridge_; }
  [[nodiscard]] const std::shared_ptr<BridgeInner>& shared() const { return bridge_; }
  [[nodiscard]] std::uint16_t port(Lane lane) const { return listeners_->port(lane); }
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
  std::shared_ptr<BridgeInner> bridge_;
  std::shared_ptr<power::InMemoryPowerPlatform> platform_;
  std::unique_ptr<power::KeepAwakeOwner> owner_;
  std::optional<transport::ControlListeners> listeners_;
};

// The "kind" and "reason_code" members of an answer ("" when absent).
[[nodiscard]] std::string kind_of(const json::Value& answer);
[[nodiscard]] std::string reason_of(const json::Value& answer);

}  // namespace kelto::runtime_control::testing
