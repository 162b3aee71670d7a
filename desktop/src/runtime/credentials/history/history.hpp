#pragma once

// Computer-use history in the secret store: one encryption key per history
// namespace, the registrations of a profile's namespaces and the pause
// controls of workspaces, all named by digests so that no profile, account,
// tenant or workspace identifier appears in a record key. The credential
// broker offers these as its operations (the broker frame: argument checks,
// closed flag, state lock, active session); the functions here run on a
// session the caller holds exclusively.
//
// Reason codes: "computer_history_scope_invalid" (malformed arguments),
// "computer_history_vault_key_invalid" (unreadable or inconsistent records,
// malformed listings), "computer_history_vault_key_unavailable" (every other
// store failure, limits, no key), "computer_history_vault_key_destroy_failed".

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/record.hpp"
#include "kelto_core/result.hpp"
#include "kelto_core/secret.hpp"

namespace kelto::credentials::vault {
class VaultSession;
}

namespace kelto::credentials::history {

inline constexpr std::string_view kScopeInvalid = "computer_history_scope_invalid";
inline constexpr std::string_view kKeyInvalid = "computer_history_vault_key_invalid";
inline constexpr std::string_view kKeyUnavailable = "computer_history_vault_key_unavailable";
inline constexpr std::string_view kDestroyFailed = "computer_history_vault_key_destroy_failed";

inline constexpr std::size_t kMaxKeyReferences = 8;
inline constexpr std::size_t kMaxIndexEntries = 1024;

using Digest = std::array<std::uint8_t, 32>;

// Profile id, account id, tenant id, workspace id, in this order.
struct WorkspaceIdentity {
  std::string profile_id;
  std::string account_id;
  std::string tenant_id;
  std::string workspace_id;
};

// 32 bytes of key material, wiped when released; in JSON an array of exactly
// 32 integers from 0 to 255.
class KeyMaterial {
 public:
  KeyMaterial() = default;
  explicit KeyMaterial(std::span<const std::uint8_t, 32> bytes);
  KeyMaterial(const KeyMaterial& other) : bytes_(other.bytes_) {}
  KeyMaterial& operator=(const KeyMaterial& other);
  ~KeyMaterial() { secure_wipe(bytes_.data(), bytes_.size()); }

  [[nodiscard]] std::span<const std::uint8_t, 32> bytes() const noexcept { return bytes_; }
  [[nodiscard]] bool all_zero() const noexcept;

  static Status read_json(json::Value& v, KeyMaterial& out);
  void write_json(std::string& out) const;

 private:
  std::array<std::uint8_t, 32> bytes_{};
};

// A namespace key as the history subsystem receives it.
struct HistoryVaultKey {
  std::string reference;
  KeyMaterial material;
  std::uint64_t epoch = 0;
};

// One encryption key of a history namespace.
struct HistoryVaultRecord {
  std::uint8_t schema_version = 0;
  std::string reference;
  std::uint64_t epoch = 0;
  KeyMaterial material;
  static constexpr auto keys = json::keys(json::required("schema_version", &HistoryVaultRecord::schema_version),
                                          json::required("reference", &HistoryVaultRecord::reference),
                                          json::required("epoch", &HistoryVaultRecord::epoch),
                                          json::required("material", &HistoryVaultRecord::material));
};

// The pause control of a workspace: it is paused while a valid one exists.
struct HistoryWorkspaceControl {
  std::uint8_t schema_version = 0;
  std::string profile_digest;
  std::string workspace_digest;
  bool paused = false;
  // Against the digests of its record key; else "computer_history_vault_key_invalid".
  [[nodiscard]] Status validate(std::string_view profile_digest, std::string_view workspace_digest) const;
  static constexpr auto keys =
      json::keys(json::required("schema_version", &HistoryWorkspaceControl::schema_version),
                 json::required("profile_digest", &HistoryWorkspaceControl::profile_digest),
                 json::required("workspace_digest", &HistoryWorkspaceControl::workspace_digest),
                 json::required("paused", &HistoryWorkspaceControl::paused));
};

// A namespace registered under a profile, tied to the workspace that made it.
struct HistoryNamespaceRegistration {
  std::uint8_t schema_version = 0;
  std::string profile_digest;
  std::optional<std::string> workspace_digest;
  std::string history_namespace;
  // Against its record key and, when given, the workspace expected to hold
  // it; else "computer_history_vault_key_invalid".
  [[nodiscard]] Status validate(std::string_view profile_digest, std::optional<std::string_view> workspace_digest,
                                std::string_view history_namespace) const;
  static constexpr auto keys = json::keys(
      json::required("schema_version", &HistoryNamespaceRegistration::schema_version),
      json::required("profile_digest", &HistoryNamespaceRegistration::profile_digest),
      json::nullable("workspace_digest", &HistoryNamespaceRegistration::workspace_digest, json::Emit::omit_when_absent),
      json::required("namespace", &HistoryNamespaceRegistration::history_namespace));
};

// ---- texts and digests (they touch nothing outside their arguments)

// 64 characters of "0123456789abcdef", high half first.
[[nodiscard]] std::string hex_bytes(std::span<const std::uint8_t, 32> bytes);
// Exactly 64 of 0-9, a-f, A-F; the case is kept as given.
[[nodiscard]] bool is_hex64(std::string_view text) noexcept;
// 1 to 256 bytes of UTF-8, unchanged by trimming white space, no character
// below U+0020 or from U+007F to U+009F; else "computer_history_scope_invalid".
[[nodiscard]] Status validate_profile_id(std::string_view profile_id);
// As a profile id, but 1 to 1,024 bytes.
[[nodiscard]] bool valid_identity_value(std::string_view value);
[[nodiscard]] Status validate_workspace_identity(const WorkspaceIdentity& identity);
// "credential_vault_response_invalid" and "credential_record_invalid" become
// "computer_history_vault_key_invalid"; every other code
// "computer_history_vault_key_unavailable".
[[nodiscard]] Reason map_vault_error(const Reason& reason);

[[nodiscard]] std::string history_profile_digest(std::string_view profile_id);
[[nodiscard]] std::string history_workspace_digest(const WorkspaceIdentity& identity);
// HMAC-SHA-256 under the key's material over the scope tag, the framed kind
// and each value framed, in order.
[[nodiscard]] Digest scope_digest(const KeyMaterial& material, std::string_view kind,
                                  std::span<const std::string> values);
// One of "profile", "workspace", "chat", "run", "request", "app", "window".
[[nodiscard]] bool scope_kind(std::string_view kind) noexcept;

// ---- record keys

[[nodiscard]] Result<std::string> key_path(std::string_view history_namespace, std::string_view reference);
[[nodiscard]] std::string key_folder(std::string_view history_namespace);
[[nodiscard]] Result<std::string> registration_path(std::string_view profile_id, std::string_view history_namespace);
[[nodiscard]] Result<std::string> workspace_control_path(std::string_view profile_digest,
                                                         std::string_view workspace_digest);

// ---- on a session held exclusively

// The names listed in a folder of records: at most `limit`, each 64
// hexadecimal characters and none a sub-folder; else
// "computer_history_vault_key_invalid". A store failure is mapped. In the
// store's order.
[[nodiscard]] Result<std::vector<std::string>> listed_names(vault::VaultSession& session, const std::string& folder,
                                                            std::size_t limit);
void sort_unique(std::vector<std::string>& names);

[[nodiscard]] Result<std::vector<std::string>> list_references(vault::VaultSession& session,
                                                               std::string_view history_namespace);
[[nodiscard]] Result<HistoryVaultKey> load(vault::VaultSession& session, std::string_view history_namespace,
                                           std::string_view reference);
[[nodiscard]] Result<HistoryVaultKey> create(vault::VaultSession& session, std::string_view history_namespace,
                                             const EntropySource& entropy);

[[nodiscard]] Status register_namespace(vault::VaultSession& session, const WorkspaceIdentity& identity,
                                        std::string_view history_namespace);
[[nodiscard]] Result<std::vector<std::string>> list_profile_namespaces(vault::VaultSession& session,
                                                                       std::string_view profile_id);
[[nodiscard]] Result<std::vector<std::string>> list_workspace_namespaces(vault::VaultSession& session,
                                                                         const WorkspaceIdentity& identity);
[[nodiscard]] Result<bool> workspace_paused(vault::VaultSession& session, std::string_view profile_digest,
                                            std::string_view workspace_digest);
[[nodiscard]] Status set_workspace_paused(vault::VaultSession& session, std::string_view profile_digest,
                                          std::string_view workspace_digest);
[[nodiscard]] Status destroy_workspace_control(vault::VaultSession& session, std::string_view profile_digest,
                                               std::string_view workspace_digest);
[[nodiscard]] Status destroy_namespace_registration(vault::VaultSession& session, std::string_view profile_id,
                                                    std::optional<std::string_view> workspace_digest,
                                                    std::string_view history_namespace);
[[nodiscard]] Result<std::vector<std::string>> list_profile_workspace_digests_by_profile_digest(
    vault::VaultSession& session, std::string_view profile_digest);

}  // namespace kelto::credentials::history
