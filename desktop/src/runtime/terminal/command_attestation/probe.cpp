#include "runtime/terminal/command_attestation/probe.hpp"

#include <termios.h>

#include <thread>

namespace kelto::command_attestation {
namespace {

constexpr char kRs = '\x1e';
constexpr char kUs = '\x1f';
constexpr auto kPoll = std::chrono::milliseconds(2);

std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// Puts the session's parked per-command state back on every path.
class ParkedState {
 public:
  explicit ParkedState(ProbeSession& session) : session_(session) { session_.park_command_state(); }
  ParkedState(const ParkedState&) = delete;
  ParkedState& operator=(const ParkedState&) = delete;
  ~ParkedState() { session_.restore_command_state(); }

 private:
  ProbeSession& session_;
};

Status clear_echo(const ProbeSession& session) {
  auto fd = session.terminal_descriptor();
  if (!fd) return fail(identity::kUnavailable);
  termios modes{};
  if (::tcgetattr(*fd, &modes) != 0) return fail(identity::kUnavailable);
  modes.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  if (::tcsetattr(*fd, TCSANOW, &modes) != 0) return fail(identity::kUnavailable);
  return ok();
}

}  // namespace

Result<std::string> run_probe(ProbeSession& session, std::string_view terminal_session_id, bool zsh,
                              std::string_view token, std::span<const identity::Stage> stages,
                              const ProbeOptions& options) {
  auto nonce = fresh_token(16, options.entropy);
  if (!nonce) return fail("terminal_state_unavailable");

  std::string command_id = std::string(kProbeCommandPrefix) + std::string(token);
  std::string hex_id = to_hex({reinterpret_cast<const std::uint8_t*>(command_id.data()), command_id.size()});
  std::string completion_marker = std::string(1, kRs) + "KELTO_COMMAND:" + *nonce + ":" + hex_id + ":";
  std::string completion_item = "\\builtin printf '\\036KELTO_COMMAND:" + *nonce + ":" + hex_id + ":0\\037'";
  auto lines = identity::probe_lines(zsh, token, stages, completion_item);
  std::string record_end = std::string(1, kRs) + std::string(token) + "." + std::string(1, kUs);
  std::string written_end = "\\036" + std::string(token) + ".";

  Result<std::string> outcome = fail(identity::kUnavailable);
  bool writing = false;
  {
    ParkedState parked(session);
    session.set_pending(command_id, *nonce);
    auto run = [&]() -> Result<std::string> {
      KELTO_TRY_STATUS(clear_echo(session));
      writing = true;
      auto deadline = std::chrono::steady_clock::now() + options.deadline;
      std::string report;
      std::size_t records_written = 0;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        bool last = i + 1 == lines.size();
        records_written += occurrences(lines[i], written_end);
        if (!session.write_input(lines[i], deadline)) return fail(identity::kUnavailable);
        for (;;) {
          auto result = KELTO_TRY(session.result(terminal_session_id));
          if (result.dropped || result.ended) return fail(identity::kUnavailable);
          report += result.output;
          secure_wipe(result.output);
          if (last) {
            if (result.finished || report.find(completion_marker) != std::string::npos) break;
          } else if (occurrences(report, record_end) >= records_written) {
            break;
          }
          if (std::chrono::steady_clock::now() >= deadline) return fail(identity::kUnavailable);
          std::this_thread::sleep_for(kPoll);
        }
      }
      return report;
    };
    outcome = run();
  }
  // A shell that was fed part of a probe, or never finished it, may still be
  // running probe text: nothing it prints can be trusted to belong to the
  // next command.
  bool still_pending = session.pending_command() == command_id;
  if (writing && (!outcome || still_pending)) {
    session.close_discarding_output();
  } else if (!writing && still_pending) {
    session.clear_pending();
  }
  if (session.closed()) return fail(kProbeIncomplete);
  return outcome;
}

}  // namespace kelto::command_attestation
