#include "kelto_platform/process_control.hpp"

namespace kelto::platform {
namespace {
constexpr std::string_view kStatusUnavailable = "process_status_unavailable";
}  // namespace

Result<std::vector<pid_t>> process_ids() { return fail(kStatusUnavailable); }
Result<ProcessAnchor> anchor_of(pid_t) { return fail(kStatusUnavailable); }
Status verify_process_anchor(const ProcessAnchor&) { return fail(kStatusUnavailable); }
Result<ProcessAnchor> capture_session_leader(pid_t) { return fail(kStatusUnavailable); }
bool exited_unreaped_child(pid_t) { return false; }
Result<std::filesystem::path> executable_path(pid_t) { return fail(kStatusUnavailable); }
Result<std::uint64_t> resident_bytes(pid_t) { return fail(kStatusUnavailable); }
Result<uid_t> process_uid(pid_t) { return fail(kStatusUnavailable); }
Status signal_anchored(const ProcessAnchor&, int) { return fail(kStatusUnavailable); }
Result<bool> has_live_children(const ProcessAnchor&, std::span<const ProcessAnchor>) { return fail(kStatusUnavailable); }
Result<NetworkHostFile> network_host_file(const std::filesystem::path&) { return fail(kStatusUnavailable); }
Result<std::filesystem::path> system_shell_target() { return fail(kStatusUnavailable); }
Result<std::filesystem::path> system_shell_target(const std::filesystem::path&, uid_t) { return fail(kStatusUnavailable); }
Result<bool> MemoryWatchAnchor::enforce(std::uint64_t) const { return fail(kStatusUnavailable); }

}  // namespace kelto::platform
