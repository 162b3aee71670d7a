// A destination's response to a request that carried saved tokens, fed in
// the pieces the input chooses: whatever it holds, no watched value may
// reach the command.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/terminal/network_proxy/credential_response.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace proxy = kelto::network_proxy;
  if (size < 2) return 0;
  const std::size_t step = 1 + data[0] % 64;
  const bool head = data[1] % 2 == 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::vector<kelto::SecretString> values;
  values.emplace_back("tok/+=SECRET");
  auto response = proxy::CredentialResponse::make(std::move(values), head ? "HEAD" : "GET");
  if (!response) __builtin_trap();
  std::string delivered;
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    auto out = response->feed(bytes.substr(at, step));
    if (!out) return 0;
    delivered.append(out->view());
  }
  auto tail = response->finish();
  if (!tail) return 0;
  delivered.append(tail->view());
  if (delivered.find("tok/+=SECRET") != std::string::npos) __builtin_trap();
  return 0;
}
