#pragma once

// The exposure module's typed read: a stored record that does not read as
// its type is unverified protection state, not a fault of the store's
// answer. Include only in the files that read exposure-module records.

#include <optional>
#include <string_view>
#include <utility>

#include "kelto_core/record.hpp"
#include "runtime/credentials/exposure/catalog.hpp"
#include "runtime/credentials/vault/vault_session.hpp"

namespace kelto::credentials::exposure {

template <class T>
[[nodiscard]] Result<std::optional<vault::Versioned<T>>> read_stored(vault::VaultSession& session,
                                                                     std::string_view key) {
  T record{};
  bool malformed = false;
  auto version = session.read_raw(key, [&](json::Value& value) -> Status {
    auto read = json::Codec<T>::read(value, record);
    malformed = !read;
    return read;
  });
  if (!version) {
    if (malformed) return fail(kExposureUnverified);
    return std::unexpected(std::move(version).error());
  }
  if (!*version) return std::optional<vault::Versioned<T>>{};
  return std::optional<vault::Versioned<T>>(vault::Versioned<T>{std::move(record), **version});
}

}  // namespace kelto::credentials::exposure
