#pragma once

// The read hand-off: delivers a text to a bash shell so that it receives
// exactly its bytes, whatever they hold and however long they are, and runs
// it only once the terminal is back in its normal mode. The shell prints a
// private ready marker, reads one raw line of octal escapes with the
// terminal in non-canonical mode, decodes it, prints a private accepted
// marker and waits for the desktop's acknowledgement before it runs the
// text. Both markers hold a fresh token that the typed command carries only
// in two halves, so the whole token can appear in the output only inside a
// marker; seen anywhere else, the hand-off fails.

#include <termios.h>

#include <optional>
#include <string_view>

#include "kelto_core/result.hpp"
#include "runtime/terminal/command_protocol.hpp"
#include "runtime/terminal/output.hpp"

namespace kelto::terminal {

// Success, "terminal_input_failed" or "terminal_state_unavailable". Without
// a deadline it is now plus 2 s. The master's file status flags are as
// before afterwards, on success and on failure.
[[nodiscard]] Status write_read_handoff(TerminalWriter& writer, std::string_view text, const SharedOutput& output,
                                        std::optional<Deadline> deadline, std::optional<int> master);

// Writes all bytes (then flushes), waiting in poll slices of at most 10 ms
// while the non-blocking descriptor is full; "terminal_input_failed" when
// the deadline passes or the terminal fails.
[[nodiscard]] Status write_before_deadline(TerminalWriter& writer, std::string_view bytes, int master,
                                           Deadline deadline);

// Takes the frame out of the shared output as soon as it arrives; looks once
// more before it gives up at the deadline.
[[nodiscard]] Status wait_for_frame(const SharedOutput& output, std::string_view frame, std::string_view forbidden,
                                    Deadline deadline);

// The terminal mode as it was before the hand-off changed it.
struct HeldInputMode {
  termios saved{};
  int master = -1;
  bool changed = false;

  // Echo off, canonical input as saved: the mode the delivered text runs
  // in. When that cannot be set, the saved mode is set again and the call
  // fails.
  [[nodiscard]] static Status restore_for_ack(HeldInputMode held);
};

}  // namespace kelto::terminal
