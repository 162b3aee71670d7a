#include "runtime/channel/dispatch/session_gate.hpp"

namespace kelto::runtime_control {

Result<SessionTokens> SessionTokens::fresh() {
  SessionTokens tokens;
  for (SecretString* slot :
       {&tokens.control, &tokens.policy, &tokens.terminal, &tokens.code, &tokens.viewer,
        &tokens.inference, &tokens.script, &tokens.browser, &tokens.vault_bootstrap_runtime,
        &tokens.vault_bootstrap_backend}) {
    auto token = KELTO_TRY(fresh_token(32));
    *slot = SecretString::take(token);
  }
  return tokens;
}

std::uint64_t SessionGate::elapsed_ms() const {
  auto elapsed = std::chrono::steady_clock::now() - started_at;
  if (elapsed.count() < 0) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return static_cast<std::uint64_t>(ms);
}

}  // namespace kelto::runtime_control
