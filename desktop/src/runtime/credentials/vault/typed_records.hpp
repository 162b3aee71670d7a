#pragma once

// Definitions of the typed read and check-and-set write; include this only
// in the file that instantiates them for a record type, so the record's
// reader is compiled once.
//
// A record type T is a record of kelto_core (keys declared once): its
// reader builds T from the answer's `data` member, its writer gives the JSON
// that the write embeds, and its destructor wipes whatever secret parts it
// holds.

#include "kelto_core/record.hpp"
#include "runtime/credentials/vault/vault_session.hpp"

namespace kelto::credentials::vault {

template <class T>
Result<std::optional<Versioned<T>>> VaultSession::read(std::string_view key) {
  std::optional<T> record;
  auto version = read_raw(key, [&](json::Value& value) -> Status {
    T read{};
    KELTO_TRY_STATUS(json::Codec<T>::read(value, read));
    record = std::move(read);
    return ok();
  });
  if (!version) return std::unexpected(std::move(version).error());
  if (!*version) return std::optional<Versioned<T>>{};
  return std::optional<Versioned<T>>(Versioned<T>{std::move(*record), **version});
}

template <class T>
Result<std::uint64_t> VaultSession::write(std::string_view key, std::uint64_t expected, const T& record) {
  return write_raw(key, expected, [&](std::string& out) {
    json::Codec<T>::write(out, record);
    return true;
  });
}

}  // namespace kelto::credentials::vault
