// Purging a profile's credentials through the broker over the stand-in
// store: the journaled intent, the rotation confirmation, the deletion in
// passes, the verification and what finishing drops.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "lifecycle_fixture.hpp"
#include "purge_fixture.hpp"
#include "runtime/credentials/lifecycle/journals.hpp"
#include "runtime/credentials/lifecycle/profile_purge.hpp"
#include "runtime/credentials/records/records.hpp"

namespace kelto::credentials {
namespace {

using lifecycle::ProfilePurgeReceipt;
using lifecycle::testing::code;
using lifecycle::testing::files;
using testing::login_record;
using testing::numbered;
using testing::owner_key;
using testing::profile_digest;
using testing::record_owner;

const std::atomic<bool> kNotCancelled{false};
constexpr std::string_view kJournal = lifecycle::ProfilePurgeStore::kDirectory;

class ProfilePurge : public testing::BrokerWithJournals {
 protected:
  Result<ProfilePurgeReceipt> purge(bool confirm = false, const CredentialOwner& owner = record_owner()) {
    return broker->purge_profile_credentials_cancellable(owner, confirm, kNotCancelled);
  }
  Result<ProfilePurgeReceipt> complete(std::string_view operation, bool proceed,
                                       const std::atomic<bool>& cancelled = kNotCancelled) {
    return broker->complete_profile_purge_cancellable(record_owner(), operation, proceed, cancelled);
  }
  bool purging() {
    return with_state([](BrokerState& state) {
      return lifecycle::profile_revoked(state, record_owner()).value();
    });
  }
  std::vector<std::string> journal() { return files(root / kJournal); }
  // One login, its binding and one entry of every other family.
  void seed_owner() {
    seed_logins(0, 1);
    seed_key(password_change_binding_key(numbered(0)));
    seed_key(owner_key() + "/command-network/catalog");
    seed_entries(owner_key() + "/contacts", 1);
    for (const auto* category : {"payments", "identity_documents", "vehicles", "travel"}) {
      seed_entries(owner_key() + "/autofill/" + category, 1);
    }
    seed_entries(owner_key() + "/password-imports", 1);
  }
  static std::string password_change_binding_key(const std::string& id) {
    return owner_key() + "/password-change-bindings/" + id;
  }
  // Whether anything but exposures is left under the profile.
  bool profile_empty() {
    for (const auto& owner : listed("profiles/" + profile_digest() + "/owners")) {
      for (const auto& family : listed("profiles/" + profile_digest() + "/owners/" + owner)) {
        if (family != "exposures/") return false;
      }
    }
    return !exists("profiles/" + profile_digest() + "/browser-continuity/key");
  }
};

TEST_F(ProfilePurge, ReceiptListsItsKeysInByteOrder) {
  const ProfilePurgeReceipt receipt{"op", "credentials_deleted", "credential_profile_deleted", false};
  EXPECT_EQ(json::write(receipt.to_value()),
            R"({"observationProtectionRetained":false,"operationId":"op","reasonCode":"credential_profile_deleted",)"
            R"("status":"credentials_deleted"})");
}

TEST_F(ProfilePurge, AnOwnerWith1100LoginsAnd1100ContactsIsPurgedInPasses) {
  seed_logins(0, 1100);
  seed_entries(owner_key() + "/contacts", 1100);
  seed_entries(owner_key() + "/password-imports", 300);
  seed_entries(owner_key() + "/password-change-bindings", 3);
  seed_key(owner_key() + "/command-network/catalog");
  seed_key("profiles/" + profile_digest() + "/browser-continuity/key");
  // Another profile's login stays.
  const CredentialOwner stranger{"profile-2", "account-1", "tenant-1", "workspace-1"};
  auto kept = login_record(numbered(0));
  kept.owner = stranger;
  ASSERT_TRUE(records::save_verified(session(), kept, 0));

  const auto started = std::chrono::steady_clock::now();
  const auto receipt = purge();
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(receipt) << receipt.error().code();
  EXPECT_EQ(receipt->status, "credentials_deleted") << receipt->reason_code;
  EXPECT_EQ(receipt->reason_code, "credential_profile_deleted");
  EXPECT_FALSE(receipt->observation_protection_retained);
  EXPECT_TRUE(profile_empty());
  EXPECT_TRUE(records::read(session(), stranger, numbered(0)));
  EXPECT_TRUE(journal().empty());
  EXPECT_FALSE(purging());
  // About 7,000 requests, one connection each: the time is the stand-in's
  // and the machine's, so it is reported rather than asserted.
  RecordProperty("purge_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

TEST_F(ProfilePurge, AProfileWithoutOwnersLosesOnlyItsContinuityKey) {
  seed_key("profiles/" + profile_digest() + "/browser-continuity/key");
  const auto receipt = purge().value();
  EXPECT_EQ(receipt.status, "credentials_deleted");
  EXPECT_FALSE(receipt.observation_protection_retained);
  EXPECT_FALSE(exists("profiles/" + profile_digest() + "/browser-continuity/key"));
  EXPECT_EQ(receipt.operation_id.size(), 64u);
  EXPECT_TRUE(journal().empty());
}

TEST_F(ProfilePurge, ExposureEntriesAreKeptAndReported) {
  seed_owner();
  seed_entries(owner_key() + "/exposures", 2);
  const auto receipt = purge().value();
  EXPECT_EQ(receipt.status, "credentials_deleted");
  EXPECT_TRUE(receipt.observation_protection_retained);
  EXPECT_TRUE(profile_empty());
  EXPECT_EQ(listed(owner_key() + "/exposures").size(), 2u);
}

TEST_F(ProfilePurge, ARotationStopsAnUnconfirmedPurgeUntilTheUserConfirms) {
  seed_owner();
  auto rotating = login_record(numbered(1));
  rotating.rotation = testing::rotation();
  ASSERT_TRUE(records::save_verified(session(), rotating, 0));

  const auto stopped = purge().value();
  EXPECT_EQ(stopped.status, "credentials_deletion_pending");
  EXPECT_EQ(stopped.reason_code, "credential_rotation_forget_confirmation_required");
  EXPECT_TRUE(stopped.observation_protection_retained);
  // Nothing deleted, the profile counts as being purged, its "0" record kept.
  EXPECT_EQ(listed(owner_key() + "/accounts").size(), 2u);
  EXPECT_TRUE(exists(owner_key() + "/command-network/catalog"));
  EXPECT_TRUE(purging());
  EXPECT_EQ(journal(), std::vector<std::string>{stopped.operation_id + ".0.json"});

  // A second start resumes the same operation and stops the same way.
  EXPECT_EQ(purge().value(), stopped);

  const auto done = complete(stopped.operation_id, true).value();
  EXPECT_EQ(done.status, "credentials_deleted");
  EXPECT_EQ(done.operation_id, stopped.operation_id);
  EXPECT_TRUE(profile_empty());
  EXPECT_TRUE(journal().empty());
  EXPECT_FALSE(purging());
}

TEST_F(ProfilePurge, CompletionAppliesOnlyToTheHeldUnconfirmedOperation) {
  auto rotating = login_record(numbered(1));
  rotating.rotation = testing::rotation();
  ASSERT_TRUE(records::save_verified(session(), rotating, 0));
  const std::string operation = purge().value().operation_id;

  EXPECT_EQ(code(complete(std::string(64, 'f'), true)), "credential_profile_purge_changed");
  // The cancellation flag turns a yes into a no.
  const std::atomic<bool> cancelled{true};
  const auto declined = complete(operation, true, cancelled).value();
  EXPECT_EQ(declined, (ProfilePurgeReceipt{operation, "credentials_deletion_cancelled",
                                           "credential_profile_purge_cancelled", true}));
  EXPECT_TRUE(journal().empty());
  EXPECT_FALSE(purging());
  EXPECT_EQ(listed(owner_key() + "/accounts").size(), 1u);
  EXPECT_EQ(code(complete(operation, false)), "credential_profile_purge_changed");

  // A purge confirmed from the start has nothing to complete.
  const auto confirmed = purge(true).value();
  EXPECT_EQ(confirmed.status, "credentials_deleted");
  with_state([&](BrokerState& state) {
    return state.journals->profile_purges().persist({profile_digest(), std::string(64, 'e'), 1, true}).has_value();
  });
  EXPECT_EQ(code(complete(std::string(64, 'e'), true)), "credential_profile_purge_changed");
}

TEST_F(ProfilePurge, ABadNameStopsThePurgeWhereItIsAndTheIntentStays) {
  seed_logins(0, 3);
  // A contact sub-folder: its name is not a record name.
  seed_key(owner_key() + "/contacts/" + numbered(0) + "/nested");
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const auto receipt = purge().value();
    EXPECT_EQ(receipt.status, "credentials_deletion_pending");
    EXPECT_EQ(receipt.reason_code, "credential_record_invalid");
    EXPECT_TRUE(listed(owner_key() + "/accounts").empty());
    EXPECT_EQ(journal().size(), 1u);
    reopen_journals();
    EXPECT_TRUE(purging());
  }

  // An upper-case login name: nothing of that owner is deleted.
  ASSERT_TRUE(session().destroy(owner_key() + "/contacts/" + numbered(0) + "/nested"));
  const CredentialOwner second{"profile-1", "account-2", "tenant-1", "workspace-1"};
  const std::string second_key = owner_key(second);
  seed_key(second_key + "/contacts/" + numbered(5));
  seed_key(second_key + "/accounts/" + std::string(64, 'A'));
  const auto receipt = broker->purge_profile_credentials_cancellable(second, true, kNotCancelled).value();
  EXPECT_EQ(receipt.reason_code, "credential_record_invalid");
  EXPECT_TRUE(exists(second_key + "/contacts/" + numbered(5)));
}

TEST_F(ProfilePurge, AnAdmittedChromeUseDefersTheDeletion) {
  seed_owner();
  const auto flag = run_cancellation::new_cancel_flag();
  ASSERT_TRUE(broker->run_authority().register_use_cancellation(
      "use-1", {.owner = record_owner(),
                .run_id = "run-7",
                .deadline = std::chrono::steady_clock::now() + std::chrono::hours(1),
                .cancelled = flag}));
  (*broker->chrome_admissions().lock())->emplace(records::path(record_owner(), numbered(0)).value(), flag);

  const auto receipt = purge().value();
  EXPECT_EQ(receipt.status, "credentials_deletion_pending");
  EXPECT_EQ(receipt.reason_code, "credential_use_in_progress");
  EXPECT_TRUE(run_cancellation::is_set(flag));
  EXPECT_EQ(listed(owner_key() + "/accounts").size(), 1u);
  EXPECT_EQ(journal().size(), 1u);
  EXPECT_EQ(hooks->calls.count("cancel_network_keys"), 1u);
}

TEST_F(ProfilePurge, StartingDropsTheProfilesPreparedUsesAndEnrollments) {
  const CredentialOwner other{"profile-2", "account-1", "tenant-1", "workspace-1"};
  with_state([&](BrokerState& state) {
    state.prepared_uses["mine"].owner = record_owner();
    state.prepared_uses["theirs"].owner = other;
    state.enrollments["mine"].owner = record_owner();
    state.enrollments["theirs"].owner = other;
  });
  ASSERT_TRUE(purge());
  with_state([&](BrokerState& state) {
    EXPECT_EQ(state.prepared_uses.size(), 1u);
    EXPECT_TRUE(state.prepared_uses.contains("theirs"));
    EXPECT_EQ(state.enrollments.size(), 1u);
    EXPECT_TRUE(state.enrollments.contains("theirs"));
  });
}

TEST_F(ProfilePurge, FinishingDropsTheProfilesJournaledWorkReceiptsAndGrants) {
  const CredentialOwner other{"profile-2", "account-1", "tenant-1", "workspace-1"};
  auto revocation = [](const CredentialOwner& owner, char operation) {
    auto intent = lifecycle::RevocationIntent::create(owner, numbered(0), 3, lifecycle::Action::revoke, false).value();
    intent.operation_id = std::string(64, operation);
    return intent;
  };
  auto row = [](const lifecycle::RevocationIntent& intent, char digest) {
    auto out = lifecycle::testing::row_for(intent);
    out.request_digest = std::string(64, digest);
    return out;
  };
  with_state([&](BrokerState& state) {
    auto& journals = *state.journals;
    EXPECT_TRUE(journals.persist(revocation(record_owner(), 'a')));
    EXPECT_TRUE(journals.persist(revocation(other, 'b')));
    EXPECT_TRUE(journals.receipts(lifecycle::ReceiptFamily::contact)
                    .accept_kind(row(revocation(record_owner(), 'a'), 'c'), "contact"));
    EXPECT_TRUE(
        journals.receipts(lifecycle::ReceiptFamily::contact).accept_kind(row(revocation(other, 'b'), 'd'), "contact"));
    for (const auto& owner : {record_owner(), other}) {
      lifecycle::MobileDeleteBinding grant{
          owner, numbered(0), 3, 1, "0123abcd-0123-4567-89ab-0123456789ab", "d", "h", "k", {"a", "t", "w"}};
      EXPECT_TRUE(state.mobile_login_delete_grants.prepare_kind(grant, "password", clock.now(), system_entropy()));
      EXPECT_TRUE(state.mobile_structured_delete_grants.prepare_kind(grant, "travel", clock.now(), system_entropy()));
    }
  });

  ASSERT_EQ(purge().value().status, "credentials_deleted");
  with_state([&](BrokerState& state) {
    auto& journals = *state.journals;
    ASSERT_EQ(journals.intents().size(), 1u);
    EXPECT_EQ(journals.intents().begin()->first, std::string(64, 'b'));
    const auto& rows = journals.receipts(lifecycle::ReceiptFamily::contact).rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.begin()->first, std::string(64, 'd'));
    for (const auto* table : {&state.mobile_login_delete_grants, &state.mobile_structured_delete_grants}) {
      ASSERT_EQ(table->grants().size(), 1u);
      EXPECT_EQ(table->grants().begin()->second.binding.owner, other);
    }
  });
}

TEST_F(ProfilePurge, RefusalsBeforeAnythingIsJournaled) {
  // A start with the cancellation flag set journals nothing.
  const std::atomic<bool> cancelled{true};
  EXPECT_EQ(code(broker->purge_profile_credentials_cancellable(record_owner(), false, cancelled)),
            "credential_entry_cancelled");
  EXPECT_EQ(code(purge(false, {"", "a", "t", "w"})), "credential_owner_invalid");
  EXPECT_TRUE(journal().empty());

  // The 1025th profile is refused while a held profile still starts; a
  // rotation keeps profile-1 held.
  auto rotating = login_record(numbered(1));
  rotating.rotation = testing::rotation();
  ASSERT_TRUE(records::save_verified(session(), rotating, 0));
  with_state([&](BrokerState& state) {
    auto& intents = state.journals->profile_purges().intents();
    for (int i = 0; i < 1023; ++i) {
      intents.emplace(numbered(i, 'f'), lifecycle::ProfilePurgeIntent{numbered(i, 'f'), numbered(i), 1, false});
    }
  });
  ASSERT_EQ(purge().value().reason_code, "credential_rotation_forget_confirmation_required");
  EXPECT_EQ(code(purge(false, {"profile-9", "a", "t", "w"})), "credential_revocation_storage_unavailable");
  EXPECT_TRUE(purge(true));

  with_state([](BrokerState& state) {
    state.journals.reset();
  });
  EXPECT_EQ(code(purge()), "credential_revocation_storage_unavailable");
  EXPECT_EQ(code(complete(std::string(64, 'a'), true)), "credential_revocation_storage_unavailable");
  ASSERT_TRUE(broker->shutdown());
  EXPECT_EQ(code(purge()), "credential_owner_unavailable");
}

TEST_F(ProfilePurge, WithoutASessionThePurgeWaitsJournaled) {
  ASSERT_TRUE(broker->discard());
  const auto receipt = purge().value();
  EXPECT_EQ(receipt.status, "credentials_deletion_pending");
  EXPECT_EQ(receipt.reason_code, "credential_vault_session_unavailable");
  EXPECT_EQ(journal(), std::vector<std::string>{receipt.operation_id + ".0.json"});
}

}  // namespace
}  // namespace kelto::credentials
