#include "kelto_platform/sandbox_runner.hpp"

namespace kelto::platform {

std::vector<std::pair<int, int>> SandboxLaunch::inherited_fds() const {
  std::vector<std::pair<int, int>> fds;
  for (const auto& [number, fd] : child_fds) fds.emplace_back(number, fd.get());
  return fds;
}

SandboxRunner::SandboxRunner(SandboxRunnerSettings settings) : settings_(std::move(settings)) {}

Status SandboxRunner::availability() const { return fail(kSandboxUnavailable); }

Result<SandboxLaunch> SandboxRunner::prepare(const SandboxPlan&) const {
  return fail(kSandboxUnavailable);
}

Result<UniqueFd> receive_sandbox_listener(int, std::chrono::milliseconds) {
  return fail(kSandboxManagedNetworkUnavailable);
}

}  // namespace kelto::platform
