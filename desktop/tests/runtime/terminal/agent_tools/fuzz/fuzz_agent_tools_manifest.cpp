// The packaged tools' manifest: bytes from a folder on disk that anyone with
// the user's rights could have written, read before any digest is trusted.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/terminal/agent_tools/agent_tools.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto manifest = kelto::json::read_text<kelto::agent_tools::AgentToolsManifest>(bytes);
  if (manifest) {
    // Whatever reads as a manifest writes back and reads again.
    auto text = kelto::json::write(*manifest);
    (void)kelto::json::read_text<kelto::agent_tools::AgentToolsManifest>(text);
  }
  (void)kelto::agent_tools::parse_lock(bytes);
  return 0;
}
