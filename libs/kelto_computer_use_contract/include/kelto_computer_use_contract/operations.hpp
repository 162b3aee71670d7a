#pragma once

// The 38 operations a computer-use request can carry, each a record of its
// own keys. Twelve observe, open, wait on or use the clipboard; the others
// act, and all of those but the fallback press carry the action binding's
// six keys beside their own (`beside`). Reading checks shapes, types and
// integer widths only, plus the one byte bound of clipboard text; ranges and
// relations between keys belong to request validation.
//
// Keys declared `omit_when_initial` are left out of the written request while
// they hold the operation's default; absent optional values and empty lists
// are left out by their declarations too.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_computer_use_contract/binding.hpp"
#include "kelto_computer_use_contract/clipboard.hpp"
#include "kelto_computer_use_contract/fallback.hpp"
#include "kelto_computer_use_contract/observation.hpp"
#include "kelto_computer_use_contract/predicates.hpp"
#include "kelto_computer_use_contract/record_forms.hpp"
#include "kelto_computer_use_contract/sources.hpp"
#include "kelto_computer_use_contract/values.hpp"
#include "kelto_core/record.hpp"
#include "kelto_core/result.hpp"

namespace kelto::computer_use {

// ---------------------------------------------------------------- value records

// The same rectangle where it narrows a semantic observation.
struct SemanticObservationRegion {
  std::uint32_t x{};
  std::uint32_t y{};
  std::uint32_t width{};
  std::uint32_t height{};

  friend bool operator==(const SemanticObservationRegion&,
                         const SemanticObservationRegion&) = default;
  static constexpr auto positional = json::Positional::exact_length;
  static constexpr auto keys = json::keys(json::required("x", &SemanticObservationRegion::x),
                                          json::required("y", &SemanticObservationRegion::y),
                                          json::required("width", &SemanticObservationRegion::width),
                                          json::required("height", &SemanticObservationRegion::height));
};

struct SemanticObservationScope {
  std::optional<std::uint32_t> root_element_index;
  std::optional<std::string> query;
  std::optional<std::vector<std::string>> roles;  // present and empty is kept apart from absent
  std::optional<std::vector<SemanticCapability>> capabilities;
  std::optional<SemanticObservationRegion> screenshot_region;
  std::uint16_t max_results = 100;

  friend bool operator==(const SemanticObservationScope&, const SemanticObservationScope&) = default;
  static constexpr auto keys = json::keys(
      json::nullable("root_element_index", &SemanticObservationScope::root_element_index,
                     json::Emit::omit_when_absent),
      json::nullable("query", &SemanticObservationScope::query, json::Emit::omit_when_absent),
      json::nullable("roles", &SemanticObservationScope::roles, json::Emit::omit_when_absent),
      json::nullable("capabilities", &SemanticObservationScope::capabilities,
                     json::Emit::omit_when_absent),
      json::nullable("screenshot_region", &SemanticObservationScope::screenshot_region,
                     json::Emit::omit_when_absent),
      json::defaulted("max_results", &SemanticObservationScope::max_results));
};

struct WindowSelection {
  std::uint64_t state_generation{};
  std::uint32_t window_index{};
  std::optional<SemanticObservationScope> semantic_scope;

  friend bool operator==(const WindowSelection&, const WindowSelection&) = default;
  static constexpr auto keys = json::keys(
      json::required("state_generation", &WindowSelection::state_generation),
      json::required("window_index", &WindowSelection::window_index),
      json::nullable("semantic_scope", &WindowSelection::semantic_scope,
                     json::Emit::omit_when_absent));
};

// The helper's observation answer carries the scope it used under
// "semantic_scope": a missing key or null is none, anything else is read by
// the scope's own rules. Fails with the record reader's reason codes.
[[nodiscard]] Result<std::optional<SemanticObservationScope>> read_semantic_scope_answer(
    const json::Value& answer);
// The scope as the provider puts it into its observation message.
[[nodiscard]] json::Value semantic_scope_value(const SemanticObservationScope& scope);

// ---------------------------------------------------------------- observation, app, clipboard, wait

struct ListApps {
  static constexpr std::string_view tag = "list_apps";
  ComputerScope scope;

  friend bool operator==(const ListApps&, const ListApps&) = default;
  static constexpr auto keys = json::keys(json::required("scope", &ListApps::scope));
};

struct FindApps {
  static constexpr std::string_view tag = "find_apps";
  ComputerScope scope;
  std::string query;

  friend bool operator==(const FindApps&, const FindApps&) = default;
  static constexpr auto keys =
      json::keys(json::required("scope", &FindApps::scope), json::required("query", &FindApps::query));
};

struct OpenApp {
  static constexpr std::string_view tag = "open_app";
  ComputerScope scope;
  std::string app;
  std::optional<std::string> source_ref;
  std::optional<CheckedFileSource> checked_file_source;
  std::vector<std::string> urls;
  bool additional_instance = false;
  std::optional<SafetyIntent> safety_intent;
  std::optional<AppAuthorizationReceipt> app_authorization_receipt;
  std::optional<ConfirmationReceipt> confirmation_receipt;

  friend bool operator==(const OpenApp&, const OpenApp&) = default;
  static constexpr auto keys = json::keys(
      json::required("scope", &OpenApp::scope), json::required("app", &OpenApp::app),
      json::nullable("source_ref", &OpenApp::source_ref, json::Emit::omit_when_absent),
      json::nullable("checked_file_source", &OpenApp::checked_file_source,
                     json::Emit::omit_when_absent),
      json::defaulted("urls", &OpenApp::urls, json::Emit::omit_when_empty),
      json::defaulted("additional_instance", &OpenApp::additional_instance, json::Emit::omit_when_initial),
      json::nullable("safety_intent", &OpenApp::safety_intent, json::Emit::omit_when_absent),
      json::nullable("app_authorization_receipt", &OpenApp::app_authorization_receipt,
                     json::Emit::omit_when_absent),
      json::nullable("confirmation_receipt", &OpenApp::confirmation_receipt,
                     json::Emit::omit_when_absent));
};

struct GetAppState {
  static constexpr std::string_view tag = "get_app_state";
  ComputerScope scope;
  std::string app;
  std::optional<WindowSelection> window_selection;
  std::optional<AppAuthorizationReceipt> app_authorization_receipt;

  friend bool operator==(const GetAppState&, const GetAppState&) = default;
  static constexpr auto keys = json::keys(
      json::required("scope", &GetAppState::scope), json::required("app", &GetAppState::app),
      json::nullable("window_selection", &GetAppState::window_selection,
                     json::Emit::omit_when_absent),
      json::nullable("app_authorization_receipt", &GetAppState::app_authorization_receipt,
                     json::Emit::omit_when_absent));
};

struct ListAppWindows {
  static constexpr std::string_view tag = "list_app_windows";
  ComputerScope scope;
  std::string app;
  std::optional<AppAuthorizationReceipt> app_authorization_receipt;

  friend bool operator==(const ListAppWindows&, const ListAppWindows&) = default;
  static constexpr auto keys = json::keys(
      json::required("scope", &ListAppWindows::scope), json::required("app", &ListAppWindows::app),
      json::nullable("app_authorization_receipt", &ListAppWindows::app_authorization_receipt,
                     json::Emit::omit_when_absent));
};

struct RecoverWindow {
  static constexpr std::string_view tag = "recover_window";
  ComputerScope scope;
  std::string app;
  std::uint64_t window_catalog_generation{};
  std::uint32_t window_index{};
  SafetyIntent safety_intent;
  std::optional<AppAuthorizationReceipt> app_authorization_receipt;
  std::optional<ConfirmationReceipt> confirmation_receipt;

  friend bool operator==(const RecoverWindow&, const RecoverWindow&) = default;
  static constexpr auto keys = json::keys(
      json::required("scope", &RecoverWindow::scope), json::required("app", &RecoverWindow::app),
      json::required("window_catalog_generation", &RecoverWindow::window_catalog_generation),
      json::required("window_index", &RecoverWindow::window_index),
      json::required("safety_intent", &RecoverWindow::safety_intent),
      json::nullable("app_authorization_receipt", &RecoverWindow::app_authorization_receipt,
                     json::Emit::omit_when_absent),
      json::nullable("confirmation_receipt", &RecoverWindow::confirmation_receipt,
                     json::Emit::omit_when_absent));
};

inline constexpr std::uint32_t kDefaultMaxLongestEdge = 2048;

struct GetDesktopState {
  static constexpr std::string_view tag = "get_desktop_state";
  ComputerScope scope;
  DesktopScope desktop_scope{};
  std::uint32_t max_longest_edge = kDefaultMaxLongestEdge;

  friend bool operator==(const GetDesktopState&, const GetDesktopState&) = default;
  static constexpr auto keys =
      json::keys(json::required("scope", &GetDesktopState::scope),
                 json::required("desktop_scope", &GetDesktopState::desktop_scope),
                 json::defaulted("max_longest_edge", &GetDesktopState::max_longest_edge));
};

struct Zoom {
  static constexpr std::string_view tag = "zoom";
  ComputerScope scope;
  std::string app;
  WindowSelection window_selection;
  ScreenshotRegion region;
  std::uint32_t max_longest_edge = kDefaultMaxLongestEdge;
  std::optional<AppAuthorizationReceipt> app_authorization_receipt;

  friend bool operator==(const Zoom&, const Zoom&) = default;
  static constexpr auto keys = json::keys(
      json::required("scope", &Zoom::scope), json::required("app", &Zoom::app),
      json::required("window_selection", &Zoom::window_selection),
      json::required("region", &Zoom::region),
      json::defaulted("max_longest_edge", &Zoom::max_longest_edge),
      json::nullable("app_authorization_receipt", &Zoom::app_authorization_receipt,
                     json::Emit::omit_when_absent));
};

struct VerifyState {
  static constexpr std::string_view tag = "verify_state";
  ComputerScope scope;
  std::string app;
  WindowSelection window_selection;
  std::vector<StatePredicate> predicates;
  std::uint32_t timeout_ms = 5000;
  std::uint8_t stable_samples = 2;
  bool include_screenshot = false;
  std::optional<AppAuthorizationReceipt> app_authorization_receipt;

  friend bool operator==(const VerifyState&, const VerifyState&) = default;
  static constexpr auto keys = json::keys(
      json::required("scope", &VerifyState::scope), json::required("app", &VerifyState::app),
      json::required("window_selection", &VerifyState::window_selection),
      json::required("predicates", &VerifyState::predicates),
      json::defaulted("timeout_ms", &VerifyState::timeout_ms),
      json::defaulted("stable_samples", &VerifyState::stable_samples),
      json::defaulted("include_screenshot", &VerifyState::include_screenshot),
      json::nullable("app_authorization_receipt", &VerifyState::app_authorization_receipt,
                     json::Emit::omit_when_absent));
};

struct Wait {
  static constexpr std::string_view tag = "wait";
  ComputerScope scope;
  std::string app;
  std::uint32_t duration_ms{};
  std::optional<AppAuthorizationReceipt> app_authorization_receipt;

  friend bool operator==(const Wait&, const Wait&) = default;
  static constexpr auto keys = json::keys(
      json::required("scope", &Wait::scope), json::required("app", &Wait::app),
      json::required("duration_ms", &Wait::duration_ms),
      json::nullable("app_authorization_receipt", &Wait::app_authorization_receipt,
                     json::Emit::omit_when_absent));
};

struct ClipboardRead {
  static constexpr std::string_view tag = "clipboard_read";
  ComputerScope scope;
  bool include_text = false;
  std::optional<ConfirmationReceipt> confirmation_receipt;

  friend bool operator==(const ClipboardRead&, const ClipboardRead&) = default;
  static constexpr auto keys = json::keys(
      json::required("scope", &ClipboardRead::scope),
      json::required("include_text", &ClipboardRead::include_text),
      json::nullable("confirmation_receipt", &ClipboardRead::confirmation_receipt,
                     json::Emit::omit_when_absent));
};

struct ClipboardWrite {
  static constexpr std::string_view tag = "clipboard_write";
  ComputerScope scope;
  ClipboardWriteContentType content_type{};
  ClipboardWriteDisposition disposition = ClipboardWriteDisposition::explicit_write;
  SafetyIntent safety_intent;
  std::optional<ConfirmationReceipt> confirmation_receipt;
  std::optional<ClipboardText> text;
  std::optional<std::string> source_ref;
  std::optional<CheckedFileSource> checked_file_source;

  friend bool operator==(const ClipboardWrite&, const ClipboardWrite&) = default;
  static constexpr auto keys = json::keys(
      json::required("scope", &ClipboardWrite::scope),
      json::required("content_type", &ClipboardWrite::content_type),
      json::defaulted("disposition", &ClipboardWrite::disposition, json::Emit::omit_when_initial),
      json::required("safety_intent", &ClipboardWrite::safety_intent),
      json::nullable("confirmation_receipt", &ClipboardWrite::confirmation_receipt,
                     json::Emit::omit_when_absent),
      json::nullable("text", &ClipboardWrite::text, json::Emit::omit_when_absent),
      json::nullable("source_ref", &ClipboardWrite::source_ref, json::Emit::omit_when_absent),
      json::nullable("checked_file_source", &ClipboardWrite::checked_file_source,
                     json::Emit::omit_when_absent));
};

// ---------------------------------------------------------------- element, pointer, keyboard

struct Click {
  static constexpr std::string_view tag = "click";
  ClickTarget target;
  MouseButton button = MouseButton::left;
  std::uint8_t click_count = 1;
  std::vector<std::string> modifiers;
  ActionBinding binding;

  friend bool operator==(const Click&, const Click&) = default;
  static constexpr auto beside = &Click::binding;
  static constexpr auto keys = json::keys(
      json::required("target", &Click::target), json::defaulted("button", &Click::button),
      json::defaulted("click_count", &Click::click_count, json::Emit::omit_when_initial),
      json::defaulted("modifiers", &Click::modifiers, json::Emit::omit_when_empty));
};

struct Focus {
  static constexpr std::string_view tag = "focus";
  SemanticTarget target;
  ActionBinding binding;

  friend bool operator==(const Focus&, const Focus&) = default;
  static constexpr auto beside = &Focus::binding;
  static constexpr auto keys = json::keys(json::required("target", &Focus::target));
};

struct Hover {
  static constexpr std::string_view tag = "hover";
  ClickTarget target;
  ActionBinding binding;

  friend bool operator==(const Hover&, const Hover&) = default;
  static constexpr auto beside = &Hover::binding;
  static constexpr auto keys = json::keys(json::required("target", &Hover::target));
};

struct ChooseFile {
  static constexpr std::string_view tag = "choose_file";
  SemanticTarget target;
  std::string source_ref;
  CheckedFileSource checked_file_source;
  ActionBinding binding;

  friend bool operator==(const ChooseFile&, const ChooseFile&) = default;
  static constexpr auto beside = &ChooseFile::binding;
  static constexpr auto keys =
      json::keys(json::required("target", &ChooseFile::target),
                 json::required("source_ref", &ChooseFile::source_ref),
                 json::required("checked_file_source", &ChooseFile::checked_file_source));
};

struct SubmitExistingLogin {
  static constexpr std::string_view tag = "submit_existing_login";
  SemanticTarget target;
  ActionBinding binding;

  friend bool operator==(const SubmitExistingLogin&, const SubmitExistingLogin&) = default;
  static constexpr auto beside = &SubmitExistingLogin::binding;
  static constexpr auto keys = json::keys(json::required("target", &SubmitExistingLogin::target));
};

struct KeltoFallbackPress {
  static constexpr std::string_view tag = "kelto_fallback_press";
  ComputerScope scope;
  std::uint64_t source_generation{};
  std::string target_id;
  std::string target_label;
  SafetyIntent safety_intent;
  std::optional<ConfirmationReceipt> confirmation_receipt;
  KeltoFallbackAuthority kelto_fallback_authority;

  friend bool operator==(const KeltoFallbackPress&, const KeltoFallbackPress&) = default;
  static constexpr auto keys = json::keys(
      json::required("scope", &KeltoFallbackPress::scope),
      json::required("source_generation", &KeltoFallbackPress::source_generation),
      json::required("target_id", &KeltoFallbackPress::target_id),
      json::required("target_label", &KeltoFallbackPress::target_label),
      json::required("safety_intent", &KeltoFallbackPress::safety_intent),
      json::nullable("confirmation_receipt", &KeltoFallbackPress::confirmation_receipt,
                     json::Emit::omit_when_absent),
      json::required("kelto_fallback_authority", &KeltoFallbackPress::kelto_fallback_authority));
};

struct PerformSecondaryAction {
  static constexpr std::string_view tag = "perform_secondary_action";
  SemanticTarget target;
  // None asks for the element's show-menu action. Defaulted, not nullable:
  // a bound action leaves its own keys out by absence, never by null.
  std::optional<SecondaryAction> action;
  ActionBinding binding;

  friend bool operator==(const PerformSecondaryAction&, const PerformSecondaryAction&) = default;
  static constexpr auto beside = &PerformSecondaryAction::binding;
  static constexpr auto keys =
      json::keys(json::required("target", &PerformSecondaryAction::target),
                 json::defaulted("action", &PerformSecondaryAction::action,
                                 json::Emit::omit_when_absent));
};

struct Scroll {
  static constexpr std::string_view tag = "scroll";
  ClickTarget target;
  ScrollDirection direction{};
  std::uint32_t amount{};
  ActionBinding binding;

  friend bool operator==(const Scroll&, const Scroll&) = default;
  static constexpr auto beside = &Scroll::binding;
  static constexpr auto keys =
      json::keys(json::required("target", &Scroll::target),
                 json::required("direction", &Scroll::direction),
                 json::required("amount", &Scroll::amount));
};

struct SelectText {
  static constexpr std::string_view tag = "select_text";
  SemanticTarget target;
  ActionBinding binding;

  friend bool operator==(const SelectText&, const SelectText&) = default;
  static constexpr auto beside = &SelectText::binding;
  static constexpr auto keys = json::keys(json::required("target", &SelectText::target));
};

struct SetValue {
  static constexpr std::string_view tag = "set_value";
  SemanticTarget target;
  std::string value;
  ActionBinding binding;

  friend bool operator==(const SetValue&, const SetValue&) = default;
  static constexpr auto beside = &SetValue::binding;
  static constexpr auto keys = json::keys(json::required("target", &SetValue::target),
                                          json::required("value", &SetValue::value));
};

struct PressKey {
  static constexpr std::string_view tag = "press_key";
  std::vector<std::string> keys_pressed;
  ActionBinding binding;

  friend bool operator==(const PressKey&, const PressKey&) = default;
  static constexpr auto beside = &PressKey::binding;
  static constexpr auto keys = json::keys(json::required("keys", &PressKey::keys_pressed));
};

struct TypeText {
  static constexpr std::string_view tag = "type_text";
  std::string text;
  TypingProfile typing_profile = TypingProfile::standard;
  ActionBinding binding;

  friend bool operator==(const TypeText&, const TypeText&) = default;
  static constexpr auto beside = &TypeText::binding;
  static constexpr auto keys =
      json::keys(json::required("text", &TypeText::text),
                 json::defaulted("typing_profile", &TypeText::typing_profile, json::Emit::omit_when_initial));
};

struct Drag {
  static constexpr std::string_view tag = "drag";
  DragTarget target;
  MouseButton button = MouseButton::left;
  std::vector<std::string> modifiers;
  DragProfile drag_profile = DragProfile::standard;
  ActionBinding binding;

  friend bool operator==(const Drag&, const Drag&) = default;
  static constexpr auto beside = &Drag::binding;
  static constexpr auto keys = json::keys(
      json::required("target", &Drag::target), json::defaulted("button", &Drag::button, json::Emit::omit_when_initial),
      json::defaulted("modifiers", &Drag::modifiers, json::Emit::omit_when_empty),
      json::defaulted("drag_profile", &Drag::drag_profile, json::Emit::omit_when_initial));
};

struct InvokeMenu {
  static constexpr std::string_view tag = "invoke_menu";
  std::vector<std::string> path;
  ActionBinding binding;

  friend bool operator==(const InvokeMenu&, const InvokeMenu&) = default;
  static constexpr auto beside = &InvokeMenu::binding;
  static constexpr auto keys = json::keys(json::required("path", &InvokeMenu::path));
};

// ---------------------------------------------------------------- desktop, window, app

struct DesktopClick {
  static constexpr std::string_view tag = "desktop_click";
  DesktopScope desktop_scope{};
  ScreenshotPoint target;
  MouseButton button = MouseButton::left;
  std::uint8_t click_count = 1;
  std::vector<std::string> modifiers;
  ActionBinding binding;

  friend bool operator==(const DesktopClick&, const DesktopClick&) = default;
  static constexpr auto beside = &DesktopClick::binding;
  static constexpr auto keys = json::keys(
      json::required("desktop_scope", &DesktopClick::desktop_scope),
      json::required("target", &DesktopClick::target),
      json::defaulted("button", &DesktopClick::button),
      json::defaulted("click_count", &DesktopClick::click_count, json::Emit::omit_when_initial),
      json::defaulted("modifiers", &DesktopClick::modifiers, json::Emit::omit_when_empty));
};

struct DesktopHover {
  static constexpr std::string_view tag = "desktop_hover";
  DesktopScope desktop_scope{};
  ScreenshotPoint target;
  ActionBinding binding;

  friend bool operator==(const DesktopHover&, const DesktopHover&) = default;
  static constexpr auto beside = &DesktopHover::binding;
  static constexpr auto keys =
      json::keys(json::required("desktop_scope", &DesktopHover::desktop_scope),
                 json::required("target", &DesktopHover::target));
};

struct DesktopScroll {
  static constexpr std::string_view tag = "desktop_scroll";
  DesktopScope desktop_scope{};
  ScreenshotPoint target;
  ScrollDirection direction{};
  std::uint32_t amount{};
  ActionBinding binding;

  friend bool operator==(const DesktopScroll&, const DesktopScroll&) = default;
  static constexpr auto beside = &DesktopScroll::binding;
  static constexpr auto keys =
      json::keys(json::required("desktop_scope", &DesktopScroll::desktop_scope),
                 json::required("target", &DesktopScroll::target),
                 json::required("direction", &DesktopScroll::direction),
                 json::required("amount", &DesktopScroll::amount));
};

struct DesktopDrag {
  static constexpr std::string_view tag = "desktop_drag";
  DesktopScope desktop_scope{};
  DragTarget target;
  MouseButton button = MouseButton::left;
  std::vector<std::string> modifiers;
  DragProfile drag_profile = DragProfile::standard;
  ActionBinding binding;

  friend bool operator==(const DesktopDrag&, const DesktopDrag&) = default;
  static constexpr auto beside = &DesktopDrag::binding;
  static constexpr auto keys = json::keys(
      json::required("desktop_scope", &DesktopDrag::desktop_scope),
      json::required("target", &DesktopDrag::target),
      json::defaulted("button", &DesktopDrag::button, json::Emit::omit_when_initial),
      json::defaulted("modifiers", &DesktopDrag::modifiers, json::Emit::omit_when_empty),
      json::defaulted("drag_profile", &DesktopDrag::drag_profile, json::Emit::omit_when_initial));
};

// The six window and app actions with no key of their own: the binding alone
// names the app and the observed state they act on.
#define KELTO_CU_BINDING_ONLY(Type, name)                                   \
  struct Type {                                                             \
    static constexpr std::string_view tag = name;                           \
    ActionBinding binding;                                                  \
    friend bool operator==(const Type&, const Type&) = default;             \
    static constexpr auto beside = &Type::binding;                          \
    static constexpr auto keys = json::keys();                              \
  }

KELTO_CU_BINDING_ONLY(ActivateWindow, "activate_window");
KELTO_CU_BINDING_ONLY(MinimizeWindow, "minimize_window");
KELTO_CU_BINDING_ONLY(RestoreWindow, "restore_window");
KELTO_CU_BINDING_ONLY(CloseWindow, "close_window");
KELTO_CU_BINDING_ONLY(QuitApp, "quit_app");
KELTO_CU_BINDING_ONLY(ForceQuitApp, "force_quit_app");

#undef KELTO_CU_BINDING_ONLY

struct MoveWindow {
  static constexpr std::string_view tag = "move_window";
  std::int32_t x{};
  std::int32_t y{};
  ActionBinding binding;

  friend bool operator==(const MoveWindow&, const MoveWindow&) = default;
  static constexpr auto beside = &MoveWindow::binding;
  static constexpr auto keys =
      json::keys(json::required("x", &MoveWindow::x), json::required("y", &MoveWindow::y));
};

struct ResizeWindow {
  static constexpr std::string_view tag = "resize_window";
  std::uint32_t width{};
  std::uint32_t height{};
  ActionBinding binding;

  friend bool operator==(const ResizeWindow&, const ResizeWindow&) = default;
  static constexpr auto beside = &ResizeWindow::binding;
  static constexpr auto keys = json::keys(json::required("width", &ResizeWindow::width),
                                          json::required("height", &ResizeWindow::height));
};

}  // namespace kelto::computer_use
