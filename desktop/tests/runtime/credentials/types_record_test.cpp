#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "credential_record_fixture.hpp"
#include "kelto_core/record.hpp"
#include "runtime/credentials/types/record.hpp"

namespace kelto::credentials {
namespace {

using testing::kOperationId;
using testing::kRecordId;
using testing::login_record;
using testing::record_owner;
using testing::rotation;

TEST(CredentialSecret, LimitsAndWipingOfRefusedText) {
  EXPECT_TRUE(Secret::from(std::string(4096, 's')));
  struct Case {
    const char* name;
    std::string text;
  };
  const Case refused[] = {{"4,097 bytes", std::string(4097, 's')},
                          {"empty", ""},
                          {"NUL byte", std::string("ab\0cd", 5)}};
  for (const auto& c : refused) {
    std::string text = c.text;
    const char* bytes = text.data();
    const std::size_t size = text.size();
    auto secret = Secret::from(text);
    ASSERT_FALSE(secret) << c.name;
    EXPECT_EQ(secret.error(), "credential_value_invalid");
    EXPECT_TRUE(text.empty());
    // The buffer is still the string's own: its old bytes must be zero.
    for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(bytes[i], '\0') << c.name;
  }
}

TEST(CredentialRecordRules, ValidationOrderAndRules) {
  struct Case {
    const char* name;
    std::function<void(CredentialRecord&, CredentialOwner&, std::string&)> change;
    const char* reason;  // nullptr: valid
  };
  const Case cases[] = {
      {"valid", [](auto&, auto&, auto&) {}, nullptr},
      {"without rotation and clean-up", [](auto& r, auto&, auto&) { r.rotation.reset(); }, nullptr},
      {"schema 2", [](auto& r, auto&, auto&) { r.schema_version = 2; }, "credential_record_invalid"},
      {"older consent version", [](auto& r, auto&, auto&) { r.consent_version = "2019-01-privacy-v1"; }, nullptr},
      {"padded consent version", [](auto& r, auto&, auto&) { r.consent_version = "v1 "; },
       "credential_record_invalid"},
      {"empty consent version", [](auto& r, auto&, auto&) { r.consent_version.clear(); },
       "credential_record_invalid"},
      {"upper-case id", [](auto& r, auto&, auto& ref) {
         r.credential_id = std::string(63, 'A') + "1";
         ref = r.credential_id;
       },
       "credential_record_invalid"},
      {"id differs by one character", [](auto& r, auto&, auto&) { r.credential_id.back() = '2'; },
       "credential_record_invalid"},
      {"generation 0", [](auto& r, auto&, auto&) { r.generation = 0; }, "credential_record_invalid"},
      {"binding revision 0", [](auto& r, auto&, auto&) { r.binding_revision = 0; }, "credential_record_invalid"},
      {"short operation id", [](auto& r, auto&, auto&) { r.operation_id.pop_back(); }, "credential_record_invalid"},
      {"label of 80 bytes", [](auto& r, auto&, auto&) { r.account_label = std::string(80, 'l'); }, nullptr},
      {"label of 81 bytes", [](auto& r, auto&, auto&) { r.account_label = std::string(81, 'l'); },
       "credential_record_invalid"},
      {"label with override", [](auto& r, auto&, auto&) { r.account_label = "Mail\xE2\x80\xAE"; },
       "credential_record_invalid"},
      {"label with trailing space", [](auto& r, auto&, auto&) { r.account_label = "Mail "; }, nullptr},
      {"empty label", [](auto& r, auto&, auto&) { r.account_label.clear(); }, "credential_record_invalid"},
      {"rotation with bad transaction", [](auto& r, auto&, auto&) { r.rotation->transaction_id = "x"; },
       "credential_record_invalid"},
      {"record of another owner", [](auto& r, auto&, auto&) { r.owner.tenant_id = "tenant-2"; },
       "credential_record_invalid"},
      {"invalid expected owner", [](auto&, auto& o, auto&) { o.workspace_id = " w"; }, "credential_owner_invalid"},
      {"invalid owner comes before invalid destination", [](auto& r, auto& o, auto&) {
         o.profile_id.clear();
         r.destination = Destination{GoogleDestination{"in_app:p", 2}};
       },
       "credential_owner_invalid"},
      {"invalid destination comes before the record rules", [](auto& r, auto&, auto&) {
         r.schema_version = 2;
         r.destination = Destination{GoogleDestination{"in_app:p", 2}};
       },
       "credential_destination_invalid"},
      {"imported website of the owner's profile", [](auto& r, auto&, auto&) {
         r.destination = Destination{ImportedWebsiteDestination{"https://example.com", "in_app:profile-1"}};
       },
       nullptr},
      {"imported website of another profile", [](auto& r, auto&, auto&) {
         r.destination = Destination{ImportedWebsiteDestination{"https://example.com", "in_app:profile-2"}};
       },
       "credential_destination_invalid"},
  };
  for (const auto& c : cases) {
    auto record = login_record();
    record.rotation = rotation();
    auto owner = record_owner();
    std::string reference = kRecordId;
    c.change(record, owner, reference);
    auto status = record.validate(owner, reference);
    if (c.reason == nullptr) {
      EXPECT_TRUE(status) << c.name << ": " << status.error();
    } else {
      ASSERT_FALSE(status) << c.name;
      EXPECT_EQ(status.error(), c.reason) << c.name;
    }
  }
}

TEST(CredentialRecordSummary, StatusFirstMatchWinsAndNoSecretIsShown) {
  struct Case {
    const char* name;
    std::function<void(CredentialRecord&)> change;
    const char* status;
  };
  const Case cases[] = {
      {"ready", [](auto&) {}, "ready"},
      {"clean-up pending beats revoked", [](auto& r) {
         r.cleanup_pending = true;
         r.enabled = false;
       },
       "cleanup_pending"},
      {"disabled with rotation", [](auto& r) {
         r.enabled = false;
         r.rotation = rotation();
       },
       "revoked"},
      {"rotation with attention", [](auto& r) {
         r.rotation = rotation(RotationPhase::candidate_verified);
         r.requires_attention = true;
       },
       "needs_reconciliation"},
      {"attention", [](auto& r) { r.requires_attention = true; }, "needs_attention"},
      {"imported", [](auto& r) {
         r.destination = Destination{ImportedWebsiteDestination{"https://example.com", "in_app:profile-1"}};
       },
       "needs_binding"},
  };
  for (const auto& c : cases) {
    auto record = login_record();
    c.change(record);
    EXPECT_EQ(record.summary(3).status, c.status) << c.name;
  }
  auto text = json::write(login_record().summary(7).to_value());
  EXPECT_EQ(text, R"({"accountLabel":"Work mail","accountRef":")" + kRecordId +
                      R"(","destinationLabel":"https://example.com","enabled":true,"status":"ready","version":7})");

  CredentialReceipt receipt{kOperationId, "completed", "credential_ready", "not_dispatched"};
  EXPECT_EQ(json::write(receipt.to_value()), R"({"dispatch_certainty":"not_dispatched","operation_id":")" +
                                                 kOperationId +
                                                 R"(","reason_code":"credential_ready","status":"completed"})");
  EXPECT_EQ(json::write(to_value(RotationPhase::release_may_have_happened)), R"("release_may_have_happened")");
}

TEST(CredentialRecordJson, WritesInOrderAndReadsBack) {
  auto record = login_record();
  record.rotation = rotation(RotationPhase::candidate_verified);
  record.cleanup_through = 4;
  const std::string text = json::write(record);
  const std::string expected_start =
      R"({"schema_version":1,"consent_version":"2026-11-privacy-v118","credential_id":")" + kRecordId +
      R"(","owner":{"profile_id":"profile-1","account_id":"account-1","tenant_id":"tenant-1",)"
      R"("workspace_id":"workspace-1"},"account_label":"Work mail","username":"alice@example.com",)"
      R"("password":"correct horse","destination":{"kind":"website","origin":"https://example.com",)"
      R"("browser_profile":"in_app:profile-1","flow_signature":"flow-1","receiver_path":"/login"},)"
      R"("binding_revision":1,"generation":1,"enabled":true,"requires_attention":false,"operation_id":")" +
      kOperationId + R"(","rotation":{"transaction_id":")" + testing::kTransactionId +
      R"(","phase":"candidate_verified","candidate":"new horse"},"cleanup_through":4})";
  EXPECT_EQ(text, expected_start);

  auto back = read_credential_record(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->rotation, record.rotation);
  EXPECT_EQ(back->cleanup_through, 4u);
  EXPECT_EQ(back->password, record.password);
  EXPECT_FALSE(back->cleanup_pending);
  EXPECT_TRUE(back->validate(record_owner(), kRecordId));

  auto plain = login_record();
  const std::string without = json::write(plain);
  EXPECT_NE(without.find(R"("rotation":null})"), std::string::npos);
  auto read_plain = read_credential_record(without);
  ASSERT_TRUE(read_plain) << read_plain.error();
  EXPECT_FALSE(read_plain->rotation);
  EXPECT_FALSE(read_plain->cleanup_through);
}

TEST(CredentialRecordJson, RefusesStrictlyAndWipesWhatItRead) {
  const std::string good = json::write(login_record());
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
    const char* reason;
  };
  const Case cases[] = {
      {"extra member", replace(R"("rotation":null})", R"("rotation":null,"note":"x"})"), "json_unknown_key"},
      {"repeated member", replace(R"("enabled":true)", R"("enabled":true,"enabled":true)"), "json_duplicate_key"},
      {"missing password", replace(R"("password":"correct horse",)", ""), "json_missing_key"},
      {"empty password", replace(R"("password":"correct horse")", R"("password":"")"), "credential_value_invalid"},
      {"NUL in username", replace(R"("username":"alice@example.com")", R"("username":"a\u0000b")"),
       "credential_value_invalid"},
      {"phase outside the six", replace(R"("rotation":null)",
                                        R"("rotation":{"transaction_id":"t","phase":"done","candidate":"c"})"),
       "json_unknown_variant"},
      {"negative generation", replace(R"("generation":1)", R"("generation":-1)"), "json_number_out_of_range"},
      {"owner with a fifth key", replace(R"("workspace_id":"workspace-1"})", R"("workspace_id":"workspace-1","x":"y"})"),
       "json_unknown_key"},
  };
  for (const auto& c : cases) {
    auto record = read_credential_record(c.text);
    ASSERT_FALSE(record) << c.name;
    EXPECT_EQ(record.error(), c.reason) << c.name;
  }

  // The user name is read before the password fails: its text leaves the
  // parsed value at once and is wiped with the half-read record.
  auto value = json::parse(replace(R"("password":"correct horse")", R"("password":"")")).value();
  CredentialRecord out;
  EXPECT_FALSE(json::Codec<CredentialRecord>::read(value, out));
  EXPECT_TRUE(value.find("username")->as_string().empty());

  auto scope = json::read_text<MobileRelayScope>(R"({"account_id":"a","tenant_id":"t","workspace_id":"w"})");
  ASSERT_TRUE(scope) << scope.error();
  EXPECT_EQ(*scope, (MobileRelayScope{"a", "t", "w"}));
  EXPECT_EQ(json::read_text<MobileRelayScope>(R"({"account_id":"a","tenant_id":"t","workspace_id":"w","profile_id":"p"})")
                .error(),
            "json_unknown_key");
}

}  // namespace
}  // namespace kelto::credentials
