#pragma once

// What the user is shown when a request cannot go on without them (an app to
// authorise, an action to confirm, a step to take over), as display texts and
// as stable text identifiers, and the description of the action a
// confirmation is about. Written into responses, never read.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelto_computer_use_contract/clipboard.hpp"
#include "kelto_computer_use_contract/values.hpp"
#include "kelto_computer_use_contract/record_forms.hpp"
#include "kelto_core/record.hpp"

namespace kelto::computer_use {

// ---------------------------------------------------------------- operation details

// Every kind that can ask for confirmation; the read-only operations never do.
// Keys that hold their usual value (one click, the left button, the standard
// profile, an explicit write, no further instance) are left out.

struct ClickDetails {
  static constexpr std::string_view tag = "click";
  friend bool operator==(const ClickDetails&, const ClickDetails&) = default;
  MouseButton button = MouseButton::left;
  std::uint8_t click_count = 1;
  std::vector<std::string> modifiers{};
  static constexpr auto keys =
      json::keys(json::required("button", &ClickDetails::button),
                 json::required("click_count", &ClickDetails::click_count, json::Emit::omit_when_initial),
                 json::required("modifiers", &ClickDetails::modifiers, json::Emit::omit_when_empty));
};
struct DesktopClickDetails : ClickDetails {
  static constexpr std::string_view tag = "desktop_click";
  friend bool operator==(const DesktopClickDetails&, const DesktopClickDetails&) = default;
};

struct ScrollDetails {
  static constexpr std::string_view tag = "scroll";
  friend bool operator==(const ScrollDetails&, const ScrollDetails&) = default;
  ScrollDirection direction{};
  std::uint32_t amount{};
  static constexpr auto keys = json::keys(json::required("direction", &ScrollDetails::direction),
                                          json::required("amount", &ScrollDetails::amount));
};
struct DesktopScrollDetails : ScrollDetails {
  static constexpr std::string_view tag = "desktop_scroll";
  friend bool operator==(const DesktopScrollDetails&, const DesktopScrollDetails&) = default;
};

struct DragDetails {
  static constexpr std::string_view tag = "drag";
  friend bool operator==(const DragDetails&, const DragDetails&) = default;
  MouseButton button = MouseButton::left;
  std::vector<std::string> modifiers{};
  DragProfile drag_profile = DragProfile::standard;
  static constexpr auto keys =
      json::keys(json::required("button", &DragDetails::button, json::Emit::omit_when_initial),
                 json::required("modifiers", &DragDetails::modifiers, json::Emit::omit_when_empty),
                 json::required("drag_profile", &DragDetails::drag_profile, json::Emit::omit_when_initial));
};
struct DesktopDragDetails : DragDetails {
  static constexpr std::string_view tag = "desktop_drag";
  friend bool operator==(const DesktopDragDetails&, const DesktopDragDetails&) = default;
};

struct ChooseFileDetails {
  static constexpr std::string_view tag = "choose_file";
  friend bool operator==(const ChooseFileDetails&, const ChooseFileDetails&) = default;
  std::string source_label{};
  static constexpr auto keys = json::keys(json::required("source_label", &ChooseFileDetails::source_label));
};

struct SecondaryActionDetails {
  static constexpr std::string_view tag = "perform_secondary_action";
  friend bool operator==(const SecondaryActionDetails&, const SecondaryActionDetails&) = default;
  std::optional<SecondaryAction> action{};  // absent: the element's context action
  static constexpr auto keys = json::keys(
      json::nullable("action", &SecondaryActionDetails::action, json::Emit::omit_when_absent));
};

struct SetValueDetails {
  static constexpr std::string_view tag = "set_value";
  friend bool operator==(const SetValueDetails&, const SetValueDetails&) = default;
  std::string value{};
  static constexpr auto keys = json::keys(json::required("value", &SetValueDetails::value));
};

struct PressKeyDetails {
  static constexpr std::string_view tag = "press_key";
  friend bool operator==(const PressKeyDetails&, const PressKeyDetails&) = default;
  std::vector<std::string> keys_pressed{};
  static constexpr auto keys = json::keys(json::required("keys", &PressKeyDetails::keys_pressed));
};

struct TypeTextDetails {
  static constexpr std::string_view tag = "type_text";
  friend bool operator==(const TypeTextDetails&, const TypeTextDetails&) = default;
  std::string text{};
  TypingProfile typing_profile = TypingProfile::standard;
  static constexpr auto keys = json::keys(
      json::required("text", &TypeTextDetails::text),
      json::required("typing_profile", &TypeTextDetails::typing_profile, json::Emit::omit_when_initial));
};

struct MoveWindowDetails {
  static constexpr std::string_view tag = "move_window";
  friend bool operator==(const MoveWindowDetails&, const MoveWindowDetails&) = default;
  std::int32_t x{};
  std::int32_t y{};
  static constexpr auto keys =
      json::keys(json::required("x", &MoveWindowDetails::x), json::required("y", &MoveWindowDetails::y));
};

struct ResizeWindowDetails {
  static constexpr std::string_view tag = "resize_window";
  friend bool operator==(const ResizeWindowDetails&, const ResizeWindowDetails&) = default;
  std::uint32_t width{};
  std::uint32_t height{};
  static constexpr auto keys = json::keys(json::required("width", &ResizeWindowDetails::width),
                                          json::required("height", &ResizeWindowDetails::height));
};

struct InvokeMenuDetails {
  static constexpr std::string_view tag = "invoke_menu";
  friend bool operator==(const InvokeMenuDetails&, const InvokeMenuDetails&) = default;
  std::vector<std::string> path{};  // in the order of the request
  static constexpr auto keys = json::keys(json::required("path", &InvokeMenuDetails::path));
};

struct ClipboardReadDetails {
  static constexpr std::string_view tag = "clipboard_read";
  friend bool operator==(const ClipboardReadDetails&, const ClipboardReadDetails&) = default;
  bool include_text = false;
  static constexpr auto keys = json::keys(json::required("include_text", &ClipboardReadDetails::include_text));
};

struct ClipboardWriteDetails {
  static constexpr std::string_view tag = "clipboard_write";
  friend bool operator==(const ClipboardWriteDetails&, const ClipboardWriteDetails&) = default;
  ClipboardWriteContentType content_type{};
  ClipboardWriteDisposition disposition = ClipboardWriteDisposition::explicit_write;
  static constexpr auto keys = json::keys(
      json::required("content_type", &ClipboardWriteDetails::content_type),
      json::required("disposition", &ClipboardWriteDetails::disposition, json::Emit::omit_when_initial));
};

struct OpenAppDetails {
  static constexpr std::string_view tag = "open_app";
  friend bool operator==(const OpenAppDetails&, const OpenAppDetails&) = default;
  std::optional<std::string> document_label{};
  std::vector<std::string> urls{};
  bool additional_instance = false;
  static constexpr auto keys = json::keys(
      json::nullable("document_label", &OpenAppDetails::document_label, json::Emit::omit_when_absent),
      json::required("urls", &OpenAppDetails::urls, json::Emit::omit_when_empty),
      json::required("additional_instance", &OpenAppDetails::additional_instance,
                     json::Emit::omit_when_initial));
};

// The kinds whose details are the kind alone.
inline constexpr std::array<std::string_view, 13> kKindOnlyTags = {
    "focus",         "hover",          "submit_existing_login", "kelto_fallback_press", "select_text",
    "desktop_hover", "activate_window", "minimize_window",      "restore_window",       "recover_window",
    "close_window",  "quit_app",        "force_quit_app"};
template <std::size_t N>
struct KindOnly {
  static constexpr std::string_view tag = kKindOnlyTags[N];
  friend bool operator==(const KindOnly&, const KindOnly&) = default;
  static constexpr auto keys = json::keys();
};
using FocusDetails = KindOnly<0>;
using HoverDetails = KindOnly<1>;
using SubmitExistingLoginDetails = KindOnly<2>;
using KeltoFallbackPressDetails = KindOnly<3>;
using SelectTextDetails = KindOnly<4>;
using DesktopHoverDetails = KindOnly<5>;
using ActivateWindowDetails = KindOnly<6>;
using MinimizeWindowDetails = KindOnly<7>;
using RestoreWindowDetails = KindOnly<8>;
using RecoverWindowDetails = KindOnly<9>;
using CloseWindowDetails = KindOnly<10>;
using QuitAppDetails = KindOnly<11>;
using ForceQuitAppDetails = KindOnly<12>;

// In declaration order of the kinds.
using ActionOperationDetails =
    std::variant<ClickDetails, FocusDetails, HoverDetails, SubmitExistingLoginDetails, KeltoFallbackPressDetails,
                 ChooseFileDetails, SecondaryActionDetails, ScrollDetails, SelectTextDetails, SetValueDetails,
                 PressKeyDetails, TypeTextDetails, DragDetails, DesktopClickDetails, DesktopHoverDetails,
                 DesktopScrollDetails, DesktopDragDetails, ActivateWindowDetails, MoveWindowDetails,
                 ResizeWindowDetails, MinimizeWindowDetails, RestoreWindowDetails, RecoverWindowDetails,
                 CloseWindowDetails, QuitAppDetails, ForceQuitAppDetails, InvokeMenuDetails, ClipboardReadDetails,
                 ClipboardWriteDetails, OpenAppDetails>;

struct ComputerRequest;

// The details of the request's operation, built from the request alone; none
// for the operations that only read (they never ask for confirmation). What
// the request cannot say is left to the caller: a file choice carries the
// placeholder label "Selected file" and an app launch no document label,
// until the attested file's display name replaces them.
[[nodiscard]] std::optional<ActionOperationDetails> operation_details_for(const ComputerRequest& request);

inline constexpr std::string_view kDefaultFileSourceLabel = "Selected file";

// ---------------------------------------------------------------- presentation

enum class ApprovalAccessLevel : std::uint8_t { view, control };

struct ApprovalApp {
  std::string display_name{};
  std::optional<std::string> icon_ref{};

  friend bool operator==(const ApprovalApp&, const ApprovalApp&) = default;

  static constexpr auto keys =
      json::keys(json::required("display_name", &ApprovalApp::display_name),
                 json::nullable("icon_ref", &ApprovalApp::icon_ref, json::Emit::omit_when_absent));
};

struct AppAuthorizationPresentation {
  static constexpr std::string_view tag = "app_authorization";
  friend bool operator==(const AppAuthorizationPresentation&, const AppAuthorizationPresentation&) = default;
  ApprovalApp app{};
  std::vector<ApprovalAccessLevel> access{};  // written in its own order
  bool always_allow_available = false;

  static constexpr auto keys =
      json::keys(json::required("app", &AppAuthorizationPresentation::app),
                 json::required("access", &AppAuthorizationPresentation::access),
                 json::required("always_allow_available", &AppAuthorizationPresentation::always_allow_available));
};

struct ActionConfirmationPresentation {
  static constexpr std::string_view tag = "action_confirmation";
  friend bool operator==(const ActionConfirmationPresentation&, const ActionConfirmationPresentation&) = default;
  ApprovalApp app{};
  std::string action_label{};
  std::string confirm_label{};
  // The name of the action's risk category; a clipboard read carries
  // "clipboard_read".
  std::string risk_category{};
  std::string purpose{};
  ActionOperationDetails operation_details{};
  std::optional<std::string> window_label{};
  std::optional<std::string> target_label{};
  std::optional<std::string> recipient{};
  std::optional<std::string> data_description{};
  std::optional<std::string> amount_or_limit{};

  static constexpr auto keys = json::keys(
      json::required("app", &ActionConfirmationPresentation::app),
      json::required("action_label", &ActionConfirmationPresentation::action_label),
      json::required("confirm_label", &ActionConfirmationPresentation::confirm_label),
      json::required("risk_category", &ActionConfirmationPresentation::risk_category),
      json::required("purpose", &ActionConfirmationPresentation::purpose),
      json::required("operation_details", &ActionConfirmationPresentation::operation_details),
      json::nullable("window_label", &ActionConfirmationPresentation::window_label, json::Emit::omit_when_absent),
      json::nullable("target_label", &ActionConfirmationPresentation::target_label, json::Emit::omit_when_absent),
      json::nullable("recipient", &ActionConfirmationPresentation::recipient, json::Emit::omit_when_absent),
      json::nullable("data_description", &ActionConfirmationPresentation::data_description,
                     json::Emit::omit_when_absent),
      json::nullable("amount_or_limit", &ActionConfirmationPresentation::amount_or_limit,
                     json::Emit::omit_when_absent));
};

struct HandoffPresentation {
  static constexpr std::string_view tag = "handoff";
  friend bool operator==(const HandoffPresentation&, const HandoffPresentation&) = default;
  ApprovalApp app{};
  std::string reason{};
  std::string resume_label{};

  static constexpr auto keys = json::keys(json::required("app", &HandoffPresentation::app),
                                          json::required("reason", &HandoffPresentation::reason),
                                          json::required("resume_label", &HandoffPresentation::resume_label));
};

using ApprovalPresentation =
    std::variant<AppAuthorizationPresentation, ActionConfirmationPresentation, HandoffPresentation>;

// ---------------------------------------------------------------- text identifiers

enum class ComputerActionLabelId : std::uint8_t {
  click,
  focus,
  hover,
  submit_existing_login,
  kelto_fallback_press,
  kelto_fallback_ordinary_press,
  choose_file,
  secondary_increment,
  secondary_decrement,
  secondary_context,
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
  recover_window,
  close_window,
  quit_app,
  force_quit_app,
  invoke_menu,
  clipboard_read,
  clipboard_write_explicit,
  clipboard_write_temporary,
  open_app,
  open_in_selected_app,
  continue_,
};

enum class ComputerConfirmLabelId : std::uint8_t {
  delete_,
  apply_change,
  upload,
  send,
  purchase,
  delete_permanently,
  accept,
  run_software,
  grant_access,
  continue_,
  confirm_action,
  confirm,
  continue_after_uncertain_action,
  recover_window,
  open,
  allow_once,
  replace_clipboard,
  replace_temporarily,
  confirm_exact_kelto_action,
};

enum class ComputerHandoffReasonId : std::uint8_t {
  credentials,
  consequential_financial,
  regulated_transaction,
  sensitive_eligibility,
  security_warning_bypass,
  manual_takeover,
  clipboard_paste,
  secure_field,
  focused_secure,
  focused_unclassified,
  focused_security_consequence,
  focus_unavailable,
  focus_ambiguous,
  selected_secure,
  selected_unclassified,
  selected_not_text_field,
  target_security_consequence,
  window_recovery,
};

// The one value a hand-off's resume label has.
enum class ComputerResumeLabelId : std::uint8_t { resume_when_done };

struct ActionConfirmationTextIds {
  static constexpr std::string_view tag = "action_confirmation";
  ComputerActionLabelId action_label_id{};
  ComputerConfirmLabelId confirm_label_id{};
  friend bool operator==(const ActionConfirmationTextIds&, const ActionConfirmationTextIds&) = default;
  static constexpr auto keys =
      json::keys(json::required("action_label_id", &ActionConfirmationTextIds::action_label_id),
                 json::required("confirm_label_id", &ActionConfirmationTextIds::confirm_label_id));
};

struct HandoffTextIds {
  static constexpr std::string_view tag = "handoff";
  ComputerHandoffReasonId reason_id{};
  ComputerResumeLabelId resume_label_id = ComputerResumeLabelId::resume_when_done;
  friend bool operator==(const HandoffTextIds&, const HandoffTextIds&) = default;
  static constexpr auto keys = json::keys(json::required("reason_id", &HandoffTextIds::reason_id),
                                          json::required("resume_label_id", &HandoffTextIds::resume_label_id));
};

using ComputerApprovalTextIds = std::variant<ActionConfirmationTextIds, HandoffTextIds>;

}  // namespace kelto::computer_use

namespace kelto::json {
template <>
inline constexpr std::string_view tag_key<computer_use::ActionOperationDetails> = "kind";
template <>
inline constexpr std::string_view tag_key<computer_use::ApprovalPresentation> = "kind";
template <>
inline constexpr std::string_view tag_key<computer_use::ComputerApprovalTextIds> = "kind";

template <>
inline constexpr auto enum_names<computer_use::ApprovalAccessLevel> =
    std::array<std::string_view, 2>{"view", "control"};
template <>
inline constexpr auto enum_names<computer_use::ComputerActionLabelId> = std::array<std::string_view, 36>{
    "click",          "focus",          "hover",
    "submit_existing_login", "kelto_fallback_press", "kelto_fallback_ordinary_press",
    "choose_file",    "secondary_increment", "secondary_decrement",
    "secondary_context", "scroll",      "select_text",
    "set_value",      "press_key",      "type_text",
    "drag",           "desktop_click",  "desktop_hover",
    "desktop_scroll", "desktop_drag",   "activate_window",
    "move_window",    "resize_window",  "minimize_window",
    "restore_window", "recover_window", "close_window",
    "quit_app",       "force_quit_app", "invoke_menu",
    "clipboard_read", "clipboard_write_explicit", "clipboard_write_temporary",
    "open_app",       "open_in_selected_app", "continue"};
template <>
inline constexpr auto enum_names<computer_use::ComputerConfirmLabelId> = std::array<std::string_view, 19>{
    "delete",         "apply_change",   "upload",
    "send",           "purchase",       "delete_permanently",
    "accept",         "run_software",   "grant_access",
    "continue",       "confirm_action", "confirm",
    "continue_after_uncertain_action", "recover_window", "open",
    "allow_once",     "replace_clipboard", "replace_temporarily",
    "confirm_exact_kelto_action"};
template <>
inline constexpr auto enum_names<computer_use::ComputerHandoffReasonId> = std::array<std::string_view, 18>{
    "credentials",        "consequential_financial", "regulated_transaction",
    "sensitive_eligibility", "security_warning_bypass", "manual_takeover",
    "clipboard_paste",    "secure_field",            "focused_secure",
    "focused_unclassified", "focused_security_consequence", "focus_unavailable",
    "focus_ambiguous",    "selected_secure",         "selected_unclassified",
    "selected_not_text_field", "target_security_consequence", "window_recovery"};
template <>
inline constexpr auto enum_names<computer_use::ComputerResumeLabelId> =
    std::array<std::string_view, 1>{"resume_when_done"};
}  // namespace kelto::json
