#pragma once

// The desktop's hold on one secret-store token. The runtime mints the token
// from the fixed role and hands it over response-wrapped; `unwrap` proves the
// grant is exactly the expected one before a session exists, `renew_if_due`
// keeps it alive on a fixed schedule, `revoke` ends it on the store and
// proves that it is gone. Every other operation on the store runs on a
// session held exclusively (its renewal rewrites the schedule) and renews it
// first when due.
//
// Reason codes of the session, beside the client's: "credential_vault_grant_invalid",
// "credential_vault_session_expired", "credential_vault_revocation_unverified",
// "credential_owner_unavailable" (no entropy at unwrap).

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/result.hpp"
#include "kelto_core/secret.hpp"
#include "runtime/credentials/secret.hpp"
#include "runtime/credentials/vault/local_vault.hpp"

namespace kelto::credentials::vault {

// The token role and the only policy of a desktop session.
inline constexpr std::string_view kSessionRole = "kelto-native-credentials-v1";
inline constexpr std::string_view kGrantCreationPath = "auth/token/create/kelto-native-credentials-v1";
// The credentials mount of the versioned key-value engine.
inline constexpr std::string_view kMount = "kelto-credentials-v1";

// Room for the largest record of the mount, so a write's body never
// reallocates (which would free a copy of its secrets unwiped): a login
// record holds three secrets of 4,096 bytes, each of which may be written
// with every byte escaped as six characters.
inline constexpr std::size_t kWriteBodyReserve = 128 * 1024;

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
using AuthorityId = std::array<std::uint8_t, 32>;

struct SessionOptions {
  MonotonicClock clock = [] { return std::chrono::steady_clock::now(); };
  EntropySource entropy = system_entropy();
  ExchangeLimits limits{};
};

// A typed record as read: the record and the version the store gives it.
template <class T>
struct Versioned {
  T data;
  std::uint64_t version = 0;
};

// The stored key record of a profile's command-network certificate
// authority: read strictly (no other member), also as an array of its three
// values.
struct KeyRecord {
  std::uint8_t schema = 0;
  std::string public_certificate;
  Secret signing_key;

  // Members in order, no white space.
  [[nodiscard]] std::string serialize() const;

  static constexpr auto keys = json::keys(json::required("schema", &KeyRecord::schema),
                                          json::required("public_certificate", &KeyRecord::public_certificate),
                                          json::required("signing_key", &KeyRecord::signing_key));
};

class VaultSession {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Unwraps the grant that `wrapping_token` names on the store at `endpoint`
  // and checks it: created by the role, wrapped for 1 to 60 seconds, one
  // policy, renewable, a lease of 1 to 300 seconds, a period of exactly 300.
  // A token obtained for a grant that fails a check is revoked.
  [[nodiscard]] static Result<VaultSession> unwrap(std::string_view endpoint, std::string_view wrapping_token,
                                                   const SessionOptions& options = {});

  VaultSession(VaultSession&&) noexcept = default;
  VaultSession& operator=(VaultSession&&) noexcept = default;
  VaultSession(const VaultSession&) = delete;
  VaultSession& operator=(const VaultSession&) = delete;

  // Sends a renewal only when one is due; fails with
  // "credential_vault_session_expired" from the lease's end on. A failed
  // renewal leaves the session as it was, so it stays due.
  [[nodiscard]] Status renew_if_due();

  // Revokes the token and verifies that the store refuses it afterwards.
  // Does not renew first: an expired session can still be revoked.
  [[nodiscard]] Status revoke() const;

  [[nodiscard]] const LocalVault& vault() const noexcept { return vault_; }
  [[nodiscard]] const AuthorityId& authority_id() const noexcept { return authority_id_; }
  [[nodiscard]] TimePoint expires_at() const noexcept { return expires_at_; }
  [[nodiscard]] TimePoint renew_at() const noexcept { return renew_at_; }

  // ---- typed records (definitions in typed_records.hpp)

  // The current version of the record at `key`, or none.
  template <class T>
  [[nodiscard]] Result<std::optional<Versioned<T>>> read(std::string_view key);
  // Stores `record` only if the key is at `expected` (0: holds no record
  // yet); gives the new version, always expected + 1.
  template <class T>
  [[nodiscard]] Result<std::uint64_t> write(std::string_view key, std::uint64_t expected, const T& record);

  // ---- listing, existence and destruction

  [[nodiscard]] Result<bool> metadata_exists(std::string_view key);
  // The child names under `key` as the store gives them; a trailing "/"
  // marks a folder. Empty when nothing was ever written there.
  [[nodiscard]] Result<std::vector<std::string>> list(std::string_view key);
  // Destroys versions 1 to current - 1, at most 512 per request, then
  // confirms; "credential_deletion_pending" when some are still readable.
  [[nodiscard]] Status destroy_versions(std::string_view key, std::uint64_t current);
  [[nodiscard]] Result<bool> versions_destroyed_through(std::string_view key, std::uint64_t expected_current,
                                                        std::uint64_t last);
  // Removes the key with every version and its metadata, and confirms.
  [[nodiscard]] Status destroy(std::string_view key);

  // ---- command-network key records (per-token storage)

  [[nodiscard]] Result<std::optional<KeyRecord>> read_command_network_key(std::string_view key_path);
  [[nodiscard]] Status write_command_network_key(std::string_view key_path, const KeyRecord& record);
  [[nodiscard]] Status delete_command_network_key(std::string_view key_path);

  // Generic forms behind the typed records: `read_record` reads the record
  // from the answer's `data` member; `write_record` appends the record's
  // JSON (false: the writer failed).
  [[nodiscard]] Result<std::optional<std::uint64_t>> read_raw(std::string_view key,
                                                              const AnswerReader& read_record);
  [[nodiscard]] Result<std::uint64_t> write_raw(std::string_view key, std::uint64_t expected,
                                                const std::function<bool(std::string&)>& write_record);

 private:
  VaultSession(Secret token, TimePoint expires_at, TimePoint renew_at, LocalVault vault, AuthorityId authority_id,
               MonotonicClock clock);
  void schedule(std::uint64_t lease_seconds, TimePoint now);

  Secret token_;
  TimePoint expires_at_;
  TimePoint renew_at_;
  LocalVault vault_;
  AuthorityId authority_id_{};
  MonotonicClock clock_;
};

// Tests only: called right after the store answered a record write or a
// destruction, so a test can stop the process between two changes.
using WriteHook = void (*)();
void set_write_hook(WriteHook hook) noexcept;
void after_write() noexcept;

// Two segments of exactly 64 lower-case hexadecimal characters joined by
// one "/"; else "credential_record_invalid".
[[nodiscard]] Status validate_command_network_path(std::string_view key_path);

// A record key of the credentials mount: segments joined by "/", none empty,
// "." or "..", and no "?", "#", "%" or space (the store would read those as
// something else than the key); a trailing "/" only where `folder` allows
// it. Else "credential_vault_request_invalid".
[[nodiscard]] Status validate_record_key(std::string_view key, bool folder = false);

// "/v1/kelto-credentials-v1/<area>/<key>".
[[nodiscard]] std::string mount_path(std::string_view area, std::string_view key);

}  // namespace kelto::credentials::vault
