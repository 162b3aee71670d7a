#pragma once

// The 107 web-UI commands as data: name, the window set allowed to call
// them, execution mode and parameters in declared order, made from
// commands.def.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "kelto_platform/shell.hpp"

namespace kelto::dispatch {

enum class Mode : std::uint8_t { sync, async, blocking };

enum class ParamKind : std::uint8_t { window, webview, app, state, raw, channel, named };

enum class ArgType : std::uint8_t { text, u32, u64, i32, boolean, bytes, text_list, any, record };

struct ParamSpec {
  ParamKind kind = ParamKind::named;
  std::string_view key;       // named arguments and channels
  ArgType type = ArgType::any;
  bool optional = false;
  std::string_view type_name;  // records and states
  bool (*state_present)(const shell::ManagedStates&) = nullptr;
};

struct CommandSpec {
  std::string_view name;
  bool chat = false;  // chat windows may call it as well as the main window
  Mode mode = Mode::sync;
  std::span<const ParamSpec> params;
};

inline constexpr std::size_t kCommandCount = 107;
inline constexpr std::size_t kShortestName = 19;
inline constexpr std::size_t kLongestName = 48;

[[nodiscard]] std::span<const CommandSpec> commands();

// Exact, case-sensitive lookup: by length first, then compared in 8-byte
// words.
[[nodiscard]] const CommandSpec* find(std::string_view name);

}  // namespace kelto::dispatch
