#include "kelto_computer_use_contract/diagnostics.hpp"

namespace kelto::computer_use {

static_assert(json::enum_names<ComputerDiagnosticCode>.size() == kDiagnosticCodeCount);
static_assert(json::enum_name(ComputerDiagnosticCode::focus_deadline) == "focus_deadline");

std::string_view diagnostic_name(ComputerDiagnosticCode code) noexcept {
  return json::enum_name(code);
}

json::Value diagnostic_value(ComputerDiagnosticCode code) {
  return json::Value(diagnostic_name(code));
}

Result<ComputerDiagnosticCode> read_diagnostic(const json::Value& value) {
  return json::read<ComputerDiagnosticCode>(value);
}

Result<ComputerDiagnosticCode> read_diagnostic_text(std::string_view text) {
  return json::read_text<ComputerDiagnosticCode>(text);
}

bool is_focus_resolution_diagnosis(ComputerDiagnosticCode code) noexcept {
  return code >= ComputerDiagnosticCode::focus_deadline;
}

}  // namespace kelto::computer_use
