#include "live_shell.hpp"

#include <termios.h>
#include <unistd.h>

#include <filesystem>

namespace kelto::terminal::testing {

std::unique_ptr<LiveShell> LiveShell::start(std::string_view shell) {
  auto live = std::make_unique<LiveShell>();
  auto args = interactive_shell(shell);
  live->shell_path = args.front();
  auto home = std::filesystem::temp_directory_path().string();
  live->child = PtyChild::spawn(args, shell_environment(home), home);
  if (!live->child) return nullptr;
  auto reader = PtyOutputReader::create(live->child->master(), live->stop);
  if (!reader) return nullptr;
  auto thread = spawn_reader(std::move(*reader), live->output);
  if (!thread) return nullptr;
  live->reader = std::move(*thread);
  live->writer = std::make_unique<FdTerminalWriter>(live->child->master());
  live->type(shell_quiet_init(live->shell_path));
  if (!wait_for_terminal_ready(live->output, std::chrono::seconds(10))) return nullptr;
  // Echo off from this side as well, then everything of the launch goes.
  termios mode{};
  if (::tcgetattr(live->child->master(), &mode) == 0) {
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    ::tcsetattr(live->child->master(), TCSANOW, &mode);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (auto lock = live->output->lock(kOutputPoisoned)) (void)(*lock)->drain_bytes();
  return live;
}

LiveShell::~LiveShell() {
  stop->store(true);
  if (child) child->kill_and_reap();
  if (reader.joinable()) reader.join();
}

void LiveShell::type(std::string_view text) {
  while (!text.empty()) {
    auto n = ::write(child->master(), text.data(), text.size());
    if (n > 0) text.remove_prefix(static_cast<std::size_t>(n));
    else if (n < 0 && errno != EINTR && errno != EAGAIN) return;
  }
}

Result<std::optional<LiveShell::Ran>> LiveShell::run(std::string_view command, Options options) {
  auto token = KELTO_TRY(fresh_probe_token());
  last_token = token;
  auto key = command_key("command-" + token);
  auto text = shell_completion_wrapper_with_input(shell_path, command, token, key, options.tty);
  KELTO_TRY_STATUS(write_persistent_shell_input(*writer, text, shell_path, output, options.delivery_deadline,
                                                child->master()));
  Ran ran;
  auto deadline = std::chrono::steady_clock::now() + options.limit;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      auto lock = KELTO_TRY(output->lock(kOutputPoisoned));
      bool take = !options.keep_buffered || find_completion_probe(lock->view(), token, key).has_value();
      if (take) {
        auto drained = lock->drain_bytes();
        ran.output += drained.bytes;
        ran.truncated = ran.truncated || drained.truncated;
      }
    }
    if (auto probe = find_completion_probe(ran.output, token, key)) {
      ran.exit_status = probe->exit_status;
      ran.output.resize(probe->start);
      return std::optional<Ran>(std::move(ran));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::optional<Ran>{};
}

}  // namespace kelto::terminal::testing
