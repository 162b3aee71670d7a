#include "runtime/terminal/child_ca/child_ca.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "kelto_core/sha256.hpp"

namespace kelto::child_ca {
namespace {

namespace fs = std::filesystem;

// A self-signed certificate authority of our own, as DER and as PEM.
struct TestCertificate {
  std::string der;
  std::string pem;
};

TestCertificate make_certificate(const std::string& name) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* certificate = X509_new();
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
  X509_set_pubkey(certificate, key);
  X509_NAME* subject = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(certificate, subject);
  X509_sign(certificate, key, EVP_sha256());
  TestCertificate out;
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate, &der);
  out.der.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, certificate);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  out.pem.assign(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  X509_free(certificate);
  EVP_PKEY_free(key);
  return out;
}

const TestCertificate& certificate(int n) {
  static std::map<int, TestCertificate> made;
  auto it = made.find(n);
  if (it == made.end()) it = made.emplace(n, make_certificate("kelto test root " + std::to_string(n))).first;
  return it->second;
}

// Trust settings written per domain by the test.
class FixtureSettings final : public TrustSettingsSource {
 public:
  std::map<TrustDomain, std::optional<std::vector<DomainCertificate>>> domains;
  std::optional<std::vector<DomainCertificate>> certificates(TrustDomain domain) const override {
    auto it = domains.find(domain);
    return it == domains.end() ? std::vector<DomainCertificate>{} : it->second;
  }
};

FixtureSettings system_trusts(std::initializer_list<int> roots) {
  FixtureSettings settings;
  std::vector<DomainCertificate> listed;
  for (int n : roots) listed.push_back({certificate(n).der, TrustSetting::trust_root});
  settings.domains[TrustDomain::system] = listed;
  return settings;
}

class ChildCaFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kelto-child-ca-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(dir_, fs::perms::owner_all, ignored);
    fs::remove_all(dir_, ignored);
  }
  std::string write(const std::string& name, const std::string& content) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
  PublicCaBundleReference reference_to(const std::string& path, const std::string& content) {
    return {path, *sha256_hex(content)};
  }
  fs::path dir_;
};

TEST(ChildCaPem, StrictReader) {
  const std::string one = certificate(1).pem;
  const std::string two = certificate(2).pem;
  // A block with its Base64 lines joined differently still reads.
  std::string body = one.substr(one.find('\n') + 1);
  body = body.substr(0, body.find("-----END"));
  std::string rewrapped = "-----BEGIN CERTIFICATE-----\n";
  for (char c : body) {
    if (c != '\n') rewrapped.push_back(c);
  }
  rewrapped += "\n-----END CERTIFICATE-----\n";
  std::string crlf;
  for (char c : one) {
    if (c == '\n') crlf.push_back('\r');
    crlf.push_back(c);
  }
  std::string missing_padding = rewrapped;
  // A certificate whose length is a multiple of three has no padding to
  // drop; then the last Base64 character goes, which leaves the same kind
  // of short final group.
  if (auto padding = missing_padding.find('='); padding != std::string::npos) {
    missing_padding.erase(padding, 1);
  } else {
    missing_padding.erase(missing_padding.find("\n-----END") - 1, 1);
  }
  std::string bad_der = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";

  const std::pair<std::string, std::size_t> accepted[] = {
      {one, 1},
      {"# roots\n\n" + one + "\n  # second\n\n" + two + "\n", 2},
      {rewrapped, 1},
      {crlf, 1},
      {"  " + one, 1},
      {one + one, 2},  // duplicates are for the caller to fold
  };
  for (const auto& [text, count] : accepted) {
    auto read = certificates(text);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(read->size(), count);
  }
  EXPECT_EQ(certificates(one)->front(), certificate(1).der);

  const std::pair<std::string, std::string> refused[] = {
      {"prose", "text before\n" + one},
      {"text after", one + "trailing\n"},
      {"private key block", one + "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"},
      {"private key words in a comment", "# PRIVATE KEY\n" + one},
      {"end outside", "-----END CERTIFICATE-----\n" + one},
      {"begin inside", "-----BEGIN CERTIFICATE-----\n" + one},
      {"unterminated", one.substr(0, one.find("-----END"))},
      {"nothing", ""},
      {"comments only", "# nothing\n\n"},
      {"missing padding", missing_padding},
      {"not a certificate", bad_der},
      {"stray character", std::string(one).insert(one.find('\n') + 5, "*")},
      {"invalid utf-8", "# \xff\n" + one},
      {"other block", "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n"},
  };
  for (const auto& [name, text] : refused) {
    auto read = certificates(text);
    ASSERT_FALSE(read) << name;
    EXPECT_EQ(read.error(), kTrustUnavailable) << name;
  }
}

TEST(ChildCaPem, EncodedBundleReadsBackAndHasTheFixedLayout) {
  const std::vector<std::string> roots{certificate(1).der, certificate(2).der};
  auto text = encode_roots(roots);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(text->ends_with("-----END CERTIFICATE-----\n"));
  EXPECT_EQ(text->find("\n\n"), std::string::npos);
  EXPECT_EQ(text->find('\r'), std::string::npos);
  std::size_t line_start = 0;
  while (line_start < text->size()) {
    const auto end = text->find('\n', line_start);
    EXPECT_LE(end - line_start, 64u);
    line_start = end + 1;
  }
  auto back = certificates(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, roots);
  // The library's own PEM writer lays a certificate out the same way.
  EXPECT_EQ(*encode_roots({certificate(1).der}), certificate(1).pem);
}

TEST(ChildCaReference, Validation) {
  const std::string digest(64, 'a');
  const std::pair<PublicCaBundleReference, bool> cases[] = {
      {{"/etc/roots.pem", digest}, true},
      {{"/etc/roots.pem", std::string(64, 'A')}, false},
      {{"/etc/roots.pem", std::string(63, 'a')}, false},
      {{"roots.pem", digest}, false},
      {{"", digest}, false},
      {{"/" + std::string(4095, 'a'), digest}, true},
      {{"/" + std::string(4096, 'a'), digest}, false},
      {{"/etc/ro\x01ots.pem", digest}, false},
      {{"/etc/ro\xc2\x85ots.pem", digest}, false},
      {{"/etc/r\xc3\xa9sum\xc3\xa9.pem", digest}, true},
      {{"/etc/\xff.pem", digest}, false},
  };
  for (const auto& [reference, valid] : cases) {
    EXPECT_EQ(reference.validate().has_value(), valid) << reference.path.substr(0, 40) << " " << reference.sha256;
  }
  auto read = json::read_text<PublicCaBundleReference>(R"({"path":"/a","sha256":"b"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->path, "/a");
  EXPECT_FALSE(json::read_text<PublicCaBundleReference>(R"({"path":"/a"})"));
  EXPECT_FALSE(json::read_text<PublicCaBundleReference>(R"({"path":"/a","sha256":"b","x":1})"));
  EXPECT_FALSE(json::read_text<PublicCaBundleReference>(R"({"path":"/a","path":"/a","sha256":"b"})"));
}

TEST(ChildCaRoots, DomainsDecideInOrderUserFirst) {
  FixtureSettings settings;
  settings.domains[TrustDomain::user] =
      std::vector<DomainCertificate>{{certificate(1).der, TrustSetting::deny}, {certificate(4).der, std::nullopt}};
  settings.domains[TrustDomain::admin] = std::nullopt;  // unreadable: skipped
  settings.domains[TrustDomain::system] = std::vector<DomainCertificate>{
      {certificate(1).der, TrustSetting::trust_root},      {certificate(2).der, TrustSetting::trust_as_root},
      {certificate(3).der, TrustSetting::unspecified},     {certificate(4).der, TrustSetting::trust_root},
      {certificate(5).der, TrustSetting::invalid},         {certificate(2).der, TrustSetting::trust_root}};
  auto roots = trust_roots(settings, std::nullopt);
  ASSERT_TRUE(roots);
  // 1 denied by the user; 3 and 5 not roots; 4's user setting unreadable so
  // the system decides; 2 once.
  std::vector<std::string> expected{certificate(2).der, certificate(4).der};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(*roots, expected);

  FixtureSettings none;
  none.domains[TrustDomain::system] = std::vector<DomainCertificate>{{certificate(1).der, TrustSetting::deny}};
  EXPECT_EQ(trust_roots(none, std::nullopt).error(), kTrustUnavailable);
}

TEST_F(ChildCaFiles, SelectedBundleIsPinnedByItsDigestAndBounded) {
  const auto settings = system_trusts({1});
  const std::string content = "# mine\n" + certificate(2).pem + certificate(1).pem;
  const std::string path = write("mine.pem", content);
  auto roots = trust_roots(settings, reference_to(path, content));
  ASSERT_TRUE(roots);
  ASSERT_EQ(roots->size(), 2u);  // 1 from both sources, once
  EXPECT_TRUE(std::is_sorted(roots->begin(), roots->end()));

  // Changed after it was selected.
  EXPECT_EQ(trust_roots(settings, reference_to(path, content + "\n")).error(), kTrustUnavailable);
  // Valid digest, but no system roots: refused even with a bundle.
  EXPECT_FALSE(trust_roots(FixtureSettings{}, reference_to(path, content)));
  // Upper-case digest of the right content.
  auto upper = reference_to(path, content);
  for (char& c : upper.sha256) c = static_cast<char>(std::toupper(c));
  EXPECT_FALSE(trust_roots(settings, upper));

  // Exactly 1 MiB reads; one byte more does not.
  std::string exact = certificate(2).pem;
  exact += std::string(kMaxBundleFile - exact.size() - 1, '#') + "\n";
  ASSERT_EQ(exact.size(), kMaxBundleFile);
  const std::string exact_path = write("exact.pem", exact);
  EXPECT_TRUE(trust_roots(settings, reference_to(exact_path, exact)));
  const std::string over = "#" + exact;
  const std::string over_path = write("over.pem", over);
  EXPECT_EQ(trust_roots(settings, reference_to(over_path, over)).error(), kTrustUnavailable);
}

TEST_F(ChildCaFiles, BundlePathThatIsNoRegularFileFailsWithoutBlocking) {
  const auto settings = system_trusts({1});
  const std::string fifo = (dir_ / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = (dir_ / "link").string();
  const std::string target = write("target.pem", certificate(2).pem);
  fs::create_symlink(target, link);
  const std::string digest = *sha256_hex("");
  const auto started = std::chrono::steady_clock::now();
  for (const std::string& path : {fifo, dir_.string(), std::string("/dev/null"), (dir_ / "missing").string()}) {
    EXPECT_EQ(trust_roots(settings, PublicCaBundleReference{path, digest}).error(), kTrustUnavailable) << path;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  // A link to a regular file is followed.
  EXPECT_TRUE(trust_roots(settings, reference_to(link, certificate(2).pem)));
}

TEST_F(ChildCaFiles, WriteBundleIsExclusiveAndReadOnly) {
  const std::string path = (dir_ / "public-ca-bundle.pem").string();
  auto text = bundle(system_trusts({1, 2}), std::nullopt);
  ASSERT_TRUE(text);
  ASSERT_TRUE(write_bundle(path, *text));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0444u);
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), *text);

  EXPECT_EQ(write_bundle(path, "other").error(), kTrustUnavailable);
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(static_cast<std::size_t>(info.st_size), text->size());

  // A link in the final place is never written through.
  const std::string link = (dir_ / "link.pem").string();
  fs::create_symlink(dir_ / "elsewhere.pem", link);
  EXPECT_FALSE(write_bundle(link, *text));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere.pem"));

  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  if (::geteuid() != 0) {
    EXPECT_FALSE(write_bundle((dir_ / "denied.pem").string(), *text));
  }
}

std::size_t store_size(const SharedClientConfig& config) {
  return static_cast<std::size_t>(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(config->context()))));
}

TEST(ChildCaTrust, InspectedBundleEndsWithTheAuthorityWhichTheProxyNeverTrusts) {
  const auto settings = system_trusts({1, 2});
  auto inspected = inspection_trust(settings, std::nullopt, certificate(9).pem);
  ASSERT_TRUE(inspected);
  auto read = certificates(inspected->bundle);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 3u);
  EXPECT_EQ(read->back(), certificate(9).der);
  EXPECT_TRUE(inspected->bundle.ends_with(certificate(9).pem));
  EXPECT_EQ(store_size(inspected->client), 2u);

  EXPECT_EQ(inspection_trust(settings, std::nullopt, "not pem").error(), kTrustUnavailable);
  EXPECT_EQ(inspection_trust(settings, std::nullopt, UnavailableAuthorityCertificate{}).error(),
            "terminal_network_vault_unavailable");

  auto upstream = upstream_trust(settings, std::nullopt);
  ASSERT_TRUE(upstream);
  EXPECT_EQ(store_size(*upstream), 2u);
  EXPECT_EQ(SSL_CTX_get_min_proto_version((*upstream)->context()), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version((*upstream)->context()), TLS1_3_VERSION);
  EXPECT_EQ(SSL_CTX_get_verify_mode((*upstream)->context()), SSL_VERIFY_PEER);
}

TEST(ChildCaTrust, LinuxSettingsTrustTheCaCertificatesBundle) {
  CaCertificatesTrustSettings missing("/nonexistent/ca-certificates.crt");
  EXPECT_FALSE(missing.certificates(TrustDomain::system));
  EXPECT_TRUE(missing.certificates(TrustDomain::user)->empty());
  EXPECT_TRUE(missing.certificates(TrustDomain::admin)->empty());
  EXPECT_FALSE(trust_roots(missing, std::nullopt));

  CaCertificatesTrustSettings system;
  if (!fs::exists(CaCertificatesTrustSettings::kDefaultBundle)) GTEST_SKIP() << "no ca-certificates bundle";
  auto roots = trust_roots(system, std::nullopt);
  ASSERT_TRUE(roots);
  EXPECT_GT(roots->size(), 10u);
  EXPECT_TRUE(upstream_trust(system, std::nullopt));
}

}  // namespace
}  // namespace kelto::child_ca
