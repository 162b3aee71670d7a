#include <gtest/gtest.h>

#include <string>

#include "exposure_fixture.hpp"
#include "kelto_core/record.hpp"

namespace kelto::credentials::exposure {
namespace {

using testing::ExposureStores;
using testing::google;
using testing::imported;
using testing::native_app;
using testing::ref;
using testing::website;

Result<ExposureRecord> parse(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error());
  ExposureRecord record;
  KELTO_TRY_STATUS(json::Codec<ExposureRecord>::read(*value, record));
  return record;
}

std::string written(const ExposureRecord& record) {
  std::string out;
  record.write_json(out);
  return out;
}

TEST(ExposureRecordForm, WritesTheScopedFlagOnlyWhenTrueAndReadsBothForms) {
  ExposureRecord record{1, imported(), std::nullopt, false};
  const std::string destination = R"({"kind":"imported_website","origin":"https://imported.example",)"
                                  R"("browser_profile":"in_app:profile-1"})";
  EXPECT_EQ(written(record), R"({"schema_version":1,"destination":)" + destination + R"(,"native_receiver":null})");
  record.native_receiver = "macos:com.example.notes";
  record.scoped_browser_entry = true;
  EXPECT_EQ(written(record), R"({"schema_version":1,"destination":)" + destination +
                                 R"(,"native_receiver":"macos:com.example.notes","scoped_browser_entry":true})");
  EXPECT_EQ(parse(written(record)).value(), record);

  struct Case {
    std::string text;
    std::string outcome;  // empty: reads
  };
  const Case cases[] = {
      {R"({"schema_version":1,"destination":)" + destination + "}", ""},
      {R"({"schema_version":1,"destination":)" + destination + R"(,"scoped_browser_entry":false})", ""},
      {"[1," + destination + ",null]", ""},
      {"[1," + destination + R"(,"macos:x",true])", ""},
      {"[1," + destination + "]", "json_missing_key"},
      {R"({"destination":)" + destination + "}", "json_missing_key"},
      {R"({"schema_version":1,"destination":)" + destination + R"(,"extra":1})", "json_unknown_key"},
      {R"({"schema_version":1,"destination":)" + destination + R"(,"scoped_browser_entry":null})",
       "json_type_invalid"},
      {R"({"schema_version":2,"destination":)" + destination + "}", ""},
  };
  for (const auto& c : cases) {
    auto read = parse(c.text);
    EXPECT_EQ(read ? std::string() : read.error().code(), c.outcome) << c.text;
  }
}

class Catalog : public ExposureStores {
 protected:
  std::shared_ptr<ExposureRecoveryStore> recovery = reopen();
};

TEST_F(Catalog, ProtectRecordAppliesTheScopeAndReceiverRules) {
  struct Case {
    ExposureRecord record;
    std::string outcome;
    std::vector<std::string> protected_after;
  };
  const Case cases[] = {
      {{1, google(), std::nullopt, true}, "", {"https://accounts.google.com"}},
      {{1, website(), "macos:com.example.notes", false}, "", {"https://example.com", "macos:com.example.notes"}},
      {{1, native_app(), std::nullopt, true}, "credential_exposure_unverified", {}},
      {{1, imported(), std::nullopt, true}, "credential_exposure_unverified", {}},
      {{1, website("https://example.com", "profile-1"), std::nullopt, true}, "credential_exposure_unverified", {}},
      {{1, website(), "macos:x", true}, "credential_exposure_unverified", {}},
      // The destination stays protected when the receiver is refused.
      {{1, website(), " macos:x", false}, "credential_exposure_unverified", {"https://example.com"}},
      {{1, native_app("com.example"), std::nullopt, false}, "credential_destination_invalid", {}},
  };
  for (const auto& c : cases) {
    ExposureRegistry fresh;
    auto status = protect_record(fresh, c.record);
    EXPECT_EQ(status ? std::string() : status.error().code(), c.outcome) << written(c.record);
    EXPECT_EQ(fresh.protection_snapshot().value().entries, c.protected_after) << written(c.record);
  }
  // Scoped protection leaves the origin scoped; unscoped makes it unscoped.
  ASSERT_TRUE(protect_record(*registry, {1, website(), std::nullopt, true}));
  EXPECT_TRUE(registry->scoped_browser_entry("https://example.com").value());
  ASSERT_TRUE(protect_record(*registry, {1, website(), std::nullopt, false}));
  EXPECT_FALSE(registry->scoped_browser_entry("https://example.com").value());
}

TEST_F(Catalog, AFirstFillCreatesAndJournalsASecondReusesIt) {
  ASSERT_TRUE(fill(*recovery, 1, website()));
  EXPECT_EQ(version_of(key(1)), 1u);
  EXPECT_TRUE(recovery->contains(key(1)).value());
  EXPECT_EQ(journal_records(), 1u);
  EXPECT_EQ(registry->check_capture("https://example.com").error(), kCaptureProtected);
  EXPECT_TRUE(registry->check_capture("https://other.example"));

  // Another entry reference with the same exposure finds the journalled one.
  store.clear_requests();
  ASSERT_TRUE(fill(*recovery, 2, website()));
  ASSERT_TRUE(fill(*recovery, 1, website()));
  for (const auto& request : store.requests()) EXPECT_NE(request.method, "POST") << request.path;
  EXPECT_FALSE(stored(key(2)));
  EXPECT_EQ(version_of(key(1)), 1u);
  EXPECT_EQ(recovery->tracked_count(), 1u);
}

TEST_F(Catalog, ADifferentExposureUnderTheSameReferenceIsRefusedWithTheConflict) {
  ASSERT_TRUE(ensure_browser_capture_exposure(*recovery, session, owner, ref(1), website()));
  // Filled unscoped now: no equal record, the create-only write conflicts.
  EXPECT_EQ(fill(*recovery, 1, website()).error(), "credential_vault_version_conflict");
  EXPECT_EQ(fill(*recovery, 1, website(), "macos:com.example.notes").error(), "credential_vault_version_conflict");
  EXPECT_EQ(version_of(key(1)), 1u);
  // Protection is not rolled back.
  EXPECT_FALSE(registry->scoped_browser_entry("https://example.com").value());
}

TEST_F(Catalog, AnUnjournalledRecordUnderTheReferenceIsReusedOnlyWhenEqual) {
  ASSERT_TRUE(session.write(key(1), 0, ExposureRecord{1, website(), std::nullopt, false}));
  ASSERT_TRUE(session.write(key(2), 0, ExposureRecord{1, native_app(), std::nullopt, false}));
  ASSERT_TRUE(fill(*recovery, 1, website()));
  EXPECT_TRUE(recovery->contains(key(1)).value());
  EXPECT_EQ(version_of(key(1)), 1u);
  EXPECT_EQ(fill(*recovery, 2, website("https://mail.example")).error(), "credential_vault_version_conflict");
  EXPECT_FALSE(recovery->contains(key(2)).value());
}

TEST_F(Catalog, ARetiredRecordIsNeverReused) {
  ASSERT_TRUE(fill(*recovery, 1, website()));
  const CleanupRecord proof{.exposure_version = 1,
                            .profile_hash = key(1).substr(9, 64),
                            .transaction_id = ref(7),
                            .host_generation = 3,
                            .cleanup_ref = ref(8),
                            .context_ref = ref(9)};
  ASSERT_TRUE(session.write(cleanup_key(1), 0, proof));
  ASSERT_TRUE(fill(*recovery, 2, website()));
  EXPECT_EQ(version_of(key(2)), 1u);
  EXPECT_EQ(recovery->tracked_count(), 2u);
}

TEST_F(Catalog, BadInputIsRefusedBeforeTheStore) {
  store.clear_requests();
  for (const std::string& bad : {std::string(63, 'a'), std::string(63, 'a') + "A", std::string(65, 'a')}) {
    EXPECT_EQ(ensure_entry_exposure(*recovery, session, owner, bad, website(), std::nullopt, false).error(),
              "credential_reference_invalid");
    EXPECT_EQ(persist_entry_exposure(*recovery, session, owner, bad, website(), std::nullopt, false).error(),
              "credential_reference_invalid");
  }
  const CredentialOwner no_profile{"", "a", "t", "w"};
  EXPECT_EQ(ensure_entry_exposure(*recovery, session, no_profile, ref(1), website(), std::nullopt, false).error(),
            "credential_owner_invalid");
  for (const auto& destination : {imported(), native_app(), website("https://example.com", "in_app:profile-2"),
                                  google("profile-10"), website("https://example.com", "profile-1")}) {
    EXPECT_EQ(ensure_browser_capture_exposure(*recovery, session, owner, ref(1), destination).error(),
              "credential_scope_mismatch");
  }
  EXPECT_TRUE(store.requests().empty());
  EXPECT_EQ(registry->protection_snapshot().value().entries.size(), 0u);
}

TEST_F(Catalog, AnOverfullOrMalformedExposuresFolderRefusesEveryFill) {
  const std::string data = R"({"schema_version":1,"destination":{"kind":"google","browser_profile":"in_app:profile-1",)"
                           R"("adapter_revision":1}})";
  // Seeded in batches the stand-in accepts.
  constexpr unsigned kBatch = 256;
  for (unsigned first = 1; first <= kMaxOwnerExposures + 1; first += kBatch) {
    std::string keys;
    for (unsigned n = first; n < first + kBatch && n <= kMaxOwnerExposures + 1; ++n) {
      keys += (n > first ? "," : "") + json::quote(key(n + 100));
    }
    store.seed(R"({"keys":[)" + keys + R"(],"data":)" + data + "}");
  }
  EXPECT_EQ(fill(*recovery, 1, website()).error(), kExposureUnverified);
  EXPECT_TRUE(registry->check_capture("https://example.com").error() == kCaptureProtected);
}

TEST_F(Catalog, MalformedStoredRecordsAreUnverified) {
  ASSERT_TRUE(fill(*recovery, 1, website()));
  store.seed(R"({"records":{)" + json::quote(key(1)) + R"(:{"schema_version":1}}})");
  EXPECT_EQ(fill(*recovery, 2, website()).error(), kExposureUnverified);
  EXPECT_EQ(exposure_catalog(session).error(), kExposureUnverified);
}

TEST_F(Catalog, TheCatalogListsEveryExposureAndOrphanedCleanUp) {
  EXPECT_TRUE(exposure_catalog(session).value().entries.empty());
  ASSERT_TRUE(fill(*recovery, 1, website()));
  ASSERT_TRUE(fill(*recovery, 2, native_app(), "macos:com.example.notes"));
  const CredentialOwner other{"profile-2", "account-1", "tenant-1", "workspace-1"};
  ASSERT_TRUE(ensure_entry_exposure(*recovery, session, other, ref(3), google("profile-2"), std::nullopt, true));
  store.seed(R"({"keys":[)" + json::quote(cleanup_key(4)) + R"(],"data":{"v":1}})");

  auto catalog = exposure_catalog(session);
  ASSERT_TRUE(catalog) << catalog.error();
  ASSERT_EQ(catalog->entries.size(), 3u);
  std::set<std::string> paths;
  for (const auto& entry : catalog->entries) {
    paths.insert(entry.path);
    EXPECT_EQ(entry.version, 1u);
  }
  EXPECT_EQ(paths, (std::set<std::string>{key(1), key(2), owner_folder(other).value() + "exposures/" + ref(3)}));
  EXPECT_EQ(catalog->orphans, std::vector<std::string>{key(4)});
}

TEST_F(Catalog, AMalformedFolderNameFailsTheWholeCatalog) {
  for (const std::string& profile :
       {std::string(63, 'a'), std::string(63, 'a') + "A", std::string(64, 'a') + "x"}) {
    credentials::testing::StandIn fresh;
    auto other = fresh.open_session();
    fresh.seed(R"({"keys":["profiles/)" + profile + R"(/owners/x"],"data":{"v":1}})");
    EXPECT_EQ(exposure_catalog(other).error(), kExposureUnverified) << profile;
  }
}

}  // namespace
}  // namespace kelto::credentials::exposure
