#include "main/integration/system_proxy_worker.hpp"

#include "kelto_platform/system_proxy_source.hpp"
#include "runtime/terminal/system_proxy/worker.hpp"

namespace kelto {

namespace {

class DesktopSystemProxyWorker final : public SystemProxyWorker {
 public:
  std::optional<int> run_if_requested(std::span<const std::string> args) override {
    if (args.empty()) return std::nullopt;
    if (args[0] != system_proxy::kResolveSwitch && args[0] != system_proxy::kStandaloneSwitch) return std::nullopt;
    auto source = platform::desktop_proxy_source();
    auto [handled, status] = system_proxy::worker_entry_if_requested(args, *source);
    if (!handled) return std::nullopt;
    return status;
  }
};

}  // namespace

std::shared_ptr<SystemProxyWorker> system_proxy_worker() { return std::make_shared<DesktopSystemProxyWorker>(); }

}  // namespace kelto
