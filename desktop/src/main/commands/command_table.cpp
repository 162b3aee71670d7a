#include "main/commands/command_table.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "main/integration/services.hpp"
#include "main/integration/native_desktop_background.hpp"
#include "main/window/native_quit_guard.hpp"

namespace kelto::dispatch {

namespace {

template <class T>
bool present(const shell::ManagedStates& states) {
  return states.get<T>() != nullptr;
}

constexpr ParamSpec window() { return ParamSpec{ParamKind::window, {}, ArgType::any, false, {}, nullptr}; }
constexpr ParamSpec webview() { return ParamSpec{ParamKind::webview, {}, ArgType::any, false, {}, nullptr}; }
constexpr ParamSpec app() { return ParamSpec{ParamKind::app, {}, ArgType::any, false, {}, nullptr}; }
constexpr ParamSpec raw() { return ParamSpec{ParamKind::raw, {}, ArgType::any, false, {}, nullptr}; }
constexpr ParamSpec channel(std::string_view key) {
  return ParamSpec{ParamKind::channel, key, ArgType::any, false, {}, nullptr};
}
constexpr ParamSpec named(std::string_view key, ArgType type, bool optional) {
  return ParamSpec{ParamKind::named, key, type, optional, {}, nullptr};
}
constexpr ParamSpec record(std::string_view key, std::string_view name, bool optional) {
  return ParamSpec{ParamKind::named, key, ArgType::record, optional, name, nullptr};
}
constexpr ParamSpec end() { return ParamSpec{ParamKind::named, {}, ArgType::any, false, {}, nullptr}; }

#define WINDOW window()
#define WEBVIEW webview()
#define APP app()
#define RAW raw()
#define CHANNEL(key) channel(key)
#define STATE(Type) ParamSpec{ParamKind::state, {}, ArgType::any, false, #Type, &present<Type>}
#define ARG(key, type) named(key, ArgType::type, false)
#define OPT(key, type) named(key, ArgType::type, true)
#define REC(key, Name) record(key, #Name, false)
#define OPTREC(key, Name) record(key, #Name, true)

// One parameter list per command, ended by a terminator.
#define KELTO_COMMAND(name, window_set, mode, ...) \
  const ParamSpec name##_params[] = {__VA_ARGS__ __VA_OPT__(, ) end()};
#include "main/commands/commands.def"
#undef KELTO_COMMAND

constexpr std::size_t count(const ParamSpec* params) {
  std::size_t n = 0;
  while (!params[n].key.empty() || params[n].kind != ParamKind::named || params[n].type != ArgType::any) {
    ++n;
  }
  return n;
}

#define chat true
#define main false
#define KELTO_COMMAND(name, window_set, mode, ...) \
  CommandSpec{#name, window_set, Mode::mode, std::span<const ParamSpec>(name##_params, count(name##_params))},
const CommandSpec kCommands[] = {
#include "main/commands/commands.def"
};
#undef KELTO_COMMAND
#undef chat
#undef main

static_assert(sizeof kCommands / sizeof kCommands[0] == kCommandCount);

// The names grouped by length, for the lookup.
struct Index {
  std::array<std::vector<const CommandSpec*>, kLongestName + 1> by_length;
  Index() {
    for (const auto& c : kCommands) by_length[c.name.size()].push_back(&c);
  }
};

const Index& index() {
  static const Index built;
  return built;
}

bool equal_words(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  for (; i + 8 <= a.size(); i += 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) return false;
  }
  return std::memcmp(a.data() + i, b.data() + i, a.size() - i) == 0;
}

}  // namespace

std::span<const CommandSpec> commands() { return kCommands; }

const CommandSpec* find(std::string_view name) {
  if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
  for (const auto* spec : index().by_length[name.size()]) {
    if (equal_words(spec->name, name)) return spec;
  }
  return nullptr;
}

}  // namespace kelto::dispatch
