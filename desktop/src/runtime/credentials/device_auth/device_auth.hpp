#pragma once

// Device-owner authentication before a saved password is shown: a checked
// request (which account, which action) becomes, after the operating
// system's owner prompt, a short-lived single-use authorization that is
// consumed only for exactly the same request. The prompt is the platform's
// (`platform::DeviceOwnerAuth`); validation, time limits, single use and
// scope matching are all here.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kelto_core/record.hpp"
#include "kelto_core/result.hpp"
#include "kelto_platform/device_owner_auth.hpp"
#include "runtime/credentials/secret.hpp"

namespace kelto::credentials {

enum class DeviceAction : std::uint8_t { reveal_password = 0, copy_password = 1 };

// The words the system prompt puts before the account label.
[[nodiscard]] std::string_view device_action_phrase(DeviceAction action) noexcept;

class DeviceActionRequest {
 public:
  static constexpr std::size_t kMaxLabelBytes = 80;

  // Checks the owner ("credential_owner_invalid"), then the account
  // reference and version ("credential_device_auth_scope_invalid"), then
  // the label ("credential_device_auth_label_invalid").
  [[nodiscard]] static Result<DeviceActionRequest> make(CredentialOwner owner, std::string account_ref,
                                                        std::uint64_t version, DeviceAction action,
                                                        std::string label);

  [[nodiscard]] const CredentialOwner& owner() const noexcept { return owner_; }
  [[nodiscard]] const std::string& account_ref() const noexcept { return account_ref_; }
  [[nodiscard]] const std::string& label() const noexcept { return label_; }
  [[nodiscard]] std::uint64_t version() const noexcept { return version_; }
  [[nodiscard]] DeviceAction action() const noexcept { return action_; }

  // Whether both name the same secret and action: everything but the label,
  // which is only what the prompt shows.
  [[nodiscard]] bool same_scope(const DeviceActionRequest& other) const noexcept;

 private:
  DeviceActionRequest() = default;

  CredentialOwner owner_;
  std::string account_ref_;
  std::string label_;
  std::uint64_t version_ = 0;
  DeviceAction action_ = DeviceAction::reveal_password;
};

using DeviceAuthCancel = std::shared_ptr<std::atomic<bool>>;

// Proof of one successful prompt. It cannot be copied: it is moved into
// consume() and ends there, so a second action needs a second prompt.
class DeviceActionAuthorization {
 public:
  using Clock = std::chrono::steady_clock;

  DeviceActionAuthorization(DeviceActionAuthorization&&) noexcept = default;
  DeviceActionAuthorization& operator=(DeviceActionAuthorization&&) noexcept = default;
  DeviceActionAuthorization(const DeviceActionAuthorization&) = delete;
  DeviceActionAuthorization& operator=(const DeviceActionAuthorization&) = delete;

  // In this order: the caller's flag ("credential_device_auth_cancelled"),
  // the 15 seconds ("credential_device_auth_expired"), the scope
  // ("credential_device_auth_scope_mismatch").
  [[nodiscard]] static Status consume(DeviceActionAuthorization authorization,
                                      const DeviceActionRequest& acting_on, Clock::time_point now = Clock::now());

  [[nodiscard]] const DeviceActionRequest& request() const noexcept { return request_; }
  [[nodiscard]] Clock::time_point expires_at() const noexcept { return expires_at_; }

 private:
  friend class DeviceAuthenticator;
  DeviceActionAuthorization(DeviceActionRequest request, Clock::time_point expires_at, DeviceAuthCancel cancelled)
      : request_(std::move(request)), expires_at_(expires_at), cancelled_(std::move(cancelled)) {}

  DeviceActionRequest request_;
  Clock::time_point expires_at_;
  DeviceAuthCancel cancelled_;
};

namespace device_auth {

struct Limits {
  std::chrono::milliseconds prompt{std::chrono::seconds(120)};
  std::chrono::milliseconds poll{50};
  std::chrono::milliseconds authorization{std::chrono::seconds(15)};
};

}  // namespace device_auth

// Runs the prompt for one request. The main-thread probe is the shell's
// (the prompt must never block the thread that draws the windows).
class DeviceAuthenticator {
 public:
  DeviceAuthenticator(std::shared_ptr<platform::DeviceOwnerAuth> platform, std::function<bool()> on_main_thread,
                      device_auth::Limits limits = {});

  // Blocks for up to the prompt limit; never on the main thread
  // ("credential_device_auth_worker_required"). Cancelled before, during or
  // right after the prompt: "credential_device_auth_cancelled"; the
  // platform cannot evaluate or never answers:
  // "credential_device_auth_unavailable"; no answer in time:
  // "credential_device_auth_timeout"; refused: "credential_device_auth_failed".
  [[nodiscard]] Result<DeviceActionAuthorization> authenticate(DeviceActionRequest request,
                                                               DeviceAuthCancel cancelled) const;

 private:
  std::shared_ptr<platform::DeviceOwnerAuth> platform_;
  std::function<bool()> on_main_thread_;
  device_auth::Limits limits_;
};

}  // namespace kelto::credentials

template <>
inline constexpr auto kelto::json::enum_names<kelto::credentials::DeviceAction> =
    std::array<std::string_view, 2>{"reveal_password", "copy_password"};
