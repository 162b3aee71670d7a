#include "kelto_test_support/test_command_ca.hpp"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <stdexcept>
#include <utility>

namespace kelto::test_support {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const noexcept { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

[[noreturn]] void broken(const char* what) { throw std::runtime_error(std::string("test CA: ") + what); }

Key fresh_key() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) broken("key");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr || X509_add_ext(cert, extension, -1) != 1) broken("extension");
  X509_EXTENSION_free(extension);
}

Cert certificate(EVP_PKEY* key, std::string_view common_name, X509* issuer, EVP_PKEY* issuer_key) {
  Cert cert(X509_new());
  if (!cert) broken("certificate");
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) broken("serial");
  serial[0] &= 0x7F;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
  BN_free(number);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  const std::string cn(common_name);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  if (issuer == nullptr) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) <= 0) broken("sign");
  return cert;
}

int select_http11(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
                  unsigned int in_length, void*) {
  static constexpr unsigned char kHttp11[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};
  for (unsigned int at = 0; at < in_length;) {
    const unsigned int length = in[at];
    if (at + 1 + length > in_length) break;
    if (length == sizeof kHttp11 && std::equal(in + at + 1, in + at + 1 + length, kHttp11)) {
      *out = in + at + 1;
      *out_length = static_cast<unsigned char>(length);
      return SSL_TLSEXT_ERR_OK;
    }
    at += 1 + length;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// A secret-store session that only has to exist.
class LiveSession final : public network_inspection::SecretStoreSession {};

}  // namespace

struct TestRoot::Keys {
  Key key;
  Cert cert;
};

TestRoot::TestRoot(std::string_view common_name) : keys_(std::make_unique<Keys>()) {
  keys_->key = fresh_key();
  keys_->cert = certificate(keys_->key.get(), common_name, nullptr, nullptr);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, keys_->cert.get());
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  pem_.assign(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  unsigned char* der = nullptr;
  const int der_size = i2d_X509(keys_->cert.get(), &der);
  if (der_size <= 0) broken("der");
  der_.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(der_size));
  OPENSSL_free(der);
}

TestRoot::~TestRoot() = default;

ssl_ctx_st* TestRoot::server_context(std::string_view host) const {
  Key key = fresh_key();
  Cert leaf = certificate(key.get(), host, keys_->cert.get(), keys_->key.get());
  const std::string name(host);
  unsigned char address[16];
  const bool literal =
      inet_pton(AF_INET, name.c_str(), address) == 1 || inet_pton(AF_INET6, name.c_str(), address) == 1;
  const std::string alt = (literal ? "IP:" : "DNS:") + name;
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, keys_->cert.get(), leaf.get(), nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, alt.c_str());
  if (extension == nullptr || X509_add_ext(leaf.get(), extension, -1) != 1) broken("alt name");
  X509_EXTENSION_free(extension);
  if (X509_sign(leaf.get(), keys_->key.get(), EVP_sha256()) <= 0) broken("sign leaf");

  SSL_CTX* server = SSL_CTX_new(TLS_server_method());
  if (server == nullptr || SSL_CTX_set_min_proto_version(server, TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate(server, leaf.get()) != 1 || SSL_CTX_use_PrivateKey(server, key.get()) != 1 ||
      SSL_CTX_check_private_key(server) != 1) {
    broken("server context");
  }
  SSL_CTX_set_alpn_select_cb(server, select_http11, nullptr);
  return server;
}

std::shared_ptr<TestCommandNetworkCa> TestCommandNetworkCa::make(
    std::vector<network_inspection::TokenBinding> bindings) {
  return std::make_shared<TestCommandNetworkCa>(Passkey{}, std::make_unique<TestRoot>("Kelto Test Command Network"),
                                                std::make_shared<LiveSession>(), std::move(bindings));
}

TestCommandNetworkCa::TestCommandNetworkCa(Passkey, std::unique_ptr<TestRoot> root,
                                           std::shared_ptr<const network_inspection::SecretStoreSession> session,
                                           std::vector<network_inspection::TokenBinding> bindings)
    : CommandNetworkCa(root->certificate_pem(), session, std::move(bindings)),
      root_(std::move(root)),
      session_(std::move(session)) {}

void TestCommandNetworkCa::script_tokens(std::vector<Token> tokens) {
  std::lock_guard lock(mutex_);
  tokens_ = std::move(tokens);
}

void TestCommandNetworkCa::script_inject_error(std::string code) {
  std::lock_guard lock(mutex_);
  inject_error_ = std::move(code);
}

void TestCommandNetworkCa::script_confirm_error(std::string code) {
  std::lock_guard lock(mutex_);
  confirm_error_ = std::move(code);
}

void TestCommandNetworkCa::script_server_config_error(std::string code) {
  std::lock_guard lock(mutex_);
  server_config_error_ = std::move(code);
}

void TestCommandNetworkCa::end_session() {
  std::lock_guard lock(mutex_);
  session_.reset();
}

std::vector<TestCommandNetworkCa::Call> TestCommandNetworkCa::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

Result<network_inspection::SharedServerConfig> TestCommandNetworkCa::server_config(std::string_view host) const {
  {
    std::lock_guard lock(mutex_);
    if (server_config_error_) return fail(*server_config_error_);
  }
  return std::make_shared<const network_inspection::ServerConfig>(root_->server_context(host));
}

Status TestCommandNetworkCa::confirm_current() const {
  std::lock_guard lock(mutex_);
  if (confirm_error_) return fail(*confirm_error_);
  return {};
}

Result<std::optional<network_inspection::InjectedSecrets>> TestCommandNetworkCa::inject_tokens(
    std::string_view host, std::uint16_t port, std::string_view method, std::string_view target,
    std::vector<network_proxy::Header>& headers) const {
  std::lock_guard lock(mutex_);
  calls_.push_back({std::string(host), port, std::string(method), std::string(target)});
  if (inject_error_) return fail(*inject_error_);
  network_inspection::InjectedSecrets written;
  for (const Token& token : tokens_) {
    bool used = false;
    for (network_proxy::Header& header : headers) {
      std::string& value = header.value.text();
      for (std::size_t at = value.find(token.placeholder); !token.placeholder.empty() && at != std::string::npos;
           at = value.find(token.placeholder, at + token.value.size())) {
        value.replace(at, token.placeholder.size(), token.value);
        used = true;
      }
    }
    if (!used) continue;
    written.emplace_back(token.value);
    for (const std::string& form : token.also_written) written.emplace_back(form);
  }
  if (written.empty()) return std::optional<network_inspection::InjectedSecrets>();
  return std::optional<network_inspection::InjectedSecrets>(std::move(written));
}

namespace {

class RootsOnly final : public child_ca::TrustSettingsSource {
 public:
  explicit RootsOnly(std::vector<child_ca::DomainCertificate> roots) : roots_(std::move(roots)) {}
  std::optional<std::vector<child_ca::DomainCertificate>> certificates(child_ca::TrustDomain domain) const override {
    if (domain != child_ca::TrustDomain::system) return std::vector<child_ca::DomainCertificate>();
    return roots_;
  }

 private:
  std::vector<child_ca::DomainCertificate> roots_;
};

class OneAuthority final : public network_inspection::CommandNetworkCaSource {
 public:
  explicit OneAuthority(network_inspection::SharedCommandNetworkCa authority) : authority_(std::move(authority)) {}
  Result<network_inspection::SharedCommandNetworkCa> create_command_network_ca(
      const credentials::CredentialOwner&) override {
    return authority_;
  }

 private:
  network_inspection::SharedCommandNetworkCa authority_;
};

}  // namespace

network_inspection::SharedCommandInspection test_inspection(
    std::shared_ptr<TestCommandNetworkCa> authority, const std::vector<const TestRoot*>& roots,
    const std::optional<child_ca::PublicCaBundleReference>& bundle) {
  std::vector<child_ca::DomainCertificate> certificates;
  for (const TestRoot* root : roots) certificates.push_back({root->certificate_der(), child_ca::TrustSetting::trust_root});
  const RootsOnly settings(std::move(certificates));
  OneAuthority source(std::move(authority));
  const runtime_control::CommandNetworkOwner owner{"profile", "account", "tenant", "workspace"};
  auto inspection = network_inspection::CommandInspection::prepare(source, owner, bundle, settings);
  if (!inspection) broken("inspection");
  return *inspection;
}

}  // namespace kelto::test_support
