#pragma once

// Opens a page in a Chrome or Chromium program installed on the machine, on
// the runtime's request. Only the installed browser programs of a fixed
// table are started (root-owned files nobody else may write), never a file
// that an agent command could have written or a driver that merely carries
// "chrome" in its name. The browser runs as a process group of its own with
// its standard streams on the null device and the desktop's environment; it
// is watched for a short settle time and then tracked until it exits. The
// manager never signals a browser: at shutdown it lets go of the running
// ones, which go on as the user's own, and a watcher still reaps each when
// it exits so none is left a zombie.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/env.hpp"
#include "kelto_core/result.hpp"
#include "kelto_core/sync.hpp"
#include "kelto_core/unique_fd.hpp"
#include "runtime/channel/bridge/session_services.hpp"

namespace kelto::chrome_process {

// Reason codes of a refused launch or shutdown.
inline constexpr std::string_view kRequestInvalid = "chrome_browser_launch_request_invalid";
inline constexpr std::string_view kExecutableInvalid = "chrome_browser_executable_invalid";
inline constexpr std::string_view kLaunchLimitReached = "chrome_browser_launch_limit_reached";
inline constexpr std::string_view kLaunchFailed = "chrome_browser_launch_failed";
inline constexpr std::string_view kStateUnavailable = "chrome_browser_state_unavailable";

inline constexpr std::size_t kMaxTracked = 8;
inline constexpr std::size_t kExecutableLimit = 4096;
inline constexpr std::size_t kArgumentLimit = 8192;
inline constexpr std::size_t kMaxArgvPrefix = 3;
inline constexpr std::size_t kUrlLimit = 16384;
inline constexpr std::size_t kLaunchModeLimit = 128;
inline constexpr std::chrono::milliseconds kSettleTime{750};

using runtime_control::ChromeLaunchRequest;
using runtime_control::ChromeLaunchResult;

// The installed browser programs that may be started, as canonical paths,
// and the user that must own them.
struct BrowserTable {
  std::vector<std::filesystem::path> programs;
  uid_t owner = 0;
  // Debian's Chromium, Google Chrome's three channels and the snap
  // launcher (the last only in its snap argument forms), owned by root.
  [[nodiscard]] static BrowserTable installed();
};

// Whether `url` may be opened: about:blank or an http(s) address, compared
// without regard to ASCII case; 1 to 16,384 bytes without control bytes.
[[nodiscard]] Status validate_url(std::string_view url);

// The name test over the resolved program and the argument prefix: a
// program whose lower-cased final name contains "chrome" or "chromium" with
// no argument before the url, or the snap launcher in one of its two
// browser forms.
[[nodiscard]] bool is_chrome_executable(const std::filesystem::path& resolved,
                                        const std::vector<std::string>& argv_prefix);

// One started browser still believed to be running. Holds its pidfd (which
// never names a reused pid) and no pipes.
struct OwnedChromeProcess {
  pid_t pid = -1;
  UniqueFd pidfd;
};

struct ChromeProcessManagerOptions {
  BrowserTable table;
  // The desktop's environment value at the time of each launch; the browser
  // gets it whole.
  std::function<Environment()> environment;
  std::chrono::milliseconds settle_time = kSettleTime;
};

// The session's manager: one per runtime session, shut down when the
// control bridge stops.
class ChromeProcessManager final : public runtime_control::ChromeProcessManager {
 public:
  explicit ChromeProcessManager(ChromeProcessManagerOptions options);
  ChromeProcessManager(const ChromeProcessManager&) = delete;
  ChromeProcessManager& operator=(const ChromeProcessManager&) = delete;
  // Runs shutdown and ignores its result.
  ~ChromeProcessManager() override;

  [[nodiscard]] Result<ChromeLaunchResult> launch(const ChromeLaunchRequest& request) override;
  // Reaps the browsers that exited and lets go of the others (never a
  // signal); the manager stays usable.
  [[nodiscard]] Status shutdown() override;

  // How many started browsers are tracked now.
  [[nodiscard]] Result<std::size_t> tracked();

 private:
  ChromeProcessManagerOptions options_;
  Guarded<std::vector<OwnedChromeProcess>> processes_;
};

}  // namespace kelto::chrome_process
