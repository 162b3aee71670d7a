#include "runtime/channel/families/worker_authority/worker_authority.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>

#include "runtime/channel/families/managed/llama_lanes.hpp"
#include "runtime/channel/families/worker_authority/worker_payloads.hpp"
#include "runtime/channel/families/worker_authority/responses.hpp"

namespace kelto::runtime_control {

namespace {

constexpr std::string_view kAuthorityUnavailable = "worker_http_authority_unavailable";
constexpr std::string_view kPreparationInvalid = "worker_preparation_auth_invalid";

struct Address {
  std::string ip;
  std::uint16_t port = 0;
};

std::optional<Address> address_of(const sockaddr_storage& storage) {
  char text[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
    if (inet_ntop(AF_INET, &in.sin_addr, text, sizeof text) == nullptr) return std::nullopt;
    return Address{text, ntohs(in.sin_port)};
  }
  if (storage.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
    if (inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text) == nullptr) return std::nullopt;
    return Address{text, ntohs(in6.sin6_port)};
  }
  return std::nullopt;
}

// The connection as the worker sees it: it is the client, the desktop the
// server.
std::optional<json::Value> connection_record(int fd) {
  if (fd < 0) return std::nullopt;
  sockaddr_storage peer{}, local{};
  socklen_t peer_len = sizeof peer, local_len = sizeof local;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) return std::nullopt;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) return std::nullopt;
  auto client = address_of(peer);
  auto server = address_of(local);
  if (!client || !server) return std::nullopt;
  json::Value record = json::Object{};
  record.push("client_ip", client->ip);
  record.push("client_port", static_cast<std::uint64_t>(client->port));
  record.push("server_ip", server->ip);
  record.push("server_port", static_cast<std::uint64_t>(server->port));
  return record;
}

bool same_json(const json::Value& a, const json::Value& b) {
  json::Value x = a, y = b;
  x.normalize();
  y.normalize();
  return x == y;
}

const std::string* text_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return (v != nullptr && v->is_string()) ? &v->as_string() : nullptr;
}

WireResponse http_authority(WireRequest& request, BridgeInner& bridge, int socket_duplicate) {
  const auto* payload = request.operation.payload<WorkerRequest>();
  if (payload == nullptr) return WireResponse::rejected(kAuthorityUnavailable);
  const json::Value& signed_request = payload->request.value;
  if (request.session_id != bridge.session_id || bridge.stopping.load(std::memory_order_acquire)) {
    return WireResponse::rejected(kAuthorityUnavailable);
  }
  auto& managed = *bridge.services.managed;
  if (!managed.verify_worker_http_authority_request(bridge.worker_http_authority_key,
                                                    bridge.session_id, signed_request,
                                                    request.auth_token.reveal())) {
    return WireResponse::rejected(kAuthorityUnavailable);
  }
  auto connection = connection_record(socket_duplicate);
  const json::Value* claimed = signed_request.find("connection");
  if (!connection || claimed == nullptr || !same_json(*claimed, *connection)) {
    return WireResponse::rejected(kAuthorityUnavailable);
  }
  const std::string* service = text_member(signed_request, "service");
  const std::string* lane = text_member(signed_request, "lane");
  if (service == nullptr || lane == nullptr) return WireResponse::rejected(kAuthorityUnavailable);
  std::string_view kind;
  if ((*service == "stt" || *service == "tts") && *lane == "main") {
    kind = *service;
  } else if (*service == "llama") {
    auto llama = llama_service_kind(*lane);
    if (!llama) return WireResponse::rejected(kAuthorityUnavailable);
    kind = *llama;
  } else {
    return WireResponse::rejected(kAuthorityUnavailable);
  }
  if (text_member(signed_request, "challenge") == nullptr) {
    return WireResponse::rejected(kAuthorityUnavailable);
  }
  auto granted = managed.grant_worker_http_authority(bridge, kind, signed_request);
  if (!granted) return WireResponse::rejected(kAuthorityUnavailable);
  return worker_http_authority_response(*granted);
}

WireResponse preparation(WireRequest& request, BridgeInner& bridge) {
  const auto* payload = request.operation.payload<WorkerRequest>();
  if (payload == nullptr) return WireResponse::rejected(kPreparationInvalid);
  if (request.session_id != bridge.session_id || bridge.stopping.load(std::memory_order_acquire)) {
    return WireResponse::rejected(kPreparationInvalid);
  }
  const std::string* key_id = text_member(payload->request.value, "key_id");
  if (key_id == nullptr || key_id->size() != 64) return WireResponse::rejected(kPreparationInvalid);
  return bridge.services.managed->serve_preparation_worker(bridge, request.operation.op(), *key_id,
                                                           payload->request.value,
                                                           request.auth_token.reveal());
}

}  // namespace

WireResponse serve_worker_authority(WireRequest request, BridgeInner& bridge, int socket_duplicate) {
  if (request.operation.op() == Operation::worker_http_authority) {
    return http_authority(request, bridge, socket_duplicate);
  }
  return preparation(request, bridge);
}

namespace {

class WorkerAuthorityHandler final : public FamilyHandler {
 public:
  explicit WorkerAuthorityHandler(BridgeInner& session) : session_(session) {}
  WireResponse serve(WireOperation operation, RequestContext context) override {
    WireRequest request{std::move(context.presented_token), std::move(context.claimed_session_id),
                        std::move(operation)};
    return serve_worker_authority(std::move(request), session_, context.socket_duplicate.get());
  }
  std::optional<WireResponse> serve_live(const WireOperation&) override { return std::nullopt; }
  bool admitted_during_shutdown_export(const WireRequest&) override { return false; }

 private:
  BridgeInner& session_;
};

}  // namespace

std::shared_ptr<FamilyHandler> worker_authority_handler(BridgeInner& session) {
  return std::make_shared<WorkerAuthorityHandler>(session);
}

std::optional<std::uint16_t> explicit_url_port(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  std::string_view rest = url.substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::size_t colon;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos || close + 1 >= authority.size() || authority[close + 1] != ':') {
      return std::nullopt;
    }
    colon = close + 1;
  } else {
    colon = authority.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  }
  std::string_view digits = authority.substr(colon + 1);
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  std::uint32_t port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc{} || end != digits.data() + digits.size() || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

bool same_worker_endpoint(std::string_view requested, std::string_view bound) {
  if (requested == bound) return true;
  constexpr std::string_view kLocalhost = "http://localhost:";
  if (!requested.starts_with(kLocalhost)) return false;
  std::string_view digits = requested.substr(kLocalhost.size());
  if (digits.empty() || digits.size() > 5 || digits.front() == '0') return false;
  std::uint32_t port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc{} || end != digits.data() + digits.size() || port > 65535) return false;
  auto bound_port = explicit_url_port(bound);
  if (!bound_port || *bound_port != port) return false;
  auto scheme_end = bound.find("://");
  std::string_view authority = bound.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  std::string_view host = authority.substr(0, authority.rfind(':'));
  return host == "127.0.0.1" || host == "[::1]" || host == "::1";
}

}  // namespace kelto::runtime_control
