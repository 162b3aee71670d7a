#include "runtime/terminal/controls/command_controls.hpp"

#include <algorithm>
#include <set>

#include "runtime/terminal/sandbox/boundary.hpp"

namespace kelto::command_controls {

namespace fs = std::filesystem;
using runtime_control::CommandControls;

namespace {

constexpr std::string_view kInvalid = "terminal_request_invalid";
constexpr std::string_view kUnavailable = "terminal_command_controls_unavailable";

bool lower_hex_64(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool needs_read_binding(const CommandControls& record) {
  return record.read_roots.has_value() || !record.denied_reads.empty();
}

}  // namespace

bool restricts(const CommandControls& record) {
  return record.read_only || record.deny_network || needs_read_binding(record) || record.file_access.has_value() ||
         !record.temporary_grants.empty();
}

Status validate(const CommandControls& record, const TerminalStartRequest& request) {
  const auto& start = request.start;
  if (!request.agent_boundary) {
    if (!start.sandbox_root || !start.deny_network || !record.deny_network || !record.file_access) {
      return fail(kInvalid);
    }
  } else if (start.sandbox_root || start.deny_network || !restricts(record)) {
    return fail(kInvalid);
  }
  if (!lower_hex_64(record.native_owner_revision)) return fail(kInvalid);
  if (record.temporary_grants.size() > kMaxTemporaryGrants) return fail(kInvalid);
  std::set<std::string_view> grants;
  for (const auto& grant : record.temporary_grants) {
    if (!lower_hex_64(grant) || !grants.insert(grant).second) return fail(kInvalid);
  }
  KELTO_TRY_STATUS(validate_selection(record.read_roots, record.denied_reads));
  if (record.file_access) return validate_file_access(*record.file_access);
  return ok();
}

Result<Controls> attest_reads(const Controls& controls) {
  Controls out = controls;
  out.read_binding = KELTO_TRY(ReadBinding::resolve(controls.record.read_roots, controls.record.denied_reads));
  if (controls.record.file_access) {
    out.access_binding = KELTO_TRY(attest_file_access(*controls.record.file_access));
  } else {
    out.access_binding.reset();
  }
  return out;
}

Status revalidate_reads(const Controls& controls) {
  if (controls.read_binding) {
    KELTO_TRY_STATUS(ReadBinding::revalidate(controls.read_binding->pins));
  } else if (needs_read_binding(controls.record)) {
    return fail(kUnavailable);
  }
  if (!controls.record.file_access) return ok();
  if (!controls.access_binding) return fail(kUnavailable);
  return ReadBinding::revalidate(controls.access_binding->read_binding.pins);
}

void restrict_macos_profile(boundary_profile::ProfileWriter& writer, const Controls& controls,
                            const fs::path& session_root) {
  const auto& record = controls.record;
  if (!record.read_only && !record.deny_network && !needs_read_binding(record) && !record.file_access) return;
  writer.daemon_cap(record.deny_network);
  if (record.read_only) {
    writer.raw("(deny file-write* (require-all (require-not (subpath \"" + command_boundary::quote(session_root) +
               "\")) (require-not (literal \"/dev/null\")) (require-not (literal \"/dev/zero\")) (require-not "
               "(literal \"/dev/ptmx\")) (require-not (regex #\"^/dev/(tty|ttys|fd/|std)\")))) ");
    narrow_writes(writer.plan(), {session_root});
    writer.raw("(deny appleevent-send) ");
    writer.deny_file_link();
  }
  if (record.deny_network) {
    writer.raw("(deny network*) ");
    writer.plan().network = platform::SandboxNetwork::none;
    writer.plan().managed_port = 0;
  }
}

Status restrict_reads(boundary_profile::ProfileWriter& writer, const Controls& controls, const fs::path& session_root,
                      const std::vector<fs::path>& runtime_readable_roots) {
  if (controls.read_binding) {
    KELTO_TRY_STATUS(
        ReadBinding::restrict_profile(*controls.read_binding, writer, session_root, runtime_readable_roots));
  } else if (needs_read_binding(controls.record)) {
    return fail(kUnavailable);
  }
  if (controls.record.file_access) {
    KELTO_TRY_STATUS(restrict_file_access(controls.access_binding, writer, session_root, runtime_readable_roots));
  }
  return ok();
}

std::string restrict_macos_profile(std::string profile, const Controls& controls, const fs::path& session_root) {
  boundary_profile::ProfileWriter writer(platform::SandboxRoot::read_only_host);
  writer.raw(profile);
  restrict_macos_profile(writer, controls, session_root);
  return writer.text();
}

Result<std::string> restrict_reads(const Controls& controls, std::string profile, const fs::path& session_root,
                                   const std::vector<fs::path>& runtime_readable_roots) {
  boundary_profile::ProfileWriter writer(platform::SandboxRoot::read_only_host);
  writer.raw(profile);
  KELTO_TRY_STATUS(restrict_reads(writer, controls, session_root, runtime_readable_roots));
  return writer.text();
}

}  // namespace kelto::command_controls
