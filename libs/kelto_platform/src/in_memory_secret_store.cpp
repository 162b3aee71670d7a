#include "kelto_platform/in_memory_secret_store.hpp"

namespace kelto::platform {

namespace {

SecretString answer(const InMemorySecretStore::Item& item) {
  std::string bytes = item.data;
  if (item.non_utf8) bytes.push_back('\xff');
  return SecretString::take(bytes);
}

}  // namespace

std::optional<SecretItemError> InMemorySecretStore::injected(const Key& key, Operation operation) const {
  auto found = errors_.find({key.first, key.second, operation});
  if (found == errors_.end()) return std::nullopt;
  return found->second;
}

SecretItemResult<SecretString> InMemorySecretStore::read(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  ++interactive_calls_;
  Key key{std::string(service), std::string(account)};
  if (auto error = injected(key, Operation::read)) return std::unexpected(*error);
  auto found = items_.find(key);
  if (found == items_.end()) return std::unexpected(SecretItemError::missing);
  if (found->second.needs_approval && found->second.approval_refused) {
    return std::unexpected(SecretItemError::access_denied);
  }
  return answer(found->second);
}

SecretItemResult<SecretString> InMemorySecretStore::read_without_interaction(std::string_view service,
                                                                             std::string_view account) {
  std::lock_guard lock(mutex_);
  Key key{std::string(service), std::string(account)};
  if (auto error = injected(key, Operation::read_without_interaction)) return std::unexpected(*error);
  auto found = items_.find(key);
  if (found == items_.end()) return std::unexpected(SecretItemError::missing);
  if (found->second.needs_approval) return std::unexpected(SecretItemError::access_denied);
  return answer(found->second);
}

SecretItemResult<void> InMemorySecretStore::write(std::string_view service, std::string_view account,
                                                  std::string_view secret) {
  std::lock_guard lock(mutex_);
  Key key{std::string(service), std::string(account)};
  if (auto error = injected(key, Operation::write)) return std::unexpected(*error);
  Item item;
  item.data = std::string(secret);
  if (mangle_writes_) item.data.push_back('!');
  auto& slot = items_[key];
  secure_wipe(slot.data);
  slot = std::move(item);
  return {};
}

SecretItemResult<void> InMemorySecretStore::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  Key key{std::string(service), std::string(account)};
  if (auto error = injected(key, Operation::remove)) return std::unexpected(*error);
  auto found = items_.find(key);
  if (found != items_.end()) {
    secure_wipe(found->second.data);
    items_.erase(found);
  }
  return {};
}

SecretItemResult<bool> InMemorySecretStore::exists_without_secret(std::string_view service,
                                                                  std::string_view account) {
  std::lock_guard lock(mutex_);
  Key key{std::string(service), std::string(account)};
  if (auto error = injected(key, Operation::exists)) return std::unexpected(*error);
  return items_.contains(key);
}

bool InMemorySecretStore::reachable() {
  std::lock_guard lock(mutex_);
  return reachable_;
}

void InMemorySecretStore::put(std::string_view service, std::string_view account, Item item) {
  std::lock_guard lock(mutex_);
  items_[Key{std::string(service), std::string(account)}] = std::move(item);
}

void InMemorySecretStore::inject(std::string_view service, std::string_view account, Operation operation,
                                 SecretItemError error) {
  std::lock_guard lock(mutex_);
  errors_[{std::string(service), std::string(account), operation}] = error;
}

void InMemorySecretStore::set_mangle_writes(bool mangle) {
  std::lock_guard lock(mutex_);
  mangle_writes_ = mangle;
}

void InMemorySecretStore::set_reachable(bool reachable) {
  std::lock_guard lock(mutex_);
  reachable_ = reachable;
}

std::optional<std::string> InMemorySecretStore::data(std::string_view service, std::string_view account) const {
  std::lock_guard lock(mutex_);
  auto found = items_.find(Key{std::string(service), std::string(account)});
  if (found == items_.end()) return std::nullopt;
  return found->second.data;
}

std::size_t InMemorySecretStore::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

std::size_t InMemorySecretStore::interactive_calls() const {
  std::lock_guard lock(mutex_);
  return interactive_calls_;
}

}  // namespace kelto::platform
