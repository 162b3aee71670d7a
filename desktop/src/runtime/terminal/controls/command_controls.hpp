#pragma once

// The restrictions the runtime attaches to one agent command, as the
// command code holds them: the record that came over the channel plus the
// bindings made when it was attested and the write paths of its temporary
// reach grants. Checked against the start request, bound to file
// identities, re-checked before launch, and written into the profile text
// and the sandbox plan after the boundary profile.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kelto_core/result.hpp"
#include "runtime/channel/families/local_tools/command_attestation/command_attestation.hpp"
#include "runtime/channel/families/local_tools/terminal_records.hpp"
#include "runtime/terminal/controls/file_access.hpp"
#include "runtime/terminal/controls/read_binding.hpp"
#include "runtime/terminal/sandbox/boundary_profile.hpp"

namespace kelto::command_controls {

using TerminalStartRequest = runtime_control::command_attestation::LaunchRequest;

inline constexpr std::size_t kMaxTemporaryGrants = 128;

struct Controls {
  runtime_control::CommandControls record;
  // Never from the wire: set when the controls are attested.
  std::optional<ReadBinding> read_binding;
  std::optional<AccessBinding> access_binding;
  // Filled by the command policy registry from the grants the record names.
  std::vector<std::string> reach_write_paths;

  // Controls presented later must be exactly the attested ones, bindings
  // included.
  friend bool operator==(const Controls&, const Controls&) = default;
};

// Whether the record takes anything away from the command.
[[nodiscard]] bool restricts(const runtime_control::CommandControls& record);

// The record's form and its fit to the request; "terminal_request_invalid".
// Touches no file.
[[nodiscard]] Status validate(const runtime_control::CommandControls& record, const TerminalStartRequest& request);

// A copy with the read selection and the file access rules bound.
[[nodiscard]] Result<Controls> attest_reads(const Controls& controls);

// Every pinned identity still holds; controls that need a binding and have
// none are refused.
[[nodiscard]] Status revalidate_reads(const Controls& controls);

// The read-only fence, the network cut and the daemon restrictions.
void restrict_macos_profile(boundary_profile::ProfileWriter& writer, const Controls& controls,
                            const std::filesystem::path& session_root);

// The read selection's restrictions, then the file access rules'. On
// failure the writer is half-written: drop it and refuse the launch.
[[nodiscard]] Status restrict_reads(boundary_profile::ProfileWriter& writer, const Controls& controls,
                                    const std::filesystem::path& session_root,
                                    const std::vector<std::filesystem::path>& runtime_readable_roots);

// The same two steps over text alone, for callers that keep no plan.
[[nodiscard]] std::string restrict_macos_profile(std::string profile, const Controls& controls,
                                                 const std::filesystem::path& session_root);
[[nodiscard]] Result<std::string> restrict_reads(const Controls& controls, std::string profile,
                                                 const std::filesystem::path& session_root,
                                                 const std::vector<std::filesystem::path>& runtime_readable_roots);

}  // namespace kelto::command_controls
