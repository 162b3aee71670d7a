#include <gtest/gtest.h>

#include <algorithm>

#include "manual_clock.hpp"
#include "standin.hpp"
#include "runtime/credentials/vault/vault_session.hpp"

namespace kelto::credentials::vault {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;
using testing::StandIn;

class VaultSessionTest : public ::testing::Test {
 protected:
  bool live(const std::string& accessor) {
    auto live = store.live_accessors();
    return std::find(live.begin(), live.end(), accessor) != live.end();
  }
  std::size_t sent(std::string_view path) { return store.requests_to(path).size(); }

  StandIn store;
};

TEST_F(VaultSessionTest, UnwrapsOnlyTheExpectedGrant) {
  struct Case {
    const char* name;
    const char* grant;
    const char* code;     // null: a session
    bool unwrapped;       // an unwrap request was sent
    bool token_kept;      // the obtained token is still live afterwards
  };
  const Case cases[] = {
      {"the role's grant", "{}", nullptr, true, true},
      {"wrapped for 60 s", R"({"creation_ttl":60})", nullptr, true, true},
      {"wrapped for 61 s", R"({"creation_ttl":61})", "credential_vault_grant_invalid", false, true},
      {"another role", R"({"creation_path":"auth/token/create/other"})", "credential_vault_grant_invalid", false,
       true},
      {"wrapping ttl 0", R"({"wrap_lookup_ttl":0})", "credential_vault_grant_invalid", false, true},
      {"wrapping ttl given", R"({"wrap_lookup_ttl":30})", nullptr, true, true},
      {"an extra policy", R"({"policies":["kelto-native-credentials-v1","default"]})",
       "credential_vault_grant_invalid", true, false},
      {"another policy", R"({"policies":["default"]})", "credential_vault_grant_invalid", true, false},
      {"lease 301", R"({"lease_duration":301})", "credential_vault_grant_invalid", true, false},
      {"lease 0", R"({"lease_duration":0})", "credential_vault_grant_invalid", true, false},
      {"not renewable", R"({"renewable":false})", "credential_vault_grant_invalid", true, false},
      {"period 299", R"({"period":299})", "credential_vault_grant_invalid", true, false},
      {"period 301", R"({"period":301})", "credential_vault_grant_invalid", true, false},
      {"no period", R"({"period":null})", "credential_vault_grant_invalid", true, false},
      {"looked-up ttl 0", R"({"lookup_ttl":0})", "credential_vault_grant_invalid", true, false},
      {"looked-up ttl 300", R"({"lookup_ttl":300})", nullptr, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store.clear_requests();
    auto minted = store.mint(c.grant);
    auto session = VaultSession::unwrap(store.endpoint(), minted.wrapping_token);
    if (c.code == nullptr) {
      EXPECT_TRUE(session) << session.error();
    } else {
      ASSERT_FALSE(session);
      EXPECT_EQ(session.error(), c.code);
    }
    EXPECT_EQ(sent("/v1/sys/wrapping/unwrap") == 1, c.unwrapped);
    if (c.unwrapped) {
      EXPECT_EQ(live(minted.accessor), c.token_kept);
    }
  }
}

TEST_F(VaultSessionTest, RefusesBeforeLookingWhenEndpointOrWrappingTokenIsBad) {
  auto bad_endpoint = VaultSession::unwrap("http://localhost:" + std::to_string(store.port()) + "/", "");
  ASSERT_FALSE(bad_endpoint);
  EXPECT_EQ(bad_endpoint.error(), "credential_vault_endpoint_invalid");
  for (std::string token : {std::string(), std::string(4097, 'w'), std::string("two words")}) {
    auto session = VaultSession::unwrap(store.endpoint(), token);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), "credential_vault_request_invalid");
  }
  EXPECT_TRUE(store.requests().empty());
}

TEST_F(VaultSessionTest, AGrantIsUnwrappedOnce) {
  auto minted = store.mint();
  ASSERT_TRUE(VaultSession::unwrap(store.endpoint(), minted.wrapping_token));
  auto again = VaultSession::unwrap(store.endpoint(), minted.wrapping_token);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "credential_vault_version_conflict");  // the store's 400, passed on
}

TEST_F(VaultSessionTest, NoEntropyRevokesTheNewToken) {
  auto minted = store.mint();
  SessionOptions options;
  options.entropy = [](std::span<std::uint8_t>) { return false; };
  auto session = VaultSession::unwrap(store.endpoint(), minted.wrapping_token, options);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), "credential_owner_unavailable");
  EXPECT_FALSE(live(minted.accessor));
}

TEST_F(VaultSessionTest, RenewsEveryMinuteUntilTheLeaseEnds) {
  ManualClock clock;
  auto session = store.open_session(clock.options());
  const auto start = clock.now();
  EXPECT_EQ(session.renew_at() - start, 60s);
  EXPECT_EQ(session.expires_at() - start, 300s);

  store.clear_requests();
  clock.advance(59s);
  ASSERT_TRUE(session.renew_if_due());
  EXPECT_EQ(sent("renew-self"), 0u);

  clock.advance(1s);
  ASSERT_TRUE(session.renew_if_due());
  EXPECT_EQ(sent("renew-self"), 1u);
  EXPECT_EQ(session.renew_at() - clock.now(), 60s);
  EXPECT_EQ(session.expires_at() - clock.now(), 300s);

  // A failed renewal leaves the session due; the next call renews.
  clock.advance(60s);
  const auto due = session.renew_at();
  store.fault("POST", "/v1/auth/token/renew-self", R"({"status":503})");
  auto failed = session.renew_if_due();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "credential_vault_unavailable");
  EXPECT_EQ(session.renew_at(), due);
  ASSERT_TRUE(session.renew_if_due());
  EXPECT_GT(session.renew_at(), due);

  // A renewal whose lease is out of range ends the session's renewals.
  clock.advance(60s);
  store.fault("POST", "/v1/auth/token/renew-self",
              R"({"status":200,"body":"{\"auth\":{\"lease_duration\":0,\"renewable\":true}}"})");
  auto zero = session.renew_if_due();
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), "credential_vault_session_expired");

  // Past the lease nothing is sent.
  clock.advance(300s);
  store.clear_requests();
  auto expired = session.renew_if_due();
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error(), "credential_vault_session_expired");
  EXPECT_TRUE(store.requests().empty());
}

// A lease of a minute or less would only fall due as it expires and never be
// renewed; such leases renew at half their length.
TEST_F(VaultSessionTest, ShortLeasesRenewAtHalfTheirLength) {
  for (std::uint64_t lease : {60u, 30u, 1u}) {
    SCOPED_TRACE(lease);
    ManualClock clock;
    auto minted = store.mint(R"({"lookup_ttl":)" + std::to_string(lease) + R"(,"renew_lease":)" +
                             std::to_string(lease) + "}");
    auto session = VaultSession::unwrap(store.endpoint(), minted.wrapping_token, clock.options());
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(session->renew_at() - clock.now(), std::chrono::milliseconds(lease * 500));
    EXPECT_EQ(session->expires_at() - clock.now(), std::chrono::seconds(lease));
    store.clear_requests();
    clock.advance(std::chrono::milliseconds(lease * 500));
    ASSERT_TRUE(session->renew_if_due());
    EXPECT_EQ(sent("renew-self"), 1u);
    EXPECT_EQ(session->expires_at() - clock.now(), std::chrono::seconds(lease));
  }
}

TEST_F(VaultSessionTest, RevocationIsProvenByARefusedLookup) {
  auto minted = store.mint();
  auto session = VaultSession::unwrap(store.endpoint(), minted.wrapping_token);
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->revoke());
  EXPECT_FALSE(live(minted.accessor));
  auto after = session->metadata_exists("any/key");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "credential_vault_access_denied");
}

TEST_F(VaultSessionTest, RevocationThatCannotBeVerifiedFails) {
  struct Case {
    const char* name;
    const char* revoke_fault;  // null: revoked for real
    const char* lookup_fault;
    const char* code;
    bool looked_up;
  };
  const Case cases[] = {
      {"the store ignored it", R"({"status":204})", nullptr, "credential_vault_revocation_unverified", true},
      {"revoke answered 404", R"({"status":404})", nullptr, "credential_vault_revocation_unverified", true},
      {"lookup answered 404", nullptr, R"({"status":404})", "credential_vault_revocation_unverified", true},
      {"lookup never answered", nullptr, R"({"action":"close"})", "credential_vault_revocation_unverified", true},
      {"revoke failed", R"({"status":503})", nullptr, "credential_vault_unavailable", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = store.open_session();
    store.clear_requests();
    if (c.revoke_fault != nullptr) store.fault("POST", "/v1/auth/token/revoke-self", c.revoke_fault);
    if (c.lookup_fault != nullptr) store.fault("GET", "/v1/auth/token/lookup-self", c.lookup_fault);
    auto revoked = session.revoke();
    ASSERT_FALSE(revoked);
    EXPECT_EQ(revoked.error(), c.code);
    EXPECT_EQ(sent("lookup-self") == 1, c.looked_up);
  }
}

TEST_F(VaultSessionTest, AnExpiredSessionCanStillBeRevoked) {
  ManualClock clock;
  auto minted = store.mint();
  auto session = VaultSession::unwrap(store.endpoint(), minted.wrapping_token, clock.options());
  ASSERT_TRUE(session);
  clock.advance(301s);
  EXPECT_FALSE(session->renew_if_due());
  EXPECT_TRUE(session->revoke());
  EXPECT_FALSE(live(minted.accessor));
}

}  // namespace
}  // namespace kelto::credentials::vault
