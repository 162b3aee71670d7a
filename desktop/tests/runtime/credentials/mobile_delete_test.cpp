// Phone delete requests: the binding's rules and digests, the grant tables,
// and the broker's prepare and execute over the stand-in store, with the
// revocation journal and the receipt stores in a temporary state root.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>

#include "lifecycle_fixture.hpp"
#include "purge_fixture.hpp"
#include "runtime/credentials/lifecycle/mobile_delete.hpp"
#include "runtime/credentials/records/records.hpp"

namespace kelto::credentials::lifecycle {
namespace {

using namespace std::chrono_literals;
using credentials::testing::login_record;
using credentials::testing::numbered;
using credentials::testing::record_owner;
using testing::code;

constexpr char kInvalid[] = "credential_mobile_delete_request_invalid";
const std::atomic<bool> kNotCancelled{false};

MobileDeleteBinding binding(std::string account_ref = numbered(0), std::uint64_t version = 1) {
  return MobileDeleteBinding{record_owner(), std::move(account_ref), version, 7,
                             "0123abcd-0123-4567-89ab-0123456789ab", "device-1", "host-1", "pair-1",
                             MobileRelayScope{"acct-9", "tenant-9", "ws-9"}};
}

TEST(MobileDelete, HashFieldsFramesEachFieldWithItsLength) {
  // Expected values computed once with Python's hashlib.
  const std::vector<std::string_view> none;
  EXPECT_EQ(mobile_delete::hash_fields(none), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::vector<std::string_view> a_bc{"a", "bc"};
  const std::vector<std::string_view> ab_c{"ab", "c"};
  EXPECT_EQ(mobile_delete::hash_fields(a_bc), "3fafa1cf2f19a7c1129beb20cf0983f73a489a221fc0dd2f16d1be292d089205");
  EXPECT_EQ(mobile_delete::hash_fields(ab_c), "601d5476e2ccfe2c87a2bba7a322659734a05749d5b5aa781f513e4912db0d5f");
}

TEST(MobileDelete, RowCarriesTheRequestOwnerAndPairingDigests) {
  const auto row = binding().row_for_kind("password").value();
  EXPECT_EQ(row.owner_hash, "c1f4bd48e3e59689f0df48fc481ef29ef956c2cbe81a44c0429901ce2a2f0b90");
  EXPECT_EQ(row.pairing_hash, "c463605e87655b8b8a53f2cea6da31ed34fa1646a91314c746ceea8856539ccd");
  EXPECT_EQ(row.request_digest, "749e815d8e97c9f64a7fd05591239be0603bf3fca796e1b7d0f3a141617f352b");
  EXPECT_EQ(row.profile_hash, credentials::testing::owner_key().substr(9, 64));
  EXPECT_EQ(row.account_ref, numbered(0));
  EXPECT_EQ(row.expected_version, 1u);
  EXPECT_EQ(row.status, ReceiptState::accepted);
  // The identity category's tag keeps its short name.
  EXPECT_EQ(binding().row_for_kind("identity_documents").value().request_digest,
            "c8c77ba08cf8959a45f29f530c160ff8542ef43490139f63cfc68f1630ece476");
  EXPECT_EQ(code(binding().row_for_kind("structured")), kInvalid);

  // Neither the version, the generation nor the record enters the digest;
  // every field of the pairing does.
  auto same = binding(numbered(9), 5);
  same.relay_binding_generation = 99;
  EXPECT_EQ(same.row_for_kind("password").value().request_digest, row.request_digest);
  for (auto change : std::vector<std::function<void(MobileDeleteBinding&)>>{
           [](auto& b) { b.device_id = "device-2"; }, [](auto& b) { b.host_id = "host-2"; },
           [](auto& b) { b.pairing_key_id = "pair-2"; }, [](auto& b) { b.relay_scope.tenant_id = "tenant-2"; }}) {
    auto other = binding();
    change(other);
    EXPECT_NE(other.row_for_kind("password").value().request_digest, row.request_digest);
  }
}

TEST(MobileDelete, EveryFieldOfTheBindingHasItsRule) {
  struct Case {
    std::string name;
    std::function<void(MobileDeleteBinding&)> change;
    std::string_view code;
  };
  const Case cases[] = {
      {"valid", [](auto&) {}, ""},
      {"high bytes pass", [](auto& b) { b.device_id = "d\xc3\xa9vice"; }, ""},
      {"256-byte id", [](auto& b) { b.host_id = std::string(256, 'h'); }, ""},
      {"owner", [](auto& b) { b.owner.profile_id = ""; }, "credential_owner_invalid"},
      {"account ref", [](auto& b) { b.account_ref = std::string(64, 'A'); }, kInvalid},
      {"version 0", [](auto& b) { b.expected_version = 0; }, kInvalid},
      {"version max", [](auto& b) { b.expected_version = ~std::uint64_t{0}; }, kInvalid},
      {"generation 0", [](auto& b) { b.relay_binding_generation = 0; }, kInvalid},
      {"request id upper case", [](auto& b) { b.request_id[0] = 'A'; }, kInvalid},
      {"request id dash moved", [](auto& b) { b.request_id = "0123abc-d0123-4567-89ab-0123456789ab"; }, kInvalid},
      {"request id short", [](auto& b) { b.request_id.pop_back(); }, kInvalid},
      {"device with a space", [](auto& b) { b.device_id = "device 1"; }, kInvalid},
      {"host with DEL", [](auto& b) { b.host_id = "host\x7f"; }, kInvalid},
      {"empty pairing key", [](auto& b) { b.pairing_key_id.clear(); }, kInvalid},
      {"257-byte id", [](auto& b) { b.pairing_key_id = std::string(257, 'k'); }, kInvalid},
      {"scope account", [](auto& b) { b.relay_scope.account_id = "a\tb"; }, kInvalid},
      {"scope workspace", [](auto& b) { b.relay_scope.workspace_id.clear(); }, kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = binding();
    c.change(b);
    EXPECT_EQ(code(b.validate()), c.code);
  }
}

class GrantTable : public ::testing::Test {
 protected:
  std::string prepare(const MobileDeleteBinding& b = binding(), std::string_view kind = "password") {
    auto id = grants.prepare_kind(b, kind, now, system_entropy());
    EXPECT_TRUE(id) << id.error().code();
    return id.value_or("");
  }
  MobileDeleteGrants grants;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
};

TEST_F(GrantTable, AGrantIsTakenOnceByItsExactRequestWithinSixtySeconds) {
  const auto first = prepare();
  const auto second = prepare();
  EXPECT_NE(first, second);
  EXPECT_EQ(first.size(), 64u);
  EXPECT_TRUE(grants.consume_kind(first, binding(), "password", now + 59s));
  EXPECT_EQ(code(grants.consume_kind(first, binding(), "password", now)), "credential_mobile_delete_grant_expired");

  // Time up, nothing swept it: a mismatch, and gone.
  EXPECT_EQ(code(grants.consume_kind(second, binding(), "password", now + 60s)),
            "credential_mobile_delete_grant_mismatch");
  EXPECT_TRUE(grants.grants().empty());
  // Swept by a later prepare: unknown.
  const auto swept = prepare();
  now += 61s;
  (void)prepare();
  EXPECT_EQ(code(grants.consume_kind(swept, binding(), "password", now)), "credential_mobile_delete_grant_expired");
}

TEST_F(GrantTable, AnyDifferenceFromThePreparedRequestUsesTheGrantUp) {
  const std::vector<std::function<void(MobileDeleteBinding&, std::string&)>> changes{
      [](auto& b, auto&) { b.owner.account_id = "account-2"; },
      [](auto& b, auto&) { b.account_ref = numbered(1); },
      [](auto& b, auto&) { b.expected_version = 2; },
      [](auto& b, auto&) { b.relay_binding_generation = 8; },
      [](auto& b, auto&) { b.request_id.back() = 'c'; },
      [](auto& b, auto&) { b.device_id = "device-2"; },
      [](auto& b, auto&) { b.host_id = "host-2"; },
      [](auto& b, auto&) { b.pairing_key_id = "pair-2"; },
      [](auto& b, auto&) { b.relay_scope.account_id = "acct-2"; },
      [](auto& b, auto&) { b.relay_scope.tenant_id = "tenant-2"; },
      [](auto& b, auto&) { b.relay_scope.workspace_id = "ws-2"; },
      [](auto&, auto& kind) { kind = "contact"; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    const auto id = prepare();
    auto other = binding();
    std::string kind = "password";
    changes[i](other, kind);
    EXPECT_EQ(code(grants.consume_kind(id, other, kind, now)), "credential_mobile_delete_grant_mismatch");
    EXPECT_EQ(code(grants.consume_kind(id, binding(), "password", now)), "credential_mobile_delete_grant_expired");
  }
}

TEST_F(GrantTable, ATableHoldsThirtyTwoLiveGrants) {
  for (int i = 0; i < 32; ++i) (void)prepare();
  EXPECT_EQ(code(grants.prepare_kind(binding(), "password", now, system_entropy())), "credential_mobile_delete_busy");
  now += 60s;
  (void)prepare();
  EXPECT_EQ(grants.grants().size(), 1u);

  EXPECT_EQ(code(grants.prepare_kind(binding(), "password", now, [](std::span<std::uint8_t>) { return false; })),
            "credential_entropy_unavailable");
  EXPECT_EQ(code(grants.prepare_kind(binding(), "identity", now, system_entropy())), kInvalid);
}

TEST_F(GrantTable, RemovingAProfileDropsOnlyItsGrants) {
  auto other = binding();
  other.owner.profile_id = "profile-2";
  (void)prepare();
  (void)prepare(other);
  grants.remove_profile_hash(credentials::testing::profile_digest("profile-1"));
  ASSERT_EQ(grants.grants().size(), 1u);
  EXPECT_EQ(grants.grants().begin()->second.binding.owner.profile_id, "profile-2");
}

// Contacts and structured records held in memory, by reference and version.
class FakeRecords final : public MobileDeleteRecords {
 public:
  Result<std::optional<std::uint64_t>> contact_version(vault::VaultSession&, const CredentialOwner&,
                                                       std::string_view reference) override {
    return version_of("contact", reference);
  }
  Status destroy_contact_exact(vault::VaultSession&, const CredentialOwner&, std::string_view reference,
                               std::uint64_t version) override {
    return destroy("contact", reference, version);
  }
  Result<std::optional<std::uint64_t>> structured_version(vault::VaultSession&, const CredentialOwner&,
                                                          std::string_view category,
                                                          std::string_view reference) override {
    return version_of(category, reference);
  }
  Status destroy_structured_exact(vault::VaultSession&, const CredentialOwner&, std::string_view category,
                                  std::string_view reference, std::uint64_t version) override {
    return destroy(category, reference, version);
  }

  std::map<std::string, std::uint64_t, std::less<>> versions;  // "family/reference"
  Status destroy_answer = ok();

 private:
  static std::string key(std::string_view family, std::string_view reference) {
    return std::string(family) + "/" + std::string(reference);
  }
  Result<std::optional<std::uint64_t>> version_of(std::string_view family, std::string_view reference) {
    const auto held = versions.find(key(family, reference));
    if (held == versions.end()) return std::optional<std::uint64_t>{};
    return std::optional<std::uint64_t>(held->second);
  }
  Status destroy(std::string_view family, std::string_view reference, std::uint64_t version) {
    if (!destroy_answer) return destroy_answer;
    const auto held = versions.find(key(family, reference));
    if (held != versions.end() && held->second == version) versions.erase(held);
    return ok();
  }
};

class PhoneDelete : public credentials::testing::BrokerWithJournals {
 protected:
  ReceiptLookup receipt_state(ReceiptFamily family, const MobileDeleteBinding& b, std::string_view kind) {
    return with_state([&](BrokerState& state) {
      return state.journals->receipts(family).state_kind(b.row_for_kind(kind).value(), kind).value();
    });
  }
  std::shared_ptr<FakeRecords> records = std::make_shared<FakeRecords>();
};

TEST_F(PhoneDelete, ALoginIsDeletedThroughTheJournalOnceAndTheRequestCannotBeReplayed) {
  ASSERT_TRUE(records::save_verified(session(), login_record(numbered(0)), 0));
  const auto first = broker->prepare_mobile_delete_grant(binding()).value();
  const auto second = broker->prepare_mobile_delete_grant(binding()).value();
  EXPECT_NE(first, second);

  const auto receipt = broker->execute_mobile_delete_grant(first, binding(), kNotCancelled).value();
  const auto digest = binding().row_for_kind("password").value().request_digest;
  EXPECT_EQ(receipt.account_ref, numbered(0));
  EXPECT_EQ(receipt.operation_id, digest);
  const auto record_path = records::path(record_owner(), numbered(0)).value();
  with_state([&](BrokerState& state) { EXPECT_TRUE(state.revoked_paths.contains(record_path)); });
  // Whether the journal could apply the deletion right away decides between
  // a finished deletion and a recorded one; either way the request is taken.
  if (receipt.status == "deleted") {
    EXPECT_EQ(receipt.reason_code, "credential_deleted");
    EXPECT_EQ(code(records::read(session(), record_owner(), numbered(0))), "credential_not_found");
    EXPECT_EQ(receipt_state(ReceiptFamily::password, binding(), "password"), ReceiptLookup::deleted);
  } else {
    EXPECT_EQ(receipt.status, "deletion_pending");
    EXPECT_EQ(receipt_state(ReceiptFamily::password, binding(), "password"), ReceiptLookup::accepted);
    with_state([&](BrokerState& state) {
      ASSERT_TRUE(state.journals->intents().contains(digest));
      EXPECT_EQ(state.journals->intents().at(digest).mobile_request_digest, digest);
      EXPECT_TRUE(state.journals->intents().at(digest).is_deletion());
    });
  }
  EXPECT_EQ(code(broker->execute_mobile_delete_grant(second, binding(), kNotCancelled)),
            "credential_mobile_delete_request_replayed");
}

TEST_F(PhoneDelete, ALoginThatChangedOrIsRotatingIsNotDeleted) {
  auto record = login_record(numbered(0));
  ASSERT_TRUE(records::save_verified(session(), record, 0));
  const auto grant = broker->prepare_mobile_delete_grant(binding()).value();
  ASSERT_TRUE(records::save_verified(session(), record, 1));
  EXPECT_EQ(code(broker->execute_mobile_delete_grant(grant, binding(), kNotCancelled)), "credential_version_conflict");
  EXPECT_EQ(code(broker->execute_mobile_delete_grant(grant, binding(numbered(0), 2), kNotCancelled)),
            "credential_mobile_delete_grant_expired");

  record.rotation = credentials::testing::rotation();
  ASSERT_TRUE(records::save_verified(session(), record, 2));
  EXPECT_EQ(code(broker->prepare_mobile_delete_grant(binding(numbered(0), 3))),
            "credential_mobile_delete_desktop_confirmation_required");
  EXPECT_EQ(code(broker->prepare_mobile_delete_grant(binding(numbered(0), 2))), "credential_version_conflict");
  with_state([](BrokerState& state) {
    EXPECT_TRUE(state.journals->intents().empty());
    EXPECT_TRUE(state.journals->receipts(ReceiptFamily::password).rows().empty());
  });
}

TEST_F(PhoneDelete, RefusalsBeforeAGrantIsIssuedOrTaken) {
  ASSERT_TRUE(records::save_verified(session(), login_record(numbered(0)), 0));
  const auto grant = broker->prepare_mobile_delete_grant(binding()).value();
  const std::atomic<bool> cancelled{true};
  EXPECT_EQ(code(broker->execute_mobile_delete_grant(grant, binding(), cancelled)), "credential_entry_cancelled");
  auto bad = binding();
  bad.device_id = "a b";
  EXPECT_EQ(code(broker->prepare_mobile_delete_grant(bad)), kInvalid);
  EXPECT_EQ(code(broker->prepare_mobile_contact_delete_grant(bad)), kInvalid);

  // A profile being purged.
  with_state([](BrokerState& state) {
    state.journals->profile_purges().intents().emplace(
        credentials::testing::profile_digest(),
        ProfilePurgeIntent{credentials::testing::profile_digest(), numbered(1), 1, false});
  });
  EXPECT_EQ(code(broker->prepare_mobile_delete_grant(binding())), "credential_profile_revoked");
  EXPECT_EQ(code(broker->execute_mobile_delete_grant(grant, binding(), kNotCancelled)), "credential_profile_revoked");

  with_state([](BrokerState& state) { state.journals.reset(); });
  EXPECT_EQ(code(broker->prepare_mobile_delete_grant(binding())), "credential_revocation_storage_unavailable");
  ASSERT_TRUE(broker->shutdown());
  EXPECT_EQ(code(broker->prepare_mobile_delete_grant(binding())), "credential_owner_unavailable");
  EXPECT_EQ(code(broker->execute_mobile_delete_grant(grant, binding(), kNotCancelled)), "credential_entry_cancelled");
}

TEST_F(PhoneDelete, ContactsAndStructuredRecordsWaitForTheirFamilies) {
  EXPECT_EQ(code(broker->prepare_mobile_contact_delete_grant(binding())), "credential_owner_unavailable");
  EXPECT_EQ(code(broker->prepare_mobile_structured_delete_grant(binding(), 0)), "credential_owner_unavailable");
  EXPECT_EQ(code(broker->prepare_mobile_structured_delete_grant(binding(), 4)), kInvalid);
}

TEST_F(PhoneDelete, AContactWhoseDeletionFailsStaysAcceptedAndIsNotTakenAgain) {
  start(records);
  records->versions["contact/" + numbered(0)] = 1;
  records->destroy_answer = fail("credential_vault_unavailable");
  const auto grant = broker->prepare_mobile_contact_delete_grant(binding()).value();
  const auto pending = broker->execute_mobile_contact_delete_grant(grant, binding(), kNotCancelled).value();
  EXPECT_EQ(pending, (MobileDeleteStatus{binding().request_id, "pending", "credential_vault_unavailable"}));
  EXPECT_EQ(receipt_state(ReceiptFamily::contact, binding(), "contact"), ReceiptLookup::accepted);
  EXPECT_EQ(code(broker->prepare_mobile_contact_delete_grant(binding())), "credential_mobile_delete_request_replayed");
}

TEST_F(PhoneDelete, AStructuredRecordIsDeletedAndItsReceiptClosed) {
  start(records);
  // Category 1 is the identity documents.
  records->versions["identity_documents/" + numbered(0)] = 1;
  records->versions["travel/" + numbered(0)] = 1;
  const auto grant = broker->prepare_mobile_structured_delete_grant(binding(), 1).value();
  EXPECT_EQ(code(broker->execute_mobile_structured_delete_grant(grant, binding(), 3, kNotCancelled)),
            "credential_mobile_delete_grant_mismatch");
  const auto again = broker->prepare_mobile_structured_delete_grant(binding(), 1).value();
  const auto deleted = broker->execute_mobile_structured_delete_grant(again, binding(), 1, kNotCancelled).value();
  EXPECT_EQ(deleted, (MobileDeleteStatus{binding().request_id, "deleted", "credential_deleted"}));
  EXPECT_FALSE(records->versions.contains("identity_documents/" + numbered(0)));
  EXPECT_TRUE(records->versions.contains("travel/" + numbered(0)));
  EXPECT_EQ(receipt_state(ReceiptFamily::structured, binding(), "identity_documents"), ReceiptLookup::deleted);

  // A record at another version than the phone saw.
  EXPECT_EQ(code(broker->prepare_mobile_structured_delete_grant(binding(numbered(0), 2), 3)),
            "credential_version_conflict");
}

}  // namespace
}  // namespace kelto::credentials::lifecycle
