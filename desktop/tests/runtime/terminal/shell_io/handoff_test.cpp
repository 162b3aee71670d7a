// The read hand-off's failures on a real bash: whatever goes wrong, the
// terminal's mode and the descriptor's flags are as they were, and a
// poisoned output lock is reported, never waited on.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "live_shell.hpp"
#include "runtime/terminal/command_input.hpp"

namespace kelto::terminal {
namespace {

using testing::LiveShell;
using Clock = std::chrono::steady_clock;

// Writes through to the terminal, slowly once the text's octal pieces come.
struct SlowPieces final : TerminalWriter {
  explicit SlowPieces(int fd) : inner(fd) {}
  FdTerminalWriter inner;
  std::expected<std::size_t, int> write(std::string_view bytes) override {
    if (bytes.starts_with("\\0")) std::this_thread::sleep_for(std::chrono::milliseconds(60));
    return inner.write(bytes);
  }
  Status flush() override { return ok(); }
};

TEST(ReadHandoffFailures, DeadlineBetweenPiecesPutsTheSavedModeBack) {
  auto shell = LiveShell::start("bash");
  ASSERT_NE(shell, nullptr);
  const int master = shell->child->master();
  termios before{};
  ASSERT_EQ(::tcgetattr(master, &before), 0);
  const int flags = ::fcntl(master, F_GETFL);
  SlowPieces writer(master);
  auto status = write_read_handoff(writer, std::string(128 * 20, 'x'), shell->output,
                                   Clock::now() + std::chrono::milliseconds(400), master);
  EXPECT_EQ(status.error(), Reason("terminal_input_failed"));
  termios after{};
  ASSERT_EQ(::tcgetattr(master, &after), 0);
  EXPECT_EQ(after.c_lflag & (ICANON | ECHO), before.c_lflag & (ICANON | ECHO));
  EXPECT_EQ(::fcntl(master, F_GETFL), flags);
}

TEST(ReadHandoffFailures, TruncatedOutputFailsTheHandoff) {
  auto shell = LiveShell::start("bash");
  ASSERT_NE(shell, nullptr);
  (*shell->output->lock(kOutputPoisoned))->append(std::string(kShellOutputLimit + 1, 'o'));
  auto ran = shell->run("true");
  EXPECT_EQ(ran.error(), Reason("terminal_input_failed"));
}

TEST(ReadHandoffFailures, EmptyTextIsStillHandedOff) {
  auto shell = LiveShell::start("bash");
  ASSERT_NE(shell, nullptr);
  ASSERT_TRUE(write_read_handoff(*shell->writer, "", shell->output, std::nullopt, shell->child->master()));
  auto ran = shell->run("printf ok");
  ASSERT_TRUE(ran && *ran);
  EXPECT_EQ((*ran)->output, "ok");
}

TEST(ReadHandoffFailures, PoisonedOutputIsReportedAndEndsTheReader) {
  auto shell = LiveShell::start("bash");
  ASSERT_NE(shell, nullptr);
  try {
    auto lock = shell->output->lock(kOutputPoisoned);
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(shell->output->poisoned());
  EXPECT_EQ(wait_for_frame(shell->output, "frame", "token", Clock::now()).error(),
            Reason("terminal_state_unavailable"));
  EXPECT_EQ(wait_for_terminal_ready(shell->output).error(), Reason("terminal_state_unavailable"));
  EXPECT_EQ(shell->run("true").error(), Reason("terminal_state_unavailable"));
  // The next thing the shell prints makes the reader give up.
  shell->type("echo wake\n");
  shell->reader.join();
}

}  // namespace
}  // namespace kelto::terminal
