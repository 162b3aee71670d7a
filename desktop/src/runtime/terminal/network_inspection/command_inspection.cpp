#include "runtime/terminal/network_inspection/command_inspection.hpp"

namespace kelto::network_inspection {

Result<std::shared_ptr<const CommandInspection>> CommandInspection::prepare(
    CommandNetworkCaSource& source, const runtime_control::CommandNetworkOwner& owner,
    const std::optional<child_ca::PublicCaBundleReference>& bundle_reference,
    const child_ca::TrustSettingsSource& trust_settings) {
  const credentials::CredentialOwner credential_owner{owner.profile_id, owner.account_id, owner.tenant_id,
                                                     owner.workspace_id};
  auto authority = source.create_command_network_ca(credential_owner);
  if (!authority || *authority == nullptr) return fail(kTerminalVaultUnavailable);
  auto trust = child_ca::inspection_trust(trust_settings, bundle_reference, (*authority)->certificate_pem());
  if (!trust) return std::unexpected(trust.error());
  return std::make_shared<const CommandInspection>(Passkey{}, std::move(*authority), std::move(trust->bundle),
                                                   std::move(trust->client));
}

}  // namespace kelto::network_inspection
