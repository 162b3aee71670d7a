#pragma once

// Preparation of a packaged launch when the desktop runs as the core of an
// embedding application shell: verify the packaged runtime, resolve roots,
// tokens and the session identifier, publish them with the port plan in the
// desktop's environment value, and return the runtime launch built from them.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "kelto_core/result.hpp"
#include "kelto_core/shared_environment.hpp"
#include "runtime/controller/runtime_launch.hpp"

namespace kelto::electron_packaged_runtime {

// The product's public relay service; a build setting.
inline constexpr std::string_view kDefaultPublicRelayUrl = "https://relay.kelto.invalid";

[[nodiscard]] Result<std::filesystem::path> packaged_data_root(const SharedEnvironment& env);

// Fixes the session's loopback port plan once per process (the plan's own
// updates land in `env`), then writes the twelve port variables.
using SessionPortPlan = std::function<void(SharedEnvironment&)>;
void set_packaged_ports(SharedEnvironment& env, const SessionPortPlan& plan);

[[nodiscard]] std::optional<std::string> packaged_public_relay_url(
    std::optional<std::string_view> configured);

[[nodiscard]] Result<runtime::controller::RuntimeLaunchSpec> prepare(
    SharedEnvironment& env, const std::filesystem::path& resource_dir,
    const SessionPortPlan& plan = {});

}  // namespace kelto::electron_packaged_runtime
