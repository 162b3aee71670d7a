#pragma once

// Signed requests of managed workers. They carry a signature instead of a
// bearer token; the channel checks session, stop state, the connection the
// worker names and the service it claims, and the managed side verifies the
// instance and signs the answer.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelto_core/secret.hpp"
#include "runtime/channel/dispatch/family_handler.hpp"
#include "runtime/channel/families/managed/managed_port.hpp"

namespace kelto::runtime_control {

// What the family sees of the session: its stop flag, its identifier, the key
// the worker HTTP authority is signed with, and the managed services that
// know the workers.
struct WorkerAuthorityContext {
  const std::atomic<bool>* stopping = nullptr;
  std::string session_id;
  SecretString worker_http_authority_key;
  std::shared_ptr<ManagedServicesPort> managed;
};

// The family's handler: the requests are self-admitted, so it receives the
// credentials they presented in its request context.
[[nodiscard]] std::shared_ptr<FamilyHandler> worker_authority_handler(WorkerAuthorityContext context);

// Whether a worker's endpoint and the endpoint recorded for its instance
// name the same place: identical texts, or "http://localhost:P" against a
// loopback URL ("127.0.0.1", "::1", "[::1]") with the explicit port P.
[[nodiscard]] bool same_worker_endpoint(std::string_view requested, std::string_view bound);

// The explicit port of a URL ("scheme://host:port[/...]"), if it has one.
[[nodiscard]] std::optional<std::uint16_t> explicit_url_port(std::string_view url);

}  // namespace kelto::runtime_control
