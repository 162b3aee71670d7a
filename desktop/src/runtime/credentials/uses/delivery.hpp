#pragma once

// Where a prepared use puts the secret: the in-app browser fills a prepared
// sign-in page, a native application gets the entry typed into its form.
// Both sides belong to the delivery code; the broker reaches them only
// through these ports, so a use is prepared, checked and settled the same
// way whichever side fills it.
//
// A fill (`BrowserDelivery::execute`, `NativeReservation::execute`) runs
// with the broker's state lock held, so nothing changes the record while the
// secret is on its way; the session's renewal waits for that lock, so every
// fill must end well within the secret-store session's lease. Until a side is wired its stand-in refuses
// ("credential_browser_unavailable", "credential_native_unavailable") and
// nothing is ever filled.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kelto_core/result.hpp"
#include "kelto_core/secret.hpp"
#include "kelto_core/unavailable.hpp"
#include "runtime/credentials/broker/capture_coordinator.hpp"
#include "runtime/credentials/run_cancellation/run_authority.hpp"
#include "runtime/credentials/types/destination.hpp"
#include "runtime/credentials/types/owner.hpp"

namespace kelto::credentials::uses {

using run_cancellation::CancelFlag;

// A secret of the browser contract: at most 16,384 bytes without a NUL
// ("browser_credential_value_invalid"); an empty value is allowed (the
// password of a sign-in page that asks for the account only).
class BrowserSecretValue {
 public:
  static constexpr std::size_t kMaxBytes = 16384;
  [[nodiscard]] static Result<BrowserSecretValue> from(std::string_view text);
  [[nodiscard]] std::string_view reveal() const noexcept { return text_.reveal(); }

 private:
  SecretString text_;
};

// The browser the caller acts in (its process manager and tabs). Opaque
// here: the broker hands it to the browser side untouched.
class BrowserContext {
 public:
  virtual ~BrowserContext() = default;
};

// What a sign-in page was prepared for.
enum class BrowserPurpose : std::uint8_t { sign_in, password_change };
// Where a Google sign-in stands; none for every other page.
enum class GoogleStage : std::uint8_t { none, account, password };

// A sign-in page of the in-app browser as the browser side prepared it.
struct PreparedBrowserDestination {
  // The browser side's reference of the page; opaque here.
  std::string destination_ref;
  Destination destination;
  // The account scope the page was offered for.
  std::string account_scope;
  BrowserPurpose purpose = BrowserPurpose::sign_in;
  GoogleStage google_stage = GoogleStage::none;
};

// A native application's sign-in form that the computer-use side offered.
struct NativeDestination {
  std::string destination_ref;
  Destination destination;
};

// What a fill reports: its status, its reason code and how sure it is that
// the entry was sent ("dispatched", "not_started" or another certainty).
struct DispatchOutcome {
  std::string status;
  std::string reason_code;
  std::string dispatch_certainty;
};

class BrowserDelivery {
 public:
  static constexpr std::string_view kUnavailable = "credential_browser_unavailable";
  virtual ~BrowserDelivery() = default;

  // Prepares the page afresh, so nothing acts on a page that changed since
  // it was listed.
  [[nodiscard]] virtual Result<PreparedBrowserDestination> prepare_browser_use(const CredentialOwner& owner,
                                                                               BrowserContext& context,
                                                                               std::string_view destination_ref) = 0;
  // Verifies the run and arms its browser task for credential entry; whether
  // the task is armed.
  [[nodiscard]] virtual Result<bool> arm_browser_task(const CredentialOwner& owner, std::string_view run_id,
                                                      const PreparedBrowserDestination& destination) = 0;
  // Checks the account against the page (for Google, the chosen account).
  [[nodiscard]] virtual Status validate_account(const PreparedBrowserDestination& destination,
                                                BrowserContext& context, const BrowserSecretValue& username) = 0;
  // Fills and submits; polls `cancelled` while it works.
  [[nodiscard]] virtual Result<DispatchOutcome> execute(const PreparedBrowserDestination& destination,
                                                        BrowserContext& context, const BrowserSecretValue& username,
                                                        const BrowserSecretValue& password,
                                                        CaptureProtection& protection,
                                                        const CancelFlag& cancelled) = 0;
};

// One entry reserved in a native application.
class NativeReservation {
 public:
  virtual ~NativeReservation() = default;
  // Types the pair into the application; "credential_native_outcome_unknown"
  // when it cannot tell whether anything was typed.
  [[nodiscard]] virtual Result<DispatchOutcome> execute(CredentialCaptureCoordinator& coordinator,
                                                        CaptureProtection& protection, const SecretString& username,
                                                        const SecretString& password,
                                                        std::string_view operation_id) = 0;
};

class NativeDelivery {
 public:
  static constexpr std::string_view kUnavailable = "credential_native_unavailable";
  virtual ~NativeDelivery() = default;

  // Reserves the destination for one entry. No reservation (a null one)
  // means the destination was not available; the fill then reports
  // "credential_native_unavailable".
  [[nodiscard]] virtual Result<std::unique_ptr<NativeReservation>> reserve(
      const NativeDestination& destination, CredentialCaptureCoordinator& coordinator,
      CaptureProtection& protection, const CancelFlag& cancelled) = 0;
};

}  // namespace kelto::credentials::uses

namespace kelto {

template <>
class Unavailable<credentials::uses::BrowserDelivery> final : public credentials::uses::BrowserDelivery {
 public:
  Result<credentials::uses::PreparedBrowserDestination> prepare_browser_use(const credentials::CredentialOwner&,
                                                                            credentials::uses::BrowserContext&,
                                                                            std::string_view) override {
    return refusal<BrowserDelivery>();
  }
  Result<bool> arm_browser_task(const credentials::CredentialOwner&, std::string_view,
                                const credentials::uses::PreparedBrowserDestination&) override {
    return refusal<BrowserDelivery>();
  }
  Status validate_account(const credentials::uses::PreparedBrowserDestination&, credentials::uses::BrowserContext&,
                          const credentials::uses::BrowserSecretValue&) override {
    return refusal<BrowserDelivery>();
  }
  Result<credentials::uses::DispatchOutcome> execute(const credentials::uses::PreparedBrowserDestination&,
                                                     credentials::uses::BrowserContext&,
                                                     const credentials::uses::BrowserSecretValue&,
                                                     const credentials::uses::BrowserSecretValue&,
                                                     credentials::CaptureProtection&,
                                                     const credentials::uses::CancelFlag&) override {
    return refusal<BrowserDelivery>();
  }
};

template <>
class Unavailable<credentials::uses::NativeDelivery> final : public credentials::uses::NativeDelivery {
 public:
  Result<std::unique_ptr<credentials::uses::NativeReservation>> reserve(
      const credentials::uses::NativeDestination&, credentials::CredentialCaptureCoordinator&,
      credentials::CaptureProtection&, const credentials::uses::CancelFlag&) override {
    return refusal<NativeDelivery>();
  }
};

}  // namespace kelto
