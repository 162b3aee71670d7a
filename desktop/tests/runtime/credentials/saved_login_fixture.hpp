#pragma once

// A credential broker with an active session on the real stand-in secret
// store, a hand-moved clock and recording hooks, and a headless shell whose
// main thread is the test's: enough to prepare, show and complete the
// native credential actions and to seed the records they act on.

#include <gtest/gtest.h>

#include <memory>

#include "credential_record_fixture.hpp"
#include "journal_roots.hpp"
#include "kelto_platform/headless_shell.hpp"
#include "manual_clock.hpp"
#include "recording_hooks.hpp"
#include "runtime/credentials/broker/credential_broker.hpp"
#include "runtime/credentials/lifecycle/profile_purge_store.hpp"
#include "runtime/credentials/records/records.hpp"
#include "standin.hpp"

namespace kelto::credentials::testing {

// Entry windows need the capture guard; this coordinator always grants it.
class GrantingCoordinator final : public CredentialCaptureCoordinator {
 public:
  Result<std::unique_ptr<CaptureProtection>> protect() override {
    return std::unique_ptr<CaptureProtection>(std::make_unique<Held>());
  }

 private:
  struct Held final : CaptureProtection {};
};

class SavedLoginBroker : public ::testing::Test {
 public:
  void SetUp() override {
    broker = CredentialBroker::create(CredentialBrokerOptions{.runtime_session_id = "run-1",
                                                              .session = clock.options(),
                                                              .renewal_interval = std::chrono::hours(1),
                                                              .hooks = hooks,
                                                              .exposure_registry = roots.registry});
    ASSERT_TRUE(roots.open(*broker));
    ASSERT_TRUE(broker->admit(store.endpoint(), SecretString(store.mint().wrapping_token)));
    ASSERT_TRUE(broker->activate());
    ASSERT_TRUE(broker->attach_capture_coordinator(std::make_shared<GrantingCoordinator>()));
  }

  // Runs `body` on the active session with the state lock held.
  template <class F>
  auto with_session(F&& body) {
    auto locked = broker->state().lock("poisoned");
    EXPECT_TRUE(locked && (*locked)->session);
    return body(*(*locked)->session);
  }
  // Writes the record over `expected`; its new version.
  std::uint64_t save(const CredentialRecord& record, std::uint64_t expected) {
    return with_session([&](vault::VaultSession& session) {
      auto saved = records::save_verified(session, record, expected);
      EXPECT_TRUE(saved) << saved.error().code();
      return saved.value_or(0);
    });
  }
  records::VersionedRecord stored(std::string_view reference) {
    return with_session([&](vault::VaultSession& session) {
      auto read = records::read(session, record_owner(), reference);
      EXPECT_TRUE(read) << read.error().code();
      return std::move(read).value();
    });
  }
  void revoke_path(std::string_view reference) {
    auto locked = broker->state().lock("poisoned");
    (*locked)->revoked_paths.insert(records::path(record_owner(), reference).value());
  }

  // Marks the profile as being purged, as a journaled purge would.
  void purge_profile(std::string_view profile_id) {
    CredentialOwner owner = record_owner();
    owner.profile_id = std::string(profile_id);
    const auto digest = lifecycle::profile_hash(owner).value();
    auto locked = broker->state().lock("poisoned");
    (*locked)->journals->profile_purges().intents()[digest] =
        lifecycle::ProfilePurgeIntent{.profile_hash = digest, .operation_id = std::string(64, 'f')};
  }
  void end_purges() { (*broker->state().lock("poisoned"))->journals->profile_purges().intents().clear(); }

  StandIn store;
  ManualClock clock;
  JournalRoots roots;
  std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
  std::shared_ptr<CredentialBroker> broker;
};

struct NoAssets final : shell::AssetSource {
  std::optional<std::string> get(std::string_view) const override { return std::nullopt; }
  std::vector<shell::CspHash> hashes(std::string_view) const override { return {}; }
  void iterate(const std::function<void(std::string_view, std::string_view)>&) const override {}
};

// A started headless shell; its main thread is the caller's.
inline std::shared_ptr<shell::HeadlessShell> headless_shell() {
  auto context = std::make_shared<shell::AppContext>();
  context->assets = std::make_shared<NoAssets>();
  auto built = shell::HeadlessShell::build(context, {}, {});
  EXPECT_TRUE(built);
  built->shell->start(nullptr);
  return built->shell;
}

inline std::string code_of(const auto& result) { return result ? "" : std::string(result.error().code()); }

}  // namespace kelto::credentials::testing
