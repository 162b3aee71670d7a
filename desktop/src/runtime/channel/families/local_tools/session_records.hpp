#pragma once

// Payloads of the operations on agent shell sessions that already exist:
// typing into a command, reading its progress, cutting a wait short,
// cancelling, closing, resizing, and cancelling a run's or every session.
// Like the other operation payloads they skip keys they do not know; every
// bound on the values (identifier form, wait and time-out ceilings, rows and
// columns, list sizes) is the session service's to refuse with its own code.

#include <cstdint>
#include <string>
#include <vector>

#include "kelto_core/record.hpp"

namespace kelto::runtime_control::payload {

// The positional form (only ever seen nested in another request) holds
// every key, so a short or long array is "json_array_length_invalid".
struct TerminalWrite {
  std::string terminal_session_id;
  std::string command_id;
  std::string chars;
  std::uint64_t yield_time_ms{};

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto positional = json::Positional::exact_length;
  static constexpr auto keys = json::keys(json::required("terminal_session_id", &TerminalWrite::terminal_session_id),
                                          json::required("command_id", &TerminalWrite::command_id),
                                          json::required("chars", &TerminalWrite::chars),
                                          json::required("yield_time_ms", &TerminalWrite::yield_time_ms));
};

struct TerminalStatus {
  std::string terminal_session_id;
  std::string command_id;
  std::uint64_t yield_time_ms{};

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto positional = json::Positional::exact_length;
  static constexpr auto keys = json::keys(json::required("terminal_session_id", &TerminalStatus::terminal_session_id),
                                          json::required("command_id", &TerminalStatus::command_id),
                                          json::required("yield_time_ms", &TerminalStatus::yield_time_ms));
};

struct TerminalInterruptWait {
  std::string terminal_session_id;
  std::string command_id;

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto positional = json::Positional::exact_length;
  static constexpr auto keys =
      json::keys(json::required("terminal_session_id", &TerminalInterruptWait::terminal_session_id),
                 json::required("command_id", &TerminalInterruptWait::command_id));
};

struct TerminalCancel {
  std::string terminal_session_id;
  std::string command_id;
  std::uint64_t timeout_ms{};

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto positional = json::Positional::exact_length;
  static constexpr auto keys = json::keys(json::required("terminal_session_id", &TerminalCancel::terminal_session_id),
                                          json::required("command_id", &TerminalCancel::command_id),
                                          json::required("timeout_ms", &TerminalCancel::timeout_ms));
};

struct TerminalClose {
  std::string terminal_session_id;
  std::uint64_t timeout_ms{};

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto positional = json::Positional::exact_length;
  static constexpr auto keys = json::keys(json::required("terminal_session_id", &TerminalClose::terminal_session_id),
                                          json::required("timeout_ms", &TerminalClose::timeout_ms));
};

struct TerminalResize {
  std::string terminal_session_id;
  std::uint16_t rows{};
  std::uint16_t cols{};

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto positional = json::Positional::exact_length;
  static constexpr auto keys = json::keys(json::required("terminal_session_id", &TerminalResize::terminal_session_id),
                                          json::required("rows", &TerminalResize::rows),
                                          json::required("cols", &TerminalResize::cols));
};

// "reason" never reaches the service: the reply echoes it with "run_id".
// Absent "keep_session_ids" keeps nothing; null is refused, so a caller that
// meant a list never cancels the sessions it wanted kept.
struct TerminalCancelRun {
  std::string run_id;
  std::string reason;
  std::uint64_t timeout_ms{};
  std::vector<std::string> keep_session_ids;

  static constexpr bool ignore_unknown_keys = true;
  // The array form may leave off only the trailing keep list.
  static constexpr auto positional = json::Positional::optional_tail;
  static constexpr auto keys = json::keys(json::required("run_id", &TerminalCancelRun::run_id),
                                          json::required("reason", &TerminalCancelRun::reason),
                                          json::required("timeout_ms", &TerminalCancelRun::timeout_ms),
                                          json::defaulted("keep_session_ids", &TerminalCancelRun::keep_session_ids));
};

struct TerminalCancelAll {
  std::string reason;
  std::uint64_t timeout_ms{};

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto positional = json::Positional::exact_length;
  static constexpr auto keys = json::keys(json::required("reason", &TerminalCancelAll::reason),
                                          json::required("timeout_ms", &TerminalCancelAll::timeout_ms));
};

}  // namespace kelto::runtime_control::payload
