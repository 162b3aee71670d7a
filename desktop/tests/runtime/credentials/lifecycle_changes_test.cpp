#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <map>

#include "credential_record_fixture.hpp"
#include "journal_roots.hpp"
#include "purge_fixture.hpp"
#include "kelto_test_support/temp_dir.hpp"
#include "recording_hooks.hpp"
#include "runtime/credentials/broker/credential_broker.hpp"
#include "runtime/credentials/lifecycle/changes.hpp"
#include "runtime/credentials/lifecycle/journals.hpp"
#include "runtime/credentials/lifecycle/mobile_delete.hpp"
#include "runtime/credentials/lifecycle/revocation_store.hpp"
#include "runtime/credentials/records/records.hpp"
#include "runtime/credentials/types/identifiers.hpp"
#include "runtime/credentials/vault/typed_records.hpp"
#include "standin.hpp"

namespace kelto::credentials::testing {
namespace {

using lifecycle::Action;
using lifecycle::LifecycleReceipt;
using lifecycle::RevocationIntent;

// A broker with journals opened under a state root and an active session on
// the stand-in store, the login it changes, and direct views of what the
// store and the journal hold afterwards.

class LifecycleWorld {
 public:
  // A broker with an active session and journals under `state_root` (a
  // fresh directory when none is given).
  explicit LifecycleWorld(StandIn& store, std::optional<std::filesystem::path> state_root = std::nullopt,
                          std::string record_id = kRecordId)
      : id(std::move(record_id)),
        store_(store),
        root_(state_root ? *state_root : temp_.emplace().path()),
        direct_(store.open_session()) {
    broker = CredentialBroker::create(CredentialBrokerOptions{.runtime_session_id = "run-1",
                                                              .session = {},
                                                              .hooks = std::make_shared<RecordingHooks>()});
    auto journals = lifecycle::RevocationStore::open(root_);
    EXPECT_TRUE(journals) << journals.error();
    auto state = broker->state().lock("poisoned").value();
    if (journals) state->journals = std::move(*journals);
    state->session = store.open_session();
  }

  // A broker as a session's start makes it: journals opened from the roots,
  // then admitted and activated on the stand-in, which re-applies whatever
  // work an earlier session left recorded.
  LifecycleWorld(StandIn& store, const JournalRoots& roots, std::string record_id)
      : id(std::move(record_id)), store_(store), root_(roots.state()), direct_(store.open_session()) {
    broker = CredentialBroker::create(CredentialBrokerOptions{.runtime_session_id = "run-1",
                                                              .session = {},
                                                              .renewal_interval = std::chrono::hours(1),
                                                              .hooks = std::make_shared<RecordingHooks>(),
                                                              .exposure_registry = roots.registry});
    EXPECT_TRUE(roots.open(*broker));
    EXPECT_TRUE(broker->admit(store.endpoint(), SecretString(store.mint().wrapping_token)));
    const auto activated = broker->activate();
    EXPECT_TRUE(activated) << activated.error();
  }

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  [[nodiscard]] std::string path() const { return records::path(record_owner(), id).value(); }

  // Stores the login at version 1, with a rotation under way if asked.
  void seed(bool rotating = false) {
    auto record = login_record(id);
    if (rotating) record.rotation = rotation();
    ASSERT_EQ(records::save_verified(direct_, record, 0).value(), 1u);
  }
  void seed(const CredentialRecord& record) { ASSERT_TRUE(direct_.write(path(), 0, record)); }

  void drop_session() { broker->state().lock("poisoned").value()->session.reset(); }
  void restore_session() { broker->state().lock("poisoned").value()->session = store_.open_session(); }
  // A revocation asked while the store is out of reach: recorded, pending.
  void revoke_without_session(std::uint64_t version) {
    drop_session();
    EXPECT_EQ(revoke(version)->status, "revocation_pending");
    restore_session();
  }

  [[nodiscard]] Result<lifecycle::LifecycleReceipt> change(std::uint64_t version, lifecycle::Action action,
                                                           const run_cancellation::CancelFlag& flag = {}) {
    return broker->change_account_lifecycle(record_owner(), id, version, action, flag);
  }
  [[nodiscard]] Result<lifecycle::LifecycleReceipt> revoke(std::uint64_t version) {
    return change(version, lifecycle::Action::revoke);
  }
  [[nodiscard]] Result<lifecycle::LifecycleReceipt> remove(std::uint64_t version) {
    return change(version, lifecycle::Action::remove);
  }

  // The record as stored now, or none when its current version is gone.
  [[nodiscard]] std::optional<vault::Versioned<CredentialRecord>> stored() {
    auto found = direct_.read<CredentialRecord>(path());
    EXPECT_TRUE(found) << found.error();
    return found ? std::move(*found) : std::nullopt;
  }
  [[nodiscard]] bool history_left() { return direct_.metadata_exists(path()).value(); }

  [[nodiscard]] std::vector<lifecycle::RevocationIntent> heads() {
    auto state = broker->state().lock("poisoned").value();
    return state->journals ? state->journals->heads().value() : std::vector<lifecycle::RevocationIntent>{};
  }
  [[nodiscard]] bool fenced() { return broker->state().lock("poisoned").value()->revoked_paths.contains(path()); }

  [[nodiscard]] vault::VaultSession& direct() { return direct_; }
  [[nodiscard]] StandIn& store() { return store_; }

  [[nodiscard]] Result<lifecycle::LifecycleReceipt> enable(std::uint64_t version) {
    return broker->enable_account(record_owner(), id, version);
  }
  [[nodiscard]] Result<std::string> label(std::uint64_t version, const lifecycle::LifecycleReceipt& pending) {
    return broker->account_deletion_confirmation_label(record_owner(), id, version, pending.operation_id);
  }
  [[nodiscard]] Result<lifecycle::LifecycleReceipt> complete(std::uint64_t version,
                                                             const lifecycle::LifecycleReceipt& pending, bool approved,
                                                             const run_cancellation::CancelFlag& flag = {}) {
    return broker->complete_account_deletion_cancellable(record_owner(), id, version, pending.operation_id, approved,
                                                         flag);
  }

  const std::string id;
  std::shared_ptr<CredentialBroker> broker;

 private:
  StandIn& store_;
  std::optional<kelto::testing::TempDir> temp_;
  std::filesystem::path root_;
  vault::VaultSession direct_;
};


constexpr char kStorage[] = "credential_revocation_storage_unavailable";
constexpr char kConfirm[] = "credential_rotation_forget_confirmation_required";

std::string code(const auto& result) { return result ? std::string() : result.error().code(); }

// What a change left: the record, the login's head in the journal, the fence.
enum class Stored { enabled, disabled, versions_only, gone };
struct End {
  Stored record;
  std::uint64_t version;  // of a record that is there
  const char* head;       // "", "revoke", "delete" or "confirmed"
  bool fenced;
};

std::string head_kind(const std::vector<RevocationIntent>& heads) {
  if (heads.empty()) return "";
  if (heads.size() > 1) return "several";
  if (!heads.front().is_deletion()) return "revoke";
  return heads.front().confirmed_forget_rotation ? "confirmed" : "delete";
}

void expect_end(LifecycleWorld& w, const End& end) {
  const auto stored = w.stored();
  switch (end.record) {
    case Stored::gone:
    case Stored::versions_only:
      EXPECT_FALSE(stored);
      EXPECT_EQ(w.history_left(), end.record == Stored::versions_only);
      break;
    case Stored::enabled:
    case Stored::disabled:
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->data.enabled, end.record == Stored::enabled);
      EXPECT_EQ(stored->version, end.version);
      break;
  }
  EXPECT_EQ(head_kind(w.heads()), end.head);
  EXPECT_EQ(w.fenced(), end.fenced);
}

// A receipt's status, code and version, or the failure's code alone.
struct Outcome {
  std::string status;
  std::string reason;
  std::optional<std::uint64_t> version;
};

void expect_outcome(const Result<LifecycleReceipt>& got, const Outcome& want, LifecycleWorld& w) {
  if (want.status.empty()) {
    ASSERT_FALSE(got) << got->status;
    EXPECT_EQ(got.error().code(), want.reason);
    return;
  }
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, want.status);
  EXPECT_EQ(got->reason_code, want.reason);
  EXPECT_EQ(got->version, want.version);
  EXPECT_EQ(got->account_ref, w.id);
  const auto heads = w.heads();
  if (!heads.empty() && want.status != "deletion_cancelled") {
    EXPECT_EQ(got->operation_id, heads.front().operation_id) << "a pending receipt names the recorded operation";
  } else if (auto stored = w.stored(); stored && want.status == "revoked") {
    EXPECT_EQ(got->operation_id, stored->data.operation_id) << "the record carries the revoking operation";
  }
}

// Records a revocation and applies it to the store as a request would have,
// leaving the journal unfinished: a finish that was lost.
void applied_but_not_finished(LifecycleWorld& w) {
  auto intent = RevocationIntent::create(record_owner(), w.id, 1, Action::revoke, false).value();
  auto state = w.broker->state().lock("poisoned").value();
  ASSERT_TRUE(state->journals->persist(intent));
  ASSERT_EQ(lifecycle::apply_intent(*state->session, intent).value(), std::optional<std::uint64_t>(2));
}

class LifecycleChanges : public ::testing::Test {
 protected:
  StandIn store;
};

TEST_F(LifecycleChanges, TransitionsOfOneLogin) {
  using Run = std::function<Result<LifecycleReceipt>(LifecycleWorld&)>;
  struct Case {
    const char* name;
    Run run;
    Outcome outcome;
    End end;
  };
  const auto pending_delete = [](LifecycleWorld& w, std::uint64_t version) {
    auto pending = w.remove(version);
    EXPECT_TRUE(pending && pending->status == "needs_confirmation") << code(pending);
    return pending.value_or(LifecycleReceipt{});
  };
  const Case cases[] = {
      {"revoke an enabled login",
       [](LifecycleWorld& w) {
         w.seed();
         return w.revoke(1);
       },
       {"revoked", "credential_revoked", 2},
       {Stored::disabled, 2, "", true}},
      {"revoke a login that is gone",
       [](LifecycleWorld& w) { return w.revoke(1); },
       {"revoked", "credential_revoked", std::nullopt},
       {Stored::gone, 0, "", true}},
      {"repeat a revoke whose journal finish was lost",
       [](LifecycleWorld& w) {
         w.seed();
         applied_but_not_finished(w);
         return w.revoke(1);
       },
       {"revoked", "credential_revoked", 2},
       {Stored::disabled, 2, "", true}},
      {"revoke without a session",
       [](LifecycleWorld& w) {
         w.seed();
         w.drop_session();
         return w.revoke(1);
       },
       {"revocation_pending", "credential_vault_session_unavailable", std::nullopt},
       {Stored::enabled, 1, "revoke", true}},
      {"revoke a record that moved on",
       [](LifecycleWorld& w) {
         w.seed();
         return w.revoke(5);
       },
       {"needs_review", "credential_version_conflict", std::nullopt},
       {Stored::enabled, 1, "revoke", true}},
      {"revoke while Chrome uses the login",
       [](LifecycleWorld& w) {
         w.seed();
         auto flag = run_cancellation::new_cancel_flag();
         w.broker->chrome_admissions().lock().value()->emplace(w.path(), flag);
         auto out = w.revoke(1);
         EXPECT_TRUE(run_cancellation::is_set(flag)) << "the running use is cancelled";
         return out;
       },
       {"revocation_pending", "credential_use_in_progress", std::nullopt},
       {Stored::enabled, 1, "revoke", true}},
      {"revoke while a deletion is pending",
       [&](LifecycleWorld& w) {
         w.seed(true);
         pending_delete(w, 1);
         return w.revoke(1);
       },
       {"", "credential_revocation_pending", std::nullopt},
       {Stored::enabled, 1, "delete", true}},
      {"revoke below the pending version",
       [](LifecycleWorld& w) {
         w.seed();
         EXPECT_EQ(w.revoke(4)->status, "needs_review");
         return w.revoke(3);
       },
       {"", "credential_revocation_pending", std::nullopt},
       {Stored::enabled, 1, "revoke", true}},
      {"delete a login without a rotation",
       [](LifecycleWorld& w) {
         w.seed();
         return w.remove(1);
       },
       {"deleted", "credential_deleted", std::nullopt},
       {Stored::gone, 0, "", true}},
      {"delete a login with a rotation under way",
       [](LifecycleWorld& w) {
         w.seed(true);
         return w.remove(1);
       },
       {"needs_confirmation", kConfirm, std::nullopt},
       {Stored::enabled, 1, "delete", true}},
      {"delete whose metadata outlives the destroy",
       [&](LifecycleWorld& w) {
         w.seed();
         store.fault("DELETE", vault::mount_path("metadata", w.path()), R"({"status":204})");
         return w.remove(1);
       },
       {"deletion_pending", "credential_deletion_pending", std::nullopt},
       {Stored::disabled, 2, "delete", true}},
      {"confirm a pending deletion",
       [&](LifecycleWorld& w) {
         w.seed(true);
         const auto pending = pending_delete(w, 1);
         EXPECT_EQ(w.label(1, pending).value_or("?"), "Work mail at https://example.com");
         return w.complete(1, pending, true);
       },
       {"deleted", "credential_deleted", std::nullopt},
       {Stored::gone, 0, "", true}},
      {"decline the deletion of an enabled login",
       [&](LifecycleWorld& w) {
         w.seed(true);
         return w.complete(1, pending_delete(w, 1), false);
       },
       {"deletion_cancelled", "credential_deletion_cancelled", 1},
       {Stored::enabled, 1, "", false}},
      {"dismiss the deletion while it completes",
       [&](LifecycleWorld& w) {
         w.seed(true);
         auto flag = run_cancellation::new_cancel_flag();
         run_cancellation::set(flag);
         return w.complete(1, pending_delete(w, 1), true, flag);
       },
       {"deletion_cancelled", "credential_deletion_cancelled", 1},
       {Stored::enabled, 1, "", false}},
      {"decline the deletion of a revoked login",
       [&](LifecycleWorld& w) {
         w.seed(true);
         EXPECT_EQ(w.revoke(1)->status, "revoked");
         return w.complete(2, pending_delete(w, 2), false);
       },
       {"deletion_cancelled", "credential_deletion_cancelled", 2},
       {Stored::disabled, 2, "", false}},
      {"decline a deletion that replaced a pending revocation",
       [&](LifecycleWorld& w) {
         w.seed(true);
         w.revoke_without_session(1);
         return w.complete(1, pending_delete(w, 1), false);
       },
       {"deletion_cancelled", "credential_deletion_cancelled", 1},
       {Stored::enabled, 1, "revoke", true}},
      {"complete a deletion the record moved past",
       [&](LifecycleWorld& w) {
         w.seed(true);
         const auto pending = pending_delete(w, 1);
         auto record = w.stored()->data;
         EXPECT_TRUE(records::save_verified(w.direct(), record, 1));
         return w.complete(1, pending, true);
       },
       {"", "credential_version_conflict", std::nullopt},
       {Stored::enabled, 2, "delete", true}},
      {"a malformed reference or version zero",
       [](LifecycleWorld& w) {
         EXPECT_EQ(code(w.broker->change_account_lifecycle(record_owner(), "ABC", 1, Action::revoke)),
                   "credential_version_conflict");
         return w.revoke(0);
       },
       {"", "credential_version_conflict", std::nullopt},
       {Stored::gone, 0, "", false}},
      {"a cancelled request",
       [](LifecycleWorld& w) {
         auto flag = run_cancellation::new_cancel_flag();
         run_cancellation::set(flag);
         return w.change(1, Action::revoke, flag);
       },
       {"", "credential_entry_cancelled", std::nullopt},
       {Stored::gone, 0, "", false}},
      {"a broker without journals",
       [](LifecycleWorld& w) {
         w.seed();
         w.broker->state().lock("poisoned").value()->journals.reset();
         return w.revoke(1);
       },
       {"", kStorage, std::nullopt},
       {Stored::enabled, 1, "", false}},
      {"a broker shutting down",
       [](LifecycleWorld& w) {
         w.seed();
         EXPECT_TRUE(w.broker->shutdown());
         return w.remove(1);
       },
       {"", "credential_owner_unavailable", std::nullopt},
       {Stored::enabled, 1, "", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LifecycleWorld w(store, std::nullopt, fresh_id().value());
    const auto got = c.run(w);
    expect_outcome(got, c.outcome, w);
    expect_end(w, c.end);
  }
}

TEST_F(LifecycleChanges, ARepeatedRevokeFindsItsChangeInTheRecordAndWritesNothing) {
  LifecycleWorld w(store);
  w.seed();
  applied_but_not_finished(w);
  store.clear_requests();
  ASSERT_EQ(w.revoke(1)->version, std::optional<std::uint64_t>(2));
  for (const auto& request : store.requests()) {
    EXPECT_EQ(request.method, "GET") << request.path;
  }
}

TEST_F(LifecycleChanges, FencingDropsTheLoginsPreparedUsesAndEnrollments) {
  LifecycleWorld w(store);
  w.seed();
  const std::string other = std::string(64, 'e');
  std::map<std::string, run_cancellation::CancelFlag> flags;
  {
    auto state = w.broker->state().lock("poisoned").value();
    for (const auto& [handle, account] : {std::pair{"mine", w.id}, std::pair{"other", other}}) {
      uses::UseLease lease;
      lease.owner = record_owner();
      lease.account_ref = account;
      state->prepared_uses.emplace(handle, std::move(lease));
      enrollment::EnrollmentTicket ticket;
      ticket.owner = record_owner();
      ticket.account = account;
      ticket.cancelled = flags[handle] = run_cancellation::new_cancel_flag();
      state->enrollments.emplace(handle, std::move(ticket));
    }
    enrollment::EnrollmentTicket fresh;
    fresh.owner = record_owner();
    state->enrollments.emplace("new login", std::move(fresh));
  }
  ASSERT_EQ(w.revoke(1)->status, "revoked");
  auto state = w.broker->state().lock("poisoned").value();
  EXPECT_FALSE(state->prepared_uses.contains("mine"));
  EXPECT_FALSE(state->enrollments.contains("mine"));
  EXPECT_TRUE(state->prepared_uses.contains("other"));
  EXPECT_TRUE(state->enrollments.contains("other"));
  EXPECT_TRUE(state->enrollments.contains("new login"));
  // The entry window of a dropped ticket is told to close; others stay open.
  EXPECT_TRUE(run_cancellation::is_set(flags["mine"]));
  EXPECT_FALSE(run_cancellation::is_set(flags["other"]));
}

TEST_F(LifecycleChanges, EnablingARevokedLogin) {
  struct Case {
    const char* name;
    std::function<Result<LifecycleReceipt>(LifecycleWorld&)> run;
    Outcome outcome;
    End end;
  };
  const Case cases[] = {
      {"after a revocation",
       [](LifecycleWorld& w) {
         w.seed();
         EXPECT_EQ(w.revoke(1)->status, "revoked");
         return w.enable(2);
       },
       {"ready", "credential_enabled", 3},
       {Stored::enabled, 3, "", false}},
      {"while its revocation is pending",
       [](LifecycleWorld& w) {
         w.seed();
         w.revoke_without_session(1);
         return w.enable(1);
       },
       {"ready", "credential_enabled", 2},
       {Stored::enabled, 2, "", false}},
      {"while a deletion is pending",
       [](LifecycleWorld& w) {
         w.seed(true);
         EXPECT_EQ(w.remove(1)->status, "needs_confirmation");
         return w.enable(1);
       },
       {"", "credential_deletion_pending", std::nullopt},
       {Stored::enabled, 1, "delete", true}},
      {"with a rotation under way",
       [](LifecycleWorld& w) {
         w.seed(true);
         return w.enable(1);
       },
       {"", "credential_rotation_needs_reconciliation", std::nullopt},
       {Stored::enabled, 1, "", false}},
      {"while the profile is being purged",
       [](LifecycleWorld& w) {
         w.seed();
         EXPECT_EQ(w.revoke(1)->status, "revoked");
         {
           auto state = w.broker->state().lock("poisoned").value();
           const auto digest = lifecycle::profile_hash(record_owner()).value();
           state->journals->profile_purges().intents()[digest] =
               lifecycle::ProfilePurgeIntent{.profile_hash = digest, .operation_id = fresh_id().value()};
         }
         return w.enable(2);
       },
       {"", "credential_profile_purge_pending", std::nullopt},
       {Stored::disabled, 2, "", true}},
      {"at a version the record moved past",
       [](LifecycleWorld& w) {
         w.seed();
         return w.enable(2);
       },
       {"", "credential_version_conflict", std::nullopt},
       {Stored::enabled, 1, "", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LifecycleWorld w(store, std::nullopt, fresh_id().value());
    const auto got = c.run(w);
    expect_outcome(got, c.outcome, w);
    expect_end(w, c.end);
    if (got) {
      EXPECT_EQ(got->operation_id, w.stored()->data.operation_id) << "a fresh operation id is saved";
    }
  }
}

TEST(DeletionConfirmationLabel, LengthAndControlCharacters) {
  const std::string account(80, 'a');
  const std::string at_512 = "macos:" + std::string(512 - 80 - 4 - 6, 'x');
  struct Case {
    std::string destination;
    bool accepted;
  };
  const Case cases[] = {
      {at_512, true},
      {at_512 + "x", false},
      {"macos:a\tb", false},
      {"macos:a\x7f", false},
      {"macos:a\xc2\x85", false},  // U+0085
      {"macos:a\xc2\xa0", true},   // U+00A0 is no control character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination.size());
    const auto label = lifecycle::deletion_confirmation_label(account, c.destination);
    EXPECT_EQ(label.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(code(label), "credential_entry_presentation_invalid");
    }
    if (label) {
      EXPECT_EQ(*label, account + " at " + c.destination);
    }
  }
}

TEST_F(LifecycleChanges, TheLabelOfAPendingDeletionFollowsTheStoredRecord) {
  const std::string at_512 = "macos:" + std::string(512 - 80 - 4 - 6, 'x');
  struct Case {
    std::string identity;
    std::string code;
  };
  const Case cases[] = {{at_512, ""}, {at_512 + "x", "credential_entry_presentation_invalid"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identity.size());
    LifecycleWorld w(store, std::nullopt, fresh_id().value());
    auto record = login_record(w.id);
    record.account_label = std::string(80, 'a');
    record.destination = Destination{NativeAppDestination{c.identity, std::nullopt, "flow-1"}};
    record.rotation = rotation();
    ASSERT_TRUE(records::save_verified(w.direct(), record, 0));
    const auto pending = w.remove(1).value();
    const auto label = w.label(1, pending);
    EXPECT_EQ(code(label), c.code);
    if (label) {
      EXPECT_EQ(label->size(), 512u);
    }
    EXPECT_EQ(code(w.label(2, pending)), "credential_version_conflict") << "another version";
  }
}

// Each intent applied on its own, against store states a request cannot
// produce by itself.
TEST_F(LifecycleChanges, ApplyingAnIntent) {
  struct Case {
    const char* name;
    Action action;
    bool confirmed;
    // Leaves the store as the case needs it.
    std::function<void(LifecycleWorld&)> prepare;
    std::string code;
    End end;
  };
  const auto history_only = [&](LifecycleWorld& w) {
    w.seed();
    auto gone = store.client().request_inner(store.root_token(), "DELETE", vault::mount_path("data", w.path()), {},
                                             vault::NotFound::absent);
    ASSERT_TRUE(gone);
  };
  const Case cases[] = {
      {"revoke a login with versions left but no record", Action::revoke, false, history_only, kConfirm,
       {Stored::versions_only, 0, "", false}},
      {"unconfirmed deletion of versions left", Action::remove, false, history_only, kConfirm,
       {Stored::versions_only, 0, "", false}},
      {"confirmed deletion of versions left", Action::remove, true, history_only, "",
       {Stored::gone, 0, "", false}},
      {"a record under another owner's key", Action::revoke, false,
       [](LifecycleWorld& w) {
         auto record = login_record(w.id);
         record.owner.profile_id = "profile-2";
         w.seed(record);
       },
       "credential_owner_invalid", {Stored::enabled, 1, "", false}},
      {"a deletion whose binding cannot be destroyed", Action::remove, false,
       [](LifecycleWorld& w) { w.seed(); }, "credential_binding_unavailable",
       {Stored::disabled, 2, "", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LifecycleWorld w(store, std::nullopt, fresh_id().value());
    c.prepare(w);
    auto intent = RevocationIntent::create(record_owner(), w.id, 1, c.action, c.confirmed).value();
    std::string binding_path;
    static std::string* seen = nullptr;
    seen = &binding_path;
    const lifecycle::BindingDestroyer failing = [](vault::VaultSession&, std::string_view path) -> Status {
      *seen = path;
      return fail("credential_binding_unavailable");
    };
    const bool binding_fails = c.code == "credential_binding_unavailable";
    const auto applied = lifecycle::apply_intent(w.direct(), intent,
                                                 binding_fails ? failing : password_change_binding::destroy_for_account_path);
    EXPECT_EQ(code(applied), c.code);
    if (binding_fails) {
      EXPECT_EQ(binding_path, w.path());
    }
    expect_end(w, c.end);
  }

  LifecycleWorld w(store);
  auto broken = RevocationIntent::create(record_owner(), w.id, 1, Action::revoke, false).value();
  broken.schema_version = 2;
  EXPECT_EQ(code(lifecycle::apply_intent(w.direct(), broken)), kStorage);
}

// ---- interrupted changes

// The child's count of journal steps and store writes, and where it stops.
int steps_seen = 0;
int stop_at = 0;
void count_step() {
  if (++steps_seen == stop_at) ::raise(SIGKILL);
}

// How far a change got once the next session was activated: never, recorded
// but still waiting, or done. A later stop never gets less far.
enum class Reached { untouched, pending, applied };

class InterruptedChanges : public LifecycleChanges {
 protected:
  struct Change {
    const char* name;
    // Before the child starts: the login and any earlier request.
    std::function<void(LifecycleWorld&)> prepare;
    // In the child: the change that is cut short.
    std::function<void(LifecycleWorld&)> run;
    // What a stop left once a new session was activated; fails the test
    // for a state that is none of the three.
    std::function<Reached(LifecycleWorld&)> reached;
  };

  // Runs the change once for every step it takes, stopping the child at
  // that step, then starts a new session's broker on the same roots; the
  // number of steps.
  int stop_at_every_step(const Change& change, StandIn& store) {
    Reached before = Reached::untouched;
    for (int n = 1;; ++n) {
      SCOPED_TRACE(std::string(change.name) + ", stopped at step " + std::to_string(n));
      JournalRoots roots;
      const std::string id = fresh_id().value();
      {
        LifecycleWorld w(store, roots, id);
        change.prepare(w);
      }
      const pid_t child = ::fork();
      if (child == 0) {
        LifecycleWorld w(store, roots, id);
        steps_seen = 0;
        stop_at = n;
        w.broker->state().lock("poisoned").value()->journals->set_step_hook(count_step);
        vault::set_write_hook(count_step);
        change.run(w);
        ::_exit(0);
      }
      int status = 0;
      EXPECT_EQ(child, ::waitpid(child, &status, 0));
      const bool stopped = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      if (!stopped) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      }

      LifecycleWorld after(store, roots, id);
      const Reached now = change.reached(after);
      EXPECT_GE(now, before) << "a later stop undid what an earlier one kept";
      before = now;
      if (!stopped) {
        EXPECT_EQ(now, Reached::applied);
        return n - 1;
      }
      if (n > 100) {
        ADD_FAILURE() << "the change never ends";
        return n;
      }
    }
  }
};

// A revocation is applied or never started: the record is never lost, and
// once the intent was recorded it is never found enabled.
Reached revocation_reached(LifecycleWorld& w) {
  const auto stored = w.stored();
  EXPECT_TRUE(stored) << "a revocation never loses the record";
  EXPECT_TRUE(w.heads().empty());
  if (!stored) return Reached::untouched;
  if (stored->data.enabled) {
    EXPECT_EQ(stored->version, 1u);
    EXPECT_FALSE(w.fenced()) << "nothing was recorded";
    return Reached::untouched;
  }
  EXPECT_EQ(stored->version, 2u);
  return Reached::applied;
}

// A deletion is done in full or never started.
Reached deletion_reached(LifecycleWorld& w) {
  EXPECT_TRUE(w.heads().empty());
  if (const auto stored = w.stored()) {
    EXPECT_TRUE(stored->data.enabled && stored->version == 1) << "a half-done deletion was left";
    EXPECT_FALSE(w.fenced());
    return Reached::untouched;
  }
  EXPECT_FALSE(w.history_left());
  return Reached::applied;
}

// A confirmed deletion is done, or still waits, fenced, for its confirmation
// with the login as it was.
Reached confirmed_deletion_reached(LifecycleWorld& w) {
  const auto heads = w.heads();
  if (heads.empty()) {
    EXPECT_FALSE(w.stored());
    EXPECT_FALSE(w.history_left());
    return Reached::applied;
  }
  EXPECT_EQ(head_kind(heads), "delete") << "a confirmed head is applied at once";
  EXPECT_TRUE(w.fenced());
  const auto stored = w.stored();
  EXPECT_TRUE(stored && stored->data.enabled && stored->version == 1 && stored->data.rotation);
  return Reached::pending;
}

// What a purge empties: the world's login, two more and two contacts.
std::vector<std::string> purged_keys(const LifecycleWorld& w) {
  std::vector<std::string> keys{w.path()};
  for (int i = 0; i < 2; ++i) keys.push_back(owner_key() + "/accounts/" + numbered(i));
  for (int i = 0; i < 2; ++i) keys.push_back(owner_key() + "/contacts/" + numbered(i));
  return keys;
}
void seed_profile(LifecycleWorld& w) {
  w.seed();
  const auto keys = purged_keys(w);
  std::string records;
  for (int i = 0; i < 2; ++i) {
    records += (records.empty() ? "" : ",") + json::quote(keys[1 + i]) + ":" + json::write(login_record(numbered(i)));
  }
  w.store().seed(R"({"records":{)" + records + "}}");
  w.store().seed(R"({"keys":[)" + json::quote(keys[3]) + "," + json::quote(keys[4]) + R"(],"data":{"v":1}})");
}

// A purge that was journaled is applied and finished by the activation; one
// that was not leaves the profile as it was. Never a profile partly emptied
// with nothing recorded to finish it.
Reached purge_reached(LifecycleWorld& w) {
  std::size_t left = 0;
  const auto keys = purged_keys(w);
  for (const auto& key : keys) left += w.direct().metadata_exists(key).value() ? 1 : 0;
  auto state = w.broker->state().lock("poisoned").value();
  EXPECT_FALSE(lifecycle::profile_revoked(*state, record_owner()).value())
      << "the activation finishes a journaled purge";
  if (left == 0) return Reached::applied;
  EXPECT_EQ(left, keys.size()) << "a profile partly emptied with no purge recorded";
  return Reached::untouched;
}

lifecycle::MobileDeleteBinding phone_binding(const LifecycleWorld& w) {
  return lifecycle::MobileDeleteBinding{record_owner(),
                                        w.id,
                                        1,
                                        7,
                                        "0123abcd-0123-4567-89ab-0123456789ab",
                                        "device-1",
                                        "host-1",
                                        "pair-1",
                                        MobileRelayScope{"acct-9", "tenant-9", "ws-9"}};
}

// The phone's receipt and the login agree: a closed receipt means the login
// is gone; a receipt taken on but never journaled leaves the login as it
// was (the phone is told the deletion did not start); a journaled deletion
// is applied by the activation, which closes its receipt.
Reached phone_deletion_reached(LifecycleWorld& w) {
  EXPECT_TRUE(w.heads().empty()) << "the activation applies a journaled phone deletion";
  const auto row = phone_binding(w).row_for_kind("password").value();
  const auto receipt = [&] {
    auto state = w.broker->state().lock("poisoned").value();
    return state->journals->receipts(lifecycle::ReceiptFamily::password).state_kind(row, "password").value();
  }();
  const auto stored = w.stored();
  if (receipt == lifecycle::ReceiptLookup::deleted) {
    EXPECT_FALSE(stored) << "a closed receipt for a login still there";
    EXPECT_FALSE(w.history_left());
    return Reached::applied;
  }
  EXPECT_TRUE(stored && stored->data.enabled && stored->version == 1) << "a login changed under an open receipt";
  EXPECT_FALSE(w.fenced());
  return Reached::untouched;
}

TEST_F(InterruptedChanges, EveryStopLeavesTheChangeDoneOrRecordedAndFenced) {
  const std::atomic<bool> not_cancelled{false};
  const Change changes[] = {
      {"revoke", [](LifecycleWorld& w) { w.seed(); }, [](LifecycleWorld& w) { (void)w.revoke(1); },
       revocation_reached},
      {"delete", [](LifecycleWorld& w) { w.seed(); }, [](LifecycleWorld& w) { (void)w.remove(1); },
       deletion_reached},
      {"confirmed delete",
       [](LifecycleWorld& w) {
         w.seed(true);
         EXPECT_EQ(w.remove(1)->status, "needs_confirmation");
       },
       [](LifecycleWorld& w) {
         const auto pending = w.heads().at(0);
         (void)w.broker->complete_account_deletion_cancellable(record_owner(), w.id, 1, pending.operation_id, true,
                                                               {});
       },
       confirmed_deletion_reached},
      {"profile purge", seed_profile,
       [&](LifecycleWorld& w) {
         (void)w.broker->purge_profile_credentials_cancellable(record_owner(), false, not_cancelled);
       },
       purge_reached},
      {"phone delete", [](LifecycleWorld& w) { w.seed(); },
       [&](LifecycleWorld& w) {
         const auto grant = w.broker->prepare_mobile_delete_grant(phone_binding(w));
         if (grant) (void)w.broker->execute_mobile_delete_grant(*grant, phone_binding(w), not_cancelled);
       },
       phone_deletion_reached},
  };
  for (const auto& change : changes) {
    // A store of its own: a purge empties the whole profile, and another
    // change's rotating login would hold it back.
    StandIn own;
    // Journal publish and removals plus the store's write and destroy.
    EXPECT_GE(stop_at_every_step(change, own), 4) << change.name;
  }
}

}  // namespace
}  // namespace kelto::credentials::testing
