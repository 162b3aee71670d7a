#pragma once

// Types one command into a launched session, wrapped in the marker
// protocol, and reads up to its completion marker: the raw output, or
// nothing when the shell does not finish within 10 s.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "runtime/terminal/session.hpp"

namespace kelto::terminal::testing_support {

inline std::optional<std::string> run_to_completion(TerminalSession& session, std::string_view command) {
  auto token = fresh_probe_token();
  if (!token) return std::nullopt;
  auto key = command_key("c");
  auto text = shell_completion_wrapper_with_input(session.shell_path(), command, *token, key, false);
  if (!write_persistent_shell_input(session.writer(), text, session.shell_path(), session.output(), std::nullopt,
                                    session.master())) {
    return std::nullopt;
  }
  std::string seen;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < until;) {
    seen += (*session.output()->lock(kOutputPoisoned))->drain_bytes().bytes;
    if (auto probe = find_completion_probe(seen, *token, key)) return seen.substr(0, probe->start);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::nullopt;
}

}  // namespace kelto::terminal::testing_support
