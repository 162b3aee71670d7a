#pragma once

// The session's Chrome process manager, as the control bridge holds it: one
// per runtime session, shut down when the bridge stops.

#include <memory>

#include "runtime/channel/bridge/session_services.hpp"
#include "runtime/chrome_process/chrome_process_manager.hpp"

namespace kelto::chrome_process {

[[nodiscard]] std::shared_ptr<runtime_control::ChromeProcessManager> session_chrome_manager(
    ChromeProcessManagerOptions options);

}  // namespace kelto::chrome_process
