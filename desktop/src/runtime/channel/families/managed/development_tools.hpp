#pragma once

// Programs of the development build (the signing tools, git) run to
// completion with their output captured: started directly, never through a
// shell, with exactly the environment given.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/env.hpp"
#include "kelto_core/result.hpp"
#include "runtime/channel/families/managed/ports.hpp"

namespace kelto::runtime_control::managed::development_tools {

inline constexpr std::string_view kUnavailable = "development_tool_unavailable";

struct RunLimits {
  // Each of standard output and standard error; more ends the program.
  std::size_t max_output = std::size_t{1} << 20;
  std::chrono::milliseconds deadline{30'000};
};

// Fails with "development_tool_unavailable" when the program cannot start,
// says more than the limit or outlives the deadline (it is then killed).
[[nodiscard]] Result<ToolOutput> run_captured(const std::filesystem::path& program,
                                              const std::vector<std::string>& args, const Environment& environment,
                                              const RunLimits& limits = {});

// The DevelopmentTools port: each program with an empty environment.
[[nodiscard]] std::shared_ptr<DevelopmentTools> make_development_tools();

}  // namespace kelto::runtime_control::managed::development_tools
