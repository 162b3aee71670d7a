// The records a request carries beside its operation's own keys: bytes from
// the broker socket. Whatever reads must write a form that reads back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kelto_computer_use_contract/binding.hpp"
#include "kelto_computer_use_contract/fallback.hpp"
#include "kelto_computer_use_contract/sources.hpp"
#include "kelto_computer_use_contract/values.hpp"

namespace {

namespace json = kelto::json;

template <class T>
void round_trip(const json::Value& parsed) {
  json::Value copy = parsed;
  T first{};
  if (!json::Codec<T>::read(copy, first)) return;
  auto written = json::parse(json::write(first));
  if (!written) std::abort();
  T second{};
  if (!json::Codec<T>::read(*written, second) || !(second == first)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  using namespace kelto::computer_use;
  round_trip<ClickTarget>(*parsed);
  round_trip<DragTarget>(*parsed);
  round_trip<CheckedFileSource>(*parsed);
  round_trip<AppAuthorizationReceipt>(*parsed);
  round_trip<ConfirmationReceipt>(*parsed);
  round_trip<ActionBinding>(*parsed);
  round_trip<ComputerPolicyVerdict>(*parsed);
  round_trip<KeltoFallbackAuthority>(*parsed);
  return 0;
}
