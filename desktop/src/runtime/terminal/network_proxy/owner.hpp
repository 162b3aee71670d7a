#pragma once

// The loopback port of one agent command and everything that runs behind it.
//
// A terminal session reserves one listener on 127.0.0.1 for the life of its
// shell (the shell's sandbox profile names its port) and attaches a
// `CommandProxy` to a duplicate of it for every command. The proxy's
// `NativeOwner` registers with the command policy registry as the command's
// policy target, accepts on its own thread ("command-proxy-owner") and
// carries each connection on a thread of its own ("command-proxy-stream"),
// at most 32 at once. It keeps a table of live connections so that a policy
// change can cut them from outside, and records each kind of failure once
// for the command's findings.
//
// Locks: the connection table, the name resolution and the accept thread's
// handle each have their own lock and none is taken while another is held.
// Whatever the registry or the terminal session calls here only tries these
// locks (a bounded number of times), so it never waits behind a forwarding
// thread.

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kelto_core/result.hpp"
#include "kelto_core/sync.hpp"
#include "kelto_core/unique_fd.hpp"
#include "kelto_platform/session_membership.hpp"
#include "runtime/terminal/network_controls/requests.hpp"
#include "runtime/terminal/network_policy/browser_restriction.hpp"
#include "runtime/terminal/network_policy/registry.hpp"
#include "runtime/terminal/network_proxy/continuation.hpp"
#include "runtime/terminal/network_proxy/dns_worker.hpp"
#include "runtime/terminal/network_proxy/proxy_failure.hpp"

namespace kelto::network_inspection {
class CommandInspection;
}

namespace kelto::network_proxy {

// An optional end of the command's network.
using CommandDeadline = std::optional<std::chrono::steady_clock::time_point>;

class CommandNetworkState;
class Upstream;
class LaunchHelper;

inline constexpr std::size_t kMaxConnections = 32;
inline constexpr auto kOwnerPause = std::chrono::milliseconds(2);
inline constexpr auto kTakeFailuresBudget = std::chrono::milliseconds(50);
inline constexpr auto kOwnerRetireWindow = std::chrono::milliseconds(250);
inline constexpr auto kReadHeadBound = std::chrono::seconds(30);

// The owner revision of the desktop's current command controls for a
// runtime session, or nothing when it cannot be computed.
using OwnerRevision = std::function<std::optional<std::string>(std::string_view runtime_session_id)>;

// What the owner needs of the desktop around it.
struct ProxyEnvironment {
  // The executable started as the name resolution worker: the running
  // desktop in production, a test host in tests.
  std::filesystem::path dns_executable;
  OwnerRevision owner_revision;
};

// The loopback port of one shell (or one browser task host), reserved before
// the child's sandbox profile is written.
class ReservedListener {
 public:
  // Binds 127.0.0.1:0, non-blocking; the bound address must be IPv4
  // loopback with a port. "terminal_command_controls_unavailable" on any
  // socket failure.
  [[nodiscard]] static Result<ReservedListener> reserve();

  // A second reservation on the same socket, for one command; the session
  // keeps its own so that the port stays bound between commands.
  [[nodiscard]] Result<ReservedListener> duplicate() const;

  [[nodiscard]] const sockaddr_in& address() const noexcept { return address_; }
  [[nodiscard]] std::uint16_t port() const noexcept { return ntohs(address_.sin_port); }
  [[nodiscard]] int descriptor() const noexcept { return listener_.get(); }
  [[nodiscard]] UniqueFd take_descriptor() noexcept { return std::move(listener_); }

  // The command's temporary reach grants; empty when reserved.
  std::vector<std::string> reach_dependencies;
  // How connections leave the machine; shared between duplicates.
  std::shared_ptr<Upstream> upstream;
  // The session's TLS inspection set-up (the profile's authority and the
  // trust real destinations are verified with), when the session inspects
  // TLS and injects saved tokens.
  std::shared_ptr<const network_inspection::CommandInspection> inspection;

 private:
  ReservedListener(UniqueFd listener, sockaddr_in address) : listener_(std::move(listener)), address_(address) {}
  UniqueFd listener_;
  sockaddr_in address_{};
};

class NativeOwner;

// Held by the terminal session (or the browser host start-up) while one
// command runs. Dropping it retires its lease, and the registry then retires
// the owner: listener closed, connections cut, name worker stopped, accept
// thread joined.
class CommandProxy {
 public:
  struct Attach {
    ReservedListener listener;
    CommandNetworkAdmission admission;
    // The terminal session's process observation: connections must come
    // from its members.
    platform::SessionMembership observation;
    std::vector<pid_t> excluded;
    network_policy::CommandPolicyRegistry registry;
    CommandDeadline deadline;
    std::shared_ptr<const LaunchHelper> expected_helper;
    std::shared_ptr<network_policy::BrowserRestriction> browser_restriction;
    ProxyEnvironment environment;
  };

  // "terminal_command_controls_unavailable" for a passed deadline, a refused
  // registration or an accept thread that cannot start; the admission's,
  // the request rules' and the network state's own codes otherwise.
  [[nodiscard]] static Result<CommandProxy> attach(Attach attach);

  CommandProxy(CommandProxy&&) noexcept = default;
  CommandProxy& operator=(CommandProxy&&) noexcept = default;
  ~CommandProxy();

  // The failures recorded since the last call, in order of first
  // occurrence, each at most once for the owner's whole life.
  // "terminal_command_controls_unavailable" when the table stays busy for
  // 50 ms.
  [[nodiscard]] Result<std::vector<ProxyFailure>> take_failures() const;

  [[nodiscard]] const sockaddr_in& address() const noexcept { return address_; }
  [[nodiscard]] const std::shared_ptr<NativeOwner>& owner() const noexcept { return owner_; }
  // The command's held connections, which the terminal process manager
  // serves to the runtime.
  [[nodiscard]] const std::shared_ptr<CommandNetworkState>& network_state() const noexcept;

 private:
  CommandProxy(sockaddr_in address, std::shared_ptr<NativeOwner> owner,
               std::shared_ptr<network_policy::CommandPolicyLease> lease)
      : address_(address), owner_(std::move(owner)), lease_(std::move(lease)) {}

  sockaddr_in address_{};
  std::shared_ptr<NativeOwner> owner_;
  std::shared_ptr<network_policy::CommandPolicyLease> lease_;
};

// Builds the browser task's restriction from the approved origins of its
// checked task context and attaches without deadline or expected helper;
// "terminal_request_invalid" for origins the restriction refuses.
[[nodiscard]] Result<CommandProxy> attach_browser(ReservedListener listener, CommandNetworkAdmission admission,
                                                  platform::SessionMembership observation,
                                                  std::vector<pid_t> excluded,
                                                  network_policy::CommandPolicyRegistry registry,
                                                  const std::vector<std::string>& approved_origins,
                                                  ProxyEnvironment environment);

// The address a reserved listener may use: IPv4 in 127/8 with a port.
[[nodiscard]] std::optional<sockaddr_in> reserved_address(const sockaddr_storage& bound, socklen_t size);

// Shared by the proxy handle, the registry's registration, the accept thread
// and every forwarding thread.
class NativeOwner final : public network_policy::ManagedPolicyTarget,
                          public std::enable_shared_from_this<NativeOwner> {
 public:
  struct Inner;
  explicit NativeOwner(std::unique_ptr<Inner> inner);
  ~NativeOwner() override;

  // Addresses of a host through the owner's one name worker (part of
  // destination pinning); bounded by 30 s and the command's deadline.
  [[nodiscard]] ProxyResult<std::vector<network_policy::IpAddress>> resolve(std::string_view host,
                                                                            CommandDeadline deadline);
  // Whether the command controls' owner revision is still the admitted one;
  // "command_network_source_unavailable" when not.
  [[nodiscard]] ProxyStatus helper_current() const;
  // Whether a connection to the destination must go through TLS inspection.
  [[nodiscard]] bool requires_inspection(std::string_view host, std::uint16_t port) const;
  // Records one failure; each value at most once per owner.
  void failure(ProxyFailure code);
  [[nodiscard]] Result<std::vector<ProxyFailure>> take_failures();

  // The road of one accepted connection; consumes the client socket.
  [[nodiscard]] ProxyFailure forward(std::uint64_t id, UniqueFd client,
                                     std::shared_ptr<network_policy::CommandPolicyLease> lease, CommandDeadline deadline);

  // The policy target.
  [[nodiscard]] std::optional<CommandNetworkAdmission> policy_admission() override;
  [[nodiscard]] std::vector<std::string> reach_dependencies() override;
  [[nodiscard]] Status retire() override;
  [[nodiscard]] Status retire_destination(std::string_view host, std::uint16_t port) override;

  [[nodiscard]] bool stopping() const noexcept { return stopping_.load(std::memory_order_acquire); }
  [[nodiscard]] const std::shared_ptr<CommandNetworkState>& network_state() const noexcept;
  [[nodiscard]] const std::atomic<bool>& stopping_flag() const noexcept { return stopping_; }
  // Live connections, for tests and diagnostics; nothing when the table is busy.
  [[nodiscard]] std::optional<std::size_t> connection_count();

  // Internals shared with the accept loop and the road.
  struct Worker;
  struct Resources;
  class Road;
  void accept_loop(std::shared_ptr<network_policy::CommandPolicyLease> lease, CommandDeadline deadline);

 private:
  friend class CommandProxy;
  [[nodiscard]] Status reap(Resources& resources);

  std::unique_ptr<Inner> inner_;
  std::atomic<bool> stopping_{false};
};

}  // namespace kelto::network_proxy
