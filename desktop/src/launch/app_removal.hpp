#pragma once

// The removal of the application's local data. The runtime knows what it
// stores, so the desktop deletes no runtime files itself: it runs the last
// launch's command in the runtime's removal mode, handing it a request file
// and reading back a result file, first as a preview and then, once the
// runtime is stopped, for the removal; when the vault data is gone it
// removes the secret store's keychain entries itself. The task runs in the
// background; its status can be asked at any time.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/json.hpp"
#include "kelto_core/result.hpp"
#include "runtime/controller/lifecycle.hpp"
#include "runtime/vault_bootstrap/keychain_removal.hpp"

namespace kelto::app_removal {

struct RemovalChoices {
  bool remove_models = false;
  bool remove_secrets = false;
  bool secrets_confirmed = false;
};

inline constexpr std::size_t kMaxResultBytes = 2 * 1024 * 1024;

struct StepLimits {
  std::chrono::milliseconds preview = std::chrono::seconds(60);
  std::chrono::milliseconds removal = std::chrono::seconds(1800);
  std::chrono::milliseconds poll = std::chrono::milliseconds(100);
};

// One removal step: the hand-off folder "kelto-removal-<32 hex>" (0700) in
// `temp_dir` with "request.json", the launch command with the two path
// variables, polled until it exits or the limit passes, then "result.json"
// read and checked. The hand-off is removed on every path. Fails with
// "app_removal_handoff_unavailable", "app_removal_step_unavailable",
// "app_removal_step_timeout" or "app_removal_step_unconfirmed".
[[nodiscard]] Result<json::Value> run_step(const runtime::controller::RuntimeLaunchSpec& spec,
                                           const Environment& desktop_env, std::string_view phase,
                                           const RemovalChoices& choices, std::chrono::milliseconds limit,
                                           const std::filesystem::path& temp_dir,
                                           std::chrono::milliseconds poll = std::chrono::milliseconds(100));

// The text of "result.json": a JSON object whose "schema_version" is the
// number 1 (objects held as maps, keys sorted). Fails with
// "app_removal_step_unconfirmed".
[[nodiscard]] Result<json::Value> parse_result(std::string_view text);

// "request.json" of a step: compact, keys in ascending order.
[[nodiscard]] std::string request_json(std::string_view phase, const RemovalChoices& choices);

// Deletes the desktop's own folders once the runtime's removal went ahead
// (any status but "blocked"); a link among them is removed, never
// followed. A folder that cannot be deleted makes the result "incomplete".
void remove_own_folders(json::Value& result, const std::vector<std::filesystem::path>& folders);

// Fills in the "system-keychain" item of a removal result from the
// "vault-data" item's outcome: the keychain entries are removed only when
// the vault data is gone.
void apply_keychain(json::Value& result, const vault_bootstrap::KeychainRemovalTargets& targets,
                    const vault_bootstrap::NativeBackends& backends);

class AppRemovalTask {
 public:
  struct Options {
    // The keychain step's backends for the removed launch's mode.
    std::function<vault_bootstrap::NativeBackends(bool packaged)> backends;
    std::filesystem::path temp_dir = std::filesystem::temp_directory_path();
    StepLimits limits;
    // The desktop's own folders for the removed launch's mode (its state,
    // configuration and cache), deleted after the runtime's removal.
    std::function<std::vector<std::filesystem::path>(bool packaged)> own_folders;
  };

  AppRemovalTask(runtime::controller::RuntimeController controller, Options options);

  // Runs the preview; when it clears the removal, calls
  // `release_instance_lock` and starts the removal thread. Answers the
  // status object or a refusal reason.
  [[nodiscard]] Result<json::Value> start(const RemovalChoices& choices,
                                          const std::function<void()>& release_instance_lock);
  [[nodiscard]] json::Value status();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace kelto::app_removal
