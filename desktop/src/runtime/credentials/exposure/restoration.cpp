#include "runtime/credentials/exposure/restoration.hpp"

#include <utility>

namespace kelto::credentials::exposure {

std::shared_ptr<ExposureRestoration> ExposureRestoration::open(const std::filesystem::path& root,
                                                               std::shared_ptr<ExposureRegistry> registry) {
  auto store = ExposureRecoveryStore::open(root, std::move(registry));
  return std::make_shared<ExposureRestoration>(store ? std::move(*store) : nullptr);
}

Status ExposureRestoration::restore_exposure_state(vault::VaultSession& session) {
  return restore_exposures(store_, session);
}

Status restore_exposures(const std::shared_ptr<ExposureRecoveryStore>& store, vault::VaultSession& session) {
  // A reference of its own keeps the store for the whole pass.
  const std::shared_ptr<ExposureRecoveryStore> held = store;
  if (!held) return fail(kExposureStorageUnavailable);
  return held->restore(session);
}

}  // namespace kelto::credentials::exposure
