#include "kelto_computer_use_contract/diagnostics.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kelto::computer_use {
namespace {

TEST(DiagnosticCodes, EveryNameIsDistinctAndReadsBackInBothReaders) {
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < kDiagnosticCodeCount; ++i) {
    auto code = static_cast<ComputerDiagnosticCode>(i);
    const auto name = diagnostic_name(code);
    names.insert(name);
    EXPECT_EQ(json::write(code), json::quote(name));
    EXPECT_EQ(*read_diagnostic_text(json::write(code)), code) << name;
    EXPECT_EQ(*read_diagnostic(diagnostic_value(code)), code) << name;
  }
  EXPECT_EQ(names.size(), 137u);
  EXPECT_EQ(diagnostic_name(ComputerDiagnosticCode::app_identity_changed), "app_identity_changed");
  EXPECT_EQ(diagnostic_name(ComputerDiagnosticCode::selected_target_rebind_failed),
            "selected_target_rebind_failed");
}

TEST(DiagnosticCodes, ReadsOnlyExactNamesInTheTwoForms) {
  EXPECT_EQ(*read_diagnostic_text(R"("focus_busy")"), ComputerDiagnosticCode::focus_busy);
  EXPECT_EQ(*read_diagnostic_text(R"({"focus_busy":null})"), ComputerDiagnosticCode::focus_busy);
  struct Case {
    const char* text;
    const char* reason;
  } cases[] = {
      {R"("Focus_busy")", "json_unknown_variant"},
      {R"("focus-busy")", "json_unknown_variant"},
      {R"("focus_busy ")", "json_unknown_variant"},
      {R"("")", "json_unknown_variant"},
      {R"({"focus_busy":1})", "json_type_invalid"},
      {R"({"focus_busy":null,"focus_deadline":null})", "json_type_invalid"},
      {R"(["focus_busy"])", "json_type_invalid"},
      {"81", "json_type_invalid"},
      {"null", "json_type_invalid"},
  };
  for (const auto& c : cases) {
    auto read = read_diagnostic_text(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.reason) << c.text;
  }
}

TEST(DiagnosticCodes, FocusResolutionAcceptsTheTailFromFocusDeadline) {
  EXPECT_TRUE(is_focus_resolution_diagnosis(ComputerDiagnosticCode::focus_deadline));
  EXPECT_FALSE(is_focus_resolution_diagnosis(ComputerDiagnosticCode::frame_artifact_invalid));
  EXPECT_TRUE(is_focus_resolution_diagnosis(ComputerDiagnosticCode::selected_target_rebind_failed));
  EXPECT_FALSE(is_focus_resolution_diagnosis(ComputerDiagnosticCode::focus_busy));  // an input check
  EXPECT_EQ(static_cast<int>(ComputerDiagnosticCode::focus_deadline), 80);
}

}  // namespace
}  // namespace kelto::computer_use
