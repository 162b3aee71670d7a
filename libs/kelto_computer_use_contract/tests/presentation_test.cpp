#include "kelto_computer_use_contract/presentation.hpp"

#include "kelto_computer_use_contract/request.hpp"
#include "open_app_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelto::computer_use {
namespace {

using testing::open_app;

TEST(OperationDetails, LeavesOutUsualValues) {
  struct Case {
    ActionOperationDetails details;
    const char* written;
  } cases[] = {
      {ClickDetails{}, R"({"kind":"click","button":"left"})"},
      {ClickDetails{.button = MouseButton::right, .click_count = 2, .modifiers = {"shift"}},
       R"({"kind":"click","button":"right","click_count":2,"modifiers":["shift"]})"},
      {DesktopClickDetails{{.button = MouseButton::middle, .click_count = 1, .modifiers = {}}},
       R"({"kind":"desktop_click","button":"middle"})"},
      {DragDetails{}, R"({"kind":"drag"})"},
      {DragDetails{.button = MouseButton::right, .modifiers = {}, .drag_profile = DragProfile::deliberate},
       R"({"kind":"drag","button":"right","drag_profile":"deliberate"})"},
      {DesktopDragDetails{{.button = MouseButton::left, .modifiers = {"command"}, .drag_profile = DragProfile::standard}},
       R"({"kind":"desktop_drag","modifiers":["command"]})"},
      {ScrollDetails{.direction = ScrollDirection::down, .amount = 0},
       R"({"kind":"scroll","direction":"down","amount":0})"},
      {DesktopScrollDetails{{.direction = ScrollDirection::left, .amount = 3}},
       R"({"kind":"desktop_scroll","direction":"left","amount":3})"},
      {TypeTextDetails{.text = "hi", .typing_profile = TypingProfile::standard}, R"({"kind":"type_text","text":"hi"})"},
      {TypeTextDetails{.text = "hi", .typing_profile = TypingProfile::compatibility},
       R"({"kind":"type_text","text":"hi","typing_profile":"compatibility"})"},
      {ClipboardWriteDetails{.content_type = ClipboardWriteContentType::image},
       R"({"kind":"clipboard_write","content_type":"image"})"},
      {ClipboardWriteDetails{.content_type = ClipboardWriteContentType::text,
                             .disposition = ClipboardWriteDisposition::temporary},
       R"({"kind":"clipboard_write","content_type":"text","disposition":"temporary"})"},
      {ClipboardReadDetails{.include_text = false}, R"({"kind":"clipboard_read","include_text":false})"},
      {OpenAppDetails{}, R"({"kind":"open_app"})"},
      {OpenAppDetails{.document_label = "Q3.pdf", .urls = {"https://a.example/"}, .additional_instance = true},
       R"({"kind":"open_app","document_label":"Q3.pdf","urls":["https://a.example/"],"additional_instance":true})"},
      {MoveWindowDetails{.x = -40, .y = -2}, R"({"kind":"move_window","x":-40,"y":-2})"},
      {ResizeWindowDetails{.width = 800, .height = 600}, R"({"kind":"resize_window","width":800,"height":600})"},
      {SecondaryActionDetails{}, R"({"kind":"perform_secondary_action"})"},
      {SecondaryActionDetails{.action = SecondaryAction::decrement},
       R"({"kind":"perform_secondary_action","action":"decrement"})"},
      {PressKeyDetails{.keys_pressed = {"command", "s"}}, R"({"kind":"press_key","keys":["command","s"]})"},
      {InvokeMenuDetails{.path = {"File", "Save As…"}}, R"({"kind":"invoke_menu","path":["File","Save As…"]})"},
      {ChooseFileDetails{.source_label = "report.docx"}, R"({"kind":"choose_file","source_label":"report.docx"})"},
      {SetValueDetails{.value = ""}, R"({"kind":"set_value","value":""})"},
      {KeltoFallbackPressDetails{}, R"({"kind":"kelto_fallback_press"})"},
      {ForceQuitAppDetails{}, R"({"kind":"force_quit_app"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::write(c.details), c.written);
  // Thirty kinds, each its own tag, in declared order.
  EXPECT_EQ(std::variant_size_v<ActionOperationDetails>, 30u);
}

TEST(OperationDetails, BuiltFromTheRequest) {
  Click click{};
  click.click_count = 2;
  click.modifiers = {"shift"};
  DesktopDrag drag{};
  drag.button = MouseButton::right;
  PerformSecondaryAction context{};
  OpenApp open = open_app("app_1");
  open.urls = {"https://a.example/"};
  ClipboardWrite write{};
  write.disposition = ClipboardWriteDisposition::temporary;
  struct Case {
    ComputerRequest request;
    const char* written;  // nullptr: no details
  } cases[] = {
      {ComputerRequest{click}, R"({"kind":"click","button":"left","click_count":2,"modifiers":["shift"]})"},
      {ComputerRequest{drag}, R"({"kind":"desktop_drag","button":"right"})"},
      {ComputerRequest{context}, R"({"kind":"perform_secondary_action"})"},
      {ComputerRequest{open}, R"({"kind":"open_app","urls":["https://a.example/"]})"},
      {ComputerRequest{write}, R"({"kind":"clipboard_write","content_type":"text","disposition":"temporary"})"},
      {ComputerRequest{ChooseFile{}}, R"({"kind":"choose_file","source_label":"Selected file"})"},
      {ComputerRequest{RecoverWindow{}}, R"({"kind":"recover_window"})"},
      {ComputerRequest{Wait{}}, nullptr},
      {ComputerRequest{VerifyState{}}, nullptr},
  };
  for (const auto& c : cases) {
    const auto details = operation_details_for(c.request);
    if (c.written == nullptr) {
      EXPECT_FALSE(details) << c.request.operation.index();
    } else {
      ASSERT_TRUE(details) << c.written;
      EXPECT_EQ(json::write(*details), c.written);
    }
  }
}

TEST(ApprovalPresentation, Variants) {
  ApprovalPresentation authorization = AppAuthorizationPresentation{
      .app = {.display_name = "Mail", .icon_ref = std::nullopt},
      .access = {ApprovalAccessLevel::view, ApprovalAccessLevel::control},
      .always_allow_available = false};
  EXPECT_EQ(json::write(authorization),
            R"({"kind":"app_authorization","app":{"display_name":"Mail"},"access":["view","control"],)"
            R"("always_allow_available":false})");

  ActionConfirmationPresentation confirmation{.app = {.display_name = "Mail", .icon_ref = "icon-1"},
                                              .action_label = "Click",
                                              .confirm_label = "Send",
                                              .risk_category = "external_communication",
                                              .purpose = "Send the draft",
                                              .operation_details = ClickDetails{}};
  EXPECT_EQ(json::write(ApprovalPresentation{confirmation}),
            R"({"kind":"action_confirmation","app":{"display_name":"Mail","icon_ref":"icon-1"},"action_label":"Click",)"
            R"("confirm_label":"Send","risk_category":"external_communication","purpose":"Send the draft",)"
            R"("operation_details":{"kind":"click","button":"left"}})");
  confirmation.amount_or_limit = "5";
  confirmation.data_description = "4";
  confirmation.recipient = "3";
  confirmation.target_label = "2";
  confirmation.window_label = "1";
  const std::string all = json::write(ApprovalPresentation{confirmation});
  EXPECT_NE(all.find(R"("window_label":"1","target_label":"2","recipient":"3","data_description":"4",)"
                     R"("amount_or_limit":"5"})"),
            std::string::npos)
      << all;
}

TEST(ApprovalTextIds, WrittenAsListed) {
  EXPECT_EQ(json::write(ComputerApprovalTextIds{ActionConfirmationTextIds{
                .action_label_id = ComputerActionLabelId::continue_, .confirm_label_id = ComputerConfirmLabelId::delete_}}),
            R"({"kind":"action_confirmation","action_label_id":"continue","confirm_label_id":"delete"})");
  EXPECT_EQ(json::write(ComputerApprovalTextIds{HandoffTextIds{.reason_id = ComputerHandoffReasonId::window_recovery}}),
            R"({"kind":"handoff","reason_id":"window_recovery","resume_label_id":"resume_when_done"})");
  EXPECT_EQ(json::enum_names<ComputerActionLabelId>.size(), 36u);
  EXPECT_EQ(json::enum_names<ComputerConfirmLabelId>.size(), 19u);
  EXPECT_EQ(json::enum_names<ComputerHandoffReasonId>.size(), 18u);
  EXPECT_EQ(json::enum_name(ComputerActionLabelId::open_in_selected_app), "open_in_selected_app");
  EXPECT_EQ(json::enum_name(ComputerConfirmLabelId::confirm_exact_kelto_action), "confirm_exact_kelto_action");
}

}  // namespace
}  // namespace kelto::computer_use
