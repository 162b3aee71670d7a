#pragma once

// What the local-tool operations hand to the session's terminal, code and
// browser managers and what those managers answer. The managers live in
// other modules; these values are the meeting point, so that the dispatcher
// and each manager can be built and tested apart.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/channel/families/local_tools/command_attestation/command_attestation.hpp"
#include "runtime/channel/families/local_tools/terminal_records.hpp"
#include "runtime/channel/families/local_tools/terminal_responses.hpp"
#include "runtime/channel/families/terminal_secrets/terminal_secret_store.hpp"

namespace kelto::runtime_control {

// A refused terminal operation: the terminal error's reason code, and
// whether the command stays retained for a later status query (only the
// retained status failure says so).
struct TerminalFailure {
  std::string reason_code;
  bool command_retained = false;

  friend bool operator==(const TerminalFailure&, const TerminalFailure&) = default;
};

template <class T>
using TerminalAnswer = std::expected<T, TerminalFailure>;

[[nodiscard]] inline std::unexpected<TerminalFailure> terminal_failure(std::string_view code,
                                                                       bool command_retained = false) {
  return std::unexpected<TerminalFailure>(TerminalFailure{std::string(code), command_retained});
}

// The start request assembled from a terminal start's payload and its
// checked agent boundary; the excluded sandbox paths, the user environment
// and the controls travel beside it.
struct TerminalStartRequest {
  std::string terminal_session_id;
  std::string command;
  std::string shell;
  std::optional<std::string> stdin_text;
  std::optional<std::string> cwd;
  std::optional<std::string> workspace_root;
  std::optional<std::string> sandbox_root;
  std::optional<std::string> run_id;
  std::string command_id;
  std::uint64_t yield_time_ms{};
  bool tty{};
  bool login{};
  bool deny_network{};
  std::optional<command_attestation::AgentBoundary> agent_boundary;

  friend bool operator==(const TerminalStartRequest&, const TerminalStartRequest&) = default;
};

// What an attested launch carries beside its start request.
struct LaunchParts {
  std::vector<std::string> sandbox_excluded_paths;
};

// The outcome of a start, write or status: the session's result and the
// command's network findings.
struct TerminalOutcome {
  TerminalWireResult result;
  std::vector<NetworkFinding> findings;
};

// The network-admitted start prepared by the terminal manager for a managed
// start; only the manager that made it reads it.
class ManagedStart {
 public:
  virtual ~ManagedStart() = default;
};

// The result of one code-intelligence session operation; output is raw
// bytes, written as base64 in the reply.
struct CodeResult {
  std::string session_id;
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool running{};
  std::optional<std::int32_t> exit_code;
  bool output_truncated{};
};

using CodeStartRequest = payload::CodeStart;

// The browser launch asked for by "chrome_launch".
struct ChromeLaunchRequest {
  std::string executable;
  std::vector<std::string> argv_prefix;
  std::string url;
  std::string launch_mode;
};

struct ChromeLaunchResult {
  // The canonical path of the program that was started.
  std::string executable;
  std::string url;
  std::string launch_mode;
  bool running{};
  std::uint32_t pid{};
  // Only when the browser had already exited normally.
  std::optional<std::int32_t> exit_code;
};

// The toolchain capture's answer: the snapshot, or the capture's code.
using ToolchainCapture = Result<ToolchainSnapshot>;

using Deadline = std::chrono::steady_clock::time_point;

}  // namespace kelto::runtime_control
