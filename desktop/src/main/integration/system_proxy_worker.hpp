#pragma once

// The system proxy worker's switches, run over the desktop's own proxy
// settings.

#include <memory>

#include "main/integration/worker_modes.hpp"

namespace kelto {

[[nodiscard]] std::shared_ptr<SystemProxyWorker> system_proxy_worker();

}  // namespace kelto
