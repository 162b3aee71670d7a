// The computer-use request reader over any text: the envelope, the operation
// tag and every operation record, with the request writer behind it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kelto_computer_use_contract/request.hpp"
#include "kelto_core/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelto;
  using namespace kelto::computer_use;
  auto envelope = read_envelope(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!envelope) return 0;

  // A copy is equal and independent of its source.
  ComputerEnvelope copy = envelope->clone();
  if (!(copy == *envelope)) __builtin_trap();

  // What reads is written with sorted keys and no null, and the written form
  // reads back as the same request and writes the same text again.
  auto written = write_request(envelope->request);
  if (!written) __builtin_trap();
  const std::string text = json::write(*written);
  auto again = read_request(*written);
  if (!again || !(*again == envelope->request)) __builtin_trap();
  auto rewritten = write_request(*again);
  if (!rewritten || json::write(*rewritten) != text) __builtin_trap();
  return 0;
}
