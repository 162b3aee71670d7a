#include "kelto_core/files.hpp"
#include "runtime/terminal/child_ca/child_ca.hpp"
#include "runtime/terminal/child_ca/trust_settings.hpp"

namespace kelto::child_ca {

namespace {

// The distribution's bundle holds some hundred certificates; anything far
// larger is not that bundle.
constexpr std::size_t kMaxSystemBundle = 16u << 20;

}  // namespace

std::optional<std::vector<DomainCertificate>> CaCertificatesTrustSettings::certificates(TrustDomain domain) const {
  if (domain != TrustDomain::system) return std::vector<DomainCertificate>{};
  auto content = files::read_bounded(bundle_path_, kMaxSystemBundle);
  if (!content) return std::nullopt;
  // A bundle the strict reader refuses is a domain that cannot be read.
  auto ders = child_ca::certificates(*content);
  if (!ders) return std::nullopt;
  std::vector<DomainCertificate> out;
  out.reserve(ders->size());
  for (auto& der : *ders) out.push_back({std::move(der), TrustSetting::trust_root});
  return out;
}

}  // namespace kelto::child_ca
