#include <gtest/gtest.h>

#include <string>

#include "exposure_fixture.hpp"
#include "kelto_core/sha256.hpp"

namespace kelto::credentials::exposure {
namespace {

using testing::ExposureStores;
using testing::google;
using testing::imported;
using testing::native_app;
using testing::ref;
using testing::website;

const std::string kProfileHash = *sha256_hex("profile-1");

CleanupRecord proof(std::uint64_t exposure_version = 1) {
  return CleanupRecord{.exposure_version = exposure_version,
                       .profile_hash = kProfileHash,
                       .transaction_id = ref(0x70),
                       .host_generation = 3,
                       .cleanup_ref = ref(0x80),
                       .context_ref = ref(0x90)};
}

VerifiedReset reset(std::string profile = "profile-1", unsigned refs = 0x70) {
  return VerifiedReset{std::move(profile), ref(refs), ref(refs + 1), ref(refs + 2), 5};
}

class Cleanup : public ExposureStores {
 protected:
  std::shared_ptr<ExposureRecoveryStore> recovery = reopen();
  const CredentialOwner other{"profile-2", "account-1", "tenant-1", "workspace-1"};

  std::string other_key(unsigned n) { return owner_folder(other).value() + "exposures/" + ref(n); }
};

TEST(CleanupRecordRules, IdentityAndEntryChecks) {
  const std::string folder =
      "profiles/" + kProfileHash + "/owners/" + std::string(64, 'b') + "/";
  const std::string key = folder + "exposures/" + ref(1);
  EXPECT_EQ(cleanup::cleanup_path(key).value(), folder + "exposure-cleanups/" + ref(1));
  EXPECT_EQ(cleanup::cleanup_path(key + "/").error(), kExposureUnverified);

  struct Case {
    const char* what;
    void (*change)(CleanupRecord&);
  };
  const Case breaches[] = {
      {"schema", [](CleanupRecord& r) { r.schema_version = 2; }},
      {"exposure version 0", [](CleanupRecord& r) { r.exposure_version = 0; }},
      {"host generation 0", [](CleanupRecord& r) { r.host_generation = 0; }},
      {"short transaction", [](CleanupRecord& r) { r.transaction_id.pop_back(); }},
      {"upper-case clean-up ref", [](CleanupRecord& r) { r.cleanup_ref[0] = 'A'; }},
      {"context ref not hex", [](CleanupRecord& r) { r.context_ref[3] = 'g'; }},
      {"clean-up ref equals context ref", [](CleanupRecord& r) { r.context_ref = r.cleanup_ref; }},
      {"other profile hash", [](CleanupRecord& r) { r.profile_hash = std::string(64, 'b'); }},
  };
  EXPECT_TRUE(proof().validate_identity(key));
  for (const auto& c : breaches) {
    auto record = proof();
    c.change(record);
    EXPECT_EQ(record.validate_identity(key).error(), kExposureUnverified) << c.what;
  }

  struct EntryCase {
    CatalogEntry entry;
    bool valid;
  };
  const EntryCase entries[] = {
      {{key, {1, website(), std::nullopt, false}, 1}, true},
      {{key, {1, google(), std::nullopt, true}, 1}, true},
      {{key, {1, website(), std::nullopt, false}, 2}, false},
      {{key, {1, website(), "macos:com.example.notes", false}, 1}, false},
      {{key, {1, imported(), std::nullopt, false}, 1}, false},
      {{key, {1, native_app(), std::nullopt, false}, 1}, false},
      {{key, {1, google("profile-2"), std::nullopt, false}, 1}, false},
      {{key, {1, website("https://example.com", "profile-1"), std::nullopt, false}, 1}, false},
  };
  for (const auto& c : entries) {
    EXPECT_EQ(proof().validate(c.entry).has_value(), c.valid) << c.entry.record.destination.kind_name();
  }
}

TEST_F(Cleanup, AResetRetiresExactlyTheProfilesBrowserExposures) {
  ASSERT_TRUE(fill(*recovery, 1, website()));
  ASSERT_TRUE(fill(*recovery, 2, google(), std::nullopt, true));
  ASSERT_TRUE(fill(*recovery, 3, imported()));
  ASSERT_TRUE(fill(*recovery, 4, native_app()));
  ASSERT_TRUE(fill(*recovery, 5, website("https://shop.example", "in_app:profile-9")));
  ASSERT_TRUE(fill(*recovery, 6, website("https://mail.example")));
  // The same origin filled for another owner's entry keeps it protected.
  ASSERT_TRUE(ensure_entry_exposure(*recovery, session, other, ref(7), website("https://mail.example", "in_app:profile-2"),
                                    std::nullopt, false));
  const auto before = registry->generation();

  ASSERT_TRUE(cleanup::retire_verified_browser_profile(*recovery, session, reset()));
  EXPECT_GT(registry->generation(), before);
  for (unsigned gone : {1u, 2u, 6u}) {
    EXPECT_FALSE(stored(key(gone))) << gone;
    EXPECT_FALSE(stored(cleanup_key(gone))) << gone;
    EXPECT_FALSE(recovery->contains(key(gone)).value()) << gone;
  }
  for (unsigned kept : {3u, 4u, 5u}) EXPECT_TRUE(stored(key(kept))) << kept;
  EXPECT_TRUE(stored(other_key(7)));
  EXPECT_EQ(recovery->tracked_count(), 4u);

  EXPECT_TRUE(registry->check_capture("https://example.com"));
  EXPECT_TRUE(registry->check_capture("https://accounts.google.com"));
  for (const char* still : {"https://mail.example", "https://imported.example", "https://shop.example",
                            "macos:com.example.mail"}) {
    EXPECT_EQ(registry->check_capture(still).error(), kCaptureProtected) << still;
  }

  // Again: nothing of that profile is left; only the pass repeats.
  store.clear_requests();
  ASSERT_TRUE(cleanup::retire_verified_browser_profile(*recovery, session, reset("profile-1", 0x40)));
  for (const auto& request : store.requests_to("exposure-cleanups/")) EXPECT_NE(request.method, "POST");

  // After a restart the protection is what the retirement left.
  recovery = reopen();
  EXPECT_EQ(registry->check_capture().error(), kCaptureProtected);
  ASSERT_TRUE(recovery->restore(session));
  EXPECT_TRUE(registry->check_capture("https://example.com"));
  EXPECT_EQ(registry->check_capture("https://mail.example").error(), kCaptureProtected);
}

TEST_F(Cleanup, AnInterruptedRetirementIsCompletedKeepingItsProofs) {
  ASSERT_TRUE(fill(*recovery, 1, website()));
  ASSERT_TRUE(fill(*recovery, 2, google(), std::nullopt, true));
  // Killed after writing the first proof, with other references.
  auto earlier = proof();
  earlier.transaction_id = ref(0x11);
  ASSERT_TRUE(session.write(cleanup_key(1), 0, earlier));

  // A restart honours the written proof alone.
  recovery = reopen();
  ASSERT_TRUE(recovery->restore(session));
  EXPECT_FALSE(stored(key(1)));
  EXPECT_TRUE(stored(key(2)));
  EXPECT_TRUE(registry->check_capture("https://example.com"));
  EXPECT_EQ(registry->check_capture("https://accounts.google.com").error(), kCaptureProtected);

  ASSERT_TRUE(session.write(cleanup_key(2), 0, earlier));
  ASSERT_TRUE(cleanup::retire_verified_browser_profile(*recovery, session, reset()));
  EXPECT_FALSE(stored(key(2)));
  EXPECT_FALSE(stored(cleanup_key(2)));
  EXPECT_TRUE(registry->check_capture());
}

TEST_F(Cleanup, EveryCrashStateOfTheApplyingPassIsFinishedByTheNextPass) {
  ASSERT_TRUE(fill(*recovery, 1, website()));
  ASSERT_TRUE(fill(*recovery, 2, website("https://mail.example")));
  ASSERT_TRUE(fill(*recovery, 3, website("https://shop.example")));
  for (unsigned n : {1u, 2u, 3u}) ASSERT_TRUE(session.write(cleanup_key(n), 0, proof()));
  // 1: proof written only. 2: journal line forgotten. 3: exposure destroyed too.
  ASSERT_TRUE(recovery->forget_verified(key(2)));
  ASSERT_TRUE(recovery->forget_verified(key(3)));
  ASSERT_TRUE(session.destroy(key(3)));

  recovery = reopen();
  EXPECT_EQ(recovery->tracked_count(), 1u);
  EXPECT_EQ(exposure_catalog(session).value().orphans, std::vector<std::string>{key(3)});
  ASSERT_TRUE(recovery->restore(session));
  for (unsigned n : {1u, 2u, 3u}) {
    EXPECT_FALSE(stored(key(n))) << n;
    EXPECT_FALSE(stored(cleanup_key(n))) << n;
  }
  EXPECT_EQ(recovery->tracked_count(), 0u);
  EXPECT_TRUE(registry->check_capture());
}

TEST_F(Cleanup, AProofThatWasChangedStopsRetirementAndRestoration) {
  ASSERT_TRUE(fill(*recovery, 1, website()));
  ASSERT_TRUE(session.write(cleanup_key(1), 0, proof()));
  ASSERT_TRUE(session.write(cleanup_key(1), 1, proof()));
  EXPECT_EQ(cleanup::retire_verified_browser_profile(*recovery, session, reset()).error(), kExposureUnverified);
  recovery = reopen();
  EXPECT_EQ(recovery->restore(session).error(), kExposureUnverified);
  EXPECT_EQ(registry->check_capture().error(), kCaptureProtected);
  // Removed, the exposure is live again and the restoration finishes.
  ASSERT_TRUE(session.destroy(cleanup_key(1)));
  ASSERT_TRUE(recovery->restore(session));
  EXPECT_EQ(registry->check_capture("https://example.com").error(), kCaptureProtected);
}

TEST_F(Cleanup, AnOrphanProofWhoseExposureIsStillJournalledStopsTheRestoration) {
  ASSERT_TRUE(fill(*recovery, 1, website()));
  ASSERT_TRUE(session.write(cleanup_key(2), 0, proof()));
  ASSERT_TRUE(recovery->remember(key(2)));
  EXPECT_EQ(cleanup::verify_orphan_cleanup(*recovery, session, key(2)).error(), kExposureUnverified);
  EXPECT_EQ(recovery->restore(session).error(), kExposureUnverified);
  ASSERT_TRUE(recovery->forget_verified(key(2)));
  EXPECT_EQ(cleanup::verify_orphan_cleanup(*recovery, session, key(2)).value(), cleanup_key(2));
  // Still stored under its key: not an orphan.
  ASSERT_TRUE(session.write(cleanup_key(1), 0, proof()));
  EXPECT_EQ(cleanup::verify_orphan_cleanup(*recovery, session, key(1)).error(), kExposureUnverified);
}

TEST_F(Cleanup, AResetThatDoesNotQualifyWritesNothing) {
  ASSERT_TRUE(fill(*recovery, 1, website()));
  auto same_refs = reset();
  same_refs.context_ref = same_refs.cleanup_ref;
  EXPECT_EQ(cleanup::retire_verified_browser_profile(*recovery, session, same_refs).error(), kExposureUnverified);
  auto no_generation = reset();
  no_generation.host_generation = 0;
  EXPECT_EQ(cleanup::retire_verified_browser_profile(*recovery, session, no_generation).error(), kExposureUnverified);
  EXPECT_FALSE(stored(cleanup_key(1)));
  EXPECT_TRUE(stored(key(1)));
}

}  // namespace
}  // namespace kelto::credentials::exposure
