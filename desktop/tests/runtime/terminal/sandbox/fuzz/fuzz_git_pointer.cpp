// A workspace's ".git" pointer file and a worktree's "commondir": bytes in a
// project anyone could have cloned; and the quoting of any path's bytes
// into profile text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kelto_core/utf8.hpp"
#include "runtime/terminal/sandbox/boundary.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto target = kelto::command_boundary::gitdir_pointer(bytes)) {
    if (target->size() > bytes.size()) std::abort();
  }
  const auto text = kelto::command_boundary::lossy_text(bytes);
  if (!kelto::utf8::valid(text)) std::abort();
  const auto quoted = kelto::command_boundary::quote(std::string(bytes));
  // Every quote in the result is escaped, so the literal cannot end early.
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] != '"') continue;
    std::size_t slashes = 0;
    while (slashes < i && quoted[i - 1 - slashes] == '\\') ++slashes;
    if (slashes % 2 == 0) std::abort();
  }
  return 0;
}
