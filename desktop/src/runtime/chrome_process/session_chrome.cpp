#include "runtime/chrome_process/session_chrome.hpp"

#include <utility>

namespace kelto::chrome_process {

namespace {

class SessionChromeManager final : public runtime_control::ChromeProcessManager {
 public:
  explicit SessionChromeManager(ChromeProcessManagerOptions options) : manager_(std::move(options)) {}
  Status shutdown() override { return manager_.shutdown(); }

 private:
  chrome_process::ChromeProcessManager manager_;
};

}  // namespace

std::shared_ptr<runtime_control::ChromeProcessManager> session_chrome_manager(ChromeProcessManagerOptions options) {
  return std::make_shared<SessionChromeManager>(std::move(options));
}

}  // namespace kelto::chrome_process
