#include "runtime/terminal/command_input.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace kelto::terminal {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kPieceBytes = 128;

bool passed(Deadline deadline) { return Clock::now() >= deadline; }

}  // namespace

Status write_before_deadline(TerminalWriter& writer, std::string_view bytes, int master, Deadline deadline) {
  while (!bytes.empty()) {
    if (passed(deadline)) return fail("terminal_input_failed");
    auto n = writer.write(bytes);
    if (n) {
      if (*n == 0) return fail("terminal_input_failed");
      bytes.remove_prefix(*n);
      continue;
    }
    if (n.error() == EINTR) continue;
    if (n.error() != EAGAIN && n.error() != EWOULDBLOCK) return fail("terminal_input_failed");
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    int wait_ms = left < 1 ? 1 : static_cast<int>(std::min<long long>(left, 10));
    pollfd writable{master, POLLOUT, 0};
    int ready = ::poll(&writable, 1, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail("terminal_input_failed");
    }
    if (ready > 0 && (writable.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return fail("terminal_input_failed");
  }
  if (!writer.flush()) return fail("terminal_input_failed");
  return ok();
}

Status wait_for_frame(const SharedOutput& output, std::string_view frame, std::string_view forbidden,
                      Deadline deadline) {
  for (;;) {
    {
      auto lock = output->lock(kOutputPoisoned);
      if (!lock) return fail(lock.error());
      auto found = KELTO_TRY((*lock)->consume_private_input_frame(frame, forbidden));
      if (found) return ok();
    }
    if (passed(deadline)) return fail("terminal_input_failed");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

Status HeldInputMode::restore_for_ack(HeldInputMode held) {
  termios ack = held.saved;
  ack.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  if (::tcsetattr(held.master, TCSANOW, &ack) == 0) return ok();
  if (held.changed) (void)::tcsetattr(held.master, TCSANOW, &held.saved);
  return fail("terminal_input_failed");
}

namespace {

// Steps from the token on: the descriptor is non-blocking throughout.
Status hand_off(TerminalWriter& writer, std::string_view text, const SharedOutput& output, Deadline deadline,
                int master) {
  auto token = KELTO_TRY(fresh_probe_token());
  const auto half = token.size() / 2;
  const std::string_view h1 = std::string_view(token).substr(0, half);
  const std::string_view h2 = std::string_view(token).substr(half);
  const std::string ready = "\x1eKELTO_INPUT:" + token + ":READY\x1f";
  const std::string accepted = "\x1eKELTO_INPUT:" + token + ":ACCEPTED\x1f";

  // The typed command carries the token only in two halves; the shell's
  // printf joins them, so the whole token shows up only inside a marker.
  std::string command;
  command.reserve(900);
  command.append(R"(if { \builtin printf '\036KELTO_INPUT:%s%s:READY\037' ')");
  command.append(h1);
  command.append("' '");
  command.append(h2);
  command.append(
      R"(' && IFS= \builtin read -r __kelto_input_bytes && \builtin export -n __kelto_input_bytes && __kelto_input=$(\builtin printf '%b_' "$__kelto_input_bytes") && __kelto_input=${__kelto_input%_} && \builtin export -n __kelto_input && \builtin printf '\036KELTO_INPUT:%s%s:ACCEPTED\037' ')");
  command.append(h1);
  command.append("' '");
  command.append(h2);
  command.append(R"(' && IFS= \builtin read -r __kelto_input_ack && \builtin test "$__kelto_input_ack" = a; } 2>/dev/null)");
  command.push_back('\n');
  command.append(
      R"(then \builtin eval "\builtin unset __kelto_input_bytes __kelto_input_ack __kelto_input; $__kelto_input"; else \builtin unset __kelto_input_bytes __kelto_input_ack __kelto_input; \builtin exit 1; fi)");
  command.push_back('\n');

  KELTO_TRY_STATUS(write_before_deadline(writer, command, master, deadline));
  KELTO_TRY_STATUS(wait_for_frame(output, ready, token, deadline));

  HeldInputMode held{.master = master};
  if (::tcgetattr(master, &held.saved) != 0) return fail("terminal_input_failed");
  termios raw = held.saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(master, TCSANOW, &raw) != 0) return fail("terminal_input_failed");
  held.changed = true;

  // In non-canonical mode the line has no length limit: the whole text
  // travels as one line of octal escapes, 128 bytes (640 typed) at a time.
  auto delivered = [&]() -> Status {
    for (std::size_t at = 0; at < text.size(); at += kPieceBytes) {
      if (passed(deadline)) return fail("terminal_input_failed");
      KELTO_TRY_STATUS(write_before_deadline(writer, octal_escaped(text.substr(at, kPieceBytes)), master, deadline));
    }
    KELTO_TRY_STATUS(write_before_deadline(writer, "\n", master, deadline));
    return wait_for_frame(output, accepted, token, deadline);
  }();
  if (!delivered) {
    (void)::tcsetattr(master, TCSANOW, &held.saved);
    return delivered;
  }
  KELTO_TRY_STATUS(HeldInputMode::restore_for_ack(held));
  return write_before_deadline(writer, "a\n", master, deadline);
}

}  // namespace

Status write_read_handoff(TerminalWriter& writer, std::string_view text, const SharedOutput& output,
                          std::optional<Deadline> deadline, std::optional<int> master) {
  const auto until = deadline.value_or(Clock::now() + std::chrono::seconds(2));
  if (!master) return fail("terminal_input_failed");
  const int flags = ::fcntl(*master, F_GETFL);
  if (flags < 0 || ::fcntl(*master, F_SETFL, flags | O_NONBLOCK) != 0) return fail("terminal_input_failed");
  auto outcome = hand_off(writer, text, output, until, *master);
  if (::fcntl(*master, F_SETFL, flags) != 0 && ::fcntl(*master, F_SETFL, flags) != 0) {
    return fail("terminal_input_failed");
  }
  return outcome;
}

}  // namespace kelto::terminal
