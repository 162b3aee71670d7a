#include "runtime/terminal/child_ca/child_ca.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "kelto_core/files.hpp"
#include "kelto_core/sha256.hpp"
#include "kelto_core/unique_fd.hpp"
#include "kelto_core/utf8.hpp"

namespace kelto::child_ca {

namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
constexpr std::size_t kMaxPath = 4096;

std::unexpected<Reason> trust_unavailable() { return fail(kTrustUnavailable); }

bool base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Standard alphabet with its padding: a length that is a multiple of four and
// at most two "=" at the very end.
std::optional<std::string> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    if (!base64_char(text[i])) return std::nullopt;
  }
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0 || static_cast<std::size_t>(n) < padding) return std::nullopt;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// The certificate, when its DER is exactly one certificate the library can
// hold as a trust anchor.
X509Ptr anchor(std::string_view der) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())), &X509_free);
  if (!certificate || cursor != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return X509Ptr(nullptr, &X509_free);
  }
  // The public key must be one the library can use to check a signature.
  if (X509_get0_pubkey(certificate.get()) == nullptr) return X509Ptr(nullptr, &X509_free);
  return certificate;
}

std::string_view trim(std::string_view line) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!line.empty() && space(line.front())) line.remove_prefix(1);
  while (!line.empty() && space(line.back())) line.remove_suffix(1);
  return line;
}

bool kept(TrustSetting setting) { return setting == TrustSetting::trust_root || setting == TrustSetting::trust_as_root; }

}  // namespace

ClientConfig::~ClientConfig() { SSL_CTX_free(context_); }

Status PublicCaBundleReference::validate() const {
  if (path.empty() || path.size() > kMaxPath || path.front() != '/') return trust_unavailable();
  for (std::size_t at = 0; at < path.size();) {
    const auto point = utf8::decode(path, at);
    if (!point || point->value < 0x20 || (point->value >= 0x7f && point->value <= 0x9f)) return trust_unavailable();
    at += point->length;
  }
  if (sha256.size() != 64) return trust_unavailable();
  for (char c : sha256) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return trust_unavailable();
  }
  return ok();
}

Result<std::vector<std::string>> certificates(std::string_view pem) {
  if (!utf8::valid(pem) || pem.find("PRIVATE KEY") != std::string_view::npos) return trust_unavailable();
  std::vector<std::string> out;
  std::optional<std::string> block;  // the Base64 text of the open block
  for (std::string_view rest = pem;;) {
    const auto end = rest.find('\n');
    const std::string_view line = trim(rest.substr(0, end));
    if (!block) {
      if (line == kBegin) {
        block.emplace();
      } else if (!line.empty() && line.front() != '#') {
        return trust_unavailable();
      }
    } else if (line == kEnd) {
      auto der = base64_decode(*block);
      if (!der || !anchor(*der)) return trust_unavailable();
      out.push_back(std::move(*der));
      block.reset();
    } else if (!line.empty()) {
      for (char c : line) {
        if (!base64_char(c) && c != '=') return trust_unavailable();
      }
      block->append(line);
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (block || out.empty()) return trust_unavailable();
  return out;
}

Result<std::string> encode_roots(const std::vector<std::string>& certificates) {
  std::string out;
  for (const std::string& der : certificates) {
    std::string encoded(4 * ((der.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                  reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()));
    if (n < 0) return trust_unavailable();
    encoded.resize(static_cast<std::size_t>(n));
    out.append(kBegin);
    out.push_back('\n');
    for (std::size_t at = 0; at < encoded.size(); at += 64) {
      out.append(encoded, at, 64);
      out.push_back('\n');
    }
    out.append(kEnd);
    out.push_back('\n');
    if (out.size() > kMaxEncodedBundle) return trust_unavailable();
  }
  return out;
}

Result<SharedClientConfig> client_config(const std::vector<std::string>& certificates) {
  auto config = std::make_shared<ClientConfig>(SSL_CTX_new(TLS_client_method()));
  SSL_CTX* context = config->context();
  if (context == nullptr) return trust_unavailable();
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return trust_unavailable();
  SSL_CTX_set_cert_store(context, store);  // the context owns it from here
  for (const std::string& der : certificates) {
    auto certificate = anchor(der);
    if (!certificate || X509_STORE_add_cert(store, certificate.get()) != 1) return trust_unavailable();
  }
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) != 1) {
    return trust_unavailable();
  }
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  if (X509_VERIFY_PARAM_set_purpose(SSL_CTX_get0_param(context), X509_PURPOSE_SSL_SERVER) != 1) {
    return trust_unavailable();
  }
  static constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  if (SSL_CTX_set_alpn_protos(context, kAlpn, sizeof kAlpn) != 0) return trust_unavailable();
  return SharedClientConfig(std::move(config));
}

Result<TrustRoots> trust_roots(const TrustSettingsSource& settings,
                               const std::optional<PublicCaBundleReference>& reference) {
  // The first domain that lists a certificate decides it.
  std::vector<std::string> decided;
  TrustRoots roots;
  for (TrustDomain domain : {TrustDomain::user, TrustDomain::admin, TrustDomain::system}) {
    auto listed = settings.certificates(domain);
    if (!listed) continue;
    for (auto& certificate : *listed) {
      if (!certificate.setting) continue;
      if (std::find(decided.begin(), decided.end(), certificate.der) != decided.end()) continue;
      decided.push_back(certificate.der);
      if (kept(*certificate.setting)) roots.push_back(std::move(certificate.der));
    }
  }
  if (roots.empty()) return trust_unavailable();
  if (reference) {
    KELTO_TRY_STATUS(reference->validate());
    // Opened without waiting, so a named pipe or a device is refused before
    // a byte is read; a file that grows past the bound while read fails.
    auto content = files::read_bounded(reference->path, kMaxBundleFile);
    if (!content) return trust_unavailable();
    const auto digest = sha256_hex(*content);
    if (!digest || *digest != reference->sha256) return trust_unavailable();
    auto selected = KELTO_TRY(certificates(*content));
    for (auto& der : selected) roots.push_back(std::move(der));
  }
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  return roots;
}

Result<std::string> bundle(const TrustSettingsSource& settings,
                           const std::optional<PublicCaBundleReference>& reference) {
  return encode_roots(KELTO_TRY(trust_roots(settings, reference)));
}

Result<SharedClientConfig> upstream_trust(const TrustSettingsSource& settings,
                                          const std::optional<PublicCaBundleReference>& reference) {
  return client_config(KELTO_TRY(trust_roots(settings, reference)));
}

Result<InspectionTrust> inspection_trust(const TrustSettingsSource& settings,
                                         const std::optional<PublicCaBundleReference>& reference,
                                         std::string_view authority_pem) {
  auto roots = KELTO_TRY(trust_roots(settings, reference));
  auto client = KELTO_TRY(client_config(roots));
  auto authority = KELTO_TRY(certificates(authority_pem));
  for (auto& der : authority) roots.push_back(std::move(der));
  auto text = KELTO_TRY(encode_roots(roots));
  return InspectionTrust{std::move(text), std::move(client)};
}

Result<InspectionTrust> inspection_trust(const TrustSettingsSource& settings,
                                         const std::optional<PublicCaBundleReference>& reference,
                                         const AuthorityCertificate& authority) {
  auto pem = KELTO_TRY(authority.certificate_pem());
  return inspection_trust(settings, reference, pem);
}

Status write_bundle(const std::string& path, std::string_view bundle) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd) return trust_unavailable();
  auto abandon = [&] {
    fd.reset();
    ::unlink(path.c_str());
    return trust_unavailable();
  };
  if (!files::write_all(fd.get(), bundle)) return abandon();
  if (::fchmod(fd.get(), 0444) != 0) return abandon();
  if (::close(fd.release()) != 0) {
    ::unlink(path.c_str());
    return trust_unavailable();
  }
  return ok();
}

}  // namespace kelto::child_ca
