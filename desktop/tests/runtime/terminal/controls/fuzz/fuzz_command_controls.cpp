// A command's controls as the runtime sends them: read by the record reader,
// then checked against a start request with and without a boundary. The
// checks touch no file, so any text may be thrown at them; what they accept
// must hold every limit they promise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kelto_core/record.hpp"
#include "runtime/terminal/controls/command_controls.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelto::command_controls;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = kelto::json::read_text<kelto::runtime_control::CommandControls>(text);
  if (!record) return 0;
  TerminalStartRequest with_boundary;
  with_boundary.agent_boundary = kelto::runtime_control::AgentBoundary::outside;
  TerminalStartRequest staged;
  staged.start.sandbox_root = "/w";
  staged.start.deny_network = true;
  for (const auto* request : {&with_boundary, &staged}) {
    if (!validate(*record, *request)) continue;
    if (record->native_owner_revision.size() != 64 || record->temporary_grants.size() > kMaxTemporaryGrants ||
        record->denied_reads.size() > kMaxDeniedReads || (record->read_roots && record->read_roots->size() > kMaxReadRoots)) {
      std::abort();
    }
    for (const auto& path : record->denied_reads) {
      if (path.empty() || path.front() != '/' || path.size() > kMaxPathBytes) std::abort();
    }
  }
  return 0;
}
