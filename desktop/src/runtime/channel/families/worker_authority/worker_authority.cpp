#include "runtime/channel/families/worker_authority/worker_authority.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>

#include "runtime/channel/dispatch/typed_family_handler.hpp"
#include "runtime/channel/families/managed/llama_lanes.hpp"
#include "runtime/channel/families/worker_authority/payloads.hpp"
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

// The credentials the request presented: the session it names and its
// signature, in place of a bearer token.
struct Presented {
  std::string_view session_id;
  std::string_view signature;
};

// The session's own check: the request names this session, which has not
// begun to stop.
bool current_session(const Presented& presented, const WorkerAuthorityContext& context) {
  return presented.session_id == context.session_id &&
         !(context.stopping != nullptr && context.stopping->load(std::memory_order_acquire));
}

// `socket_duplicate` is the connection the request came on (or -1); it is
// only read here.
WireResponse http_authority(const WorkerRequest& payload, const Presented& presented,
                            const WorkerAuthorityContext& context, int socket_duplicate) {
  const json::Value& signed_request = payload.request.value;
  if (!current_session(presented, context)) return WireResponse::rejected(kAuthorityUnavailable);
  auto& managed = *context.managed;
  auto request_digest = managed.verify_worker_http_authority_request(
      context.worker_http_authority_key, context.session_id, signed_request, presented.signature);
  if (!request_digest) return WireResponse::rejected(kAuthorityUnavailable);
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
  auto granted = managed.grant_worker_http_authority(context.worker_http_authority_key, context.session_id, kind,
                                                    signed_request, *request_digest);
  if (!granted) return WireResponse::rejected(kAuthorityUnavailable);
  return worker_http_authority_response(*granted);
}

WireResponse preparation(Operation op, const WorkerRequest& payload, const Presented& presented,
                         const WorkerAuthorityContext& context) {
  if (!current_session(presented, context)) return WireResponse::rejected(kPreparationInvalid);
  const std::string* key_id = text_member(payload.request.value, "key_id");
  if (key_id == nullptr || key_id->size() != 64) return WireResponse::rejected(kPreparationInvalid);
  return context.managed->serve_preparation_worker(op, *key_id, payload.request.value, presented.signature);
}

class WorkerAuthorityHandler final : public TypedFamilyHandler<Family::worker_authority> {
 public:
  explicit WorkerAuthorityHandler(WorkerAuthorityContext context) : context_(std::move(context)) {}

 protected:
  WireResponse serve_call(FamilyCall<Family::worker_authority> call, RequestContext request) override {
    const Presented presented{request.claimed_session_id, request.presented_token.reveal()};
    const int socket = request.socket_duplicate.get();
    return std::visit(
        Overloaded{
            [&](Call<Operation::worker_http_authority>& c) {
              return http_authority(c.payload, presented, context_, socket);
            },
            [&](Call<Operation::worker_preparation_report>& c) {
              return preparation(c.operation, c.payload, presented, context_);
            },
            [&](Call<Operation::worker_preparation_observe>& c) {
              return preparation(c.operation, c.payload, presented, context_);
            },
            [&](Call<Operation::worker_preparation_measure>& c) {
              return preparation(c.operation, c.payload, presented, context_);
            },
        },
        call);
  }

 private:
  WorkerAuthorityContext context_;
};

}  // namespace

std::shared_ptr<FamilyHandler> worker_authority_handler(WorkerAuthorityContext context) {
  return std::make_shared<WorkerAuthorityHandler>(std::move(context));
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
