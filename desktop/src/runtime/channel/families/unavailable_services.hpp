#pragma once

// The stand-ins of the channel's services, for the composition root and the
// tests' own composition. Each answers what its subsystem answers while it is
// not wired; none pretends the feature works.

#include <string>
#include <string_view>

#include <unistd.h>

#include "kelto_core/unavailable.hpp"
#include "runtime/channel/families/services.hpp"
#include "runtime/channel/families/local_tools/command_attestation/launch_services.hpp"
#include "runtime/channel/families/notifications/notification_services.hpp"
#include "runtime/channel/families/vault_bootstrap/vault_services.hpp"

namespace kelto {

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
  void shutdown() override {}
};

template <>
class Unavailable<runtime_control::RelayCrypto> final : public runtime_control::RelayCrypto {
 public:
  Result<runtime_control::RelayEnvelope> encrypt_ios_relay_envelope(runtime_control::RelayEncryptionRequest) override {
    return refusal<RelayCrypto>();
  }
};

}  // namespace kelto
