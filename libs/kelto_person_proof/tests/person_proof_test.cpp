#include "kelto_person_proof/person_proof.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <array>
#include <thread>

#include "kelto_core/json.hpp"

namespace kelto::person_proof {
namespace {

constexpr std::int64_t kNow = 1'700'000'000'000;
const std::string kAudience = "audience_0123456789abcdefABCDEF";

PersonProofRequest approval_request() {
  return {"approval.resolve", "POST", "/api/approvals/resolve", "b=2&a=1",
          body_digest(std::string_view(R"({"request_id":"r1","approved":true})"))};
}

PersonSigner fixed_signer() {
  std::array<std::uint8_t, 32> scalar{};
  scalar[31] = 7;
  scalar[0] = 0x11;
  return PersonSigner::from_signing_key(scalar, std::string(kDesktopPrincipal)).value();
}

PersonProofVerifier verifier_for(const PersonSigner& signer) {
  return PersonProofVerifier::create(kAudience, {signer.person_key()}).value();
}

std::string signed_at(const PersonSigner& signer, const PersonProofRequest& request,
                      std::int64_t time = kNow, std::string nonce = "nonce_0123456789abcdef") {
  return signer.sign(kAudience, request, static_cast<std::uint64_t>(time), nonce).value();
}

// Replaces the part of a header that starts with `prefix`.
std::string with_part(std::string header, std::string_view prefix, std::string_view value) {
  auto start = header.find(prefix);
  auto end = header.find(';', start);
  header.replace(start, end == std::string::npos ? std::string::npos : end - start,
                 std::string(prefix) + std::string(value));
  return header;
}

std::vector<std::uint8_t> b64url(std::string_view text) {
  std::string standard(text);
  for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (standard.size() % 4 != 0) standard.push_back('=');
  std::vector<std::uint8_t> out(standard.size());
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(standard.data()),
                          static_cast<int>(standard.size()));
  out.resize(static_cast<std::size_t>(n) - (text.size() % 4 == 2 ? 2 : text.size() % 4 == 3 ? 1 : 0));
  return out;
}

TEST(PersonProofRequest, ValidatesFieldsInOrder) {
  struct Case {
    PersonProofRequest request;
    std::string field;
  };
  const std::string digest(64, 'a');
  const std::vector<Case> cases = {
      {{"Approval.resolve", "POST", "/x", "", digest}, "operation"},
      {{"", "POST", "/x", "", digest}, "operation"},
      {{std::string(65, 'a'), "POST", "/x", "", digest}, "operation"},
      {{"a", "post", "/x", "", digest}, "method"},
      {{"a", std::string(17, 'A'), "/x", "", digest}, "method"},
      {{"a", "GET", "x", "", digest}, "path"},
      {{"a", "GET", "/a b", "", digest}, "path"},
      {{"a", "GET", "/" + std::string(2048, 'p'), "", digest}, "path"},
      {{"a", "GET", "/x", "a=\x7f", digest}, "query"},
      {{"a", "GET", "/x", std::string(4097, 'q'), digest}, "query"},
      {{"a", "GET", "/x", "", std::string(64, 'A')}, "body_sha256"},
      {{"a", "GET", "/x", "", std::string(63, 'a')}, "body_sha256"},
      // The operation is checked before everything else.
      {{"A", "get", "x", "", ""}, "operation"},
  };
  for (const auto& c : cases) {
    auto result = c.request.validate();
    ASSERT_FALSE(result) << c.field;
    EXPECT_EQ(result.error(), (ProofError{ProofError::Kind::invalid_field, c.field}));
  }
  EXPECT_TRUE((PersonProofRequest{"a", "GET", "/", "", digest}.validate()));
  EXPECT_TRUE((PersonProofRequest{"a", "GET", "/" + std::string(2047, 'p'), std::string(4096, 'q'),
                                  digest}
                   .validate()));
}

TEST(PersonProof, TextForms) {
  EXPECT_EQ(body_digest(std::string_view()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(canonical_query("b=2&a=1"), "a=1&b=2");
  EXPECT_EQ(canonical_query("a=1&&b=2"), "a=1&b=2");
  EXPECT_EQ(canonical_query("&&"), "");
  EXPECT_EQ(canonical_query(""), "");
  EXPECT_TRUE(is_audience(std::string(16, 'a')));
  EXPECT_FALSE(is_audience(std::string(15, 'a')));
  EXPECT_FALSE(is_audience(std::string(65, 'a')));
  EXPECT_FALSE(is_token("abcdefghijklmnop="));
  EXPECT_TRUE(is_person_operation("approval.resolve"));
  EXPECT_TRUE(is_person_operation("command_boundary.windows_setup"));
  EXPECT_FALSE(is_person_operation("approval.resolvex"));
  EXPECT_FALSE(is_person_operation("Approval.resolve"));
  auto audience = new_audience().value();
  EXPECT_EQ(audience.size(), 32u);
  EXPECT_TRUE(is_audience(audience));
  EXPECT_NE(audience, new_audience().value());
  EXPECT_EQ(random_token(18).value().size(), 24u);

  auto request = approval_request();
  EXPECT_EQ(signing_message("aud", "kid", request, 12, "n"),
            "JWFPK-WDSEKW-UBHRL-E6\naud\nkid\napproval.resolve\nPOST\n/api/approvals/resolve\na=1&b=2\n" +
                request.body_sha256 + "\n12\nn");
}

TEST(PersonSigner, KeyIdentityAndPublicKeysValue) {
  auto signer = fixed_signer();
  EXPECT_EQ(signer.public_key_b64url().size(), 87u);
  auto point = b64url(signer.public_key_b64url());
  ASSERT_EQ(point.size(), 65u);
  EXPECT_EQ(point[0], 0x04);
  EXPECT_EQ(signer.key_id(), body_digest(std::span<const std::uint8_t>(point)).substr(0, 16));
  // The same scalar gives the same key; a generated one differs.
  EXPECT_EQ(fixed_signer().key_id(), signer.key_id());
  auto generated = PersonSigner::generate("person:desktop").value();
  EXPECT_NE(generated.key_id(), signer.key_id());

  const PersonSigner* signers[] = {&signer};
  auto value = public_keys_environment_value(kAudience, signers);
  EXPECT_EQ(value, R"({"audience":")" + kAudience + R"(","keys":[{"key_id":")" + signer.key_id() +
                       R"(","principal":"person:desktop","public_key":")" +
                       signer.public_key_b64url() + R"("}]})");

  std::array<std::uint8_t, 32> zero{};
  EXPECT_FALSE(PersonSigner::from_signing_key(zero, "p"));
}

// The signature verifies with OpenSSL alone over the message rebuilt from
// the header, so a peer that follows the header format can check it.
TEST(PersonSigner, SignatureVerifiesIndependently) {
  auto signer = fixed_signer();
  auto request = approval_request();
  auto header = signed_at(signer, request);
  EXPECT_TRUE(header.starts_with("v1;key=" + signer.key_id() + ";aud=" + kAudience +
                                 ";op=approval.resolve;ts=1700000000000;nonce=nonce_0123456789abcdef;sig="));
  auto sig = b64url(header.substr(header.find(";sig=") + 5));
  ASSERT_EQ(sig.size(), 64u);

  auto point = b64url(signer.public_key_b64url());
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  ASSERT_EQ(EVP_PKEY_fromdata_init(pctx), 1);
  ASSERT_EQ(EVP_PKEY_fromdata(pctx, &key, EVP_PKEY_PUBLIC_KEY, params), 1);
  ECDSA_SIG* ecdsa = ECDSA_SIG_new();
  ECDSA_SIG_set0(ecdsa, BN_bin2bn(sig.data(), 32, nullptr), BN_bin2bn(sig.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int der_length = i2d_ECDSA_SIG(ecdsa, &der);
  std::string message = signing_message(kAudience, signer.key_id(), request, 1'700'000'000'000,
                                        "nonce_0123456789abcdef");
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key), 1);
  EXPECT_EQ(EVP_DigestVerify(md, der, static_cast<std::size_t>(der_length),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()),
            1);
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  ECDSA_SIG_free(ecdsa);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(pctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
}

TEST(PersonSigner, RefusesInvalidInputBeforeSigning) {
  auto signer = fixed_signer();
  auto request = approval_request();
  EXPECT_EQ(signer.sign("short", request, 1, "nonce_0123456789abcdef").error().field, "audience");
  EXPECT_EQ(signer.sign(kAudience, request, 1, "n").error().field, "nonce");
  request.method = "post";
  EXPECT_EQ(signer.sign(kAudience, request, 1, "nonce_0123456789abcdef").error().field, "method");
  EXPECT_EQ(signer.sign_now(kAudience, request).error().field, "method");
}

TEST(PersonProofVerifier, AcceptsOnceThenRefusesReplay) {
  auto signer = fixed_signer();
  auto verifier = verifier_for(signer);
  auto header = signed_at(signer, approval_request());
  auto first = verifier.verify_at(header, approval_request(), kNow);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->principal, "person:desktop");
  EXPECT_EQ(first->key_id, signer.key_id());
  EXPECT_EQ(first->operation, "approval.resolve");
  EXPECT_EQ(verifier.verify_at(header, approval_request(), kNow).error(), "person_proof_replayed");
  // A nonce is forgotten only after twice the window, when the header has
  // long expired.
  EXPECT_EQ(verifier.verify_at(header, approval_request(), kNow + 60'001).error(), "person_proof_expired");
}

TEST(PersonProofVerifier, ChecksScopeTimeAndSignature) {
  auto signer = fixed_signer();
  auto request = approval_request();
  auto header = signed_at(signer, request);
  struct Case {
    std::string name;
    std::optional<std::string> header;
    PersonProofRequest request;
    std::int64_t now;
    std::string code;
  };
  auto other = [&](auto change) {
    auto copy = request;
    change(copy);
    return copy;
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, request, kNow, "person_proof_required"},
      {"empty", std::string(), request, kNow, "person_proof_required"},
      {"operation", header, other([](auto& r) { r.operation = "plan_review.resolve"; }), kNow,
       "person_proof_scope_mismatch"},
      {"audience", with_part(header, "aud=", "another_audience_0123"), request, kNow,
       "person_proof_scope_mismatch"},
      {"path", header, other([](auto& r) { r.path = "/api/other"; }), kNow, "person_proof_invalid"},
      {"method", header, other([](auto& r) { r.method = "PUT"; }), kNow, "person_proof_invalid"},
      {"query", header, other([](auto& r) { r.query = "a=1"; }), kNow, "person_proof_invalid"},
      {"digest", header, other([](auto& r) { r.body_sha256 = std::string(64, '0'); }), kNow,
       "person_proof_invalid"},
      {"invalid request", header, other([](auto& r) { r.path = "x"; }), kNow, "person_proof_invalid"},
      {"unknown key", with_part(header, "key=", "0123456789abcdef"), request, kNow,
       "person_proof_invalid"},
      {"upper-case key id", with_part(header, "key=", "0123456789ABCDEF"), request, kNow,
       "person_proof_invalid"},
      {"too late", header, request, kNow + 30'001, "person_proof_expired"},
      {"too early", header, request, kNow - 30'001, "person_proof_expired"},
      {"seventeen digits", with_part(header, "ts=", "17000000000000000"), request, kNow,
       "person_proof_invalid"},
      {"other nonce", with_part(header, "nonce=", "nonce_0123456789abcdeX"), request, kNow,
       "person_proof_invalid"},
      {"short signature", header.substr(0, header.size() - 1), request, kNow, "person_proof_invalid"},
      {"eighth part", header + ";x=1", request, kNow, "person_proof_invalid"},
      {"not v1", "v2" + header.substr(2), request, kNow, "person_proof_invalid"},
      {"zero signature", with_part(header, "sig=", std::string(86, 'A')), request, kNow,
       "person_proof_invalid"},
  };
  for (const auto& c : cases) {
    auto verifier = verifier_for(signer);
    auto result = c.header ? verifier.verify_at(std::string_view(*c.header), c.request, c.now)
                           : verifier.verify_at(std::nullopt, c.request, c.now);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.code) << c.name;
  }

  // Parts in another order.
  auto key_part = header.substr(header.find(";key="), header.find(";aud=") - header.find(";key="));
  auto aud_part = header.substr(header.find(";aud="), header.find(";op=") - header.find(";aud="));
  auto swapped = "v1" + aud_part + key_part + header.substr(header.find(";op="));
  EXPECT_EQ(verifier_for(signer).verify_at(swapped, request, kNow).error(), "person_proof_invalid");
}

TEST(PersonProofVerifier, WindowEdgesWhiteSpaceAndCanonicalQuery) {
  auto signer = fixed_signer();
  auto request = approval_request();
  EXPECT_TRUE(verifier_for(signer).verify_at(signed_at(signer, request, kNow - 30'000), request, kNow));
  EXPECT_TRUE(verifier_for(signer).verify_at(signed_at(signer, request, kNow + 30'000), request, kNow));
  EXPECT_TRUE(verifier_for(signer).verify_at("  " + signed_at(signer, request) + "\n", request, kNow));
  auto reordered = request;
  reordered.query = "a=1&&b=2";
  EXPECT_TRUE(verifier_for(signer).verify_at(signed_at(signer, request), reordered, kNow));
}

TEST(PersonProofVerifier, CreationAndNonceMemoryLimits) {
  auto signer = fixed_signer();
  EXPECT_EQ(PersonProofVerifier::create(std::string(15, 'a'), {signer.person_key()}).error().field,
            "audience");
  EXPECT_EQ(PersonProofVerifier::create(kAudience, {}).error().field, "keys");

  constexpr std::size_t kCapacity = 64;
  auto verifier = PersonProofVerifier::create(kAudience, {signer.person_key()}, kCapacity).value();
  auto request = approval_request();
  for (std::size_t i = 0; i < kCapacity; ++i) {
    std::string nonce = "nonce_" + std::to_string(1'000'000'000'000 + i);
    ASSERT_TRUE(verifier.verify_at(signed_at(signer, request, kNow, nonce), request, kNow)) << i;
  }
  EXPECT_EQ(verifier.verify_at(signed_at(signer, request, kNow, "nonce_overflowing_memory"), request, kNow)
                .error(),
            "person_proof_unavailable");
  // Entries older than twice the window make room again.
  EXPECT_TRUE(verifier.verify_at(signed_at(signer, request, kNow + 60'001, "nonce_overflowing_memory"),
                                 request, kNow + 60'001));
}

TEST(PersonProofVerifier, SharedBetweenThreadsAcceptsEachNonceOnce) {
  auto signer = fixed_signer();
  auto verifier = verifier_for(signer);
  auto request = approval_request();
  auto header = signed_at(signer, request);
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (verifier.verify_at(header, request, kNow)) ++accepted;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 1);
}

}  // namespace
}  // namespace kelto::person_proof
