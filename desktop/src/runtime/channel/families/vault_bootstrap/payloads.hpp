#pragma once

// Binds every operation of the vault bootstrap family to its payload type. The
// family's codec and handler include this; code that names payload_t of
// one of these operations must include it too (an unbound operation's
// payload type is incomplete, never silently another type).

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
