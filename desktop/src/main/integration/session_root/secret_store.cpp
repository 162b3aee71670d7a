#include "main/integration/session_root/secret_store.hpp"

namespace kelto::composition_root {

namespace rc = runtime_control;
namespace vb = vault_bootstrap;

namespace {

static_assert(static_cast<int>(rc::BootstrapItem::runtime_token) ==
              static_cast<int>(vb::VaultBootstrapItem::runtime_token));
static_assert(static_cast<int>(rc::BootstrapFailure::verification_failed) ==
              static_cast<int>(vb::VaultBootstrapError::verification_failed));

vb::VaultBootstrapItem item_of(rc::BootstrapItem item) { return static_cast<vb::VaultBootstrapItem>(item); }

rc::BootstrapFailure failure_of(vb::VaultBootstrapError error) { return static_cast<rc::BootstrapFailure>(error); }

class ChannelBootstrapBroker final : public rc::VaultBootstrapBroker {
 public:
  explicit ChannelBootstrapBroker(std::unique_ptr<vb::VaultBootstrapBroker> broker) : broker_(std::move(broker)) {}

  std::expected<rc::BootstrapRead, rc::BootstrapFailure> read(rc::BootstrapItem item) override {
    auto read = broker_->read(item_of(item));
    if (!read) return std::unexpected(failure_of(read.error()));
    return rc::BootstrapRead{.value = std::move(read->value), .migrated = read->migrated};
  }
  std::expected<void, rc::BootstrapFailure> write(rc::BootstrapItem item, vb::SecretValue value) override {
    auto written = broker_->write(item_of(item), std::move(value));
    if (!written) return std::unexpected(failure_of(written.error()));
    return {};
  }
  std::expected<void, rc::BootstrapFailure> remove(rc::BootstrapItem item) override {
    auto removed = broker_->remove(item_of(item));
    if (!removed) return std::unexpected(failure_of(removed.error()));
    return {};
  }

 private:
  // The channel calls it one at a time, under the session's broker lock.
  std::unique_ptr<vb::VaultBootstrapBroker> broker_;
};

class ChannelCredentialSessions final : public rc::CredentialSessionBroker {
 public:
  explicit ChannelCredentialSessions(std::shared_ptr<credentials::CredentialBroker> broker)
      : broker_(std::move(broker)) {}

  Status admit(std::string_view endpoint, vb::SecretValue wrapping_token) override {
    // The copy is the broker's to wipe; the channel's value wipes itself.
    return broker_->admit(endpoint, SecretString(wrapping_token.reveal()));
  }
  Status activate() override { return broker_->activate(); }
  Status discard() override { return broker_->discard(); }
  // The session's own stop reports the broker's shut-down; this one only
  // makes sure the sessions are gone.
  void shutdown() override { (void)broker_->shutdown(); }

 private:
  std::shared_ptr<credentials::CredentialBroker> broker_;
};

}  // namespace

std::shared_ptr<rc::VaultBootstrapBroker> channel_bootstrap_broker(std::unique_ptr<vb::VaultBootstrapBroker> broker) {
  return std::make_shared<ChannelBootstrapBroker>(std::move(broker));
}

std::shared_ptr<rc::CredentialSessionBroker> channel_credential_sessions(
    std::shared_ptr<credentials::CredentialBroker> broker) {
  return std::make_shared<ChannelCredentialSessions>(std::move(broker));
}

}  // namespace kelto::composition_root
