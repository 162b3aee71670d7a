#pragma once

// The exposure step of a secret-store session's activation: before the
// staged session becomes active, the recorded protection is rebuilt from
// it. Without an opened recovery store the step answers
// "credential_exposure_storage_unavailable", so no session is ever activated
// without it; a failed step leaves the root's restoration unfinished and
// every capture refused, and the next activation tries again.

#include <filesystem>
#include <memory>

#include "kelto_core/result.hpp"
#include "runtime/credentials/exposure/recovery_store.hpp"

namespace kelto::credentials::exposure {

// What the broker's activation needs of the exposure state.
class ExposureStateRestorer {
 public:
  virtual ~ExposureStateRestorer() = default;
  [[nodiscard]] virtual Status restore_exposure_state(vault::VaultSession& session) = 0;
};

class ExposureRestoration final : public ExposureStateRestorer {
 public:
  // Opens the recovery store under the exposure root (the secret store's
  // data root). A store that does not open is kept as none: the root's
  // restoration then stays unfinished and every activation is refused.
  [[nodiscard]] static std::shared_ptr<ExposureRestoration> open(
      const std::filesystem::path& root, std::shared_ptr<ExposureRegistry> registry = ExposureRegistry::global());

  explicit ExposureRestoration(std::shared_ptr<ExposureRecoveryStore> store) : store_(std::move(store)) {}

  [[nodiscard]] Status restore_exposure_state(vault::VaultSession& session) override;

  // The store the fills and clean-ups share; none when it did not open.
  [[nodiscard]] const std::shared_ptr<ExposureRecoveryStore>& store() const noexcept { return store_; }

 private:
  std::shared_ptr<ExposureRecoveryStore> store_;
};

// Runs the store's restoration; without a store,
// "credential_exposure_storage_unavailable".
[[nodiscard]] Status restore_exposures(const std::shared_ptr<ExposureRecoveryStore>& store,
                                       vault::VaultSession& session);

}  // namespace kelto::credentials::exposure
