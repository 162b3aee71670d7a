#include "runtime/vault_bootstrap/native_backends.hpp"

#include "kelto_platform/file_secret_store.hpp"
#include "kelto_secret_service/secret_service_store.hpp"

namespace kelto::vault_bootstrap {

NativeBackends production_backends(const std::optional<std::filesystem::path>& state_dir) {
  NativeBackends backends;
  backends.secret_service = secret_service::open_store();
  if (state_dir) backends.files = std::make_shared<platform::FileSecretStore>(*state_dir / std::string(kSecretItemsFolder));
  return backends;
}

}  // namespace kelto::vault_bootstrap
