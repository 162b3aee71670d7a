#include "kelto_secret_service/secret_service_store.hpp"

// Built where libsecret is missing: the desktop then keeps its bootstrap
// values in the owner-only file store.
namespace kelto::secret_service {

bool available_in_build() { return false; }
std::shared_ptr<platform::SecretItemStore> open_store() { return nullptr; }

}  // namespace kelto::secret_service
