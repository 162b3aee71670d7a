#pragma once

// What an agent shell prints. A reader thread per shell copies the
// terminal's bytes into a bounded buffer shared with the session; the session
// takes bytes out, looks for its markers in them and turns what it releases
// into text through the sanitiser. Shell output is hostile: it is bounded
// (newest bytes kept), markers count only with the session's fresh token, and
// invalid UTF-8 becomes U+FFFD.
//
// Lock discipline: the shared output's lock is the innermost lock of the
// terminal code and is held only for one look at or one change of the
// buffer, never across a sleep or a write into the shell.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "kelto_core/result.hpp"
#include "kelto_core/sync.hpp"
#include "kelto_core/unique_fd.hpp"

namespace kelto::terminal {

// The bound of a shell's buffer, and of a code-intelligence session's.
inline constexpr std::size_t kShellOutputLimit = std::size_t{1} << 20;
inline constexpr std::size_t kCodeOutputLimit = std::size_t{8} << 20;

// Output not yet taken, oldest first, never more than its bound.
class OutputState {
 public:
  explicit OutputState(std::size_t limit = kShellOutputLimit) : limit_(limit) {}

  // Adds bytes at the back; when the bound is reached the oldest bytes go
  // and the state is marked truncated.
  void append(std::string_view bytes);

  struct Drained {
    std::string bytes;
    bool truncated = false;
  };
  // Everything buffered and the truncation flag; both are cleared.
  [[nodiscard]] Drained drain_bytes();
  // At most `limit` bytes from the front, and the truncation flag (cleared).
  [[nodiscard]] Drained take_front(std::size_t limit);

  // The prefix followed by the buffered bytes, or only the buffered bytes
  // when some were dropped (the prefix no longer joins them).
  [[nodiscard]] std::string snapshot(std::string_view prefix) const;

  // Takes the first occurrence of `frame` out of the buffer: false when it is
  // not there yet. Fails with "terminal_input_failed" when bytes were dropped
  // (the frame may have been among them) or when `forbidden` occurs wholly
  // before or wholly after the frame (the private token leaked outside it);
  // the buffer is then unchanged.
  [[nodiscard]] Result<bool> consume_private_input_frame(std::string_view frame, std::string_view forbidden);

  [[nodiscard]] std::string_view view() const noexcept { return std::string_view(bytes_).substr(head_); }
  [[nodiscard]] std::size_t size() const noexcept { return bytes_.size() - head_; }
  [[nodiscard]] bool truncated() const noexcept { return truncated_; }
  [[nodiscard]] std::size_t limit() const noexcept { return limit_; }

 private:
  // Bytes before `head_` are already dropped; they are cut off in one move
  // once they are at least half of the storage, so dropping from the front
  // costs no copying of the rest.
  void compact();

  std::size_t limit_;
  std::string bytes_;
  std::size_t head_ = 0;
  bool truncated_ = false;
};

// The buffer as the session and its reader thread share it.
using SharedOutput = std::shared_ptr<Guarded<OutputState>>;
[[nodiscard]] SharedOutput make_shared_output(std::size_t limit = kShellOutputLimit);

// Code of a poisoned output lock.
inline constexpr std::string_view kOutputPoisoned = "terminal_state_unavailable";

// Removes terminal control strings (device control, operating-system
// commands, privacy messages, application commands: from their ESC through
// their terminator) and turns the rest into UTF-8 text. Other escape
// sequences pass unchanged. State carries over between calls, so a string or
// a character split across two reads is still handled whole.
class OutputSanitizer {
 public:
  // With `final` nothing is held back: an unfinished character becomes U+FFFD.
  [[nodiscard]] std::string sanitize(std::string_view bytes, bool final);
  void reset() { *this = OutputSanitizer{}; }

 private:
  enum class Mode : std::uint8_t { text, string, os_string };
  std::string pending_;
  bool escape_held_ = false;
  bool string_escape_ = false;  // ESC seen inside a string: "\" may end it
  Mode mode_ = Mode::text;
};

// Bytes as text, every invalid UTF-8 sequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// Reads the terminal's master side through a descriptor of its own. Once the
// stop flag is set it drains what is already there, at most 1 MiB more, and
// ends without waiting.
class PtyOutputReader {
 public:
  // Duplicates `master`; the operating system's error when it cannot.
  [[nodiscard]] static std::expected<PtyOutputReader, std::error_code> create(int master, StopFlag stop);

  // Bytes read (0: end, also when the other side of the terminal is gone),
  // or the operating system's error.
  [[nodiscard]] std::expected<std::size_t, std::error_code> read(std::span<char> buffer);

 private:
  PtyOutputReader(UniqueFd descriptor, StopFlag stop) : descriptor_(std::move(descriptor)), stop_(std::move(stop)) {}
  UniqueFd descriptor_;
  StopFlag stop_;
  std::uint64_t read_since_stop_ = 0;
};

// Starts the session's reader thread (one per shell, unnamed): it appends
// what it reads, 4 KiB at a time, until end, an error, a poisoned output
// lock, or a drained stop. "terminal_pty_unavailable" when no thread can be
// made (the reader is then dropped).
// `finished`, when given, is raised as the thread lets go of everything, so
// a closer can wait for it in steps without blocking on a join.
[[nodiscard]] Result<std::thread> spawn_reader(PtyOutputReader reader, SharedOutput output,
                                               StopFlag finished = nullptr);

// ---------------------------------------------------------------- markers

// Marker framing bytes: record separator before, unit separator after.
inline constexpr char kMarkerStart = '\x1e';
inline constexpr char kMarkerEnd = '\x1f';
inline constexpr std::string_view kReadyMarker = "\x1eKELTO_TERMINAL_READY\x1f";

// Waits up to 2 s for the ready marker anywhere in the buffered output
// (left in place): "terminal_launch_failed" when it does not come.
[[nodiscard]] Status wait_for_terminal_ready(const SharedOutput& output);
[[nodiscard]] Status wait_for_terminal_ready(const SharedOutput& output, std::chrono::milliseconds limit);

struct CompletionProbe {
  std::size_t start = 0;  // first byte of the marker
  std::size_t end = 0;    // just past its last byte
  std::int32_t exit_status = 0;
};

// The first well-formed completion marker of this token and command key.
[[nodiscard]] std::optional<CompletionProbe> find_completion_probe(std::string_view output, std::string_view probe_token,
                                                                   std::string_view command_key);

// How many trailing bytes may still become this command's completion marker
// and must be held back from the runtime.
[[nodiscard]] std::size_t partial_completion_probe_len(std::string_view output, std::string_view probe_token,
                                                       std::string_view command_key);

// Removes the wrapper line the terminal echoed (when something in the shell
// switched echo on); true when a line was removed.
bool strip_echoed_probe_wrapper(std::string& output, std::string_view probe_token);

}  // namespace kelto::terminal
