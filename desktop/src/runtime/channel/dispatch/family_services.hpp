#pragma once

// The services of other subsystems that the control channel routes to. Each
// is an interface shaped by what the channel expects of it; a session holds
// the real one once that subsystem is wired, and until then an unwired
// stand-in that answers the channel's reason code for an unavailable service.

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
#include "runtime/channel/families/recording_audio/responses.hpp"
#include "runtime/channel/families/speech/responses.hpp"
#include "runtime/channel/protocol/records/carried.hpp"
#include "runtime/channel/protocol/wire_request.hpp"
#include "runtime/channel/protocol/wire_response.hpp"

namespace kelto::runtime::controller {
struct RuntimeLaunchSpec;
}

namespace kelto::runtime_control {

struct BridgeInner;

// The managed-service supervisor as the channel reaches it.
class ManagedServicesPort {
 public:
  static constexpr std::string_view kUnavailable = "runtime_control_unavailable";

  virtual ~ManagedServicesPort() = default;
  // Serves one operation of the managed family.
  virtual WireResponse dispatch(BridgeInner&, WireOperation) = 0;
  // A running backend's status answered without the listener dispatch lock,
  // or nothing (the caller then dispatches "status_backend" normally).
  virtual std::optional<WireResponse> observe_live_backend_status(BridgeInner&, std::string_view receipt) = 0;
  // Ends model preparations whose deadline passed; skips when busy.
  virtual void expire_managed_preparations(BridgeInner&) = 0;
  // Runs `read` with the live backend's process identifier while the
  // managed-service state is held; fails when that state is unusable or no
  // live backend exists.
  virtual Status with_live_backend(const std::function<void(std::uint32_t)>& read) = 0;
  // The endpoint of the secret-store service this desktop launched, while
  // its process lives.
  virtual Result<std::string> owned_vault_endpoint() = 0;
  // The worker HTTP authority once the channel's own checks passed: picks the
  // instance, verifies its process, binding and receipt under the
  // managed-service state and signs the answer.
  virtual Result<json::Value> grant_worker_http_authority(BridgeInner&, std::string_view service_kind,
                                                          const json::Value& payload) = 0;
  // The preparation-worker operations after the channel's own checks.
  virtual WireResponse serve_preparation_worker(BridgeInner&, Operation, std::string_view key_id,
                                                const json::Value& payload, std::string_view signature) = 0;
  // Signature check of a worker HTTP authority request.
  virtual Status verify_worker_http_authority_request(const SecretString& key, std::string_view session_id,
                                                      const json::Value& payload, std::string_view signature) = 0;
  // Records a launch of the session in the managed-service state: what an
  // earlier launch left is cleared first, and for a launch of the session's
  // own identifier (`own_session`) the state keeps what its services need
  // (the packaged launch, or the development launch's application source).
  virtual void record_runtime_launch(const runtime::controller::RuntimeLaunchSpec& spec, bool own_session) = 0;
  // Stops every managed service of the session when the session stops.
  virtual Status stop_service(BridgeInner&) = 0;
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
  static constexpr std::string_view kUnavailable = "runtime_control_unavailable";
  virtual ~CryptoBrokerFactory() = default;
  virtual Result<std::unique_ptr<CryptoBrokerHandle>> start() = 0;
};


// The recording-audio owner: one request of the nested recording request.
class RecordingAudioService {
 public:
  static constexpr std::string_view kUnavailable = "runtime_control_unavailable";
  virtual ~RecordingAudioService() = default;
  virtual Result<RecordingAudioReceipt> request(const payload::RecordingAudio& request) = 0;
  // Ends the sessions whose time ran out.
  virtual void expire() = 0;
  // Ends every recording-audio session (the session's stop).
  virtual void shutdown() = 0;
};

class SpeechService {
 public:
  static constexpr std::string_view kUnavailable = "runtime_control_unavailable";
  virtual ~SpeechService() = default;
  virtual Result<SpeechReceipt> request(const payload::SpeechCapture& request) = 0;
  virtual Result<ScreenContextReceipt> screen_context_request(const payload::SpeechObservation& request) = 0;
};



// The credential-management entry: runs one management request with the
// connection's cancelled flag and the descriptor for its admission line.
class CredentialManagementService {
 public:
  static constexpr std::string_view kUnavailable = "credential_owner_unavailable";
  virtual ~CredentialManagementService() = default;
  virtual WireResponse credential_management(payload::CredentialManagement request,
                                             std::shared_ptr<std::atomic<bool>> cancelled,
                                             int admission_fd) = 0;
};


}  // namespace kelto::runtime_control
