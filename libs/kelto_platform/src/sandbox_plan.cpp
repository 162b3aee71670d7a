#include "kelto_platform/sandbox_plan.hpp"

#include <string>

namespace kelto::platform {

namespace {

// Absolute and lexically normal, so that the depth order the runner mounts in
// and the equal-path rule mean what the plan's author meant.
bool normal_absolute(const std::filesystem::path& path) {
  if (!path.is_absolute()) return false;
  const std::string& text = path.native();
  if (text.find('\0') != std::string::npos) return false;
  if (text == "/") return true;
  if (text.back() == '/') return false;
  return path.lexically_normal() == path;
}

bool all_normal(const std::vector<std::filesystem::path>& paths) {
  for (const auto& path : paths) {
    if (!normal_absolute(path)) return false;
  }
  return true;
}

}  // namespace

Status validate_plan(const SandboxPlan& plan) {
  const bool paths_ok = all_normal(plan.system_paths) && all_normal(plan.writable) &&
                        all_normal(plan.read_only) && all_normal(plan.pinned) &&
                        all_normal(plan.hidden) && all_normal(plan.devices) &&
                        (!plan.working_directory || normal_absolute(*plan.working_directory));
  const bool managed = plan.network == SandboxNetwork::managed;
  if (!paths_ok || managed != (plan.managed_port != 0)) return fail("sandbox_plan_invalid");
  return ok();
}

}  // namespace kelto::platform
