// Inspected TLS end to end: the command trusts its session's bundle (the
// roots, then the authority), the proxy ends the command's TLS with the
// authority's leaf, checks the one request, injects the saved token the
// test scripts, and verifies the real origin against the trust roots and
// the user's own bundle, which holds the origins' test root. Reflections
// of the token come back redacted.

#include <gtest/gtest.h>

#include <fstream>

#include "kelto_core/sha256.hpp"
#include "kelto_test_support/test_command_ca.hpp"
#include "proxy_fixture.hpp"

namespace kelto::network_proxy::e2e {
namespace {

using test_support::TestCommandNetworkCa;

constexpr std::string_view kToken = "tok-SECRET-e2e";

struct Inspected {
  std::shared_ptr<TestCommandNetworkCa> authority;
  network_inspection::SharedCommandInspection inspection;
  std::string bundle_path;  // what the command is told to trust
};

Inspected inspect(ProxyNetwork& network, bool with_user_bundle, const std::string& name) {
  Inspected out;
  out.authority = TestCommandNetworkCa::make({{"tls.test", 443}});
  out.authority->script_tokens({{"PLACEHOLDER", std::string(kToken), {}}});
  std::optional<child_ca::PublicCaBundleReference> bundle;
  if (with_user_bundle) {
    bundle = child_ca::PublicCaBundleReference{.path = network.origins().root_certificate().string(),
                                               .sha256 = network.origins().root_sha256()};
  }
  // The system's one root issued nothing here: only the user's bundle can
  // make the origins trusted.
  static const test_support::TestRoot unrelated("Unrelated system root");
  out.inspection = test_support::test_inspection(out.authority, {&unrelated}, bundle);
  out.bundle_path = (network.origins().dir() / (name + "-bundle.pem")).string();
  std::ofstream(out.bundle_path) << out.inspection->trust_bundle();
  return out;
}

TEST(Inspection, TokensInjectedRequestsCheckedOriginsVerified) {
  KELTO_START_PROXY_NETWORK(network);
  const Inspected trusted = inspect(network, true, "trusted");
  ASSERT_TRUE(trusted.inspection);
  auto rules = policy(NetworkDecision::deny, {rule("tls.test", 443, NetworkDecision::allow)});
  rules.request_rules = {{.host = "tls.test", .port = 443, .methods = {"GET"}, .path_prefixes = {"/echo", "/auth"},
                          .query = {}, .headers = {}}};
  const auto curl_args = [&](std::string path) {
    return [path, bundle = trusted.bundle_path](const std::string& p) {
      return std::vector<std::string>{"-x",        "http://" + p, "--cacert", bundle, "-H",
                                      "Authorization: Bearer PLACEHOLDER", "https://tls.test" + path};
    };
  };

  // The origin got the token itself...
  const auto digest = network.run({.policy = rules, .args = curl_args("/auth-digest"), .command_id = "digest",
                                   .inspection = trusted.inspection});
  EXPECT_EQ(digest.curl.status, 0) << digest.curl.err;
  EXPECT_EQ(digest.curl.out, sha256_hex("Bearer " + std::string(kToken)).value());
  EXPECT_EQ(digest.failures, std::vector<std::string>{});

  // ...and the command sees only a redacted reflection of it.
  const auto echoed = network.run({.policy = rules, .args = curl_args("/echo"), .command_id = "echo",
                                   .inspection = trusted.inspection});
  EXPECT_EQ(echoed.curl.status, 0) << echoed.curl.err;
  EXPECT_EQ(echoed.curl.out.find(kToken), std::string::npos);
  EXPECT_NE(echoed.curl.out.find("GET /echo HTTP/1.1"), std::string::npos) << echoed.curl.out;
  EXPECT_NE(echoed.curl.out.find("Bearer " + std::string(kToken.size(), '*')), std::string::npos) << echoed.curl.out;
  const auto calls = trusted.authority->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].host, "tls.test");
  EXPECT_EQ(calls[1].target, "/echo");

  // A request the rules refuse never reaches the origin.
  const auto seen = network.origins().log().size();
  const auto refused = network.run({.policy = rules, .args = curl_args("/other"), .command_id = "refused",
                                    .inspection = trusted.inspection});
  EXPECT_NE(refused.curl.status, 0);
  EXPECT_EQ(refused.failures, std::vector<std::string>{"command_network_request_denied"});
  EXPECT_EQ(network.origins().log().size(), seen);

  // Without the user's bundle the origin cannot be verified.
  const Inspected untrusted = inspect(network, false, "untrusted");
  ASSERT_TRUE(untrusted.inspection);
  const auto unverified = network.run(
      {.policy = rules,
       .args = [&](const std::string& p) {
         return std::vector<std::string>{"-x", "http://" + p, "--cacert", untrusted.bundle_path,
                                         "https://tls.test/echo"};
       },
       .command_id = "unverified",
       .inspection = untrusted.inspection});
  EXPECT_NE(unverified.curl.status, 0);
  EXPECT_EQ(unverified.failures, std::vector<std::string>{"command_network_trust_unavailable"});
}

}  // namespace
}  // namespace kelto::network_proxy::e2e
