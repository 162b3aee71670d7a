#include "kelto_computer_use_contract/presentation.hpp"

#include <type_traits>

#include "kelto_computer_use_contract/request.hpp"

namespace kelto::computer_use {
namespace {

template <class Op>
std::optional<ActionOperationDetails> details_of(const Op& op) {
  if constexpr (std::is_same_v<Op, Click>) {
    return ClickDetails{.button = op.button, .click_count = op.click_count, .modifiers = op.modifiers};
  } else if constexpr (std::is_same_v<Op, DesktopClick>) {
    return DesktopClickDetails{{.button = op.button, .click_count = op.click_count, .modifiers = op.modifiers}};
  } else if constexpr (std::is_same_v<Op, Scroll>) {
    return ScrollDetails{.direction = op.direction, .amount = op.amount};
  } else if constexpr (std::is_same_v<Op, DesktopScroll>) {
    return DesktopScrollDetails{{.direction = op.direction, .amount = op.amount}};
  } else if constexpr (std::is_same_v<Op, Drag>) {
    return DragDetails{.button = op.button, .modifiers = op.modifiers, .drag_profile = op.drag_profile};
  } else if constexpr (std::is_same_v<Op, DesktopDrag>) {
    return DesktopDragDetails{{.button = op.button, .modifiers = op.modifiers, .drag_profile = op.drag_profile}};
  } else if constexpr (std::is_same_v<Op, ChooseFile>) {
    return ChooseFileDetails{.source_label = std::string(kDefaultFileSourceLabel)};
  } else if constexpr (std::is_same_v<Op, PerformSecondaryAction>) {
    return SecondaryActionDetails{.action = op.action};
  } else if constexpr (std::is_same_v<Op, SetValue>) {
    return SetValueDetails{.value = op.value};
  } else if constexpr (std::is_same_v<Op, PressKey>) {
    return PressKeyDetails{.keys_pressed = op.keys_pressed};
  } else if constexpr (std::is_same_v<Op, TypeText>) {
    return TypeTextDetails{.text = op.text, .typing_profile = op.typing_profile};
  } else if constexpr (std::is_same_v<Op, MoveWindow>) {
    return MoveWindowDetails{.x = op.x, .y = op.y};
  } else if constexpr (std::is_same_v<Op, ResizeWindow>) {
    return ResizeWindowDetails{.width = op.width, .height = op.height};
  } else if constexpr (std::is_same_v<Op, InvokeMenu>) {
    return InvokeMenuDetails{.path = op.path};
  } else if constexpr (std::is_same_v<Op, ClipboardRead>) {
    return ClipboardReadDetails{.include_text = op.include_text};
  } else if constexpr (std::is_same_v<Op, ClipboardWrite>) {
    return ClipboardWriteDetails{.content_type = op.content_type, .disposition = op.disposition};
  } else if constexpr (std::is_same_v<Op, OpenApp>) {
    return OpenAppDetails{.document_label = std::nullopt, .urls = op.urls, .additional_instance = op.additional_instance};
  } else if constexpr (std::is_same_v<Op, Focus>) {
    return FocusDetails{};
  } else if constexpr (std::is_same_v<Op, Hover>) {
    return HoverDetails{};
  } else if constexpr (std::is_same_v<Op, SubmitExistingLogin>) {
    return SubmitExistingLoginDetails{};
  } else if constexpr (std::is_same_v<Op, KeltoFallbackPress>) {
    return KeltoFallbackPressDetails{};
  } else if constexpr (std::is_same_v<Op, SelectText>) {
    return SelectTextDetails{};
  } else if constexpr (std::is_same_v<Op, DesktopHover>) {
    return DesktopHoverDetails{};
  } else if constexpr (std::is_same_v<Op, ActivateWindow>) {
    return ActivateWindowDetails{};
  } else if constexpr (std::is_same_v<Op, MinimizeWindow>) {
    return MinimizeWindowDetails{};
  } else if constexpr (std::is_same_v<Op, RestoreWindow>) {
    return RestoreWindowDetails{};
  } else if constexpr (std::is_same_v<Op, RecoverWindow>) {
    return RecoverWindowDetails{};
  } else if constexpr (std::is_same_v<Op, CloseWindow>) {
    return CloseWindowDetails{};
  } else if constexpr (std::is_same_v<Op, QuitApp>) {
    return QuitAppDetails{};
  } else if constexpr (std::is_same_v<Op, ForceQuitApp>) {
    return ForceQuitAppDetails{};
  } else {
    static_assert(std::is_same_v<Op, ListApps> || std::is_same_v<Op, FindApps> || std::is_same_v<Op, GetAppState> ||
                      std::is_same_v<Op, ListAppWindows> || std::is_same_v<Op, GetDesktopState> ||
                      std::is_same_v<Op, Zoom> || std::is_same_v<Op, VerifyState> || std::is_same_v<Op, Wait>,
                  "every acting operation has its details");
    return std::nullopt;
  }
}

}  // namespace

std::optional<ActionOperationDetails> operation_details_for(const ComputerRequest& request) {
  return std::visit([](const auto& op) { return details_of(op); }, request.operation);
}

}  // namespace kelto::computer_use
