#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kelto_core/unique_fd.hpp"
#include "runtime/terminal/child_ca/child_ca.hpp"
#include "runtime/terminal/child_ca/trust_settings.hpp"

namespace kelto::child_ca {

namespace {

// The distribution's bundle holds some hundred certificates; anything far
// larger is not that bundle.
constexpr std::size_t kMaxSystemBundle = 16u << 20;

std::optional<std::string> read_system_bundle(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_size) > kMaxSystemBundle) {
    return std::nullopt;
  }
  std::string content(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t filled = 0;
  while (filled < content.size()) {
    const ssize_t n = ::read(fd.get(), content.data() + filled, content.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    filled += static_cast<std::size_t>(n);
  }
  return content;
}

}  // namespace

std::optional<std::vector<DomainCertificate>> CaCertificatesTrustSettings::certificates(TrustDomain domain) const {
  if (domain != TrustDomain::system) return std::vector<DomainCertificate>{};
  auto content = read_system_bundle(bundle_path_);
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
