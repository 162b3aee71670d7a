#pragma once

// Everything a command needs so the proxy can open its TLS, fixed before
// the command starts: the profile's authority, the certificate bundle given
// to the command (system roots, then the authority's certificate), and a
// client setup for the real servers that trusts the system roots only, so
// a certificate we issued ourselves can never pass on the upstream side.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "kelto_core/result.hpp"
#include "runtime/channel/families/local_tools/network_records.hpp"
#include "runtime/terminal/child_ca/child_ca.hpp"
#include "runtime/terminal/network_inspection/command_network_ca.hpp"

namespace kelto::network_inspection {

inline constexpr std::string_view kTerminalVaultUnavailable = "terminal_network_vault_unavailable";

class CommandInspection {
  struct Passkey {};

 public:
  // Fetches the owner's authority (every failure there becomes
  // "terminal_network_vault_unavailable"), then builds the trust from the
  // roots, the optional user bundle and that authority; a trust failure is
  // passed back unchanged. A failure leaves nothing behind.
  [[nodiscard]] static Result<std::shared_ptr<const CommandInspection>> prepare(
      CommandNetworkCaSource& source, const runtime_control::CommandNetworkOwner& owner,
      const std::optional<child_ca::PublicCaBundleReference>& bundle_reference,
      const child_ca::TrustSettingsSource& trust_settings);

  CommandInspection(Passkey, SharedCommandNetworkCa authority, std::string trust_bundle,
                    child_ca::SharedClientConfig upstream)
      : authority_(std::move(authority)), trust_bundle_(std::move(trust_bundle)), upstream_(std::move(upstream)) {}
  CommandInspection(const CommandInspection&) = delete;
  CommandInspection& operator=(const CommandInspection&) = delete;

  [[nodiscard]] const SharedCommandNetworkCa& authority() const noexcept { return authority_; }
  [[nodiscard]] const std::string& trust_bundle() const noexcept { return trust_bundle_; }
  [[nodiscard]] const child_ca::SharedClientConfig& upstream() const noexcept { return upstream_; }

 private:
  SharedCommandNetworkCa authority_;
  std::string trust_bundle_;
  child_ca::SharedClientConfig upstream_;
};

using SharedCommandInspection = std::shared_ptr<const CommandInspection>;

}  // namespace kelto::network_inspection
