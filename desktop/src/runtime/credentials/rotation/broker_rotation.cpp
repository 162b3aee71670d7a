// The broker's password rotation: its state lock as the steps' locked state,
// and the step wrappers the password-change flow and recovery call.

#include "runtime/credentials/rotation/broker_rotation.hpp"

#include <algorithm>
#include <utility>

#include "runtime/credentials/broker/credential_broker.hpp"
#include "runtime/credentials/lifecycle/journals.hpp"

namespace kelto::credentials {

namespace {

constexpr std::string_view kOwnerUnavailable = "credential_owner_unavailable";

// Holds the broker's state lock for as long as it lives.
class BrokerLockedState final : public rotation::LockedState {
 public:
  BrokerLockedState(Guarded<BrokerState>::Lock lock, const EntropySource& entropy)
      : lock_(std::move(lock)), entropy_(entropy) {}

  vault::VaultSession* session() noexcept override { return lock_->session ? &*lock_->session : nullptr; }
  bool path_revoked(std::string_view record_path) const override {
    return lock_->revoked_paths.contains(record_path);
  }
  bool journals_open() const override { return lock_->journals.has_value(); }
  Result<bool> profile_revoked(const CredentialOwner& owner) override {
    return lifecycle::profile_revoked(*lock_, owner);
  }
  void drop_prepared_uses(const CredentialOwner& owner, std::string_view reference) override {
    std::erase_if(lock_->prepared_uses, [&](const auto& entry) {
      return entry.second.owner == owner && entry.second.account_ref == reference;
    });
  }
  void drop_enrollments(const CredentialOwner& owner, std::string_view reference) override {
    std::erase_if(lock_->enrollments, [&](const auto& entry) {
      return entry.second.owner == owner && entry.second.account == reference;
    });
  }
  const EntropySource& entropy() const override { return entropy_; }

 private:
  Guarded<BrokerState>::Lock lock_;
  const EntropySource& entropy_;
};

// A step of the rotation module run over the broker.
template <class Step, class... Args>
auto over(CredentialBroker& broker, Step step, const Args&... args) {
  rotation::BrokerRotation adapter(broker);
  return step(adapter, args...);
}

}  // namespace

Result<std::unique_ptr<rotation::LockedState>> CredentialBroker::lock_rotation_state() {
  if (closed()) return fail(kOwnerUnavailable);
  auto locked = KELTO_TRY(state_.lock(kOwnerUnavailable));
  return std::unique_ptr<rotation::LockedState>(
      std::make_unique<BrokerLockedState>(std::move(locked), options_.entropy));
}

Result<std::unique_ptr<rotation::LockedState>> CredentialBroker::rotation_access_state(const CredentialOwner& owner,
                                                                                        std::string_view account_ref,
                                                                                        bool cancel_chrome_use) {
  return over(*this, rotation::rotation_access_state, owner, account_ref, cancel_chrome_use);
}

Result<rotation::RotationReceipt> CredentialBroker::promote_password_rotation(const CredentialOwner& owner,
                                                                            std::string_view account_ref,
                                                                            std::uint64_t expected_version,
                                                                            std::string_view transaction_id) {
  return over(*this, rotation::promote_password_rotation, owner, account_ref, expected_version, transaction_id);
}

Result<rotation::RotationReceipt> CredentialBroker::finish_rotation_cleanup(const CredentialOwner& owner,
                                                                          std::string_view account_ref,
                                                                          std::uint64_t expected_version,
                                                                          std::string_view transaction_id) {
  return over(*this, rotation::finish_rotation_cleanup, owner, account_ref, expected_version, transaction_id);
}

Result<rotation::RotationReceipt> CredentialBroker::abort_rotation_before_release(const CredentialOwner& owner,
                                                                                std::string_view account_ref,
                                                                                std::uint64_t expected_version,
                                                                                std::string_view transaction_id) {
  return over(*this, rotation::abort_rotation_before_release, owner, account_ref, expected_version, transaction_id);
}

}  // namespace kelto::credentials

namespace kelto::credentials::rotation {

Result<std::unique_ptr<LockedState>> BrokerRotation::lock_state() { return broker_.lock_rotation_state(); }

Status BrokerRotation::cancel_admitted_chrome_use(const CredentialOwner& owner, std::string_view reference) {
  return broker_.cancel_admitted_chrome_use(owner, reference);
}

}  // namespace kelto::credentials::rotation
