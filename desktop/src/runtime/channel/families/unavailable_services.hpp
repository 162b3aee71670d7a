#pragma once

// The stand-ins of the channel's services, for the composition root and the
// tests' own composition. Each answers what its subsystem answers while it is
// not wired; none pretends the feature works.

#include <string>
#include <string_view>

#include <unistd.h>

#include "runtime/channel/families/services.hpp"
#include "runtime/channel/dispatch/private_control.hpp"
#include "runtime/channel/families/local_tools/command_attestation/command_attestation.hpp"
#include "runtime/channel/families/notifications/notification_services.hpp"
#include "runtime/channel/families/vault_bootstrap/vault_services.hpp"

namespace kelto {

// Without the managed-service state nothing was started, so nothing needs
// stopping; every question about a live service is answered as its own
// caller's "unavailable".
template <>
class Unavailable<runtime_control::ManagedServicesPort> : public runtime_control::ManagedServicesPort {
 public:
  using BridgeInner = runtime_control::BridgeInner;
  runtime_control::WireResponse dispatch(BridgeInner&, runtime_control::WireOperation) override {
    return refusal<ManagedServicesPort>();
  }
  std::optional<runtime_control::WireResponse> observe_live_backend_status(BridgeInner&, std::string_view) override {
    return std::nullopt;
  }
  void expire_managed_preparations(BridgeInner&) override {}
  Status with_live_backend(const std::function<void(std::uint32_t)>&) override {
    return fail("script_runtime_backend_unavailable");
  }
  Result<std::string> owned_vault_endpoint() override { return fail("credential_vault_session_unavailable"); }
  Result<json::Value> grant_worker_http_authority(BridgeInner&, std::string_view, const json::Value&) override {
    return fail("worker_http_authority_unavailable");
  }
  // With no managed-service state there is no preparation with that key.
  runtime_control::WireResponse serve_preparation_worker(BridgeInner&, runtime_control::Operation, std::string_view,
                                                         const json::Value&, std::string_view) override {
    return runtime_control::WireResponse::rejected("worker_preparation_auth_invalid");
  }
  Status verify_worker_http_authority_request(const SecretString&, std::string_view, const json::Value&,
                                              std::string_view) override {
    return fail("worker_http_authority_unavailable");
  }
  void record_runtime_launch(const runtime::controller::RuntimeLaunchSpec&, bool) override {}
  Status stop_service(BridgeInner&) override { return ok(); }
};

template <>
class Unavailable<runtime_control::CryptoBrokerFactory> final : public runtime_control::CryptoBrokerFactory {
 public:
  Result<std::unique_ptr<runtime_control::CryptoBrokerHandle>> start() override {
    return refusal<CryptoBrokerFactory>();
  }
};

template <>
class Unavailable<runtime_control::RecordingAudioService> final : public runtime_control::RecordingAudioService {
 public:
  Result<runtime_control::RecordingAudioReceipt> request(const runtime_control::payload::RecordingAudio&) override {
    return refusal<RecordingAudioService>();
  }
  void expire() override {}
  void shutdown() override {}
};

template <>
class Unavailable<runtime_control::SpeechService> : public runtime_control::SpeechService {
 public:
  Result<runtime_control::SpeechReceipt> request(const runtime_control::payload::SpeechCapture&) override {
    return refusal<SpeechService>();
  }
  Result<runtime_control::ScreenContextReceipt> screen_context_request(
      const runtime_control::payload::SpeechObservation&) override {
    return refusal<SpeechService>();
  }
};

template <>
class Unavailable<runtime_control::CredentialManagementService> final
    : public runtime_control::CredentialManagementService {
 public:
  runtime_control::WireResponse credential_management(runtime_control::payload::CredentialManagement,
                                                      std::shared_ptr<std::atomic<bool>>, int admission_fd) override {
    // The descriptor is ours to close; no admission line is written.
    if (admission_fd >= 0) ::close(admission_fd);
    return refusal<CredentialManagementService>();
  }
};

template <>
class Unavailable<runtime_control::VaultBootstrapBroker> final : public runtime_control::VaultBootstrapBroker {
 public:
  using Failure = runtime_control::BootstrapFailure;
  std::expected<runtime_control::BootstrapRead, Failure> read(runtime_control::BootstrapItem) override {
    return std::unexpected(kUnavailable);
  }
  std::expected<void, Failure> write(runtime_control::BootstrapItem, runtime_control::vault_bootstrap::SecretValue) override {
    return std::unexpected(kUnavailable);
  }
  std::expected<void, Failure> remove(runtime_control::BootstrapItem) override { return std::unexpected(kUnavailable); }
};

template <>
class Unavailable<runtime_control::CredentialSessionBroker> final : public runtime_control::CredentialSessionBroker {
 public:
  Status admit(std::string_view, runtime_control::vault_bootstrap::SecretValue) override { return refusal<CredentialSessionBroker>(); }
  Status activate() override { return refusal<CredentialSessionBroker>(); }
  Status discard() override { return refusal<CredentialSessionBroker>(); }
};

template <>
class Unavailable<runtime_control::RelayCrypto> final : public runtime_control::RelayCrypto {
 public:
  Result<runtime_control::RelayEnvelope> encrypt_ios_relay_envelope(runtime_control::RelayEncryptionRequest) override {
    return refusal<RelayCrypto>();
  }
};

template <>
class Unavailable<runtime_control::TerminalLaunchServices> final : public runtime_control::TerminalLaunchServices {
 public:
  std::optional<std::string> command_controls_owner_revision(std::string_view) override { return std::nullopt; }
  void remember_launch_resources(std::string_view, const runtime_control::CommandResources&) override {}
};

template <>
class Unavailable<runtime_control::PrivateControl> final : public runtime_control::PrivateControl {
 public:
  runtime_control::PrivateControlSubmit submit_request(std::uint16_t, std::uint64_t, std::uint32_t, std::uint8_t,
                                                       std::uint64_t) override {
    return {runtime_control::PrivateControlSubmit::Stage::submit, kUnavailable};
  }
  runtime_control::PrivateControlNext process_next(std::uint64_t) override { return {true, kUnavailable}; }
  void close() override {}
};

}  // namespace kelto
