// Fuzz target: the readers of the store's 200 bodies and of the stored
// records (session answers, metadata, listings, key records, history
// records), each given the same parsed value.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/credentials/history/history.hpp"
#include "runtime/credentials/vault/answer_types.hpp"
#include "runtime/credentials/vault/vault_session.hpp"

namespace {

template <class T>
void read_as(const kelto::json::Value& value) {
  kelto::json::Value copy = value;
  T out{};
  (void)kelto::json::Codec<T>::read(copy, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelto::credentials;
  auto value = kelto::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  read_as<vault::Data<vault::WrapInfo>>(*value);
  read_as<vault::Unwrapped>(*value);
  read_as<vault::Data<vault::TokenInfo>>(*value);
  read_as<vault::Renewal>(*value);
  read_as<vault::Data<vault::Version>>(*value);
  read_as<vault::Data<vault::Metadata>>(*value);
  read_as<vault::Data<vault::Keys>>(*value);
  read_as<vault::Data<vault::KeyRecord>>(*value);
  read_as<history::HistoryVaultRecord>(*value);
  read_as<history::HistoryWorkspaceControl>(*value);
  read_as<history::HistoryNamespaceRegistration>(*value);
  return 0;
}
