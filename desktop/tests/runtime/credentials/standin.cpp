#include "standin.hpp"

#include <stdexcept>

#include "kelto_platform/private_folder.hpp"
#include "kelto_core/record.hpp"
#include "kelto_core/secret.hpp"

namespace kelto::credentials::testing {

namespace {

struct HookAnswer {
  json::Value data;
  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys = json::keys(json::required("data", &HookAnswer::data));
};

std::string text_of(const json::Value& v, std::string_view key) {
  const auto* found = v.find(key);
  return found != nullptr && found->is_string() ? found->as_string() : std::string();
}

}  // namespace

StandIn::StandIn() {
  root_token_ = "root." + fresh_token(16).value();
  const auto token_file = dir_ / "root-token";
  if (!platform::write_atomic(token_file, root_token_)) throw std::runtime_error("cannot write the root token");
  child_ = std::make_unique<kelto::testing::Child>(
      KELTO_SECRET_STORE_STANDIN,
      std::vector<std::string>{"--listen", "127.0.0.1:0", "--root-token-file", token_file.string()},
      std::vector<std::string>{}, dir_.path());
  const std::string marker = "listening on http://127.0.0.1:";
  if (!kelto::testing::eventually([&] { return child_->out().find('\n') != std::string::npos; })) {
    throw std::runtime_error("the stand-in did not start: " + child_->err());
  }
  const std::string out = child_->out();
  const auto at = out.find(marker);
  if (at == std::string::npos) throw std::runtime_error("unexpected first line: " + out);
  port_ = static_cast<std::uint16_t>(std::stoul(out.substr(at + marker.size())));
}

StandIn::~StandIn() = default;

std::string StandIn::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

vault::LocalVault StandIn::client() const { return vault::LocalVault::from_endpoint(endpoint()).value(); }

json::Value StandIn::hook(std::string_view method, std::string_view name, std::string_view body) {
  const std::string path = "/v1/standin/" + std::string(name);
  if (method == "GET") {
    auto answer = client().request<HookAnswer>(root_token_, method, path, body);
    if (!answer || !*answer) throw std::runtime_error("hook " + path + " failed");
    return std::move((*answer)->data);
  }
  auto done = client().request_inner(root_token_, method, path, body, vault::NotFound::error);
  if (!done) throw std::runtime_error("hook " + path + " failed: " + done.error().code());
  return {};
}

StandIn::Minted StandIn::mint(std::string_view overrides) {
  auto answer = client().request<HookAnswer>(root_token_, "POST", "/v1/standin/grant", overrides);
  if (!answer || !*answer) throw std::runtime_error("cannot mint a grant");
  return {text_of((*answer)->data, "wrapping_token"), text_of((*answer)->data, "accessor")};
}

vault::VaultSession StandIn::open_session(const vault::SessionOptions& options) {
  auto session = vault::VaultSession::unwrap(endpoint(), mint().wrapping_token, options);
  if (!session) throw std::runtime_error("cannot open a session: " + session.error().code());
  return std::move(*session);
}

void StandIn::fault(std::string_view method, std::string_view path, std::string_view fault) {
  auto body = json::parse(fault).value();
  body.push("method", json::Value(method));
  body.push("path", json::Value(path));
  hook("POST", "fault", json::write(body));
}

void StandIn::seed(std::string_view body) { hook("POST", "seed", body); }

void StandIn::set_token(std::string_view body) { hook("POST", "token", body); }

std::vector<LoggedRequest> StandIn::requests() {
  const json::Value data = hook("GET", "requests", {});
  std::vector<LoggedRequest> out;
  if (const auto* list = data.find("requests"); list != nullptr && list->is_array()) {
    for (const auto& entry : list->as_array()) {
      out.push_back({text_of(entry, "method"), text_of(entry, "path"), text_of(entry, "body")});
    }
  }
  return out;
}

std::vector<LoggedRequest> StandIn::requests_to(std::string_view path_part) {
  std::vector<LoggedRequest> out;
  for (auto& r : requests()) {
    if (r.path.find(path_part) != std::string::npos) out.push_back(std::move(r));
  }
  return out;
}

void StandIn::clear_requests() { hook("DELETE", "requests", {}); }

std::vector<std::string> StandIn::live_accessors() {
  const json::Value data = hook("GET", "tokens", {});
  std::vector<std::string> out;
  if (const auto* list = data.find("accessors"); list != nullptr && list->is_array()) {
    for (const auto& entry : list->as_array()) out.push_back(entry.as_string());
  }
  return out;
}

vault::VaultSession peer_session(kelto::testing::ScriptedPeer& peer, const vault::SessionOptions& options) {
  const std::string ok = "HTTP/1.1 200 OK\r\n\r\n";
  peer.push({ok + R"({"data":{"creation_path":"auth/token/create/kelto-native-credentials-v1","creation_ttl":60}})"});
  peer.push({ok + R"({"auth":{"client_token":"peer-token","policies":["kelto-native-credentials-v1"],)"
                  R"("lease_duration":300,"renewable":true}})"});
  peer.push({ok + R"({"data":{"policies":["kelto-native-credentials-v1"],"ttl":300,"renewable":true,"period":300}})"});
  auto session =
      vault::VaultSession::unwrap("http://127.0.0.1:" + std::to_string(peer.port()) + "/", "peer-wrap", options);
  if (!session) throw std::runtime_error("cannot open a session on the peer: " + session.error().code());
  return std::move(*session);
}

}  // namespace kelto::credentials::testing
