#pragma once

// The record a caller sends to act on the desktop: a `ComputerEnvelope`
// holding one `ComputerRequest`, the choice of 38 operations named by the key
// `operation`, which may stand anywhere among the operation's own keys.
//
// Reading decides only between accepting and refusing: the broker falls back
// to the authority reader and answers a text neither accepts with
// "computer_request_invalid", so a refusal names no key and no value. Nothing
// of a refused text survives; its bytes are wiped.
//
// The written form (sorted keys, no null, the per-operation omissions) is what
// the canonical action value and the expected backend action identifier are
// computed from, so its keys and omissions are part of the contract.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kelto_computer_use_contract/binding.hpp"
#include "kelto_computer_use_contract/operations.hpp"
#include "kelto_core/json.hpp"
#include "kelto_core/record.hpp"
#include "kelto_core/result.hpp"
#include "kelto_core/secret.hpp"

namespace kelto::computer_use {

// The operations in their numbering; the order of `ComputerRequest::Operation`.
enum class OperationTag : std::uint8_t {
  list_apps,
  find_apps,
  open_app,
  get_app_state,
  list_app_windows,
  recover_window,
  get_desktop_state,
  zoom,
  verify_state,
  wait,
  clipboard_read,
  clipboard_write,
  click,
  focus,
  hover,
  choose_file,
  submit_existing_login,
  kelto_fallback_press,
  perform_secondary_action,
  scroll,
  select_text,
  set_value,
  press_key,
  type_text,
  drag,
  desktop_click,
  desktop_hover,
  desktop_scroll,
  desktop_drag,
  activate_window,
  move_window,
  resize_window,
  minimize_window,
  restore_window,
  close_window,
  quit_app,
  force_quit_app,
  invoke_menu,
};

inline constexpr std::size_t kOperationCount = 38;

struct ComputerRequest {
  using Operation =
      std::variant<ListApps, FindApps, OpenApp, GetAppState, ListAppWindows, RecoverWindow,
                   GetDesktopState, Zoom, VerifyState, Wait, ClipboardRead, ClipboardWrite, Click,
                   Focus, Hover, ChooseFile, SubmitExistingLogin, KeltoFallbackPress,
                   PerformSecondaryAction, Scroll, SelectText, SetValue, PressKey, TypeText, Drag,
                   DesktopClick, DesktopHover, DesktopScroll, DesktopDrag, ActivateWindow,
                   MoveWindow, ResizeWindow, MinimizeWindow, RestoreWindow, CloseWindow, QuitApp,
                   ForceQuitApp, InvokeMenu>;

  Operation operation;

  [[nodiscard]] OperationTag tag() const noexcept {
    return static_cast<OperationTag>(operation.index());
  }
  [[nodiscard]] std::string_view name() const noexcept;
  // Whether the operation carries the action binding's keys beside its own.
  [[nodiscard]] bool bound() const noexcept;
  // The binding of a bound operation, null for the other thirteen.
  [[nodiscard]] const ActionBinding* binding() const noexcept;
  // The scope every operation carries, in its binding or as a key of its own.
  [[nodiscard]] const ComputerScope& scope() const noexcept;

  // A copy is deep: every string, list and nested record is duplicated.
  [[nodiscard]] ComputerRequest clone() const { return *this; }

  // The request reader: consumes the value.
  static Status read_json(json::Value& v, ComputerRequest& out);
  // The written form as compact text (sorted keys).
  void write_json(std::string& out) const;

  friend bool operator==(const ComputerRequest&, const ComputerRequest&) = default;
};

static_assert(std::variant_size_v<ComputerRequest::Operation> == kOperationCount);

[[nodiscard]] std::string_view operation_name(OperationTag tag) noexcept;
// The tag for an exact operation name (byte for byte, case included).
[[nodiscard]] std::optional<OperationTag> operation_tag(std::string_view name) noexcept;
[[nodiscard]] bool carries_action_binding(OperationTag tag) noexcept;

// The request's written form: an object with `operation`, the operation's own
// keys by its omission rules and, for a bound operation, the binding's keys at
// the same level; keys sorted by their bytes, no null anywhere.
[[nodiscard]] Result<json::Value> write_request(const ComputerRequest& request);

// Reads a request from a parsed value (object or array form); consumes it.
// The reason codes are the record reader's.
[[nodiscard]] Result<ComputerRequest> read_request(json::Value& value);

struct ComputerEnvelope {
  std::string contract_version;
  std::string request_id;
  std::string session_id;
  SecretString capability;
  std::optional<ComputerPolicyVerdict> policy_verdict;
  ComputerRequest request;

  // A copy is deep: the strings, the verdict and the request are duplicated.
  [[nodiscard]] ComputerEnvelope clone() const { return *this; }

  friend bool operator==(const ComputerEnvelope&, const ComputerEnvelope&) = default;
  static constexpr auto positional = json::Positional::exact_length;
  static constexpr auto keys =
      json::keys(json::required("contract_version", &ComputerEnvelope::contract_version),
                 json::required("request_id", &ComputerEnvelope::request_id),
                 json::required("session_id", &ComputerEnvelope::session_id),
                 json::required("capability", &ComputerEnvelope::capability),
                 json::nullable("policy_verdict", &ComputerEnvelope::policy_verdict),
                 json::required("request", &ComputerEnvelope::request));
};

// Reads the whole text of one request: exactly one JSON value (an object, or
// an array of exactly six values), white space around it only. The parsed
// bytes are wiped whether or not it reads.
[[nodiscard]] Result<ComputerEnvelope> read_envelope(std::string_view text);

}  // namespace kelto::computer_use

template <>
inline constexpr auto kelto::json::enum_names<kelto::computer_use::OperationTag> =
    std::array<std::string_view, kelto::computer_use::kOperationCount>{
        "list_apps",
        "find_apps",
        "open_app",
        "get_app_state",
        "list_app_windows",
        "recover_window",
        "get_desktop_state",
        "zoom",
        "verify_state",
        "wait",
        "clipboard_read",
        "clipboard_write",
        "click",
        "focus",
        "hover",
        "choose_file",
        "submit_existing_login",
        "kelto_fallback_press",
        "perform_secondary_action",
        "scroll",
        "select_text",
        "set_value",
        "press_key",
        "type_text",
        "drag",
        "desktop_click",
        "desktop_hover",
        "desktop_scroll",
        "desktop_drag",
        "activate_window",
        "move_window",
        "resize_window",
        "minimize_window",
        "restore_window",
        "close_window",
        "quit_app",
        "force_quit_app",
        "invoke_menu",
    };
