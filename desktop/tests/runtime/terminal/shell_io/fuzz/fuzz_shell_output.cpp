// What an agent shell prints: any program in the shell can write any bytes
// to the terminal, including lookalike markers, broken UTF-8 and control
// strings split across reads.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kelto_core/utf8.hpp"
#include "runtime/terminal/output.hpp"

namespace {
const std::string kToken = "00112233445566778899aabbccddeeff";
const std::string kKey = "6331";
const std::string kFrame = "\x1eKELTO_INPUT:" + kToken + ":READY\x1f";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  using namespace kelto::terminal;

  // The first byte picks where reads split the rest.
  std::size_t step = size > 0 ? 1 + data[0] % 64 : 1;
  OutputSanitizer sanitizer;
  OutputState state(4096);
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    auto chunk = bytes.substr(at, step);
    state.append(chunk);
    // Text handed to the runtime is always valid UTF-8.
    if (!kelto::utf8::valid(sanitizer.sanitize(chunk, at + step >= bytes.size()))) __builtin_trap();
  }
  (void)state.consume_private_input_frame(kFrame, kToken);

  if (auto probe = find_completion_probe(bytes, kToken, kKey)) {
    if (probe->start >= probe->end || probe->end > bytes.size()) __builtin_trap();
  }
  if (partial_completion_probe_len(bytes, kToken, kKey) > bytes.size()) __builtin_trap();
  std::string copy(bytes);
  if (strip_echoed_probe_wrapper(copy, kToken) && copy.size() >= bytes.size()) __builtin_trap();
  if (!kelto::utf8::valid(utf8_lossy(bytes))) __builtin_trap();
  return 0;
}
