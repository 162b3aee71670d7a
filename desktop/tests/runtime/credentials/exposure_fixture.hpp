#pragma once

// The exposure stores over a real stand-in secret store, a real journal
// folder and a registry of the test's own: an owner of "profile-1", one
// destination of each kind, and helpers that read what the stores left.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "credential_record_fixture.hpp"
#include "kelto_test_support/temp_dir.hpp"
#include "runtime/credentials/exposure/catalog.hpp"
#include "runtime/credentials/exposure/cleanup.hpp"
#include "runtime/credentials/exposure/recovery_store.hpp"
#include "runtime/credentials/exposure/registry.hpp"
#include "runtime/credentials/vault/typed_records.hpp"
#include "standin.hpp"

namespace kelto::credentials::exposure::testing {

inline std::string ref(unsigned n) {
  char text[65];
  std::snprintf(text, sizeof text, "%064x", n);
  return text;
}

inline Destination google(std::string profile = "profile-1") {
  return Destination{GoogleDestination{"in_app:" + profile, 1}};
}
inline Destination website(std::string origin = "https://example.com", std::string profile = "in_app:profile-1") {
  return Destination{WebsiteDestination{std::move(origin), std::move(profile), "flow-1", "/login"}};
}
inline Destination imported(std::string origin = "https://imported.example") {
  return Destination{ImportedWebsiteDestination{std::move(origin), "in_app:profile-1"}};
}
inline Destination native_app(std::string identity = "macos:com.example.mail") {
  return Destination{NativeAppDestination{std::move(identity), std::nullopt, "flow-1"}};
}

class ExposureStores : public ::testing::Test {
 protected:
  credentials::testing::StandIn store;
  vault::VaultSession session = store.open_session();
  kelto::testing::TempDir dir;
  std::filesystem::path root = dir.path() / "vault";
  std::shared_ptr<ExposureRegistry> registry = std::make_shared<ExposureRegistry>();
  const CredentialOwner owner = credentials::testing::record_owner();
  const std::string folder = owner_folder(owner).value();

  std::filesystem::path journal() const { return root / kExposureJournalFolder; }

  // A store over the root with a fresh registry, as after a restart.
  std::shared_ptr<ExposureRecoveryStore> reopen() {
    registry = std::make_shared<ExposureRegistry>();
    auto opened = ExposureRecoveryStore::open(root, registry);
    EXPECT_TRUE(opened) << opened.error();
    return opened ? *opened : nullptr;
  }

  std::string key(unsigned n) const { return folder + "exposures/" + ref(n); }
  std::string cleanup_key(unsigned n) const { return folder + "exposure-cleanups/" + ref(n); }

  Status fill(ExposureRecoveryStore& recovery, unsigned n, const Destination& destination,
              std::optional<std::string> receiver = std::nullopt, bool scoped = false) {
    return ensure_entry_exposure(recovery, session, owner, ref(n), destination, receiver, scoped);
  }

  std::uint64_t version_of(std::string_view k) {
    auto entry = read_exposure(session, k);
    EXPECT_TRUE(entry) << entry.error();
    return entry && *entry ? (*entry)->version : 0;
  }
  bool stored(std::string_view k) { return session.metadata_exists(k).value(); }

  std::size_t journal_records() const {
    std::size_t count = 0;
    for (const auto& item : std::filesystem::directory_iterator(journal())) {
      if (item.path().extension() == ".json") ++count;
    }
    return count;
  }
};

}  // namespace kelto::credentials::exposure::testing
