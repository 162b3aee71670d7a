// What the computer-use helper answers (windows, nodes, frames, recoverable
// windows, clipboard reads, the primary desktop, diagnoses) and what the
// outcome ledger and history read back (action evidence): bytes from another
// process or from disk. The first byte picks the reader; whatever reads must
// write back into text that reads to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kelto_computer_use_contract/diagnostics.hpp"
#include "kelto_computer_use_contract/evidence.hpp"
#include "kelto_computer_use_contract/observation.hpp"

namespace {

template <class T>
void round_trip(std::string_view bytes) {
  auto first = kelto::json::read_text<T>(bytes);
  if (!first) return;
  auto again = kelto::json::read_text<T>(kelto::json::write(*first));
  if (!again || !(*again == *first)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cu = kelto::computer_use;
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 9) {
    case 0: round_trip<cu::WindowSummary>(bytes); break;
    case 1: round_trip<cu::AccessibilityNode>(bytes); break;
    case 2: round_trip<cu::ScreenshotArtifact>(bytes); break;
    case 3: round_trip<cu::RecoverableWindowSummary>(bytes); break;
    case 4:
      if (auto read = kelto::json::read_text<cu::ClipboardReadResult>(bytes)) {
        (void)read->validate_for_request(true);
        (void)read->validate_for_request(false);
        round_trip<cu::ClipboardReadResult>(bytes);
      }
      break;
    case 5:
      if (auto read = kelto::json::read_text<cu::DesktopState>(bytes)) {
        (void)read->validate();
        round_trip<cu::DesktopState>(bytes);
      }
      break;
    case 6:
      if (auto code = cu::read_diagnostic_text(bytes)) {
        (void)cu::is_focus_resolution_diagnosis(*code);
        if (cu::read_diagnostic(cu::diagnostic_value(*code)) != *code) std::abort();
      }
      break;
    case 7:
      if (auto read = kelto::json::read_text<cu::ActionExecutionRecord>(bytes)) {
        (void)read->validate_for_outcome(cu::ComputerOutcome::completed);
        (void)read->is_verified_app_reuse();
        round_trip<cu::ActionExecutionRecord>(bytes);
      }
      break;
    default: round_trip<cu::ScreenshotBounds>(bytes); break;
  }
  return 0;
}
