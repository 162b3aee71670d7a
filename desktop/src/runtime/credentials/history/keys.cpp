#include <algorithm>

#include "runtime/credentials/history/history.hpp"
#include "runtime/credentials/vault/typed_records.hpp"

namespace kelto::credentials::history {

namespace {

std::unexpected<Reason> mapped(const Reason& reason) { return std::unexpected(map_vault_error(reason)); }

}  // namespace

Result<std::vector<std::string>> listed_names(vault::VaultSession& session, const std::string& folder,
                                              std::size_t limit) {
  auto names = session.list(folder);
  if (!names) return mapped(names.error());
  if (names->size() > limit) return fail(kKeyInvalid);
  for (const auto& name : *names) {
    if (name.ends_with('/') || !is_hex64(name)) return fail(kKeyInvalid);
  }
  return names;
}

void sort_unique(std::vector<std::string>& names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
}

Result<std::vector<std::string>> list_references(vault::VaultSession& session, std::string_view history_namespace) {
  auto names = listed_names(session, key_folder(history_namespace), kMaxKeyReferences);
  if (names) sort_unique(*names);
  return names;
}

Result<HistoryVaultKey> load(vault::VaultSession& session, std::string_view history_namespace,
                             std::string_view reference) {
  auto path = key_path(history_namespace, reference);
  if (!path) return std::unexpected(std::move(path).error());
  auto read = session.read<HistoryVaultRecord>(*path);
  if (!read) return mapped(read.error());
  if (!*read) return fail(kKeyUnavailable);
  const auto& [record, version] = **read;
  if (version == 0 || record.schema_version != 1 || record.epoch == 0 || record.reference != reference ||
      !is_hex64(record.reference) || record.material.all_zero()) {
    return fail(kKeyInvalid);
  }
  return HistoryVaultKey{record.reference, record.material, record.epoch};
}

Result<HistoryVaultKey> create(vault::VaultSession& session, std::string_view history_namespace,
                               const EntropySource& entropy) {
  std::array<std::uint8_t, 32> reference_bytes{};
  std::array<std::uint8_t, 32> raw_material{};
  struct Wipe {
    std::array<std::uint8_t, 32>& bytes;
    ~Wipe() { secure_wipe(bytes.data(), bytes.size()); }
  } wipe{raw_material};
  if (!entropy || !entropy(reference_bytes) || !entropy(raw_material)) return fail(kKeyUnavailable);
  HistoryVaultRecord record;
  record.material = KeyMaterial(raw_material);
  if (record.material.all_zero()) return fail(kKeyUnavailable);
  record.schema_version = 1;
  record.reference = hex_bytes(reference_bytes);
  record.epoch = 1;
  secure_wipe(raw_material.data(), raw_material.size());
  if (!is_hex64(history_namespace)) return fail(kScopeInvalid);

  // The read-back decides: a write that reported a failure while the key
  // loads counts as created, and the other way round.
  Result<std::uint64_t> written = fail(kKeyUnavailable);
  if (auto path = key_path(history_namespace, record.reference)) {
    written = session.write(*path, 0, record);
  }
  auto loaded = load(session, history_namespace, record.reference);
  if (loaded) return loaded;
  if (!written) return mapped(written.error());
  return fail(kKeyUnavailable);
}

}  // namespace kelto::credentials::history
