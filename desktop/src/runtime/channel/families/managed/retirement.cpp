#include "runtime/channel/families/managed/retirement.hpp"

#include <vector>

#include "runtime/channel/families/managed/ports.hpp"

namespace kelto::runtime_control::managed::dispatch {

namespace {

bool worker_is(const ManagedModelPreparation& preparation, std::string_view receipt) {
  const std::string* worker = preparation.worker_receipt();
  return worker != nullptr && receipts_equal(*worker, receipt);
}

}  // namespace

void begin_managed_retirement(ManagedServices& services, std::string_view receipt) {
  if (auto authority = services.worker_authorities.find(std::string(receipt));
      authority != services.worker_authorities.end()) {
    authority->second.retiring = true;
  }
  for (auto& [id, preparation] : services.preparations) {
    if (worker_is(preparation, receipt)) preparation.phase = PreparationPhase::retiring;
  }
}

void retire_managed_receipt(ManagedServices& services, SystemOneActor& system_one, std::string_view receipt) {
  for (auto& thread : system_one.owned_process_dead(services, receipt)) {
    services.system_one_threads.push_back(std::move(thread));
  }
  const std::string key(receipt);
  services.gpu_reservations.erase(key);
  services.worker_authorities.erase(key);  // the token wipes itself
  services.prepared_launches.erase(key);
  services.worker_identities.erase(key);
  std::vector<std::string> removed;
  for (const auto& [id, preparation] : services.preparations) {
    if (worker_is(preparation, receipt)) removed.push_back(id);
  }
  for (const auto& id : removed) {
    services.promotion_samples.erase(id);
    auto node = services.preparations.extract(id);
    if (node && node.mapped().candidate) node.mapped().candidate->child.stdin_pipe.reset();
    // The node goes here: the candidate's drain is joined, its lease dropped
    // and the signing key wiped.
  }
}

}  // namespace kelto::runtime_control::managed::dispatch
