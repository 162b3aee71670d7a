#include "runtime/channel/families/terminal_secrets/terminal_secret_store.hpp"

#include "kelto_core/env.hpp"
#include "kelto_core/text.hpp"

namespace kelto::runtime_control {

namespace {

constexpr std::string_view kInvalid = "terminal_elevation_secret_invalid";

}  // namespace

Result<OneTimeTerminalSecret> OneTimeTerminalSecret::from_password(std::string& password) {
  struct Wipe {
    std::string& text;
    ~Wipe() { secure_wipe(text); }
  } wipe{password};
  if (password.size() > 65535) return fail(kInvalid);
  if (!text::printable(password)) return fail(kInvalid);
  auto trimmed = trim_unicode_whitespace(password);
  const bool blank = !trimmed || trimmed->empty();
  if (trimmed) secure_wipe(*trimmed);
  if (blank) return fail(kInvalid);
  std::string bytes = password;
  bytes.push_back('\n');
  OneTimeTerminalSecret secret;
  secret.bytes_ = SecretString::take(bytes);
  return secret;
}

void TerminalSecretStore::prune_expired(Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& entry) { return entry.second.deadline <= now; });
}

Result<OneTimeTerminalSecret> TerminalSecretStore::consume(std::string_view handle,
                                                           std::string_view binding,
                                                           Clock::time_point now) {
  prune_expired(now);
  auto it = entries_.find(std::string(handle));
  if (it == entries_.end()) return fail(kInvalid);
  Entry entry = std::move(it->second);
  entries_.erase(it);
  // A mismatch burns the secret: it left the store above and dies here.
  if (!constant_time_equal(binding, entry.binding)) return fail(kInvalid);
  return std::move(entry.secret);
}

void TerminalSecretStore::remove_binding(std::string_view binding) {
  std::erase_if(entries_, [&](const auto& entry) { return entry.second.binding == binding; });
}

void TerminalSecretStore::insert(std::string handle, std::string binding, OneTimeTerminalSecret secret,
                                 Clock::time_point now) {
  prune_expired(now);
  std::erase_if(entries_, [&](const auto& entry) { return entry.second.binding == binding; });
  entries_.insert_or_assign(std::move(handle),
                            Entry{std::move(binding), std::move(secret), now + kLifetime});
}

Result<std::string> store_one_time_terminal_secret(const TerminalSecretsContext& context,
                                                   std::string_view approval_request_id,
                                                   std::string& password) {
  if (context.stopping != nullptr && context.stopping->load(std::memory_order_acquire)) {
    secure_wipe(password);
    return fail("terminal_elevation_secret_unavailable");
  }
  auto store = context.store->lock("terminal_elevation_secret_unavailable");
  if (!store) {
    secure_wipe(password);
    return fail(store.error());
  }
  if (!text::printable_identifier(approval_request_id)) {
    secure_wipe(password);
    return fail(kInvalid);
  }
  const auto now = TerminalSecretStore::Clock::now();
  (*store)->prune_expired(now);
  // A newer secret replaces the older one whether or not it is accepted.
  (*store)->remove_binding(approval_request_id);
  auto handle = fresh_token(32);
  if (!handle) {
    secure_wipe(password);
    return fail(handle.error());
  }
  auto secret = KELTO_TRY(OneTimeTerminalSecret::from_password(password));
  (*store)->insert(*handle, std::string(approval_request_id), std::move(secret), now);
  return handle;
}

}  // namespace kelto::runtime_control
