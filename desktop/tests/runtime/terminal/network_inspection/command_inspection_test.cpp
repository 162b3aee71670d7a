// The command's inspection set-up and the parts of the authority the proxy
// relies on without calling into it: its effect hold against retirement and
// a secret-store session that goes away.

#include "runtime/terminal/network_inspection/command_inspection.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <future>
#include <map>
#include <thread>

namespace kelto::network_inspection {
namespace {

using namespace std::chrono_literals;

struct TestCertificate {
  std::string pem;
  std::string der;
};

TestCertificate self_signed(const char* name) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* certificate = X509_new();
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
  X509_set_pubkey(certificate, key);
  X509_NAME* subject = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_set_issuer_name(certificate, subject);
  X509_sign(certificate, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, certificate);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  TestCertificate made{std::string(data, static_cast<std::size_t>(size)), {}};
  BIO_free(bio);
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate, &der);
  made.der.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  X509_free(certificate);
  EVP_PKEY_free(key);
  return made;
}

// An authority that issues nothing; what is tested here is the part every
// implementation shares.
class FixtureAuthority final : public CommandNetworkCa {
 public:
  FixtureAuthority(std::string pem, std::weak_ptr<const SecretStoreSession> session,
                   std::vector<TokenBinding> bindings)
      : CommandNetworkCa(std::move(pem), std::move(session), std::move(bindings)) {}
  Result<SharedServerConfig> server_config(std::string_view) const override { return fail(kVaultUnavailable); }
  Status confirm_current() const override { return ok(); }
  Result<std::optional<InjectedSecrets>> inject_tokens(std::string_view, std::uint16_t, std::string_view,
                                                       std::string_view,
                                                       std::vector<network_proxy::Header>&) const override {
    return std::optional<InjectedSecrets>{};
  }
};

class FixtureSource final : public CommandNetworkCaSource {
 public:
  explicit FixtureSource(Result<SharedCommandNetworkCa> answer) : answer_(std::move(answer)) {}
  Result<SharedCommandNetworkCa> create_command_network_ca(const credentials::CredentialOwner& owner) override {
    asked = owner;
    return answer_;
  }
  std::optional<credentials::CredentialOwner> asked;

 private:
  Result<SharedCommandNetworkCa> answer_;
};

// The system domain trusts one root of the test's own.
class OneRoot final : public child_ca::TrustSettingsSource {
 public:
  std::optional<std::vector<child_ca::DomainCertificate>> certificates(child_ca::TrustDomain domain) const override {
    if (domain != child_ca::TrustDomain::system) return std::vector<child_ca::DomainCertificate>{};
    static const TestCertificate root = self_signed("kelto test root");
    return std::vector<child_ca::DomainCertificate>{{root.der, child_ca::TrustSetting::trust_root}};
  }
};

const runtime_control::CommandNetworkOwner kOwner{"profile", "account", "tenant", "workspace"};

TEST(CommandInspection, PrepareNeedsTheProfilesAuthority) {
  Unavailable<CommandNetworkCaSource> unwired;
  auto prepared = CommandInspection::prepare(unwired, kOwner, std::nullopt, OneRoot{});
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().code(), "terminal_network_vault_unavailable");

  // Whatever the broker's own reason, the command sees the one code.
  FixtureSource revoked(fail("credential_profile_revoked"));
  prepared = CommandInspection::prepare(revoked, kOwner, std::nullopt, OneRoot{});
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().code(), "terminal_network_vault_unavailable");
  EXPECT_EQ(revoked.asked, (credentials::CredentialOwner{"profile", "account", "tenant", "workspace"}));

  auto session = std::make_shared<const SecretStoreSession>();
  FixtureSource broken(std::make_shared<const FixtureAuthority>("not a certificate", session,
                                                                std::vector<TokenBinding>{}));
  prepared = CommandInspection::prepare(broken, kOwner, std::nullopt, OneRoot{});
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().code(), "terminal_network_trust_unavailable");
}

TEST(CommandInspection, TheBundleEndsWithTheAuthorityWhichUpstreamNeverTrusts) {
  const std::string pem = self_signed("kelto test authority").pem;
  auto session = std::make_shared<const SecretStoreSession>();
  auto authority = std::make_shared<const FixtureAuthority>(pem, session, std::vector<TokenBinding>{{"api.test", 443}});
  FixtureSource source(authority);
  auto prepared = CommandInspection::prepare(source, kOwner, std::nullopt, OneRoot{});
  ASSERT_TRUE(prepared) << prepared.error().code();
  const auto& inspection = **prepared;
  EXPECT_EQ(inspection.authority(), authority);
  // The roots first, the authority last.
  ASSERT_GT(inspection.trust_bundle().size(), pem.size());
  EXPECT_EQ(inspection.trust_bundle().find("-----BEGIN CERTIFICATE-----"), 0u);
  EXPECT_NE(inspection.trust_bundle().find(pem.substr(28, 64)), std::string::npos);
  ASSERT_NE(inspection.upstream(), nullptr);
  X509_STORE* store = SSL_CTX_get_cert_store(inspection.upstream()->context());
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  EXPECT_EQ(sk_X509_OBJECT_num(objects), 1);

  EXPECT_TRUE(authority->binds("api.test", 443));
  EXPECT_FALSE(authority->binds("API.test", 443));
  EXPECT_FALSE(authority->binds("api.test", 8443));
}

TEST(CommandNetworkCa, RetirementWaitsForTheHeldStepAndEndsEveryLaterEffect) {
  auto session = std::make_shared<const SecretStoreSession>();
  auto authority = std::make_shared<FixtureAuthority>("pem", session, std::vector<TokenBinding>{});
  auto effect = authority->effect();
  ASSERT_TRUE(effect);
  auto retired = std::async(std::launch::async, [&] { authority->retire(); });
  EXPECT_EQ(retired.wait_for(50ms), std::future_status::timeout);  // not during a step
  { auto released = std::move(*effect); }
  effect = fail("released");
  retired.get();
  EXPECT_TRUE(authority->retired());
  auto after = authority->effect();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().code(), "command_network_vault_unavailable");

  // A session that has gone makes the authority unusable too.
  auto other = std::make_shared<FixtureAuthority>("pem", session, std::vector<TokenBinding>{});
  EXPECT_TRUE(other->usable());
  session.reset();
  EXPECT_FALSE(other->session_live());
  EXPECT_EQ(other->effect().error().code(), "command_network_vault_unavailable");
}

}  // namespace
}  // namespace kelto::network_inspection
