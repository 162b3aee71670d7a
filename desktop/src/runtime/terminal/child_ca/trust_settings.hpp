#pragma once

// Where the trust roots of agent commands come from: the user's, the
// administrator's and the system's trust settings, read in that order so a
// user's "deny" overrides a certificate the system trusts.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelto::child_ca {

enum class TrustDomain : std::uint8_t { user, admin, system };

// A certificate's setting for TLS server authentication in one domain.
enum class TrustSetting : std::uint8_t { trust_root, trust_as_root, deny, unspecified, invalid };

struct DomainCertificate {
  std::string der;
  // None when the certificate's settings could not be read: it is skipped.
  std::optional<TrustSetting> setting;
};

class TrustSettingsSource {
 public:
  virtual ~TrustSettingsSource() = default;
  // The domain's certificates; none when its list cannot be read (the domain
  // is then skipped).
  [[nodiscard]] virtual std::optional<std::vector<DomainCertificate>> certificates(TrustDomain domain) const = 0;
};

// The Linux trust settings: the system domain is the distribution's
// ca-certificates bundle, every certificate in it a trusted root; the user
// and administrator domains hold nothing, as no such settings exist here.
class CaCertificatesTrustSettings final : public TrustSettingsSource {
 public:
  static constexpr const char* kDefaultBundle = "/etc/ssl/certs/ca-certificates.crt";
  explicit CaCertificatesTrustSettings(std::string bundle_path = kDefaultBundle)
      : bundle_path_(std::move(bundle_path)) {}
  [[nodiscard]] std::optional<std::vector<DomainCertificate>> certificates(TrustDomain domain) const override;

 private:
  std::string bundle_path_;
};

}  // namespace kelto::child_ca
