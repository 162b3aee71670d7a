#include "runtime/vault_bootstrap/installation.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "kelto_core/record.hpp"
#include "kelto_core/sha256.hpp"

namespace kelto::vault_bootstrap {

namespace fs = std::filesystem;

std::optional<SecretBackend> NativeBackends::first_choice() const {
  if (secret_service && secret_service->reachable()) return SecretBackend::secret_service;
  if (files) return SecretBackend::files;
  return std::nullopt;
}

namespace installation {

namespace {

std::unexpected<CredentialStoreError> unavailable() { return std::unexpected(CredentialStoreError::unavailable); }

struct InstallationIdentity {
  std::uint32_t version = 0;
  std::string runtime;
  std::string root_sha256;
  std::string instance;
  static constexpr auto positional = json::Positional::refused;
  static constexpr auto keys = json::keys(json::required("version", &InstallationIdentity::version),
                                          json::required("runtime", &InstallationIdentity::runtime),
                                          json::required("root_sha256", &InstallationIdentity::root_sha256),
                                          json::required("instance", &InstallationIdentity::instance));
};

struct BackendRecord {
  std::uint32_t version = 0;
  SecretBackend backend = SecretBackend::files;
  static constexpr auto positional = json::Positional::refused;
  static constexpr auto keys = json::keys(json::required("version", &BackendRecord::version),
                                          json::required("backend", &BackendRecord::backend));
};

std::string named_record(std::string_view tag) { return sha256_hex(tag).value_or(std::string(64, '0')) + ".0.json"; }

bool lowercase_hex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Publishes `bytes` unless a record is there, then adopts what the journal
// holds: a competitor that published first wins.
StoreResult<std::string> publish_or_adopt(const platform::ContentFreeJournal& journal, const std::string& name,
                                          const std::string& bytes) {
  auto published = journal.publish(name, bytes);
  auto stored = journal.read(name);
  if (!stored || !*stored) return unavailable();
  if (published && **stored != bytes) return unavailable();
  return std::move(**stored);
}

StoreResult<std::optional<std::string>> read_record(const platform::ContentFreeJournal& journal,
                                                    const std::string& name) {
  auto read = journal.read(name);
  if (!read) return unavailable();
  return std::move(*read);
}

std::optional<std::string> set_var(const Environment& env, std::string_view name) {
  return desktop_release::trimmed_env_var(env, name);
}

}  // namespace

}  // namespace installation
}  // namespace kelto::vault_bootstrap

template <>
inline constexpr auto kelto::json::enum_names<kelto::vault_bootstrap::SecretBackend> =
    std::array<std::string_view, 2>{"secret_service", "files"};

namespace kelto::vault_bootstrap::installation {

std::optional<fs::path> vault_root_from_environment(VaultBootstrapIdentity identity, const Environment& env) {
  const auto names = names_of(identity);
  const auto home = set_var(env, "HOME");
  std::optional<fs::path> candidate;
  if (names.honours_vault_root) {
    if (auto root = set_var(env, "KELTO_VAULT_ROOT")) candidate = fs::path(*root);
  }
  if (!candidate) {
    if (auto kelto_home = set_var(env, "KELTO_HOME")) {
      candidate = fs::path(*kelto_home) / "vault";
    } else if (auto data_root = set_var(env, "KELTO_DATA_ROOT")) {
      candidate = fs::path(*data_root) / "vault";
    } else if (home) {
      candidate = fs::path(*home) / std::string(names.home_folder) / "vault";
    } else {
      return std::nullopt;
    }
  }
  auto first = candidate->begin();
  if (first != candidate->end() && *first == "~") {
    if (!home) return std::nullopt;
    fs::path expanded(*home);
    for (auto it = std::next(first); it != candidate->end(); ++it) expanded /= *it;
    candidate = expanded;
  }
  if (!candidate->is_absolute()) return std::nullopt;
  for (const auto& part : *candidate) {
    if (part == "..") return std::nullopt;
  }
  return candidate;
}

const std::string& record_name() {
  static const std::string name = named_record("kelto.vault.native-bootstrap.identity.v1");
  return name;
}

const std::string& backend_record_name() {
  static const std::string name = named_record("kelto.vault.native-bootstrap.backend.v1");
  return name;
}

std::string root_digest(const fs::path& path) { return sha256_hex(path.native()).value_or(std::string()); }

std::string encode_identity(VaultBootstrapIdentity identity, const fs::path& canonical_root, std::string_view instance) {
  InstallationIdentity record{1, std::string(names_of(identity).runtime_word), root_digest(canonical_root),
                              std::string(instance)};
  return json::write(record);
}

StoreResult<std::string> service_from_record(std::string_view record, VaultBootstrapIdentity identity,
                                             const fs::path& canonical_root) {
  auto parsed = json::read_text<InstallationIdentity>(record);
  if (!parsed || parsed->version != 1) return unavailable();
  const auto names = names_of(identity);
  if (parsed->runtime != names.runtime_word) return unavailable();
  if (parsed->root_sha256 != root_digest(canonical_root)) return unavailable();
  if (!lowercase_hex64(parsed->instance)) return unavailable();
  return std::string(names.app_owned_service) + "." + parsed->instance;
}

std::string encode_backend(SecretBackend backend) { return json::write(BackendRecord{1, backend}); }

StoreResult<SecretBackend> backend_from_record(std::string_view record) {
  auto parsed = json::read_text<BackendRecord>(record);
  if (!parsed || parsed->version != 1) return unavailable();
  return parsed->backend;
}

StoreResult<bool> has_existing_vault(const fs::path& root) {
  for (const char* name : {"data", "bootstrap-receipt-v1.json"}) {
    struct stat st {};
    if (::lstat((root / name).c_str(), &st) == 0) return true;
    if (errno != ENOENT) return unavailable();
  }
  return false;
}

StoreResult<void> Installation::validate() const {
  if (!root_.validate()) return unavailable();
  auto record = KELTO_TRY(read_record(native_, record_name()));
  if (record.has_value() != record_.has_value()) return unavailable();
  if (record && *record != *record_) return unavailable();
  if (!record) {
    auto existing = KELTO_TRY(has_existing_vault(canonical_root_));
    if (!existing) return unavailable();
  }
  auto backend = KELTO_TRY(read_record(native_, backend_record_name()));
  if (!backend || *backend != backend_record_) return unavailable();
  return {};
}

StoreResult<std::shared_ptr<Installation>> open_installation(const fs::path& vault_root,
                                                             VaultBootstrapIdentity identity,
                                                             const NativeBackends& backends) {
  auto root = platform::ContentFreeJournal::open(vault_root);
  if (!root) return unavailable();
  std::error_code error;
  fs::path canonical = fs::canonical(vault_root, error);
  if (error) return unavailable();
  auto native = platform::ContentFreeJournal::open(canonical / "native-bootstrap");
  if (!native) return unavailable();
  std::shared_ptr<Installation> opened(new Installation(canonical, std::move(*root), std::move(*native)));

  auto record = KELTO_TRY(read_record(opened->native_, record_name()));
  if (!record) {
    auto existing = KELTO_TRY(has_existing_vault(canonical));
    if (!existing) {
      auto instance = fresh_token(32);
      if (!instance) return unavailable();
      record = KELTO_TRY(publish_or_adopt(opened->native_, record_name(), encode_identity(identity, canonical, *instance)));
    }
  }
  if (record) {
    opened->service_ = KELTO_TRY(service_from_record(*record, identity, canonical));
    opened->record_ = std::move(record);
  }

  auto backend = KELTO_TRY(read_record(opened->native_, backend_record_name()));
  if (!backend) {
    auto choice = backends.first_choice();
    if (!choice) return unavailable();
    backend = KELTO_TRY(publish_or_adopt(opened->native_, backend_record_name(), encode_backend(*choice)));
  }
  opened->backend_ = KELTO_TRY(backend_from_record(*backend));
  opened->backend_record_ = std::move(*backend);

  KELTO_TRY_STATUS(opened->validate());
  return opened;
}

}  // namespace kelto::vault_bootstrap::installation
