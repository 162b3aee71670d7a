#pragma once

// Trust for agent commands and for the proxy's own TLS: the trust roots (the
// platform's trust settings plus an optional bundle the user selected,
// pinned by its digest), the PEM bundle commands are pointed at, and the
// client configuration with which the proxy verifies destinations and
// upstream proxies. An inspected command's bundle also carries the profile
// authority that issues the proxy's leaf certificates; the proxy itself
// never trusts that authority upstream. Every failure, whatever its cause,
// is "terminal_network_trust_unavailable". Nothing is cached: each call
// reads the settings and the bundle afresh.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelto_core/record.hpp"
#include "kelto_core/result.hpp"
#include "runtime/terminal/child_ca/trust_settings.hpp"

struct ssl_ctx_st;

namespace kelto::child_ca {

inline constexpr std::string_view kTrustUnavailable = "terminal_network_trust_unavailable";
inline constexpr std::size_t kMaxBundleFile = 1'048'576;
inline constexpr std::size_t kMaxEncodedBundle = 4'194'304;

// The bundle a user selected for agent commands, pinned by its digest.
struct PublicCaBundleReference {
  std::string path;
  std::string sha256;

  static constexpr auto keys = json::keys(json::required("path", &PublicCaBundleReference::path),
                                          json::required("sha256", &PublicCaBundleReference::sha256));
  friend bool operator==(const PublicCaBundleReference&, const PublicCaBundleReference&) = default;

  [[nodiscard]] Status validate() const;
};

// DER certificates, sorted by their bytes, without duplicates.
using TrustRoots = std::vector<std::string>;

// An immutable TLS client configuration: the roots as the only trust
// anchors, web-PKI server verification, TLS 1.2 and 1.3, no client
// certificate, "http/1.1" as the only application protocol. Shared by the
// connections that use it.
class ClientConfig {
 public:
  explicit ClientConfig(ssl_ctx_st* context) noexcept : context_(context) {}
  ClientConfig(const ClientConfig&) = delete;
  ClientConfig& operator=(const ClientConfig&) = delete;
  ~ClientConfig();
  [[nodiscard]] ssl_ctx_st* context() const noexcept { return context_; }

 private:
  ssl_ctx_st* context_;
};
using SharedClientConfig = std::shared_ptr<const ClientConfig>;

// The strict PEM reader: certificate blocks, blank lines and "#" comments
// only, no key material anywhere, at least one certificate, each one a
// usable trust anchor.
[[nodiscard]] Result<std::vector<std::string>> certificates(std::string_view pem);
[[nodiscard]] Result<std::string> encode_roots(const std::vector<std::string>& certificates);
[[nodiscard]] Result<SharedClientConfig> client_config(const std::vector<std::string>& certificates);

[[nodiscard]] Result<TrustRoots> trust_roots(const TrustSettingsSource& settings,
                                             const std::optional<PublicCaBundleReference>& reference);
[[nodiscard]] Result<std::string> bundle(const TrustSettingsSource& settings,
                                         const std::optional<PublicCaBundleReference>& reference);
[[nodiscard]] Result<SharedClientConfig> upstream_trust(const TrustSettingsSource& settings,
                                                        const std::optional<PublicCaBundleReference>& reference);

struct InspectionTrust {
  std::string bundle;         // the roots, then the authority's certificates
  SharedClientConfig client;  // the roots alone
};
[[nodiscard]] Result<InspectionTrust> inspection_trust(const TrustSettingsSource& settings,
                                                       const std::optional<PublicCaBundleReference>& reference,
                                                       std::string_view authority_pem);

// The command-network authority of a profile, as far as trust needs it: its
// certificate. Until the credential store provides one, the stand-in answers
// "terminal_network_vault_unavailable".
class AuthorityCertificate {
 public:
  virtual ~AuthorityCertificate() = default;
  [[nodiscard]] virtual Result<std::string> certificate_pem() const = 0;
};

class UnavailableAuthorityCertificate final : public AuthorityCertificate {
 public:
  [[nodiscard]] Result<std::string> certificate_pem() const override {
    return fail("terminal_network_vault_unavailable");
  }
};

// The authority's own failure comes through unchanged.
[[nodiscard]] Result<InspectionTrust> inspection_trust(const TrustSettingsSource& settings,
                                                       const std::optional<PublicCaBundleReference>& reference,
                                                       const AuthorityCertificate& authority);

// Creates `path` exclusively, writes the bundle and makes it read-only for
// everyone (0444); a file left half-written is removed.
[[nodiscard]] Status write_bundle(const std::string& path, std::string_view bundle);

}  // namespace kelto::child_ca
