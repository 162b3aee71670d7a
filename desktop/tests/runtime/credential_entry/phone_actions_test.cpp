// A paired phone's deletions through the entry: the grant's form, the
// phone's relay binding checked under its lock, and the broker's grants,
// deletions and status answers over the stand-in store with real journals.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "harness/control_harness.hpp"
#include "kelto_test_support/loopback_client.hpp"
#include "kelto_test_support/poison.hpp"
#include "main/integration/session_root/session_credentials.hpp"
#include "purge_fixture.hpp"
#include "runtime/channel/bridge_inner.hpp"
#include "runtime/channel/families/credential_management/entry/routes.hpp"
#include "kelto_core/text.hpp"
#include "runtime/credentials/records/records.hpp"

namespace kelto::runtime_control::management {
namespace {

using credentials::testing::login_record;
using credentials::testing::numbered;
using credentials::testing::record_owner;

// Contacts and structured records the phone may delete, by
// "family/reference"; deleting one removes it.
class HeldRecords final : public credentials::lifecycle::MobileDeleteRecords {
 public:
  Result<std::optional<std::uint64_t>> contact_version(credentials::vault::VaultSession&, const CredentialOwner&,
                                                       std::string_view reference) override {
    return held("contact", reference);
  }
  Status destroy_contact_exact(credentials::vault::VaultSession&, const CredentialOwner&, std::string_view reference,
                               std::uint64_t) override {
    if (!destroy_answer) return destroy_answer;
    versions.erase(std::string("contact/") + std::string(reference));
    return ok();
  }
  Result<std::optional<std::uint64_t>> structured_version(credentials::vault::VaultSession&, const CredentialOwner&,
                                                          std::string_view category,
                                                          std::string_view reference) override {
    return held(category, reference);
  }
  Status destroy_structured_exact(credentials::vault::VaultSession&, const CredentialOwner&,
                                  std::string_view category, std::string_view reference, std::uint64_t) override {
    versions.erase(std::string(category) + "/" + std::string(reference));
    return ok();
  }
  std::map<std::string, std::uint64_t> versions;
  Status destroy_answer = ok();

 private:
  std::optional<std::uint64_t> held(std::string_view family, std::string_view reference) const {
    const auto found = versions.find(std::string(family) + "/" + std::string(reference));
    return found == versions.end() ? std::nullopt : std::optional<std::uint64_t>(found->second);
  }
};

MobileDeleteRequest phone_intent(std::string account_ref = numbered(0)) {
  return MobileDeleteRequest{.owner = record_owner(),
                             .relay_scope = {"acct-9", "tenant-9", "ws-9"},
                             .account_ref = std::move(account_ref),
                             .expected_version = 1,
                             .request_id = "0123abcd-0123-4567-89ab-0123456789ab",
                             .device_id = "device-1",
                             .host_id = "host-1",
                             .pairing_key_id = "pair-1"};
}

gateway_compat::RelayMetadata pairing(std::string key = "pair-1", std::optional<std::uint64_t> generation = 1) {
  return {.account_id = "acct-9",
          .tenant_id = "tenant-9",
          .workspace_id = "ws-9",
          .device_id = "device-1",
          .host_id = "host-1",
          .recipient_key_id = std::move(key),
          .binding_generation = generation};
}

std::string text_of(const json::Value& value) { return json::write(value); }

std::string reason(const Outcome& outcome) { return outcome ? "" : std::string(outcome.error().code()); }

// One family of phone deletions: its three actions.
struct PhoneFamily {
  std::string name;
  std::function<Request(MobileDeleteRequest)> prepare;
  std::function<Request(MobileDeleteRequest, std::string)> execute;
  std::function<Request(MobileDeleteRequest)> status;
};

const std::vector<PhoneFamily>& families() {
  static const std::vector<PhoneFamily> all = {
      {"login", [](auto i) -> Request { return MobileDeletePrepare{{std::move(i)}}; },
       [](auto i, auto g) -> Request { return MobileDeleteExecute{{std::move(i), std::move(g)}}; },
       [](auto i) -> Request { return MobileDeleteStatus{{std::move(i)}}; }},
      {"contact", [](auto i) -> Request { return MobileContactDeletePrepare{{std::move(i)}}; },
       [](auto i, auto g) -> Request { return MobileContactDeleteExecute{{std::move(i), std::move(g)}}; },
       [](auto i) -> Request { return MobileContactDeleteStatus{{std::move(i)}}; }},
      {"structured",
       [](auto i) -> Request { return MobileStructuredDeletePrepare{{std::move(i), AutofillCategory::vehicles}}; },
       [](auto i, auto g) -> Request {
         return MobileStructuredDeleteExecute{{std::move(i), AutofillCategory::vehicles}, std::move(g)};
       },
       [](auto i) -> Request { return MobileStructuredDeleteStatus{{std::move(i), AutofillCategory::vehicles}}; }},
  };
  return all;
}

class PhoneActions : public credentials::testing::BrokerWithJournals {
 protected:
  void SetUp() override {
    start(records);
    ASSERT_TRUE(credentials::records::save_verified(session(), login_record(numbered(0)), 0));
    records->versions["contact/" + numbered(0)] = 1;
    records->versions["vehicles/" + numbered(0)] = 1;
    context.broker = broker;
    context.relay_bindings = std::make_shared<RelayBindingSlot>();
    ASSERT_TRUE((*context.relay_bindings->lock("x"))->bind(pairing()));
  }

  Outcome send(Request request) {
    return manage(context, std::move(request), std::make_shared<std::atomic<bool>>(false), -1);
  }

  std::shared_ptr<HeldRecords> records = std::make_shared<HeldRecords>();
  EntryContext context;
};

TEST_F(PhoneActions, EachFamilyPreparesDeletesAndReports) {
  for (const auto& family : families()) {
    SCOPED_TRACE(family.name);
    auto prepared = send(family.prepare(phone_intent()));
    ASSERT_TRUE(prepared) << reason(prepared);
    ASSERT_EQ(prepared->as_object().size(), 2u);
    EXPECT_EQ(text_of(*prepared).rfind(R"({"expires_in_seconds":60,"grant_id":")", 0), 0u) << text_of(*prepared);
    const std::string grant = prepared->find("grant_id")->as_string();
    EXPECT_TRUE(kelto::text::lower_hex(grant, 64));

    auto executed = send(family.execute(phone_intent(), grant));
    ASSERT_TRUE(executed) << reason(executed);
    auto status = send(family.status(phone_intent()));
    ASSERT_TRUE(status) << reason(status);
    EXPECT_EQ(status->find("requestId")->as_string(), phone_intent().request_id);
    if (family.name == "login") {
      // The deletion goes through the revocation journal: done at once, or
      // recorded and still pending.
      EXPECT_EQ(executed->find("accountRef")->as_string(), numbered(0));
      const auto state = executed->find("status")->as_string();
      EXPECT_TRUE(state == "deleted" || state == "deletion_pending") << text_of(*executed);
      EXPECT_EQ(status->find("status")->as_string(), state == "deleted" ? "deleted" : "pending");
    } else {
      EXPECT_EQ(text_of(*executed),
                R"({"requestId":"0123abcd-0123-4567-89ab-0123456789ab","status":"deleted","reasonCode":"credential_deleted"})");
      EXPECT_EQ(text_of(*status), text_of(*executed));
    }
    // Another request of the same phone was never taken on.
    auto other = phone_intent();
    other.request_id = "ffffffff-0123-4567-89ab-0123456789ab";
    auto unknown = send(family.status(other));
    ASSERT_TRUE(unknown) << reason(unknown);
    EXPECT_EQ(unknown->find("status")->as_string(), "not_found");
  }
  EXPECT_TRUE(records->versions.empty());
}

// The grant is bound to the binding in force at prepare: a phone paired
// anew in between cannot use it.
TEST_F(PhoneActions, AGrantDoesNotOutliveTheBindingItWasIssuedUnder) {
  const std::string grant = send(MobileDeletePrepare{{phone_intent()}}).value().find("grant_id")->as_string();
  ASSERT_TRUE((*context.relay_bindings->lock("x"))->bind(pairing("pair-1", 2)));
  EXPECT_EQ(reason(send(MobileDeleteExecute{{phone_intent(), grant}})), "credential_mobile_delete_grant_mismatch");
  EXPECT_TRUE(credentials::records::read(session(), record_owner(), numbered(0)));
}

TEST_F(PhoneActions, APhoneWithoutItsBindingIsRefusedEveryAction) {
  const std::string grant = send(MobileDeletePrepare{{phone_intent()}}).value().find("grant_id")->as_string();
  ASSERT_TRUE((*context.relay_bindings->lock("x"))->revoke(pairing()));
  auto other_key = phone_intent();
  other_key.pairing_key_id = "pair-2";
  ASSERT_TRUE((*context.relay_bindings->lock("x"))->bind(pairing("pair-3")));
  for (const auto& intent : {phone_intent(), other_key}) {
    for (const auto& family : families()) {
      SCOPED_TRACE(family.name + " " + intent.pairing_key_id);
      EXPECT_EQ(reason(send(family.prepare(intent))), "credential_mobile_pairing_unavailable");
      EXPECT_EQ(reason(send(family.execute(intent, grant))), "credential_mobile_pairing_unavailable");
      EXPECT_EQ(reason(send(family.status(intent))), "credential_mobile_pairing_unavailable");
    }
  }
  EXPECT_TRUE(credentials::records::read(session(), record_owner(), numbered(0)));
}

// A malformed grant is refused before the binding is looked at (here its
// lock is poisoned); a well-formed one then meets the poisoned lock.
TEST_F(PhoneActions, AMalformedGrantIsRefusedBeforeTheBinding) {
  kelto::testing::poison(*context.relay_bindings);
  ASSERT_TRUE(context.relay_bindings->poisoned());
  const std::string well_formed = numbered(7);
  for (const auto& family : families()) {
    for (const std::string& grant : {well_formed.substr(1), std::string(64, 'A'), well_formed + "0", std::string()}) {
      SCOPED_TRACE(family.name + " " + grant);
      EXPECT_EQ(reason(send(family.execute(phone_intent(), grant))), "credential_mobile_delete_grant_mismatch");
    }
    EXPECT_EQ(reason(send(family.execute(phone_intent(), well_formed))), "credential_mobile_pairing_unavailable");
    EXPECT_EQ(reason(send(family.prepare(phone_intent()))), "credential_mobile_pairing_unavailable");
  }
}

// A contact the store could not delete stays pending until it is gone;
// the status query that finds it gone closes the request.
TEST_F(PhoneActions, AContactStillThereIsPendingUntilItIsGone) {
  records->destroy_answer = fail("credential_vault_unavailable");
  const std::string grant =
      send(MobileContactDeletePrepare{{phone_intent()}}).value().find("grant_id")->as_string();
  const auto executed = send(MobileContactDeleteExecute{{phone_intent(), grant}});
  ASSERT_TRUE(executed) << reason(executed);
  EXPECT_EQ(executed->find("status")->as_string(), "pending");
  EXPECT_EQ(executed->find("reasonCode")->as_string(), "credential_vault_unavailable");
  EXPECT_EQ(text_of(send(MobileContactDeleteStatus{{phone_intent()}}).value()),
            R"({"requestId":"0123abcd-0123-4567-89ab-0123456789ab","status":"pending","reasonCode":"credential_deletion_pending"})");
  records->versions.clear();
  for (int twice = 0; twice < 2; ++twice) {
    EXPECT_EQ(send(MobileContactDeleteStatus{{phone_intent()}}).value().find("status")->as_string(), "deleted");
  }
}

// The broker's refusals pass through unchanged.
TEST_F(PhoneActions, BrokerRefusalsPassThrough) {
  auto stale = phone_intent();
  stale.expected_version = 2;
  EXPECT_EQ(reason(send(MobileDeletePrepare{{stale}})), "credential_version_conflict");
  // A well-formed grant the broker never issued.
  EXPECT_EQ(reason(send(MobileContactDeleteExecute{{phone_intent(), numbered(7)}})),
            "credential_mobile_delete_grant_expired");
  auto bad = phone_intent();
  bad.account_ref = "not-a-reference";
  EXPECT_EQ(reason(send(MobileDeleteStatus{{bad}})), "credential_mobile_delete_request_invalid");
}

TEST_F(PhoneActions, APhoneBoundThroughTheGatewayPreparesOverTheChannel) {
  testing::ControlSession control(
      {.configure = [&](BridgeInner& bridge) {
        bridge.session.credentials = composition_root::session_credential_broker(broker);
      }});
  const auto bind = control.call(
      Lane::runtime_control,
      control.request(control.bridge().tokens.control.reveal(), "relay_bind",
                      R"("account_id":"acct-9","tenant_id":"tenant-9","workspace_id":"ws-9","device_id":"device-1",)"
                      R"("host_id":"host-1","recipient_key_id":"pair-1")"));
  ASSERT_EQ(testing::kind_of(bind), "relay") << json::write(bind);

  const auto intent = json::write(json::to_value(phone_intent()));
  kelto::testing::LoopbackConnection connection(control.port(Lane::runtime_control));
  connection.send(control.request(control.bridge().tokens.policy.reveal(), "credential_management",
                                  R"("request":{"action":"mobile_delete_prepare","intent":)" + intent + "}") +
                  "\n");
  EXPECT_EQ(connection.read_line(), R"({"kind":"credential_management_admitted"})");
  const auto answer = connection.read_line();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->rfind(R"({"kind":"credential_management","result":{"expires_in_seconds":60,"grant_id":")", 0),
            0u)
      << *answer;
}

}  // namespace
}  // namespace kelto::runtime_control::management
