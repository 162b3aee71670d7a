// The terminal payload records are declarations only: the common record
// reader and writer apply their rules. This unit checks that every record
// is readable and writable as declared.
#include "runtime/channel/families/local_tools/terminal_records.hpp"

#include <type_traits>

namespace kelto::runtime_control {

std::optional<AgentBoundary> agent_boundary_of(std::string_view word) {
  if (word == "inside") return AgentBoundary::inside;
  if (word == "outside") return AgentBoundary::outside;
  if (word == "secrets") return AgentBoundary::secrets;
  return std::nullopt;
}

static_assert(json::Record<ManagedTerminalStart> && json::Record<payload::TerminalStart>);
static_assert(std::is_copy_constructible_v<payload::TerminalStart>,
              "payloads are held in a copyable operation value");

}  // namespace kelto::runtime_control
