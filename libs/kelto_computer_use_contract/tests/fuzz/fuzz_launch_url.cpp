// Launch URLs and key chords: texts an agent writes into a request.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_computer_use_contract/chords.hpp"
#include "kelto_computer_use_contract/launch_url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  namespace launch = kelto::computer_use::launch;
  auto display = launch::app_launch_url_presentation(bytes);
  // Only an accepted URL is shown, and only as http or https.
  if (display && !display->starts_with("http")) __builtin_trap();
  if (display.has_value() != launch::parse_app_launch_url(bytes).has_value()) __builtin_trap();
  // The same bytes split at "+" as a chord.
  std::vector<std::string> keys;
  std::string key;
  for (char c : bytes) {
    if (c == '+') {
      keys.push_back(key);
      key.clear();
    } else {
      key.push_back(c);
    }
  }
  keys.push_back(key);
  (void)kelto::computer_use::keyboard::canonicalize_keys(keys);
  return 0;
}
