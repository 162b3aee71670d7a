// "result.json" of a removal step, written by the runtime, and the keychain
// step applied to it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "launch/app_removal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto result = kelto::app_removal::parse_result(std::string_view(reinterpret_cast<const char*>(data), size));
  if (result) {
    // Empty targets: nothing is removed, every item form is still walked.
    kelto::app_removal::apply_keychain(*result, {}, {});
  }
  return 0;
}
