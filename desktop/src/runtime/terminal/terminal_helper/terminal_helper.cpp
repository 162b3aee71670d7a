#include "runtime/terminal/terminal_helper/terminal_helper.hpp"

namespace kelto::terminal_helper {
namespace {
constexpr std::string_view kHostUnavailable = "terminal_permission_host_unavailable";
constexpr std::string_view kAttestationUnavailable = "terminal_command_attestation_unavailable";
}  // namespace

HostSurroundings HostSurroundings::from_process() { return {}; }
std::string_view development_identifier() { return {}; }
std::string_view property_list_template() { return {}; }
std::string_view helper_source() { return {}; }
std::string development_property_list(std::string_view) { return {}; }
Result<std::string> build_stamp(std::string_view, std::string_view) { return fail(kHostUnavailable); }
Result<std::filesystem::path> development_build_directory(const HostSurroundings&) { return fail(kHostUnavailable); }
Result<std::filesystem::path> agent_shell_host() { return fail(kHostUnavailable); }
Result<std::filesystem::path> agent_shell_host(const HostSurroundings&) { return fail(kHostUnavailable); }
Result<std::string> command_controls_owner_revision(std::string_view) { return fail(kHostUnavailable); }
Result<std::string> command_controls_owner_revision(const HostSurroundings&, std::string_view) { return fail(kHostUnavailable); }
Result<std::string> command_attestation_owner_revision(std::string_view) { return fail(kAttestationUnavailable); }
Result<std::string> command_attestation_owner_revision(const HostSurroundings&, std::string_view) { return fail(kAttestationUnavailable); }
bool valid_owner_id(std::string_view) { return false; }
Result<std::shared_ptr<const LaunchHelper>> LaunchHelper::current(std::string_view) { return fail(kAttestationUnavailable); }
Result<std::shared_ptr<const LaunchHelper>> LaunchHelper::current(HostSurroundings, std::string_view) { return fail(kAttestationUnavailable); }
Status LaunchHelper::revalidate() const { return fail(kAttestationUnavailable); }
Result<std::string> LaunchHelper::owner_revision(std::string_view) const { return fail(kAttestationUnavailable); }

}  // namespace kelto::terminal_helper
