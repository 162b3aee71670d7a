#pragma once

// The vault bootstrap family's operations and their payload types (see
// protocol/payload_type.hpp).

#include "runtime/channel/protocol/payload_type.hpp"
#include "runtime/channel/families/vault_bootstrap/vault_payloads.hpp"

namespace kelto::runtime_control {

KELTO_CONTROL_PAYLOAD(vault_bootstrap_read, VaultBootstrapRead)
KELTO_CONTROL_PAYLOAD(vault_bootstrap_write, VaultBootstrapWrite)
KELTO_CONTROL_PAYLOAD(vault_bootstrap_delete, VaultBootstrapDelete)
KELTO_CONTROL_PAYLOAD(admit_native_credential_session, AdmitNativeCredentialSession)
KELTO_CONTROL_PAYLOAD(activate_native_credential_session, NoFields)
KELTO_CONTROL_PAYLOAD(discard_native_credential_session, NoFields)

}  // namespace kelto::runtime_control
