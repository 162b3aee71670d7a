#include "runtime/terminal/process_control/process_control.hpp"

#include <signal.h>

#include "kelto_core/utf8.hpp"
#include "kelto_platform/session_membership.hpp"
#include "runtime/terminal/shell/shell.hpp"

namespace kelto::process_control {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGroupInvalid = "terminal_process_group_invalid";
constexpr std::string_view kStatusUnavailable = "terminal_status_unavailable";
constexpr std::string_view kStopFailed = "terminal_stop_failed";

// The platform's neutral codes as the terminal reports them.
Reason terminal_code(const Reason& reason) {
  if (reason == "process_anchor_invalid") return Reason(kGroupInvalid);
  if (reason == "process_stop_failed") return Reason(kStopFailed);
  return Reason(kStatusUnavailable);
}

template <class T>
Result<T> mapped(Result<T> result) {
  if (!result) return fail(terminal_code(result.error()));
  return result;
}

platform::SessionMembership platform_membership(const ProcessAnchor& leader) {
  return platform::SessionMembership::anchored(leader.pid, leader.start);
}

bool same_components(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

}  // namespace

Result<std::vector<pid_t>> process_ids() { return mapped(platform::process_ids()); }

Status verify_process_anchor(const ProcessAnchor& anchor) { return mapped(platform::verify_process_anchor(anchor)); }

Result<fs::path> network_host_execution_path(std::string_view program) {
  if (!utf8::valid(program)) return fail(kStatusUnavailable);
  auto resolved = KELTO_TRY(shell::resolve_trusted_shell(program));
  if (!same_components(resolved, "/bin/sh")) return resolved;
  auto target = platform::system_shell_target();
  if (!target) return fail(kStatusUnavailable);
  if (!utf8::valid(target->string())) return fail(kStatusUnavailable);
  auto shell = KELTO_TRY(shell::resolve_trusted_shell(target->string()));
  if (same_components(shell, "/bin/sh")) return fail(kStatusUnavailable);
  return shell;
}

Result<NetworkHostFile> network_host_file(const fs::path& path) { return mapped(platform::network_host_file(path)); }

Status NetworkHost::revalidate(pid_t session) const {
  auto stat = platform::read_process_stat(host.pid);
  if (!stat || stat->pid != host.pid || stat->zombie() || stat->session != session) return fail(kStatusUnavailable);
  auto start = platform::start_time_of(*stat);
  if (!start || *start != host.start) return fail(kStatusUnavailable);
  auto resolved = KELTO_TRY(network_host_execution_path(program_path));
  if (!same_components(resolved, execution_path)) return fail(kStatusUnavailable);
  auto running = platform::executable_path(host.pid);
  if (!running || !same_components(*running, execution_path)) return fail(kStatusUnavailable);
  auto identity = KELTO_TRY(network_host_file(execution_path));
  if (identity != file) return fail(kStatusUnavailable);
  return ok();
}

Result<SessionMembership> SessionMembership::capture(pid_t leader) {
  return SessionMembership(KELTO_TRY(mapped(platform::capture_session_leader(leader))));
}

Result<std::vector<ProcessAnchor>> SessionMembership::live_members() const {
  auto members = KELTO_TRY(mapped(platform_membership(leader_).live_members()));
  std::vector<ProcessAnchor> anchors;
  anchors.reserve(members.size());
  for (const auto& member : members) anchors.push_back({member.pid, member.start});
  return anchors;
}

Status SessionMembership::capture_idle_helpers() {
  auto members = KELTO_TRY(live_members());
  members.push_back(leader_);
  idle_helpers_ = std::move(members);
  network_host_.reset();
  return ok();
}

Status SessionMembership::capture_network_command_host(std::string_view program_path) {
  KELTO_TRY_STATUS(process_control::verify_process_anchor(leader_));
  auto execution = KELTO_TRY(network_host_execution_path(program_path));
  auto identity = KELTO_TRY(network_host_file(execution));
  std::optional<NetworkHost> found;
  for (const auto& helper : idle_helpers_) {
    auto running = platform::executable_path(helper.pid);
    if (!running) return fail(kStatusUnavailable);
    std::error_code error;
    auto canonical = fs::canonical(*running, error);
    if (error) return fail(kStatusUnavailable);
    if (!same_components(canonical, execution)) continue;
    if (found) return fail(kStatusUnavailable);
    NetworkHost host{std::string(program_path), execution, helper, identity};
    KELTO_TRY_STATUS(host.revalidate(leader_.pid));
    found = std::move(host);
  }
  if (!found) return fail(kStatusUnavailable);
  network_host_ = std::move(found);
  return network_host_->revalidate(leader_.pid);
}

Status SessionMembership::signal_children(bool force) const {
  return mapped(platform_membership(leader_).signal_members(force ? SIGKILL : SIGTERM));
}

Result<bool> SessionMembership::has_live_children() const {
  return mapped(platform::has_live_children(leader_, idle_helpers_));
}

Result<bool> MemoryWatchAnchor::enforce(std::uint64_t limit_bytes) const { return mapped(anchor_.enforce(limit_bytes)); }

}  // namespace kelto::process_control
