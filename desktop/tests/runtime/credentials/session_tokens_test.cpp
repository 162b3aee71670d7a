#include <gtest/gtest.h>

#include <algorithm>

#include "standin.hpp"
#include "runtime/credentials/command_network_tokens/base64.hpp"
#include "runtime/credentials/command_network_tokens/session_tokens.hpp"

namespace kelto::credentials::command_network_tokens {
namespace {

using testing::StandIn;

TEST(Base64, IsStrictAndPadded) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  EXPECT_EQ(base64_encode("\xff\xfe"), "//4=");
  for (const char* text : {"", "Zg==", "Zm8=", "Zm9v", "//4=", "Zm9vYmFy"}) {
    auto decoded = base64_decode(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(base64_encode(*decoded), text);
  }
  for (const char* text : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "====", "Zg==Zg==", "Zm-v", "Zm_v", "Zm9v\n",
                           " Zm9v", "Zg=a"}) {
    EXPECT_FALSE(base64_decode(text)) << text;
  }
}

// A catalog held in memory, counting its reads.
class MemoryCatalogs final : public ProviderCatalogs {
 public:
  Result<CatalogRead> read(vault::VaultSession&, const CredentialOwner&) override {
    ++reads;
    CatalogRead copy;
    copy.version = current.version;
    for (const auto& p : current.providers) {
      copy.providers.push_back({p.provider_ref, p.version, p.configuration, p.token});
    }
    return copy;
  }
  CatalogRead current;
  int reads = 0;
};

// A destination's scope: inspected on its own host and port, allowing its
// methods under its path prefixes. A destination on host "uncompiled" does
// not compile.
class SimplePolicy final : public RequestPolicy {
 public:
  explicit SimplePolicy(TokenDestination destination) : destination_(std::move(destination)) {}
  bool requires_inspection(std::string_view host, std::uint16_t port) const override {
    return host == destination_.host && port == destination_.port;
  }
  bool allows(std::string_view host, std::uint16_t port, std::string_view method, std::string_view target,
              std::span<const Header> headers) const override {
    const bool method_ok = std::find(destination_.methods.begin(), destination_.methods.end(), method) !=
                           destination_.methods.end();
    const bool path_ok = std::any_of(destination_.path_prefixes.begin(), destination_.path_prefixes.end(),
                                     [&](const std::string& p) { return target.starts_with(p); });
    return headers.empty() && requires_inspection(host, port) && method_ok && path_ok;
  }

 private:
  TokenDestination destination_;
};

class SimpleScopes final : public DestinationScopes {
 public:
  Result<std::unique_ptr<RequestPolicy>> scope(const TokenDestination& destination) override {
    if (destination.host == "uncompiled") return fail("credential_request_invalid");
    return std::unique_ptr<RequestPolicy>(std::make_unique<SimplePolicy>(destination));
  }
};

ProviderRecord provider(char ref, TokenProviderKind kind, std::vector<TokenAuthMethod> methods, std::string token,
                        std::optional<std::string> header = std::nullopt,
                        std::optional<std::string> prefix = std::nullopt) {
  TokenProviderConfiguration configuration;
  configuration.kind = kind;
  configuration.label = std::string("provider ") + ref;
  configuration.destinations = {{"uncompiled", 443, {"/"}, {"GET"}},
                                {"api.example.test", 443, {"/repos/"}, {"GET", "POST"}}};
  configuration.auth_methods = std::move(methods);
  configuration.header_name = std::move(header);
  configuration.value_prefix = std::move(prefix);
  return {std::string(64, ref), 3, configuration, Secret::from(token).value()};
}

class SessionTokensTest : public ::testing::Test {
 protected:
  SessionTokensTest() {
    catalogs.current.version = 7;
    catalogs.current.providers.push_back(provider('a', TokenProviderKind::github,
                                                  {TokenAuthMethod::bearer, TokenAuthMethod::token,
                                                   TokenAuthMethod::basic},
                                                  "saved-a"));
    catalogs.current.providers.push_back(
        provider('b', TokenProviderKind::custom, {TokenAuthMethod::header}, "saved-b", "x-api-key", "Key "));
    catalogs.current.providers.push_back(
        provider('c', TokenProviderKind::custom, {TokenAuthMethod::token}, "saved-c"));
  }

  SessionTokens read() {
    auto tokens = SessionTokens::read(session, owner, services);
    if (!tokens) throw std::runtime_error(tokens.error().code());
    return std::move(*tokens);
  }

  StandIn store;
  vault::VaultSession session = store.open_session();
  CredentialOwner owner{"profile", "account", "tenant", "workspace"};
  MemoryCatalogs catalogs;
  SimpleScopes scopes;
  TokenServices services{catalogs, scopes};
};

TEST_F(SessionTokensTest, EveryReadDrawsNewPlaceholders) {
  auto first = read();
  auto second = read();
  ASSERT_EQ(first.bindings().size(), 3u);
  EXPECT_EQ(first.version(), 7u);
  const auto& github = first.bindings()[0].placeholder;
  EXPECT_EQ(github.size(), 75u);
  EXPECT_TRUE(github.starts_with("github_pat_"));
  EXPECT_EQ(first.bindings()[1].placeholder.size(), 82u);
  EXPECT_TRUE(first.bindings()[1].placeholder.starts_with("kelto_placeholder_"));
  EXPECT_NE(first.bindings()[0].placeholder, second.bindings()[0].placeholder);

  services.entropy = [](std::span<std::uint8_t>) { return false; };
  auto no_entropy = SessionTokens::read(session, owner, services);
  ASSERT_FALSE(no_entropy);
  EXPECT_EQ(no_entropy.error(), "credential_entropy_unavailable");
}

TEST_F(SessionTokensTest, ConfirmationComparesTheCatalogVersion) {
  auto tokens = read();
  EXPECT_TRUE(tokens.confirm_current(session, owner, services));
  catalogs.current.version = 8;
  EXPECT_EQ(tokens.confirm_current(session, owner, services).error(), "command_network_vault_unavailable");
}

TEST_F(SessionTokensTest, InjectsOnlyWhereTheProviderAllows) {
  auto tokens = read();
  const std::string a = tokens.bindings()[0].placeholder;
  const std::string b = tokens.bindings()[1].placeholder;
  const std::string c = tokens.bindings()[2].placeholder;
  auto basic = [](std::string_view text) { return "Basic " + base64_encode(text); };
  struct Case {
    const char* name;
    std::vector<Header> headers;
    std::string outcome;  // "" nothing injected, "denied", else the new value of the matched header
    std::string method = "GET";
    std::string host = "api.example.test";
  };
  const Case cases[] = {
      {"no placeholder", {{"authorization", "Bearer other"}, {"accept", "*/*"}}, ""},
      {"bearer", {{"accept", "*/*"}, {"authorization", "Bearer " + a}}, "Bearer saved-a"},
      {"bearer in capitals keeps its case", {{"authorization", "BEARER " + a}}, "BEARER saved-a"},
      {"token scheme", {{"authorization", "token " + a}}, "token saved-a"},
      {"bearer not allowed", {{"authorization", "Bearer " + c}}, "denied"},
      {"token allowed", {{"authorization", "Token " + c}}, "Token saved-c"},
      {"two spaces", {{"authorization", "Bearer  " + a}}, "denied"},
      {"something after", {{"authorization", "Bearer " + a + "x"}}, "denied"},
      {"other scheme", {{"authorization", "Digest " + a}}, "denied"},
      {"in a cookie", {{"cookie", "t=" + a}}, "denied"},
      {"basic password", {{"authorization", basic("me:" + a)}}, basic("me:saved-a")},
      {"basic user name", {{"authorization", basic(a + ":pw")}}, basic("saved-a:pw")},
      {"basic both", {{"authorization", basic(a + ":" + a)}}, "denied"},
      {"basic user holds more", {{"authorization", basic(a + "x:pw")}}, "denied"},
      {"basic without colon", {{"authorization", basic(a)}}, "denied"},
      {"basic not allowed", {{"authorization", basic("me:" + b)}}, "denied"},
      {"basic not base64", {{"authorization", "Basic %%%"}}, ""},
      {"own header", {{"x-api-key", "Key " + b}}, "Key saved-b"},
      {"own header without prefix", {{"x-api-key", b}}, "denied"},
      {"own header of another provider", {{"x-api-key", "Key " + a}}, "denied"},
      {"two authorization headers", {{"authorization", "Bearer " + a}, {"authorization", "Bearer x"}}, "denied"},
      {"two placeholders", {{"authorization", "Bearer " + a}, {"x-api-key", "Key " + b}}, "denied"},
      {"method outside the scope", {{"authorization", "Bearer " + a}}, "denied", "DELETE"},
      {"host outside the scope", {{"authorization", "Bearer " + a}}, "denied", "GET", "elsewhere.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto headers = c.headers;
    auto injected = tokens.inject(session, owner, c.host, 443, c.method, "/repos/x", headers, services);
    if (c.outcome == "denied") {
      ASSERT_FALSE(injected);
      EXPECT_EQ(injected.error(), "command_network_request_denied");
      EXPECT_EQ(headers, c.headers);
    } else if (c.outcome.empty()) {
      ASSERT_TRUE(injected) << injected.error();
      EXPECT_FALSE(*injected);
      EXPECT_EQ(headers, c.headers);
    } else {
      ASSERT_TRUE(injected && *injected) << (injected ? "nothing" : injected.error().code());
      const auto changed = std::find_if(headers.begin(), headers.end(), [&](const Header& h) {
        return h.second == c.outcome;
      });
      EXPECT_NE(changed, headers.end());
      const auto& texts = **injected;
      ASSERT_GE(texts.size(), 2u);
      EXPECT_EQ(texts[1].reveal(), c.outcome);
      EXPECT_EQ(texts.size(), c.outcome.starts_with("Basic ") ? 3u : 2u);
    }
  }
}

TEST_F(SessionTokensTest, NothingIsReadWithoutAPlaceholder) {
  auto tokens = read();
  const int before = catalogs.reads;
  std::vector<Header> none;
  EXPECT_TRUE(tokens.inject(session, owner, "api.example.test", 443, "GET", "/repos/x", none, services));
  std::vector<Header> plain{{"authorization", "Bearer mine"}};
  EXPECT_TRUE(tokens.inject(session, owner, "api.example.test", 443, "GET", "/repos/x", plain, services));
  EXPECT_EQ(catalogs.reads, before);
}

TEST_F(SessionTokensTest, TheSavedTokenMustStillMatchTheBinding) {
  auto tokens = read();
  const std::string a = tokens.bindings()[0].placeholder;
  auto inject = [&](std::string value) {
    std::vector<Header> headers{{"authorization", std::move(value)}};
    return tokens.inject(session, owner, "api.example.test", 443, "GET", "/repos/x", headers, services);
  };
  // A user name token with a colon cannot stand in Basic credentials.
  catalogs.current.providers[0].token = Secret::from(std::string_view("user:pass")).value();
  EXPECT_EQ(inject("Basic " + base64_encode(a + ":pw")).error(), "command_network_request_denied");
  EXPECT_TRUE(inject("Basic " + base64_encode("me:" + a)));

  catalogs.current.providers[0].configuration.label = "renamed";
  EXPECT_EQ(inject("Bearer " + a).error(), "command_network_vault_unavailable");
  catalogs.current.version = 8;
  EXPECT_EQ(inject("Bearer " + a).error(), "command_network_vault_unavailable");
}

TEST_F(SessionTokensTest, UnwiredSeamsInjectNothing) {
  UnwiredProviderCatalogs no_catalog;
  UnwiredDestinationScopes no_scopes;
  TokenServices unwired{no_catalog, no_scopes};
  EXPECT_EQ(SessionTokens::read(session, owner, unwired).error(), "command_network_vault_unavailable");

  auto tokens = read();
  TokenServices no_policy{catalogs, no_scopes};
  std::vector<Header> headers{{"authorization", "Bearer " + tokens.bindings()[0].placeholder}};
  EXPECT_EQ(tokens.inject(session, owner, "api.example.test", 443, "GET", "/repos/x", headers, no_policy).error(),
            "command_network_request_denied");
}

}  // namespace
}  // namespace kelto::credentials::command_network_tokens
