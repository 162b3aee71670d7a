#pragma once

// The application's Python worker sources and the qualification of a
// preparation's Python launch: every installed file checked before a
// preparation worker starts, and again right before each use.

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "kelto_core/env.hpp"
#include "kelto_core/result.hpp"
#include "runtime/channel/families/managed/ports.hpp"

namespace kelto::runtime_control::managed::app_python_source {

[[nodiscard]] Result<std::shared_ptr<AppPythonSource>> for_launch(const runtime::controller::RuntimeLaunchSpec& launch);
[[nodiscard]] Result<std::shared_ptr<PreparedPythonLaunch>> qualify_python_preparation(
    ManagedServices& services, ServiceKind kind, const ManagedPreparationRequest& request, std::string_view executable,
    std::span<const std::string> args);
[[nodiscard]] Status revalidate(const PreparedPythonLaunch& launch, const ManagedModelPreparation& preparation);
void restrict_python_loader_environment(Environment& environment);

}  // namespace kelto::runtime_control::managed::app_python_source
