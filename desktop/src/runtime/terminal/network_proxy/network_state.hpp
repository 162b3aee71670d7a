#pragma once

// The network state of one agent command: its admission, the observation of
// its terminal session, and the connections to "ask" destinations that wait
// for a person's decision. Shared between the command's proxy owner, whose
// forwarding threads hold connections and poll for their outcome every
// 2 ms, and the terminal process manager, which serves the runtime's
// questions about them: claim one for a tool call, observe it, resolve it
// (allow or deny; connections to the same destination that joined it share
// the decision), retire it.
//
// Locks: one state mutex. An allowed connection's effect lock is taken by
// its own thread for one step at a time (never while the state lock is
// held); cuts only try it under the state lock, so a cut never waits for a
// write, it raises the connection's cancel flag and the connection stops at
// its next check. `retire_bounded`, `retire_destination` and
// `policy_admission` serve the proxy owner's retirement loop and the policy
// registry, so they only try the state lock and fail at once when it is
// busy; everything else waits for it.
//
// At most 32 held plus allowed-and-still-live connections per command, and
// at most 32 recorded denials: every scan under the lock is short.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelto_core/result.hpp"
#include "kelto_core/sync.hpp"
#include "kelto_core/unique_fd.hpp"
#include "kelto_platform/session_membership.hpp"
#include "kelto_platform/socket_owner.hpp"
#include "runtime/terminal/network_proxy/continuation.hpp"
#include "runtime/terminal/network_proxy/pinning.hpp"
#include "runtime/terminal/network_proxy/proxy_failure.hpp"

namespace kelto::network_proxy {

using NetworkClock = std::chrono::steady_clock;
using NetworkDeadline = std::optional<NetworkClock::time_point>;

inline constexpr std::size_t kMaxHeldConnections = 32;
inline constexpr std::size_t kMaxPersonDenials = 32;
inline constexpr auto kResolutionPoll = std::chrono::milliseconds(2);

// The located terminal helper a command was started through. It must stay
// the same for the command's whole life: every step of a held or allowed
// connection asks it to revalidate.
class LaunchHelper {
 public:
  virtual ~LaunchHelper() = default;
  // The runtime session the helper was located for (its owner id).
  [[nodiscard]] virtual const std::string& runtime_session_id() const = 0;
  // The owner revision of the command controls it was qualified under.
  [[nodiscard]] virtual const std::string& owner_revision() const = 0;
  // Locates the helper again: same path, same owner revision. Success, or
  // "terminal_request_invalid" / "terminal_command_attestation_unavailable".
  [[nodiscard]] virtual Status revalidate() const = 0;
};
using SharedLaunchHelper = std::shared_ptr<const LaunchHelper>;

// The processes a command's connections must come from: the terminal
// session, anchored on its leader, less the processes it excludes.
struct NetworkSessionObservation {
  platform::SessionMembership membership;
  std::vector<pid_t> excluded;

  // Verifies the anchor first: "terminal_process_group_invalid" when it no
  // longer names the session's leader, "terminal_status_unavailable" when
  // it cannot be read.
  [[nodiscard]] static Result<NetworkSessionObservation> observe(const platform::SessionMembership& membership,
                                                                 std::vector<pid_t> excluded);
};

// A connection waiting for a decision: the state's own duplicate of the
// client socket (closed when the record goes) and the watch that tells
// whether the command's process still holds the client end.
struct HeldConnection {
  NetworkDeadline deadline;
  platform::SourceWatch watch;
  UniqueFd socket;
};

struct EffectLockTag {};

// The handle that can cut an allowed connection: shared by the connection
// and, weakly, by the state, so a connection its thread has dropped is no
// longer counted or cut.
class ConnectionRetirement {
 public:
  ConnectionRetirement(CommandNetworkSource source, std::string group, UniqueFd shutdown_socket,
                       SharedLaunchHelper expected_helper)
      : source_(std::move(source)),
        group_(std::move(group)),
        shutdown_socket_(std::move(shutdown_socket)),
        expected_helper_(std::move(expected_helper)) {}
  ConnectionRetirement(const ConnectionRetirement&) = delete;
  ConnectionRetirement& operator=(const ConnectionRetirement&) = delete;

  // Raises the cancel flag, then shuts the connection down when no step
  // holds its effect lock (ENOTCONN counts as done). False while a step
  // holds it (the step sees the flag at its next check) or when the shutdown
  // failed.
  [[nodiscard]] bool retire();

  [[nodiscard]] const CommandNetworkSource& source() const noexcept { return source_; }
  // The pending id of the claimed connection whose decision this one shared.
  [[nodiscard]] const std::string& group() const noexcept { return group_; }
  [[nodiscard]] bool cancelled() const noexcept { return cancel_.load(std::memory_order_acquire); }
  [[nodiscard]] const std::atomic<bool>& cancel_flag() const noexcept { return cancel_; }

 private:
  friend class ResolvedConnection;
  CommandNetworkSource source_;
  std::string group_;
  std::atomic<bool> cancel_{false};
  Guarded<EffectLockTag> effect_lock_;
  UniqueFd shutdown_socket_;
  SharedLaunchHelper expected_helper_;
};

// An allowed connection's effect lock, held for one step (one write, one
// read or one connect).
class ConnectionEffect {
 public:
  ConnectionEffect(std::shared_ptr<ConnectionRetirement> retirement, Guarded<EffectLockTag>::Lock lock)
      : retirement_(std::move(retirement)), lock_(std::move(lock)) {}

 private:
  std::shared_ptr<ConnectionRetirement> retirement_;
  Guarded<EffectLockTag>::Lock lock_;
};

// An allowed connection on its way back to, then owned by, its thread.
class ResolvedConnection {
 public:
  ResolvedConnection(PinnedDestination destination, CommandNetworkSource source, HeldConnection held,
                     std::shared_ptr<ConnectionRetirement> retirement)
      : destination_(std::move(destination)),
        source_(std::move(source)),
        held_(std::move(held)),
        retirement_(std::move(retirement)) {}

  // "command_network_source_unavailable" when the helper changed,
  // "command_network_cancelled" once the connection was cut; otherwise the
  // held effect lock (waited for, outside every other lock).
  [[nodiscard]] ProxyResult<ConnectionEffect> effect() const;

  [[nodiscard]] const PinnedDestination& destination() const noexcept { return destination_; }
  [[nodiscard]] const CommandNetworkSource& source() const noexcept { return source_; }
  [[nodiscard]] HeldConnection& held() noexcept { return held_; }
  // The flag the connection's further steps are cancelled by.
  [[nodiscard]] const std::atomic<bool>& cancel_flag() const noexcept { return retirement_->cancel_flag(); }
  [[nodiscard]] const std::shared_ptr<ConnectionRetirement>& retirement() const noexcept { return retirement_; }

 private:
  PinnedDestination destination_;
  CommandNetworkSource source_;
  HeldConnection held_;
  std::shared_ptr<ConnectionRetirement> retirement_;
};

struct PendingConnection {
  CommandNetworkSource source;  // call_id empty until claimed
  std::string group;            // the leader's pending id; its own when unjoined
  PinnedDestination destination;
  NetworkDeadline deadline;
  HeldConnection held;
};

class CommandNetworkState {
  struct Passkey {};

 public:
  // Checks the expected helper against the admission
  // ("terminal_command_attestation_unavailable", or the helper's own
  // error), observes the session (its error) and validates the admission
  // (its error).
  [[nodiscard]] static Result<std::shared_ptr<CommandNetworkState>> new_with_expected_helper(
      CommandNetworkAdmission admission, const platform::SessionMembership& membership,
      std::vector<pid_t> excluded, SharedLaunchHelper expected_helper);

  CommandNetworkState(Passkey, CommandNetworkAdmission admission, NetworkSessionObservation observation,
                      SharedLaunchHelper expected_helper);
  CommandNetworkState(const CommandNetworkState&) = delete;
  CommandNetworkState& operator=(const CommandNetworkState&) = delete;
  // Retires first.
  ~CommandNetworkState();

  // ---- the forwarding thread

  // Who holds the client end of `client`: "command_network_source_unavailable"
  // unless it is a process of the command's session.
  [[nodiscard]] ProxyResult<platform::SourceWatch> capture(int client, NetworkDeadline deadline);
  // Holds a connection to an "ask" destination under a fresh pending id.
  [[nodiscard]] ProxyResult<std::string> insert_captured(UniqueFd held_copy, platform::SourceWatch captured,
                                                         PinnedDestination destination,
                                                         CommandNetworkProtocol protocol, NetworkDeadline deadline);
  // Whether a held connection is still alive and still the command's.
  [[nodiscard]] ProxyStatus observe_held(HeldConnection& held);
  // The allowed connection, nothing while still pending, or a failure.
  [[nodiscard]] ProxyResult<std::optional<ResolvedConnection>> wait_resolution(std::string_view pending_id);
  // Removes that entry only (never its group).
  [[nodiscard]] ProxyStatus discard_pending(std::string_view pending_id);
  [[nodiscard]] bool take_person_denial(std::string_view pending_id);

  // ---- the terminal process manager

  [[nodiscard]] Result<std::optional<CommandNetworkSource>> claim(std::string_view terminal_session_id,
                                                                  std::string_view command_id,
                                                                  std::uint64_t terminal_generation,
                                                                  std::string_view run_id, std::string_view call_id);
  [[nodiscard]] bool observe(const CommandNetworkSource& source);
  [[nodiscard]] bool resolve(const CommandNetworkSource& source, ConnectionDecision decision,
                             std::string_view request_id);
  [[nodiscard]] bool retire_source(const CommandNetworkSource& source);

  // ---- the proxy owner and the terminal session

  [[nodiscard]] Result<CommandNetworkAdmission> policy_admission();
  [[nodiscard]] Status retire();
  [[nodiscard]] Status retire_bounded();
  [[nodiscard]] Status retire_destination(std::string_view host, std::uint16_t port);

  [[nodiscard]] bool retired() const noexcept { return retired_.load(std::memory_order_acquire); }
  // Also the cancel flag of every source check of the command.
  [[nodiscard]] const std::atomic<bool>& retired_flag() const noexcept { return retired_; }
  [[nodiscard]] const NetworkSessionObservation& observation() const noexcept { return observation_; }
  [[nodiscard]] const SharedLaunchHelper& expected_helper() const noexcept { return expected_helper_; }

 private:
  struct State {
    explicit State(CommandNetworkAdmission admitted) : admission(std::move(admitted)) {}
    CommandNetworkAdmission admission;
    std::map<std::string, PendingConnection, std::less<>> entries;
    std::vector<ResolvedConnection> resolved;  // first in, first out
    std::map<std::string, std::weak_ptr<ConnectionRetirement>, std::less<>> retirements;
    std::set<std::string, std::less<>> person_denials;
  };

  [[nodiscard]] bool helper_holds() const;
  [[nodiscard]] bool live(const NetworkDeadline& deadline) const;
  [[nodiscard]] Status retire_locked(State& state);

  NetworkSessionObservation observation_;
  std::atomic<bool> retired_{false};
  SharedLaunchHelper expected_helper_;
  Guarded<State> state_;
};

using SharedCommandNetworkState = std::shared_ptr<CommandNetworkState>;

// The held step of a forwarding thread: holds the connection (a duplicate of
// `client`), polls for the decision every 2 ms until `stopping` (12) or the
// deadline (11), always discards the entry afterwards, and hands back the
// allowed connection. A person's denial ends it with `none` (nothing to
// record); any other end with its failure.
[[nodiscard]] ProxyResult<ResolvedConnection> hold_for_decision(CommandNetworkState& state, int client,
                                                                platform::SourceWatch captured,
                                                                PinnedDestination destination,
                                                                CommandNetworkProtocol protocol,
                                                                NetworkDeadline deadline,
                                                                const std::atomic<bool>& stopping);

}  // namespace kelto::network_proxy
