#pragma once

// The one object that holds the credential state. This is its base: the
// closed flag, the poison-aware state lock over the staged and the active
// secret-store session, the renewal thread, the three session operations of
// the control channel (admit, activate, discard), shut-down, and the
// computer-use history operations. Every history operation runs in the
// broker frame: its arguments are checked first, then a closed broker or a
// poisoned lock answers "computer_history_vault_key_unavailable", a missing
// active session "credential_vault_session_unavailable", and the body runs
// with the active session while the lock is held.
//
// Created only through `create`: the renewal thread holds a weak reference,
// so the broker goes when its last owner lets go.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <stop_token>
#include <thread>
#include <vector>

#include "kelto_core/result.hpp"
#include "kelto_core/secret.hpp"
#include "kelto_core/sync.hpp"
#include "runtime/credentials/broker/broker_hooks.hpp"
#include "runtime/credentials/history/history.hpp"
#include "runtime/credentials/vault/vault_session.hpp"

namespace kelto::credentials {

// The renewal thread's logical name; Linux keeps 15 bytes of it.
inline constexpr std::string_view kRenewalThreadName = "credential-vault-renewal";
inline constexpr const char* kRenewalThreadOsName = "cred-vault-renw";

struct BrokerState {
  std::optional<vault::VaultSession> session;         // active
  std::optional<vault::VaultSession> staged_session;  // admitted, not yet active
  // Whether the last failed activation failed with "credential_exposure_unverified".
  bool exposure_unverified = false;
};

struct CredentialBrokerOptions {
  std::string runtime_session_id;
  // How sessions are unwrapped (clock, entropy, exchange limits).
  vault::SessionOptions session;
  std::chrono::milliseconds renewal_interval{1000};
  std::shared_ptr<BrokerHooks> hooks = std::make_shared<UnwiredBrokerHooks>();
  // Where new history keys come from.
  EntropySource entropy = system_entropy();
};

class CredentialBroker : public std::enable_shared_from_this<CredentialBroker> {
  struct Passkey {};

 public:
  [[nodiscard]] static std::shared_ptr<CredentialBroker> create(CredentialBrokerOptions options);
  CredentialBroker(Passkey, CredentialBrokerOptions options);
  CredentialBroker(const CredentialBroker&) = delete;
  CredentialBroker& operator=(const CredentialBroker&) = delete;
  // Stops the renewal thread; the sessions' tokens are wiped, not revoked
  // (that is `shutdown`'s).
  ~CredentialBroker();

  // ---- the secret-store session operations of the control channel

  // Unwraps the grant into the staged slot, revoking a session staged
  // before; "credential_owner_unavailable" while stopping or without a
  // runtime session. The wrapping token is wiped.
  [[nodiscard]] Status admit(std::string_view endpoint, SecretString wrapping_token);
  // Makes the staged session the active one (renewed if due, exposure
  // restored, journal work finished), revoking the previous active one, and
  // starts the renewal thread once.
  [[nodiscard]] Status activate();
  // Revokes the active and the staged session; the first failed revocation's
  // code, else a failure of clearing the login offers.
  [[nodiscard]] Status discard();
  // Closes the broker, stops the renewal thread and revokes both sessions.
  void shutdown();

  [[nodiscard]] bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }
  // For the steps that run on the active session under the state lock.
  [[nodiscard]] Guarded<BrokerState>& state() noexcept { return state_; }
  [[nodiscard]] bool exposure_unverified();
  [[nodiscard]] bool renewal_running() const;

  // ---- computer-use history keys and scope digests

  [[nodiscard]] Result<std::vector<std::string>> history_key_references(std::string_view history_namespace);
  [[nodiscard]] Result<history::HistoryVaultKey> history_key_load_or_create(std::string_view history_namespace);
  [[nodiscard]] Result<history::HistoryVaultKey> history_key_load(std::string_view history_namespace,
                                                                  std::string_view reference);
  [[nodiscard]] Status history_key_destroy(std::string_view history_namespace, std::string_view reference);
  [[nodiscard]] Result<history::Digest> history_scope_digest(std::string_view history_namespace,
                                                             std::string_view reference, std::string_view kind,
                                                             std::span<const std::string> values);

  // ---- computer-use history namespace registrations and pause controls

  [[nodiscard]] Status history_namespace_register(const history::WorkspaceIdentity& identity,
                                                  std::string_view history_namespace);
  [[nodiscard]] Result<std::vector<std::string>> history_profile_namespaces(std::string_view profile_id);
  [[nodiscard]] Result<std::vector<std::string>> history_workspace_namespaces(
      const history::WorkspaceIdentity& identity);
  [[nodiscard]] Result<bool> history_workspace_paused(const history::WorkspaceIdentity& identity);
  [[nodiscard]] Status history_workspace_set_paused(const history::WorkspaceIdentity& identity, bool paused);
  [[nodiscard]] Result<std::vector<std::string>> history_profile_workspace_digests(std::string_view profile_id);
  [[nodiscard]] Status history_workspace_control_destroy(const history::WorkspaceIdentity& identity);
  [[nodiscard]] Status history_workspace_control_destroy_by_digest(std::string_view profile_id,
                                                                   std::string_view workspace_digest);
  [[nodiscard]] Status history_namespace_registration_destroy(const history::WorkspaceIdentity& identity,
                                                              std::string_view history_namespace);
  [[nodiscard]] Status history_profile_namespace_registration_destroy(std::string_view profile_id,
                                                                      std::string_view history_namespace);

 private:
  // Revokes a session taken out of its slot and retires its authority with
  // the outcome; the session is dropped (its token wiped) either way.
  Status revoke_and_retire(vault::VaultSession session);
  Status start_renewal_thread();
  void stop_renewal_thread();
  static void renewal_loop(const std::stop_token& stop, const std::weak_ptr<CredentialBroker>& broker,
                           std::chrono::milliseconds interval);
  // One pass of the renewal thread.
  void renewal_pass();

  // The broker frame around a history body that runs on the active session.
  template <class F>
  auto with_active_session(F&& body) -> decltype(body(std::declval<vault::VaultSession&>()));

  CredentialBrokerOptions options_;
  std::atomic<bool> closed_{false};
  Guarded<BrokerState> state_;
  // The renewal-thread slot: empty until the first activation.
  mutable std::mutex renewal_mutex_;
  std::jthread renewal_thread_;
};

}  // namespace kelto::credentials
