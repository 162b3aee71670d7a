#pragma once

// The services of other subsystems that the control channel routes to. Each
// is an interface shaped by what the channel expects of it; a session holds
// the real one once that subsystem is wired, and until then an unwired
// stand-in that answers the channel's reason code for an unavailable service.

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelto_core/json.hpp"
#include "kelto_core/result.hpp"
#include "kelto_core/secret.hpp"
#include "runtime/channel/protocol/channel_responses.hpp"
#include "runtime/channel/protocol/wire_request.hpp"
#include "runtime/channel/protocol/wire_response.hpp"

namespace kelto::runtime::controller {
struct RuntimeLaunchSpec;
}

namespace kelto::runtime_control {

struct BridgeInner;

// A family served wholly by another subsystem: it takes the admitted
// operation and answers with a complete response.
class OperationFamily {
 public:
  virtual ~OperationFamily() = default;
  virtual WireResponse dispatch(BridgeInner& bridge, WireOperation operation) = 0;
};

// Answers every operation with one refusal.
class UnavailableFamily final : public OperationFamily {
 public:
  explicit UnavailableFamily(std::string reason_code) : reason_code_(std::move(reason_code)) {}
  WireResponse dispatch(BridgeInner&, WireOperation) override {
    return WireResponse::rejected(reason_code_);
  }

 private:
  std::string reason_code_;
};

// The managed-service supervisor as the channel reaches it.
class ManagedServicesPort : public OperationFamily {
 public:
  // A running backend's status answered without the listener dispatch lock,
  // or nothing (the caller then dispatches "status_backend" normally).
  virtual std::optional<WireResponse> observe_live_backend_status(BridgeInner&,
                                                                  std::string_view /*receipt*/) {
    return std::nullopt;
  }
  // Ends model preparations whose deadline passed; skips when busy.
  virtual void expire_managed_preparations(BridgeInner&) {}
  // Runs `read` with the live backend's process identifier while the
  // managed-service state is held; fails when that state is unusable or no
  // live backend exists.
  virtual Status with_live_backend(const std::function<void(std::uint32_t)>& read) {
    (void)read;
    return fail("script_runtime_backend_unavailable");
  }
  // The endpoint of the secret-store service this desktop launched, while
  // its process lives.
  virtual Result<std::string> owned_vault_endpoint() {
    return fail("credential_vault_session_unavailable");
  }
  // The worker HTTP authority once the channel's own checks passed: picks the
  // instance, verifies its process, binding and receipt under the
  // managed-service state and signs the answer.
  virtual Result<json::Value> grant_worker_http_authority(BridgeInner&, std::string_view service_kind,
                                                          const json::Value& payload) {
    (void)payload;
    (void)service_kind;
    return fail("worker_http_authority_unavailable");
  }
  // The preparation-worker operations after the channel's own checks.
  virtual WireResponse serve_preparation_worker(BridgeInner&, Operation, std::string_view key_id,
                                                const json::Value& payload,
                                                std::string_view signature) {
    (void)key_id;
    (void)payload;
    (void)signature;
    // With no managed-service state there is no preparation with that key.
    return WireResponse::rejected("worker_preparation_auth_invalid");
  }
  // Signature check of a worker HTTP authority request.
  virtual Status verify_worker_http_authority_request(const SecretString& key,
                                                      std::string_view session_id,
                                                      const json::Value& payload,
                                                      std::string_view signature) {
    (void)key;
    (void)session_id;
    (void)payload;
    (void)signature;
    return fail("worker_http_authority_unavailable");
  }

  // Records a launch of the session in the managed-service state: what an
  // earlier launch left is cleared first, and for a launch of the session's
  // own identifier (`own_session`) the state keeps what its services need
  // (the packaged launch, or the development launch's application source).
  virtual void record_runtime_launch(const runtime::controller::RuntimeLaunchSpec& spec,
                                     bool own_session) {
    (void)spec;
    (void)own_session;
  }
  // Stops every managed service of the session when the session stops.
  // Without the managed-service state none was started.
  virtual Status stop_service(BridgeInner&) { return ok(); }

  WireResponse dispatch(BridgeInner&, WireOperation) override {
    return WireResponse::rejected("runtime_control_unavailable");
  }
};

// The browser policy gate and owner as the channel reaches them.
class BrowserFamilyPort : public OperationFamily {
 public:
  // Whether a request on the browser lane is a system export of the browser
  // state (actor "system" with an export command), which stays admitted while
  // the session's shutdown export runs. The browser request is the browser
  // policy's to read; without that family nothing qualifies.
  virtual bool shutdown_export_admitted(const WireRequest&) { return false; }
  WireResponse dispatch(BridgeInner&, WireOperation) override {
    return WireResponse::rejected("browser_policy_unavailable");
  }
};

// The private-inference crypto broker: started once per session.
class CryptoBrokerHandle {
 public:
  virtual ~CryptoBrokerHandle() = default;
  virtual json::Value handoff() = 0;
  // Whether hosting goes on in the background once the window closes.
  virtual bool background_hosting() { return false; }
  virtual void stop_hosting() {}
  // Shuts the broker down and forgets its channels (the session's stop).
  virtual void shutdown() {}
};

class CryptoBrokerFactory {
 public:
  virtual ~CryptoBrokerFactory() = default;
  virtual Result<std::unique_ptr<CryptoBrokerHandle>> start() = 0;
};

class UnavailableCryptoBrokerFactory final : public CryptoBrokerFactory {
 public:
  Result<std::unique_ptr<CryptoBrokerHandle>> start() override {
    return fail("runtime_control_unavailable");
  }
};

// The recording-audio owner: one request of the nested recording request.
class RecordingAudioService {
 public:
  virtual ~RecordingAudioService() = default;
  virtual Result<RecordingAudioReceipt> request(const WireOperation& operation) = 0;
  virtual void expire() {}
  // Ends every recording-audio session (the session's stop).
  virtual void shutdown() {}
};

class SpeechService {
 public:
  virtual ~SpeechService() = default;
  virtual Result<SpeechReceipt> request(const WireOperation& operation) = 0;
  virtual Result<ScreenContextReceipt> screen_context_request(const WireOperation& operation) = 0;
};

class UnavailableRecordingAudio final : public RecordingAudioService {
 public:
  Result<RecordingAudioReceipt> request(const WireOperation&) override {
    return fail("runtime_control_unavailable");
  }
};

class UnavailableSpeech final : public SpeechService {
 public:
  Result<SpeechReceipt> request(const WireOperation&) override {
    return fail("runtime_control_unavailable");
  }
  Result<ScreenContextReceipt> screen_context_request(const WireOperation&) override {
    return fail("runtime_control_unavailable");
  }
};

// The credential-management entry: runs one management request with the
// connection's cancelled flag and the descriptor for its admission line.
class CredentialManagementService {
 public:
  virtual ~CredentialManagementService() = default;
  virtual WireResponse credential_management(BridgeInner& bridge, WireOperation operation,
                                             std::shared_ptr<std::atomic<bool>> cancelled,
                                             int admission_fd) = 0;
};

class UnavailableCredentialManagement final : public CredentialManagementService {
 public:
  WireResponse credential_management(BridgeInner&, WireOperation, std::shared_ptr<std::atomic<bool>>,
                                     int admission_fd) override {
    // The descriptor is ours to close; no admission line is written.
    if (admission_fd >= 0) ::close(admission_fd);
    return WireResponse::rejected("credential_owner_unavailable");
  }
};

}  // namespace kelto::runtime_control
