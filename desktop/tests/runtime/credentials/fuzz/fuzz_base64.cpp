// Fuzz target: the strict Base64 reader of Basic credentials; whatever it
// accepts must write back to the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runtime/credentials/command_network_tokens/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelto::credentials::command_network_tokens;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto decoded = base64_decode(text); decoded && base64_encode(*decoded) != text) std::abort();
  return 0;
}
