#include "runtime/channel/bridge/environment_scrub.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

#include "kelto_core/secret.hpp"
#include "kelto_core/shared_environment.hpp"
#include "kelto_core/text.hpp"

namespace kelto::runtime_control::environment_scrub {

namespace {

constexpr std::string_view kWidgetPrefix = "KELTO_CONNECTOR_WIDGET_";

struct Range {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
};

// env_start and env_end of /proc/self/stat (fields 50 and 51).
std::optional<Range> initial_environment_block() {
  std::ifstream in("/proc/self/stat");
  std::stringstream text;
  text << in.rdbuf();
  const std::string stat = text.str();
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  Range range;
  // The first field after the command name is field 3.
  for (int index = 3; fields >> field; ++index) {
    if (index != 50 && index != 51) continue;
    std::uintptr_t value = 0;
    auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
    (index == 50 ? range.start : range.end) = value;
    if (index == 51) break;
  }
  if (range.start == 0 || range.end <= range.start) return std::nullopt;
  return range;
}

}  // namespace

bool removed_after_full_start(std::string_view name) noexcept {
  return text::starts_with_ignoring_ascii_case(name, kWidgetPrefix) ||
         name == "KELTO_ELECTRON_HOST_ENDPOINT" || name == "KELTO_ELECTRON_HOST_TOKEN";
}

std::vector<std::string> scrub_desktop_environment(SharedEnvironment& environment) {
  // Read once, then removed one by one.
  const Environment snapshot = environment.snapshot();
  std::vector<std::string> removed;
  for (const auto& [name, value] : snapshot.entries()) {
    if (removed_after_full_start(name)) removed.push_back(name);
  }
  for (const auto& name : removed) environment.remove(name);
  return removed;
}

std::size_t overwrite_initial_environment_values(
    const std::function<bool(std::string_view name)>& matches) {
  auto block = initial_environment_block();
  if (!block) return 0;
  std::size_t overwritten = 0;
  char* cursor = reinterpret_cast<char*>(block->start);
  char* const end = reinterpret_cast<char*>(block->end);
  while (cursor < end) {
    const std::size_t length = ::strnlen(cursor, static_cast<std::size_t>(end - cursor));
    std::string_view entry(cursor, length);
    const auto equals = entry.find('=');
    if (equals != std::string_view::npos && matches(entry.substr(0, equals)) && length > equals + 1) {
      secure_wipe(cursor + equals + 1, length - equals - 1);
      ++overwritten;
    }
    cursor += length + 1;
  }
  return overwritten;
}

}  // namespace kelto::runtime_control::environment_scrub
