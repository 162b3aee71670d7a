#pragma once

// Rotation steps over the credential broker: the broker's state lock is the
// steps' locked state, and its Chrome admissions are what a step cancels
// before it changes a record.

#include <memory>
#include <string_view>

#include "kelto_core/result.hpp"
#include "runtime/credentials/rotation/rotation.hpp"

namespace kelto::credentials {
class CredentialBroker;
}  // namespace kelto::credentials

namespace kelto::credentials::rotation {

// Borrows the broker; it must outlive the adapter and every state it locked.
class BrokerRotation final : public RotationBroker {
 public:
  explicit BrokerRotation(CredentialBroker& broker) noexcept : broker_(broker) {}

  [[nodiscard]] Result<std::unique_ptr<LockedState>> lock_state() override;
  [[nodiscard]] Status cancel_admitted_chrome_use(const CredentialOwner& owner, std::string_view reference) override;

 private:
  CredentialBroker& broker_;
};

}  // namespace kelto::credentials::rotation
