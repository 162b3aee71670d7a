#pragma once

// The four operations that carry one complete request of another family
// under "request": recording audio, voice capture, screen context and
// credential management. The channel checks that the carried value is a
// tagged request naming one of its family's actions and hands it on whole;
// reading the action's fields is the family's.

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "kelto_core/json.hpp"
#include "kelto_core/record.hpp"
#include "kelto_core/result.hpp"
#include "kelto_core/unique_fd.hpp"
#include "runtime/channel/protocol/payload_type.hpp"

namespace kelto::runtime_control {

// A family request carried whole: an object whose one "action" member names
// one of the family's actions, with that action's fields beside it, or an
// array whose first element is the action's name followed by its fields in
// declared order. The value is kept exactly as it arrived (member order and
// repeated keys included) for the family's own reader, and wiped when
// released since a credential request may carry secrets.
template <class Family>
class CarriedRequest {
 public:
  CarriedRequest() = default;
  CarriedRequest(const CarriedRequest&) = default;
  CarriedRequest(CarriedRequest&&) noexcept = default;
  CarriedRequest& operator=(const CarriedRequest& other) {
    if (this != &other) {
      value_.wipe();
      action_ = other.action_;
      value_ = other.value_;
    }
    return *this;
  }
  CarriedRequest& operator=(CarriedRequest&& other) noexcept {
    if (this != &other) {
      value_.wipe();
      action_ = other.action_;
      value_ = std::move(other.value_);
    }
    return *this;
  }
  ~CarriedRequest() { value_.wipe(); }

  // The action's name: one of Family::actions.
  [[nodiscard]] std::string_view action() const noexcept { return action_; }
  // The request as it arrived, for the family's reader.
  [[nodiscard]] const json::Value& value() const noexcept { return value_; }
  [[nodiscard]] json::Value& value() noexcept { return value_; }

  static Status read_json(json::Value& v, CarriedRequest& out) {
    auto tag = json::tag_of(v, "action");
    if (!tag) return fail(tag.error());
    for (std::string_view action : Family::actions) {
      if (action == *tag) {
        out.action_ = action;
        out.value_.wipe();
        out.value_ = std::move(v);
        return ok();
      }
    }
    return fail("json_unknown_variant");
  }

  void write_json(std::string& out) const { json::write_to(out, value_); }

 private:
  std::string_view action_;
  json::Value value_;
};

struct RecordingAudioActions {
  static constexpr std::array<std::string_view, 5> actions = {"begin", "append", "finish", "read", "close"};
};
struct SpeechActions {
  static constexpr std::array<std::string_view, 7> actions = {
      "grant", "current", "check", "bind_voice", "commit_screenshot", "cancel_reservation", "revoke_all"};
};
struct ScreenContextActions {
  static constexpr std::array<std::string_view, 4> actions = {"begin", "read", "commit", "settle"};
};
struct ManagementActions {
  static constexpr std::array<std::string_view, 62> actions = {
      "command_network_status",
      "command_network_prepare",
      "command_network_delete",
      "delete_accounts",
      "browser_dismiss",
      "browser_offer",
      "browser_decision",
      "browser_use",
      "status",
      "contacts_status",
      "contact_prepare_add",
      "contact_prepare_edit",
      "contact_delete",
      "contact_browser_probe",
      "contact_browser_fill",
      "structured_autofill_status",
      "structured_autofill_prepare_add",
      "structured_autofill_prepare_edit",
      "structured_autofill_purge_security_codes",
      "structured_autofill_delete",
      "payment_browser_probe",
      "payment_browser_fill",
      "agent_autofill_records",
      "prepare_agent_autofill",
      "execute_agent_autofill",
      "password_import_ticket",
      "password_import_recent",
      "password_import_status",
      "password_import_confirm",
      "password_import_cancel",
      "bind_imported",
      "prepare_enrollment",
      "update",
      "prepare_protected_action",
      "revoke",
      "delete",
      "mobile_delete_prepare",
      "mobile_delete_execute",
      "mobile_delete_status",
      "mobile_contact_delete_prepare",
      "mobile_contact_delete_execute",
      "mobile_contact_delete_status",
      "mobile_structured_delete_prepare",
      "mobile_structured_delete_execute",
      "mobile_structured_delete_status",
      "recover",
      "enable",
      "rename",
      "rebind",
      "request_password_change",
      "enable_password_changes",
      "recover_password_change",
      "prepare_browser_reset",
      "complete_browser_reset",
      "accounts",
      "prepare_sign_in",
      "execute_sign_in",
      "prepare_password_change",
      "execute_password_change",
      "cancel_use",
      "purge_profile",
      "invalidate_enrollment",
  };
};

// Until the recording, speech and credential families declare their request
// types, their requests travel in this checked but unread form.
using RecordingAudioRequest = CarriedRequest<RecordingAudioActions>;
using SpeechRequest = CarriedRequest<SpeechActions>;
using ScreenContextRequest = CarriedRequest<ScreenContextActions>;
using ManagementRequest = CarriedRequest<ManagementActions>;

// A descriptor duplicated from a connection's socket. Copies share it; it is
// closed when the last holder lets go of it without having released it.
class SharedDescriptor {
 public:
  SharedDescriptor() = default;
  // Takes ownership of `fd` (-1 for none).
  explicit SharedDescriptor(int fd);

  // The descriptor, or -1.
  [[nodiscard]] int get() const noexcept;
  // Hands the descriptor to the caller, who closes it; every holder then
  // sees -1.
  [[nodiscard]] int release() noexcept;

 private:
  std::shared_ptr<UniqueFd> owned_;
};

namespace payload {

struct RecordingAudio {
  RecordingAudioRequest request;

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys = json::keys(json::required("request", &RecordingAudio::request));
};

struct SpeechCapture {
  SpeechRequest request;

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys = json::keys(json::required("request", &SpeechCapture::request));
};

struct SpeechObservation {
  ScreenContextRequest request;

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys = json::keys(json::required("request", &SpeechObservation::request));
};

// Besides the carried request, two values that never come from the payload:
// the connection handler sets them before dispatch.
struct CredentialManagement {
  ManagementRequest request;
  // The cancelled flag of the connection's lifetime watcher; empty until set.
  std::shared_ptr<std::atomic<bool>> cancelled;
  // A duplicate of the connection's socket; -1 until set, closed if the
  // operation is dropped without being dispatched.
  SharedDescriptor socket;

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys = json::keys(json::required("request", &CredentialManagement::request));
};

}  // namespace payload

}  // namespace kelto::runtime_control
