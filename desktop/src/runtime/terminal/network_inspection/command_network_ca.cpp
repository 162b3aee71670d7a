#include "runtime/terminal/network_inspection/command_network_ca.hpp"

#include <openssl/ssl.h>

namespace kelto::network_inspection {

ServerConfig::~ServerConfig() { SSL_CTX_free(context_); }

bool CommandNetworkCa::binds(std::string_view host, std::uint16_t port) const noexcept {
  for (const TokenBinding& binding : token_bindings_) {
    if (binding.port == port && binding.host == host) return true;
  }
  return false;
}

Result<CaEffect> CommandNetworkCa::effect() const {
  auto lock = effect_lock_.lock(kVaultUnavailable);
  if (!lock) return fail(kVaultUnavailable);
  // retire() raises the flag under this same lock, so once we hold it a
  // retirement either finished before us or waits until we let go.
  if (!usable()) return fail(kVaultUnavailable);
  return CaEffect(shared_from_this(), std::move(*lock));
}

void CommandNetworkCa::retire() {
  auto lock = effect_lock_.lock_ignoring_poison();
  retired_.store(true, std::memory_order_release);
}

}  // namespace kelto::network_inspection
