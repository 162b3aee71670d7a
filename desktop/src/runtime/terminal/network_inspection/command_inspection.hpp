#pragma once

// What one agent command needs to have its TLS looked into, made before it
// starts and never changed after: the profile's authority, the bundle the
// command trusts (the roots followed by the authority's certificate), and
// the client configuration for real destinations, which trusts the roots
// alone so that a leaf of our own is never accepted upstream.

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
  // The owner's authority from `source` (any failure:
  // "terminal_network_vault_unavailable"), then the trust of the roots and
  // the optional user bundle with it (its "terminal_network_trust_unavailable"
  // as it is). Nothing is kept on failure.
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
