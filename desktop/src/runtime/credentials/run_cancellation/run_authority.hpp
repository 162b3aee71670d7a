#pragma once

// The authority behind every use of a saved secret: the agent run it serves
// must be live in the runtime's durable run store and belong to the owner,
// and the use stops as soon as that run is cancelled, its deadline passes or
// the user resets the browser profile.
//
// The run store is the runtime's SQLite file, read here only: each check
// copies the bound path out under its lock, then opens its own short-lived
// read-only connection with no broker lock held, so the runtime's writer is
// never held up by more than one read and a busy writer costs a check at
// most its 1-second time-out.
//
// Reason codes: "credential_run_required", "credential_owner_invalid",
// "credential_run_authority_unavailable", "credential_scope_mismatch",
// "credential_cancelled", "credential_run_inactive",
// "credential_scope_required",
// "credential_password_change_verification_unavailable",
// "credential_mode_invalid", "credential_use_expired", "credential_busy",
// "credential_owner_unavailable".

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "kelto_core/result.hpp"
#include "kelto_core/sync.hpp"
#include "runtime/credentials/types/owner.hpp"

namespace kelto::credentials::run_cancellation {

using Instant = std::chrono::steady_clock::time_point;

// A use's cancel flag, shared by whoever may cancel it and whoever performs
// it. Set with sequentially consistent stores, read with acquire loads.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
[[nodiscard]] CancelFlag new_cancel_flag();
[[nodiscard]] bool is_set(const CancelFlag& flag) noexcept;
void set(const CancelFlag& flag) noexcept;

// How the run a password change serves lets tools act.
enum class CredentialRunMode : std::uint8_t { guarded, hitl, kelto };

inline constexpr std::string_view kRunStoreFile = "runs/lifecycle.sqlite3";
inline constexpr std::chrono::milliseconds kRunStoreBusyTimeout{1000};
inline constexpr std::size_t kMaxActiveUses = 128;

// The owner's four identifiers and a run identifier, ordered component by
// component.
struct RunKey {
  std::string profile_id;
  std::string account_id;
  std::string tenant_id;
  std::string workspace_id;
  std::string run_id;
  friend auto operator<=>(const RunKey&, const RunKey&) = default;
};
[[nodiscard]] RunKey run_key(const CredentialOwner& owner, std::string_view run_id);

// 1 to 512 bytes, not padded with white space, presentation-safe.
[[nodiscard]] bool valid_run_id(std::string_view run_id) noexcept;

// One prepared use.
struct UseCancellation {
  CredentialOwner owner;
  std::string run_id;
  // Bounds the use: a watcher linked to it cancels the use once it passes,
  // and the registration may be pruned from then on.
  Instant deadline;
  CancelFlag cancelled;
};

struct UseControls {
  std::map<std::string, UseCancellation, std::less<>> registered;
  // Runs signalled as cancelled during the broker's life; never pruned.
  std::set<RunKey> cancelled_runs;
  // Uses being performed; true for a browser password use.
  std::map<std::string, bool, std::less<>> active;

  // The use must still be registered with the very flag the caller holds.
  // Called with the use controls locked.
  [[nodiscard]] Status admit_active(std::string_view use_id, const CancelFlag& expected, bool browser_password_use);
};

// The broker's admissions of Chrome uses, as registration needs them: under
// the admissions lock (taken after the use controls), whether a cancel flag
// belongs to an admitted Chrome use. A poisoned lock fails with
// "credential_owner_unavailable".
class ChromeAdmissions {
 public:
  using AdmittedFlag = std::function<bool(const CancelFlag&)>;
  virtual ~ChromeAdmissions() = default;
  [[nodiscard]] virtual Status while_locked(const std::function<void(const AdmittedFlag&)>& with) = 0;
};

// Until Chrome uses are admitted anywhere, no flag belongs to one.
class NoChromeAdmissions final : public ChromeAdmissions {
 public:
  [[nodiscard]] Status while_locked(const std::function<void(const AdmittedFlag&)>& with) override;
};

class RunAuthority {
 public:
  explicit RunAuthority(ChromeAdmissions& chrome) : chrome_(chrome) {}
  RunAuthority(const RunAuthority&) = delete;
  RunAuthority& operator=(const RunAuthority&) = delete;

  // Binds root/runs/lifecycle.sqlite3 for the broker's life. The root must
  // be absolute without a ".." component; binding the same path again is a
  // no-op, binding another one fails and keeps the first.
  [[nodiscard]] Status bind_run_store(const std::filesystem::path& root);

  // The run's row agrees with itself and with the owner, its status is live,
  // and it was not signalled as cancelled here.
  [[nodiscard]] Status verify_run_authority(const CredentialOwner& owner, std::string_view run_id);

  // The single live run of the owner in the chat, if exactly one exists.
  // The owner and chat are used as given: callers have checked them.
  [[nodiscard]] Result<std::optional<std::string>> browser_task_for_chat(const CredentialOwner& owner,
                                                                         std::string_view chat_id);

  // The run is live, belongs to the chat and runs in `mode`.
  [[nodiscard]] Status verify_password_change_run(const CredentialOwner& owner, std::string_view run_id,
                                                  std::string_view chat_id, CredentialRunMode mode);

  // Remembers the run as cancelled and sets the flag of each of its uses.
  [[nodiscard]] Status signal_run_cancellation(const CredentialOwner& owner, std::string_view run_id);

  // Registers a prepared use, replacing any earlier one under the same
  // identifier, after pruning expired registrations that are neither
  // performed nor admitted for Chrome.
  [[nodiscard]] Status register_use_cancellation(std::string use_id, UseCancellation registration);

  // Cancels the browser password uses being performed for the profile.
  [[nodiscard]] Status cancel_active_browser_password_uses(std::string_view profile_id);

  [[nodiscard]] Result<Guarded<UseControls>::Lock> lock_use_controls();

 private:
  [[nodiscard]] Result<std::filesystem::path> bound_store();

  Guarded<std::optional<std::filesystem::path>> run_store_path_;
  Guarded<UseControls> use_controls_;
  ChromeAdmissions& chrome_;
};

// Held while a use is performed: its identifier leaves `active` when the
// guard goes.
class ActiveUseCancellation {
 public:
  ActiveUseCancellation(RunAuthority& authority, std::string use_id)
      : authority_(&authority), use_id_(std::move(use_id)) {}
  ActiveUseCancellation(ActiveUseCancellation&& other) noexcept
      : authority_(std::exchange(other.authority_, nullptr)), use_id_(std::move(other.use_id_)) {}
  ActiveUseCancellation& operator=(ActiveUseCancellation&&) = delete;
  ~ActiveUseCancellation();

 private:
  RunAuthority* authority_;
  std::string use_id_;
};

// Held by whoever owns a prepared use: its registration goes with the guard.
class UseCancellationCleanup {
 public:
  UseCancellationCleanup(RunAuthority& authority, std::string use_id)
      : authority_(&authority), use_id_(std::move(use_id)) {}
  UseCancellationCleanup(UseCancellationCleanup&& other) noexcept
      : authority_(std::exchange(other.authority_, nullptr)), use_id_(std::move(other.use_id_)) {}
  UseCancellationCleanup& operator=(UseCancellationCleanup&&) = delete;
  ~UseCancellationCleanup();

 private:
  RunAuthority* authority_;
  std::string use_id_;
};

}  // namespace kelto::credentials::run_cancellation
