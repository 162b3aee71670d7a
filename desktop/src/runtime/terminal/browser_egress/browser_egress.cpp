#include "runtime/terminal/browser_egress/browser_egress.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "runtime/terminal/network_controls/network_controls.hpp"
#include "runtime/terminal/network_policy/browser_restriction.hpp"

namespace kelto::browser_egress {

Result<BrowserEgressLaunch> browser_egress_launch(const EgressManager& manager, CommandNetworkAdmission admission,
                                                  std::vector<std::string> approved_origins,
                                                  std::optional<UserEnvironment> user_environment) {
  if (!network_proxy::validate_admission(admission, &network_controls::validate)) return fail(kPolicyInvalid);
  const auto revision = manager.environment.owner_revision ? manager.environment.owner_revision(admission.runtime_session_id)
                                                           : std::nullopt;
  if (!revision) return fail(kOwnerUnavailable);
  if (*revision != admission.native_owner_revision) return fail(kOwnerChanged);
  if (!manager.registry.validate_task_admission_stamp(admission)) return fail(kRevoked);
  if (!network_policy::validate_browser_origins(approved_origins)) return fail(kPolicyInvalid);
  return BrowserEgressLaunch(std::move(admission), std::move(approved_origins), std::move(user_environment), manager);
}

Result<BrowserEgressLaunch> BrowserEgressLaunch::supported_task_context(TaskContextConfig context) && {
  BrowserEgressLaunch launch = std::move(*this);
  auto context_origins = KELTO_TRY(context.validate());
  const bool authorizes_run =
      std::ranges::any_of(context.authorized_members,
                          [&](const task_network::TaskContextMember& member) { return member.run_id == launch.admission_.run_id; });
  if (launch.task_context_ || !context.cookie_target || context.authorized_members.empty() ||
      context.profile_id != launch.admission_.owner.profile_id || !authorizes_run) {
    return fail(kScopeChanged);
  }
  auto launch_origins = KELTO_TRY(task_network::TaskOrigins::make(launch.approved_origins_));
  if (!(launch_origins == context_origins)) return fail(kScopeChanged);
  launch.task_context_ = std::move(context);
  return launch;
}

bool same_address(const ControlAddress& a, const ControlAddress& b) noexcept {
  if (a.index() != b.index()) return false;
  if (const auto* v4 = std::get_if<sockaddr_in>(&a)) {
    const auto& other = std::get<sockaddr_in>(b);
    return v4->sin_family == other.sin_family && v4->sin_port == other.sin_port &&
           v4->sin_addr.s_addr == other.sin_addr.s_addr;
  }
  const auto& v6 = std::get<sockaddr_in6>(a);
  const auto& other = std::get<sockaddr_in6>(b);
  return v6.sin6_family == other.sin6_family && v6.sin6_port == other.sin6_port &&
         std::memcmp(&v6.sin6_addr, &other.sin6_addr, sizeof v6.sin6_addr) == 0 &&
         v6.sin6_flowinfo == other.sin6_flowinfo && v6.sin6_scope_id == other.sin6_scope_id;
}

Result<platform::SpawnOptions> SandboxExecConfinement::wrap(std::string_view profile,
                                                            const std::filesystem::path& executable) const {
  platform::SpawnOptions command;
  command.program = std::string(kProgram);
  command.args = {"-p", std::string(profile), executable.string()};
  return command;
}

Result<platform::SpawnOptions> UnavailableConfinement::wrap(std::string_view, const std::filesystem::path&) const {
  return fail(kSandboxUnavailable);
}

const Confinement& platform_confinement() {
#if defined(__APPLE__)
  static const SandboxExecConfinement confinement;
#else
  static const UnavailableConfinement confinement;
#endif
  return confinement;
}

std::string proxy_server_switch(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return "--proxy-server=http://" + std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

BrowserEgressReservation::BrowserEgressReservation(BrowserEgressLaunch launch,
                                                   network_proxy::ReservedListener listener,
                                                   std::string sandbox_profile, ControlAddress control)
    : launch_(std::move(launch)),
      listener_(std::move(listener)),
      sandbox_profile_(std::move(sandbox_profile)),
      control_(control) {}

Status BrowserEgressReservation::configure_task_environment(platform::SpawnOptions& command) const {
  if (!launch_.task_context()) return ok();
  TaskContextConfig context = *launch_.task_context();
  context.proxy_port = listener_.port();
  KELTO_TRY_STATUS(context.validate());
  auto text = context.serialize();
  if (!text) return fail(kPolicyInvalid);
  command.environment.set(kTaskContextVariable, *text);
  return ok();
}

Result<platform::SpawnOptions> BrowserEgressReservation::command(const std::filesystem::path& executable,
                                                                 const ControlAddress& control,
                                                                 const Confinement& confinement) const {
  if (!same_address(control, control_)) return fail(kOwnerChanged);
  platform::SpawnOptions command;
  if (launch_.task_context()) {
    command.program = executable;
    command.args = {"--disable-http2"};
  } else {
    command = KELTO_TRY(confinement.wrap(sandbox_profile_, executable));
  }
  for (std::string argument :
       {proxy_server_switch(listener_.address()), std::string("--proxy-bypass-list=<-loopback>"),
        std::string("--disable-quic"), std::string("--force-webrtc-ip-handling-policy=disable_non_proxied_udp"),
        std::string("--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"),
        std::string("--disable-background-networking")}) {
    command.args.push_back(std::move(argument));
  }
  return command;
}

}  // namespace kelto::browser_egress
