#include "store.hpp"

#include <algorithm>
#include <ctime>
#include <set>

#include "kelto_core/json.hpp"
#include "kelto_core/secret.hpp"

namespace kelto::standin {

namespace {

using Clock = std::chrono::steady_clock;
using json::Value;

constexpr std::string_view kRole = "kelto-native-credentials-v1";
constexpr std::string_view kMountPrefix = "/v1/kelto-credentials-v1/";
constexpr std::string_view kCubbyholePrefix = "/v1/cubbyhole/";
constexpr std::string_view kHookPrefix = "/v1/standin/";

struct Token {
  std::string id;
  std::string accessor;
  std::vector<std::string> policies;
  bool renewable = true;
  std::optional<std::uint64_t> period;
  std::uint64_t ttl = 300;                      // the lease a renewal grants without a period
  std::optional<std::uint64_t> reported_ttl;    // what lookup-self says, when fixed by a hook
  std::optional<std::uint64_t> renew_lease;     // what renew-self grants, when fixed by a hook
  Clock::time_point expires;
  bool root = false;
  std::map<std::string, std::string> cubbyhole;  // path -> JSON object text
};

struct Grant {
  std::string creation_path;
  std::uint64_t creation_ttl = 60;
  std::optional<std::uint64_t> lookup_ttl;
  Clock::time_point expires;
  std::string wrapped;  // the unwrap answer
};

struct StoredVersion {
  std::string data;  // JSON text; empty once destroyed
  bool destroyed = false;
  bool deleted = false;
};

struct KeyEntry {
  std::uint64_t current = 0;
  std::map<std::uint64_t, StoredVersion> versions;
};

struct Fault {
  std::optional<std::string> method;
  std::string path;
  Response::Delivery delivery = Response::Delivery::answer;
  int status = 503;
  std::string body;
  std::uint64_t remaining = 1;
};

struct LoggedRequest {
  std::string method;
  std::string path;
  std::string body;  // only for destroy requests: version numbers
};

std::string now_text() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buffer;
}

std::string random_id(std::string_view prefix) {
  auto token = fresh_token(24);
  return std::string(prefix) + (token ? *token : std::string(48, '0'));
}

Response answer(int status, const Value& body) { return Response{Response::Delivery::answer, status, json::write(body)}; }
Response no_content() { return Response{Response::Delivery::answer, 204, {}}; }
Response errors(int status, std::string_view message) {
  Value body = Value(json::Object{});
  body.push("errors", Value(json::Array{Value(message)}));
  return answer(status, body);
}
Response denied() { return errors(403, "permission denied"); }

Value object() { return Value(json::Object{}); }

Value strings(const std::vector<std::string>& list) {
  json::Array out;
  for (const auto& s : list) out.emplace_back(s);
  return Value(std::move(out));
}

// The envelope every answer with content carries.
Value envelope(Value data) {
  Value out = object();
  out.push("request_id", Value(random_id("req-")));
  out.push("lease_id", Value(""));
  out.push("renewable", Value(false));
  out.push("lease_duration", Value(std::uint64_t{0}));
  out.push("data", std::move(data));
  out.push("wrap_info", Value(nullptr));
  out.push("warnings", Value(nullptr));
  out.push("auth", Value(nullptr));
  return out;
}

std::optional<std::uint64_t> u64_of(const Value* v) {
  if (v == nullptr) return std::nullopt;
  return v->to_u64();
}

// The children of a folder of keys: a name, or a sub-folder with its "/";
// 404 when there are none.
template <class Map>
Response listing(const Map& entries, std::string_view folder) {
  std::string prefix(folder);
  if (!prefix.empty() && !prefix.ends_with('/')) prefix.push_back('/');
  std::set<std::string> children;
  for (const auto& [name, entry] : entries) {
    if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
    const std::string rest = name.substr(prefix.size());
    const auto slash = rest.find('/');
    children.insert(slash == std::string::npos ? rest : rest.substr(0, slash + 1));
  }
  if (children.empty()) return errors(404, "not found");
  Value data = object();
  data.push("keys", strings(std::vector<std::string>(children.begin(), children.end())));
  return answer(200, envelope(std::move(data)));
}

std::string path_of(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

// "60", "60s" or "1m".
std::optional<std::uint64_t> wrap_seconds(std::string_view text) {
  std::uint64_t scale = 1;
  if (text.ends_with('s')) {
    text.remove_suffix(1);
  } else if (text.ends_with('m')) {
    text.remove_suffix(1);
    scale = 60;
  }
  if (text.empty() || text.size() > 9) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value * scale;
}

}  // namespace

struct Store::Impl {
  std::mutex mutex;
  std::map<std::string, Token> tokens;  // by id
  std::map<std::string, Grant> grants;  // by wrapping token
  std::map<std::string, KeyEntry> kv;
  std::vector<Fault> faults;
  std::vector<LoggedRequest> log;

  Token* valid_token(const std::string& id) {
    auto it = tokens.find(id);
    if (it == tokens.end()) return nullptr;
    if (!it->second.root && Clock::now() >= it->second.expires) {
      tokens.erase(it);
      return nullptr;
    }
    return &it->second;
  }

  static bool may_use_mount(const Token& token) {
    return token.root || std::find(token.policies.begin(), token.policies.end(), kRole) != token.policies.end();
  }

  Token& mint_token(std::vector<std::string> policies, bool renewable, std::optional<std::uint64_t> period,
                    std::uint64_t ttl) {
    Token token;
    token.id = random_id("kst.");
    token.accessor = random_id("acc.");
    token.policies = std::move(policies);
    token.renewable = renewable;
    token.period = period;
    token.ttl = ttl;
    token.expires = Clock::now() + std::chrono::seconds(ttl);
    auto id = token.id;
    return tokens.emplace(id, std::move(token)).first->second;
  }

  static Value auth_of(const Token& token, std::uint64_t lease) {
    Value auth = object();
    auth.push("client_token", Value(token.id));
    auth.push("accessor", Value(token.accessor));
    auth.push("policies", strings(token.policies));
    auth.push("token_policies", strings(token.policies));
    auth.push("metadata", Value(nullptr));
    auth.push("lease_duration", Value(lease));
    auth.push("renewable", Value(token.renewable));
    auth.push("entity_id", Value(""));
    auth.push("token_type", Value("service"));
    auth.push("orphan", Value(false));
    return auth;
  }

  std::string wrap(const std::string& wrapped, std::string creation_path, std::uint64_t creation_ttl,
                   std::optional<std::uint64_t> lookup_ttl) {
    Grant grant;
    grant.creation_path = std::move(creation_path);
    grant.creation_ttl = creation_ttl;
    grant.lookup_ttl = lookup_ttl;
    grant.expires = Clock::now() + std::chrono::seconds(creation_ttl);
    grant.wrapped = wrapped;
    auto id = random_id("kwt.");
    grants.emplace(id, std::move(grant));
    return id;
  }

  Grant* valid_grant(const std::string& id) {
    auto it = grants.find(id);
    if (it == grants.end()) return nullptr;
    if (Clock::now() >= it->second.expires) {
      grants.erase(it);
      return nullptr;
    }
    return &it->second;
  }

  // ---- token endpoints

  Response token_endpoint(const Request& request, const std::string& path) {
    if (path == "/v1/sys/wrapping/lookup" || path == "/v1/sys/wrapping/unwrap") {
      if (request.method != "POST") return errors(405, "unsupported operation");
      Grant* grant = valid_grant(request.token);
      if (grant == nullptr) return errors(400, "wrapping token is not valid or does not exist");
      if (path.ends_with("/unwrap")) {
        Response r{Response::Delivery::answer, 200, grant->wrapped};
        grants.erase(request.token);
        return r;
      }
      Value data = object();
      data.push("creation_path", Value(grant->creation_path));
      data.push("creation_time", Value(now_text()));
      data.push("creation_ttl", Value(grant->creation_ttl));
      if (grant->lookup_ttl) data.push("ttl", Value(*grant->lookup_ttl));
      return answer(200, envelope(std::move(data)));
    }
    Token* token = valid_token(request.token);
    if (token == nullptr) return denied();
    if (path == "/v1/auth/token/lookup-self" && request.method == "GET") {
      Value data = object();
      data.push("accessor", Value(token->accessor));
      data.push("policies", strings(token->policies));
      std::uint64_t ttl = 0;
      if (token->reported_ttl) {
        ttl = *token->reported_ttl;
      } else if (!token->root) {
        const auto left = std::chrono::ceil<std::chrono::seconds>(token->expires - Clock::now()).count();
        ttl = static_cast<std::uint64_t>(std::max<long long>(left, 0));
      }
      data.push("ttl", Value(ttl));
      data.push("renewable", Value(token->renewable));
      if (token->period) data.push("period", Value(*token->period));
      data.push("type", Value("service"));
      return answer(200, envelope(std::move(data)));
    }
    if (path == "/v1/auth/token/renew-self" && request.method == "POST") {
      if (!token->renewable) return errors(400, "lease is not renewable");
      const std::uint64_t lease = token->renew_lease.value_or(token->period.value_or(token->ttl));
      token->expires = Clock::now() + std::chrono::seconds(lease);
      Value out = object();
      out.push("auth", auth_of(*token, lease));
      return answer(200, out);
    }
    if (path == "/v1/auth/token/revoke-self" && request.method == "POST") {
      tokens.erase(request.token);  // its per-token storage goes with it
      return no_content();
    }
    if (path.starts_with("/v1/auth/token/create/") && request.method == "POST") {
      if (!token->root) return denied();
      if (path.substr(std::string_view("/v1/auth/token/create/").size()) != kRole) return errors(400, "unknown role");
      Token& created = mint_token({std::string(kRole)}, true, 300, 300);
      Value wrapped = object();
      wrapped.push("auth", auth_of(created, 300));
      if (request.wrap_ttl.empty()) return answer(200, wrapped);
      auto wrap_ttl = wrap_seconds(request.wrap_ttl);
      if (!wrap_ttl || *wrap_ttl == 0) return errors(400, "invalid wrap TTL");
      const std::string creation_path = path.substr(std::string_view("/v1/").size());
      const std::string id = wrap(json::write(wrapped), creation_path, *wrap_ttl, std::nullopt);
      Value info = object();
      info.push("token", Value(id));
      info.push("accessor", Value(random_id("acc.")));
      info.push("ttl", Value(*wrap_ttl));
      info.push("creation_time", Value(now_text()));
      info.push("creation_path", Value(creation_path));
      Value out = object();
      out.push("wrap_info", std::move(info));
      return answer(200, out);
    }
    return errors(404, "unsupported path");
  }

  // ---- the versioned key-value mount

  Response kv_endpoint(const Request& request, std::string_view rest) {
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return errors(404, "unsupported path");
    const std::string_view area = rest.substr(0, slash);
    const std::string key(rest.substr(slash + 1));
    if (area == "data") return kv_data(request, key);
    if (area == "metadata") return kv_metadata(request, key);
    if (area == "destroy" && request.method == "POST") return kv_destroy(request, key);
    return errors(404, "unsupported path");
  }

  static Value version_metadata(const StoredVersion& version, std::uint64_t number) {
    Value metadata = object();
    metadata.push("created_time", Value(now_text()));
    metadata.push("custom_metadata", Value(nullptr));
    metadata.push("deletion_time", Value(version.deleted ? now_text() : std::string()));
    metadata.push("destroyed", Value(version.destroyed));
    metadata.push("version", Value(number));
    return metadata;
  }

  Response kv_data(const Request& request, const std::string& key) {
    if (key.empty()) return errors(404, "no key");
    auto it = kv.find(key);
    if (request.method == "GET") {
      if (it == kv.end() || it->second.current == 0) return errors(404, "not found");
      const StoredVersion& current = it->second.versions[it->second.current];
      if (current.deleted || current.destroyed) {
        Value data = object();
        data.push("data", Value(nullptr));
        data.push("metadata", version_metadata(current, it->second.current));
        return answer(404, envelope(std::move(data)));
      }
      auto stored = json::parse(current.data);
      Value data = object();
      data.push("data", stored ? std::move(*stored) : Value(nullptr));
      data.push("metadata", version_metadata(current, it->second.current));
      return answer(200, envelope(std::move(data)));
    }
    if (request.method == "POST") {
      auto body = json::parse(request.body);
      if (!body || !body->is_object()) return errors(400, "invalid request body");
      const Value* data = body->find("data");
      if (data == nullptr || !data->is_object()) return errors(400, "no data provided");
      const std::uint64_t current = it == kv.end() ? 0 : it->second.current;
      if (const Value* options = body->find("options")) {
        if (auto cas = u64_of(options->find("cas")); cas && *cas != current) {
          return errors(400, "check-and-set parameter did not match the current version");
        }
      }
      KeyEntry& entry = kv[key];
      entry.current = current + 1;
      entry.versions[entry.current] = StoredVersion{json::write(*data), false, false};
      return answer(200, envelope(version_metadata(entry.versions[entry.current], entry.current)));
    }
    if (request.method == "DELETE") {
      if (it != kv.end() && it->second.current > 0) it->second.versions[it->second.current].deleted = true;
      return no_content();
    }
    return errors(405, "unsupported operation");
  }

  Response kv_metadata(const Request& request, const std::string& key) {
    if (request.method == "LIST") return listing(kv, key);
    auto it = kv.find(key);
    if (request.method == "GET") {
      if (it == kv.end()) return errors(404, "not found");
      Value versions = object();
      for (const auto& [number, version] : it->second.versions) {
        Value entry = object();
        entry.push("created_time", Value(now_text()));
        entry.push("deletion_time", Value(version.deleted ? now_text() : std::string()));
        entry.push("destroyed", Value(version.destroyed));
        versions.push(std::to_string(number), std::move(entry));
      }
      Value data = object();
      data.push("cas_required", Value(false));
      data.push("created_time", Value(now_text()));
      data.push("current_version", Value(it->second.current));
      data.push("custom_metadata", Value(nullptr));
      data.push("max_versions", Value(std::uint64_t{0}));
      data.push("oldest_version", Value(std::uint64_t{it->second.versions.empty() ? 0 : it->second.versions.begin()->first}));
      data.push("updated_time", Value(now_text()));
      data.push("versions", std::move(versions));
      return answer(200, envelope(std::move(data)));
    }
    if (request.method == "DELETE") {
      if (it != kv.end()) kv.erase(it);
      return no_content();
    }
    return errors(405, "unsupported operation");
  }

  Response kv_destroy(const Request& request, const std::string& key) {
    auto body = json::parse(request.body);
    const Value* versions = body ? body->find("versions") : nullptr;
    if (versions == nullptr || !versions->is_array()) return errors(400, "no versions provided");
    auto it = kv.find(key);
    if (it == kv.end()) return no_content();
    for (const auto& number : versions->as_array()) {
      auto n = number.to_u64();
      if (!n) return errors(400, "invalid version");
      if (auto v = it->second.versions.find(*n); v != it->second.versions.end()) {
        v->second.destroyed = true;
        v->second.data.clear();
      }
    }
    return no_content();
  }

  // ---- per-token storage

  Response cubbyhole(const Request& request, Token& token, const std::string& path) {
    if (request.method == "LIST") return listing(token.cubbyhole, path);
    if (path.empty()) return errors(405, "missing path");
    if (request.method == "GET") {
      auto it = token.cubbyhole.find(path);
      if (it == token.cubbyhole.end()) return errors(404, "not found");
      auto stored = json::parse(it->second);
      return answer(200, envelope(stored ? std::move(*stored) : object()));
    }
    if (request.method == "POST") {
      auto body = json::parse(request.body);
      if (!body || !body->is_object()) return errors(400, "invalid request body");
      token.cubbyhole[path] = request.body;
      body->wipe();
      return no_content();
    }
    if (request.method == "DELETE") {
      if (auto it = token.cubbyhole.find(path); it != token.cubbyhole.end()) {
        secure_wipe(it->second);
        token.cubbyhole.erase(it);
      }
      return no_content();
    }
    return errors(405, "unsupported operation");
  }

  // ---- test hooks (root token only)

  Response hook(const Request& request, std::string_view name) {
    auto parsed = json::parse(request.body.empty() ? std::string_view("{}") : std::string_view(request.body));
    if (!parsed || !parsed->is_object()) return errors(400, "invalid request body");
    const Value& body = *parsed;
    auto text_or = [&](std::string_view key, std::string fallback) {
      const Value* v = body.find(key);
      return v != nullptr && v->is_string() ? v->as_string() : fallback;
    };
    auto bool_or = [&](std::string_view key, bool fallback) {
      const Value* v = body.find(key);
      return v != nullptr && v->is_bool() ? v->as_bool() : fallback;
    };
    auto list_or = [&](std::string_view key, std::vector<std::string> fallback) {
      const Value* v = body.find(key);
      if (v == nullptr || !v->is_array()) return fallback;
      std::vector<std::string> out;
      for (const auto& item : v->as_array()) {
        if (item.is_string()) out.push_back(item.as_string());
      }
      return out;
    };

    if (name == "grant" && request.method == "POST") {
      // A wrapped grant with chosen properties; absent members take what
      // the role would give. "period" and "wrap_lookup_ttl" null leave the
      // member out of the answers.
      const std::uint64_t lease = u64_of(body.find("lease_duration")).value_or(300);
      std::optional<std::uint64_t> period = 300;
      if (const Value* p = body.find("period")) period = p->is_null() ? std::nullopt : p->to_u64();
      const bool renewable = bool_or("renewable", true);
      Token& token = mint_token(list_or("policies", {std::string(kRole)}), renewable, period,
                                u64_of(body.find("token_ttl")).value_or(std::max<std::uint64_t>(lease, 1)));
      token.reported_ttl = u64_of(body.find("lookup_ttl"));
      token.renew_lease = u64_of(body.find("renew_lease"));
      Value wrapped = object();
      wrapped.push("auth", auth_of(token, lease));
      const std::string id =
          wrap(json::write(wrapped), text_or("creation_path", "auth/token/create/" + std::string(kRole)),
               u64_of(body.find("creation_ttl")).value_or(60), u64_of(body.find("wrap_lookup_ttl")));
      Value data = object();
      data.push("wrapping_token", Value(id));
      data.push("accessor", Value(token.accessor));
      return answer(200, envelope(std::move(data)));
    }
    if (name == "token" && request.method == "POST") {
      // Changes a token's policies, reported ttl or renewal lease, by accessor.
      const std::string accessor = text_or("accessor", "");
      for (auto& [id, token] : tokens) {
        if (token.accessor != accessor) continue;
        if (body.find("policies") != nullptr) token.policies = list_or("policies", {});
        if (const Value* v = body.find("renew_lease")) token.renew_lease = v->to_u64();
        if (const Value* v = body.find("lookup_ttl")) token.reported_ttl = v->to_u64();
        return no_content();
      }
      return errors(404, "no such token");
    }
    if (name == "tokens" && request.method == "GET") {
      // Accessors of the live tokens, to see what was revoked.
      std::vector<std::string> accessors;
      for (const auto& [id, token] : tokens) {
        if (!token.root && Clock::now() < token.expires) accessors.push_back(token.accessor);
      }
      Value data = object();
      data.push("accessors", strings(accessors));
      return answer(200, envelope(std::move(data)));
    }
    if (name == "fault" && request.method == "POST") {
      Fault fault;
      if (const Value* m = body.find("method"); m != nullptr && m->is_string()) fault.method = m->as_string();
      fault.path = text_or("path", "");
      const std::string action = text_or("action", "status");
      if (action == "silence") {
        fault.delivery = Response::Delivery::silence;
      } else if (action == "close") {
        fault.delivery = Response::Delivery::close;
      } else if (action == "reply_lost") {
        fault.delivery = Response::Delivery::reply_lost;
      } else if (action != "status") {
        return errors(400, "unknown action");
      }
      fault.status = static_cast<int>(u64_of(body.find("status")).value_or(503));
      fault.body = text_or("body", "");
      fault.remaining = u64_of(body.find("count")).value_or(1);
      faults.push_back(std::move(fault));
      return no_content();
    }
    if (name == "seed" && request.method == "POST") {
      // One or more keys with as many versions each: "keys" all holding
      // "data", or "records" with a record per key.
      const Value* data = body.find("data");
      const std::string text = data != nullptr && data->is_object() ? json::write(*data) : "{}";
      const std::uint64_t count = u64_of(body.find("versions")).value_or(1);
      auto add = [&](const std::string& key, const std::string& value) {
        KeyEntry& entry = kv[key];
        for (std::uint64_t i = 0; i < count; ++i) {
          entry.current += 1;
          entry.versions[entry.current] = StoredVersion{value, false, false};
        }
      };
      for (const auto& key : list_or("keys", {})) add(key, text);
      // "records": key to the record stored there.
      if (const Value* records = body.find("records"); records != nullptr && records->is_object()) {
        for (const auto& member : records->as_object()) add(member.key, json::write(member.value));
      }
      return no_content();
    }
    if (name == "requests" && request.method == "GET") {
      json::Array list;
      for (const auto& logged : log) {
        Value entry = object();
        entry.push("method", Value(logged.method));
        entry.push("path", Value(logged.path));
        entry.push("body", Value(logged.body));
        list.push_back(std::move(entry));
      }
      Value data = object();
      data.push("requests", Value(std::move(list)));
      return answer(200, envelope(std::move(data)));
    }
    if (name == "requests" && request.method == "DELETE") {
      log.clear();
      return no_content();
    }
    return errors(404, "unsupported hook");
  }

  std::optional<Fault> take_fault(const Request& request, const std::string& path) {
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (it->path != path || (it->method && *it->method != request.method)) continue;
      Fault fault = *it;
      if (--it->remaining == 0) faults.erase(it);
      return fault;
    }
    return std::nullopt;
  }

  Response route(const Request& request, const std::string& path) {
    if (path.starts_with(kMountPrefix)) {
      Token* token = valid_token(request.token);
      if (token == nullptr || !may_use_mount(*token)) return denied();
      return kv_endpoint(request, std::string_view(path).substr(kMountPrefix.size()));
    }
    if (path.starts_with(kCubbyholePrefix)) {
      Token* token = valid_token(request.token);
      if (token == nullptr) return denied();
      return cubbyhole(request, *token, path.substr(kCubbyholePrefix.size()));
    }
    if (path.starts_with("/v1/sys/wrapping/") || path.starts_with("/v1/auth/token/")) {
      return token_endpoint(request, path);
    }
    return errors(404, "unsupported path");
  }
};

Store::Store(std::string root_token) : impl_(std::make_unique<Impl>()) {
  Token root;
  root.id = std::move(root_token);
  root.accessor = random_id("acc.");
  root.policies = {"root"};
  root.renewable = false;
  root.root = true;
  auto id = root.id;
  impl_->tokens.emplace(id, std::move(root));
}

Store::~Store() = default;

Response Store::handle(const Request& request) {
  std::lock_guard lock(impl_->mutex);
  const std::string path = path_of(request.target);
  if (path.starts_with(kHookPrefix)) {
    Token* token = impl_->valid_token(request.token);
    if (token == nullptr || !token->root) return denied();
    return impl_->hook(request, std::string_view(path).substr(kHookPrefix.size()));
  }
  LoggedRequest logged{request.method, path, {}};
  if (path.starts_with("/v1/kelto-credentials-v1/destroy/")) logged.body = request.body;
  impl_->log.push_back(std::move(logged));

  if (auto fault = impl_->take_fault(request, path)) {
    switch (fault->delivery) {
      case Response::Delivery::answer: return Response{Response::Delivery::answer, fault->status, fault->body};
      case Response::Delivery::silence:
      case Response::Delivery::close: return Response{fault->delivery, 0, {}};
      case Response::Delivery::reply_lost: {
        (void)impl_->route(request, path);
        return Response{Response::Delivery::reply_lost, 0, {}};
      }
    }
  }
  return impl_->route(request, path);
}

}  // namespace kelto::standin
