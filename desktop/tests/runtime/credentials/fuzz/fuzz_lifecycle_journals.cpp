// Fuzz target: the readers of the lifecycle journals' records (revocation
// and profile purge intents, phone delete receipts), then what is derived
// from what reads.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>

#include "runtime/credentials/lifecycle/mobile_delete_receipts.hpp"
#include "runtime/credentials/lifecycle/profile_purge_store.hpp"
#include "runtime/credentials/lifecycle/revocation_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelto::credentials::lifecycle;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto intent = read_intent(text)) {
    (void)intent->record_name();
    (void)intent->body();
    std::map<std::string, RevocationIntent, std::less<>> one{{intent->operation_id, *intent}};
    (void)heads_of(one);
  }
  if (auto purge = read_purge_intent(text)) {
    (void)purge->record_name();
    (void)purge->valid();
  }
  if (auto row = read_receipt_row(text)) {
    (void)row->same_binding(*row);
  }
  return 0;
}
