#pragma once

// The texts typed into an agent shell and how they are delivered. The shell
// is an ordinary interactive sh, bash or zsh in a pseudo-terminal; the
// desktop types text and reads the terminal, and every command comes back
// with a completion marker holding a fresh token and its exit status.
//
// Dialect by the trusted shell's file name: "zsh", "bash" and every other
// name for the initialisation; "bash" alone takes the read hand-off and the
// plain wrapper always. "sh" is a POSIX shell without `\builtin` or
// `export -n`, so it takes the line delivery and the wrapper that keeps
// control bytes and long lines off the terminal, like zsh.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "kelto_core/result.hpp"
#include "kelto_core/secret.hpp"
#include "runtime/terminal/output.hpp"

namespace kelto::terminal {

// The session's writer into the terminal: a write that takes some bytes or
// fails with an errno value, and a flush.
class TerminalWriter {
 public:
  virtual ~TerminalWriter() = default;
  [[nodiscard]] virtual std::expected<std::size_t, int> write(std::string_view bytes) = 0;
  [[nodiscard]] virtual Status flush() = 0;
};

// Writes straight into a descriptor (the terminal's master side); flushing
// has nothing to do.
class FdTerminalWriter final : public TerminalWriter {
 public:
  explicit FdTerminalWriter(int fd) : fd_(fd) {}
  std::expected<std::size_t, int> write(std::string_view bytes) override;
  Status flush() override { return ok(); }

 private:
  int fd_;
};

// Texts of the shell dialects.
enum class ShellDialect : std::uint8_t { sh, bash, zsh };
[[nodiscard]] ShellDialect init_dialect(std::string_view shell_path);
// Whether text goes through the read hand-off (and the plain wrapper always).
[[nodiscard]] bool uses_read_handoff(std::string_view shell_path);

// Typed once after the shell starts: echo off, quiet prompts, ready marker.
[[nodiscard]] std::string shell_quiet_init(std::string_view shell_path);

// 16 fresh bytes as 32 lower-case hex digits; "terminal_state_unavailable"
// when the entropy source fails.
[[nodiscard]] Result<std::string> fresh_probe_token();
[[nodiscard]] Result<std::string> fresh_probe_token(const EntropySource& entropy);

// The command key of a marker: the identifier's bytes in lower-case hex.
[[nodiscard]] std::string command_key(std::string_view command_id);

// x for use inside single quotes: each ' becomes '"'"'.
[[nodiscard]] std::string single_quoted(std::string_view text);
// Every byte as "\0" and three octal digits.
[[nodiscard]] std::string octal_escaped(std::string_view bytes);

// "cd -- '<dir>' && eval '<command>'", or the command unchanged.
[[nodiscard]] std::string command_with_persistent_workdir(std::string_view command,
                                                          std::optional<std::string_view> directory,
                                                          std::string_view shell_path);

// An elevated command is one simple `sudo` command: after the word sudo no
// list, pipe, redirection, subshell, expansion or line break, and no askpass
// option, so the password written after it can only ever reach sudo's own
// prompt. Refused forms, and a command that is not `sudo ...`, give
// "terminal_elevation_secret_invalid". The result reads the password from
// standard input, never uses cached credentials and looks sudo up on the
// default path.
[[nodiscard]] Result<std::string> prepare_direct_sudo_command(std::string_view command);

// The elevated command followed by the guard that, after sudo returns,
// prints the elevation done marker and swallows typed lines until the
// desktop's acknowledgement (the probe token) arrives.
[[nodiscard]] Result<std::string> sudo_input_guard(std::string_view command, std::string_view probe_token);

// The text to type for one command. `with_input`: the command keeps the
// terminal as its standard input (otherwise it reads /dev/null).
[[nodiscard]] std::string shell_completion_wrapper_with_input(std::string_view shell_path, std::string_view command_text,
                                                              std::string_view probe_token,
                                                              std::string_view command_key, bool with_input);

using Deadline = std::chrono::steady_clock::time_point;

// Delivers text to the shell: the read hand-off for bash, otherwise line by
// line with 3 ms between lines. "terminal_input_failed" on a failed write.
[[nodiscard]] Status write_persistent_shell_input(TerminalWriter& writer, std::string_view text,
                                                  std::string_view shell_path, const SharedOutput& output,
                                                  std::optional<Deadline> deadline, std::optional<int> master);

}  // namespace kelto::terminal
