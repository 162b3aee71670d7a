#pragma once

// The network side of an agent's browser task host. The host runs behind a
// command proxy of its own, exactly like an agent command, and that proxy
// admits only the task's approved origins. A launch checks the task's
// network admission and origins when the task session starts; it gains the
// task context once; the browser host runtime turns it into a reservation
// (the reserved loopback listener, the prepared upstream route, the sandbox
// profile) and asks the reservation for the host's environment and command
// line. Every refusal is a reason text of the browser_task_ family, and a
// refused step drops everything it was given.

#include <netinet/in.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelto_browser_contract/task_context.hpp"
#include "kelto_core/env.hpp"
#include "kelto_core/result.hpp"
#include "kelto_platform/process.hpp"
#include "runtime/channel/families/local_tools/terminal_records.hpp"
#include "runtime/terminal/network_policy/registry.hpp"
#include "runtime/terminal/network_proxy/continuation.hpp"
#include "runtime/terminal/network_proxy/owner.hpp"

namespace kelto::browser_egress {

using network_proxy::CommandNetworkAdmission;
using runtime_control::UserEnvironment;
using task_network::TaskContextConfig;

inline constexpr std::string_view kPolicyInvalid = "browser_task_policy_invalid";
inline constexpr std::string_view kOwnerUnavailable = "browser_task_network_owner_unavailable";
inline constexpr std::string_view kOwnerChanged = "browser_task_network_owner_changed";
inline constexpr std::string_view kRevoked = "browser_task_revoked";
inline constexpr std::string_view kScopeChanged = "browser_task_scope_changed";
// This platform has no confinement that enforces the host's sandbox profile.
inline constexpr std::string_view kSandboxUnavailable = "browser_task_sandbox_unavailable";

// The environment variable through which a task host learns its context.
inline constexpr std::string_view kTaskContextVariable = "KELTO_BROWSER_TASK_CONTEXT";

// What a launch borrows of the terminal process manager: its shared policy
// registry, and the proxy environment (the name worker's executable and the
// owner revision of the current command controls), carried unchanged to the
// attachment of the host's proxy.
struct EgressManager {
  network_policy::CommandPolicyRegistry registry;
  network_proxy::ProxyEnvironment environment;
};

class BrowserEgressLaunch {
 public:
  // The task context once the task session is prepared; "the launch is
  // consumed either way". "browser_task_scope_changed" when the launch
  // already has one, the context names no cookie target or authorised
  // member, belongs to another profile, does not authorise the admission's
  // run, or approves other origins; the context's own validation text
  // otherwise.
  [[nodiscard]] Result<BrowserEgressLaunch> supported_task_context(TaskContextConfig context) &&;

  [[nodiscard]] const CommandNetworkAdmission& admission() const { return admission_; }
  [[nodiscard]] const std::vector<std::string>& approved_origins() const { return approved_origins_; }
  [[nodiscard]] const std::optional<UserEnvironment>& user_environment() const { return user_environment_; }
  [[nodiscard]] const std::optional<TaskContextConfig>& task_context() const { return task_context_; }
  [[nodiscard]] const network_policy::CommandPolicyRegistry& registry() const { return manager_.registry; }
  [[nodiscard]] const network_proxy::ProxyEnvironment& environment() const { return manager_.environment; }

 private:
  friend Result<BrowserEgressLaunch> browser_egress_launch(const EgressManager&, CommandNetworkAdmission,
                                                           std::vector<std::string>, std::optional<UserEnvironment>);
  BrowserEgressLaunch(CommandNetworkAdmission admission, std::vector<std::string> origins,
                      std::optional<UserEnvironment> user_environment, EgressManager manager)
      : admission_(std::move(admission)),
        approved_origins_(std::move(origins)),
        user_environment_(std::move(user_environment)),
        manager_(std::move(manager)) {}

  CommandNetworkAdmission admission_;
  std::vector<std::string> approved_origins_;
  std::optional<UserEnvironment> user_environment_;
  std::optional<TaskContextConfig> task_context_;
  EgressManager manager_;
};

// When a browser task session starts: the admission must be valid, issued
// under the current command controls, still stamped by its task network, and
// its origins approvable. "browser_task_policy_invalid",
// "browser_task_network_owner_unavailable",
// "browser_task_network_owner_changed" or "browser_task_revoked".
[[nodiscard]] Result<BrowserEgressLaunch> browser_egress_launch(const EgressManager& manager,
                                                                CommandNetworkAdmission admission,
                                                                std::vector<std::string> approved_origins,
                                                                std::optional<UserEnvironment> user_environment);

// The loopback address of the browser host's control listener.
using ControlAddress = std::variant<sockaddr_in, sockaddr_in6>;

// Same family, address and port; for IPv6 also flow information and scope.
[[nodiscard]] bool same_address(const ControlAddress& a, const ControlAddress& b) noexcept;

// How this platform runs a host confined by its sandbox profile: the program
// and the arguments before the host's own.
class Confinement {
 public:
  virtual ~Confinement() = default;
  // The wrapping command around `executable`, or a browser_task_ reason when
  // the profile cannot be enforced here.
  [[nodiscard]] virtual Result<platform::SpawnOptions> wrap(std::string_view profile,
                                                            const std::filesystem::path& executable) const = 0;
};

// "/usr/bin/sandbox-exec -p <profile> <executable>", where that tool exists.
class SandboxExecConfinement final : public Confinement {
 public:
  static constexpr std::string_view kProgram = "/usr/bin/sandbox-exec";
  [[nodiscard]] Result<platform::SpawnOptions> wrap(std::string_view profile,
                                                    const std::filesystem::path& executable) const override;
};

// Where nothing enforces the profile: every confined launch is refused with
// "browser_task_sandbox_unavailable" rather than run unconfined.
class UnavailableConfinement final : public Confinement {
 public:
  [[nodiscard]] Result<platform::SpawnOptions> wrap(std::string_view profile,
                                                    const std::filesystem::path& executable) const override;
};

// The confinement of this platform.
[[nodiscard]] const Confinement& platform_confinement();

class BrowserEgressReservation {
 public:
  // The launch with what the browser host runtime reserved for it: the
  // loopback listener (its upstream route prepared), the sandbox profile
  // naming the listener's port, and the control listener's address.
  BrowserEgressReservation(BrowserEgressLaunch launch, network_proxy::ReservedListener listener,
                           std::string sandbox_profile, ControlAddress control);

  // Puts the task context, with the reserved listener's port, into the
  // command's environment; nothing without a context. The context's
  // validation text, or "browser_task_policy_invalid" when it cannot be
  // written.
  [[nodiscard]] Status configure_task_environment(platform::SpawnOptions& command) const;

  // The command line of the host: confined by its profile without a task
  // context, the executable itself (HTTP/2 off) with one; then the switches
  // that send every request, loopback included, to the reserved proxy and
  // keep names, QUIC and WebRTC UDP off the network.
  // "browser_task_network_owner_changed" when the control address is not
  // the recorded one; the confinement's reason when it refuses.
  [[nodiscard]] Result<platform::SpawnOptions> command(const std::filesystem::path& executable,
                                                       const ControlAddress& control,
                                                       const Confinement& confinement = platform_confinement()) const;

  [[nodiscard]] const BrowserEgressLaunch& launch() const { return launch_; }
  [[nodiscard]] const network_proxy::ReservedListener& listener() const { return listener_; }
  [[nodiscard]] const std::string& sandbox_profile() const { return sandbox_profile_; }
  // Hands the listener over when the host's proxy is attached.
  [[nodiscard]] network_proxy::ReservedListener take_listener() && { return std::move(listener_); }

 private:
  BrowserEgressLaunch launch_;
  network_proxy::ReservedListener listener_;
  std::string sandbox_profile_;
  ControlAddress control_;
};

// The "--proxy-server" value: "http://" and the listener's address and port
// (IPv6 in brackets).
[[nodiscard]] std::string proxy_server_switch(const sockaddr_in& address);

}  // namespace kelto::browser_egress
