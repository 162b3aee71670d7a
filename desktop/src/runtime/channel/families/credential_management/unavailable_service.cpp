#include <unistd.h>

#include "runtime/channel/families/credential_management/requests.hpp"
#include "runtime/channel/families/unavailable_services.hpp"

namespace kelto {

runtime_control::WireResponse Unavailable<runtime_control::CredentialManagementService>::credential_management(
    runtime_control::payload::CredentialManagement, std::shared_ptr<std::atomic<bool>>, int admission_fd) {
  // The descriptor is ours to close; no admission line is written.
  if (admission_fd >= 0) ::close(admission_fd);
  return refusal<CredentialManagementService>();
}

}  // namespace kelto
