#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "kelto_test_support/temp_dir.hpp"
#include "runtime/credentials/run_cancellation/linked_use_cancellation.hpp"
#include "runtime/credentials/run_cancellation/run_authority.hpp"

namespace kelto::credentials::run_cancellation {
namespace {

using namespace std::chrono_literals;

const CredentialOwner kOwner{"profile-1", "account-1", "tenant-1", "workspace-1"};

// A run row whose payload restates it; `payload_extra` adds members (or
// overrides, since SQLite's json_extract takes the first of repeated keys,
// extras are written first).
struct RunRow {
  std::string run_id;
  std::string status = "running";
  std::int64_t state_version = 3;
  std::string payload_extra;
  CredentialOwner owner = kOwner;
  std::string chat_id = "chat-1";
};

RunRow run(std::string run_id, std::string status = "running", std::int64_t state_version = 3,
           std::string payload_extra = "", CredentialOwner owner = kOwner, std::string chat_id = "chat-1") {
  return RunRow{std::move(run_id), std::move(status), state_version, std::move(payload_extra), std::move(owner),
                std::move(chat_id)};
}

std::string payload(const RunRow& run) {
  std::string out = "{" + run.payload_extra;
  out += R"("run_id":")" + run.run_id + R"(","status":")" + run.status +
         R"(","state_version":)" + std::to_string(run.state_version) + R"(,"profile_id":")" + run.owner.profile_id +
         R"(","account_id":")" + run.owner.account_id + R"(","tenant_id":")" + run.owner.tenant_id +
         R"(","workspace_id":")" + run.owner.workspace_id + R"(","chat_id":")" + run.chat_id + R"("})";
  return out;
}

class Database {
 public:
  explicit Database(const std::filesystem::path& file, bool create = true) {
    std::filesystem::create_directories(file.parent_path());
    EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK);
    if (create) exec("CREATE TABLE run_records (run_id TEXT PRIMARY KEY, status TEXT NOT NULL, "
         "state_version INTEGER NOT NULL, payload_json TEXT NOT NULL)");
  }
  ~Database() { sqlite3_close(db_); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  void exec(const std::string& sql) {
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
  }
  // The row as given: `column_status` and `column_version` may disagree with the payload.
  void insert(const RunRow& run, std::optional<std::string> column_status = {},
              std::optional<std::int64_t> column_version = {}) {
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, "INSERT INTO run_records VALUES (?1, ?2, ?3, ?4)", -1, &statement, nullptr),
              SQLITE_OK);
    const std::string status = column_status.value_or(run.status);
    const std::string body = payload(run);
    sqlite3_bind_text(statement, 1, run.run_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 2, status.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(statement, 3, column_version.value_or(run.state_version));
    sqlite3_bind_text(statement, 4, body.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
    sqlite3_finalize(statement);
  }

 private:
  sqlite3* db_ = nullptr;
};

class RunAuthorityStore : public ::testing::Test {
 protected:
  kelto::testing::TempDir root;
  Database db{root / "runs/lifecycle.sqlite3"};
  NoChromeAdmissions chrome;
  RunAuthority authority{chrome};

  void SetUp() override { ASSERT_TRUE(authority.bind_run_store(root.path())); }
};

TEST(RunStoreBinding, BindsOnceByComponents) {
  kelto::testing::TempDir first;
  kelto::testing::TempDir second;
  NoChromeAdmissions chrome;
  RunAuthority authority{chrome};
  EXPECT_EQ(authority.verify_run_authority(kOwner, "run-1").error(), "credential_run_authority_unavailable");
  EXPECT_EQ(authority.bind_run_store("relative/root").error(), "credential_run_authority_unavailable");
  EXPECT_EQ(authority.bind_run_store(first.path() / ".." / "x").error(), "credential_run_authority_unavailable");
  ASSERT_TRUE(authority.bind_run_store(first.path()));
  EXPECT_TRUE(authority.bind_run_store(first.path().string() + "/"));
  EXPECT_EQ(authority.bind_run_store(second.path()).error(), "credential_run_authority_unavailable");

  // The first binding stays: the second root's store is never read.
  Database db(second / "runs/lifecycle.sqlite3");
  db.insert(run("run-1"));
  EXPECT_EQ(authority.verify_run_authority(kOwner, "run-1").error(), "credential_run_authority_unavailable");
  // Checks never create the file they read.
  EXPECT_FALSE(std::filesystem::exists(first / "runs/lifecycle.sqlite3"));
}

TEST_F(RunAuthorityStore, RowsMustBeLiveConsistentAndTheOwners) {
  auto other = kOwner;
  other.tenant_id = "tenant-2";
  db.insert(run("live"));
  db.insert(run("approval", "awaiting_approval"));
  db.insert(run("cancelled", "cancelled"));
  db.insert(run("cancel-requested", "cancel_requested"));
  db.insert(run("completed", "completed"));
  db.insert(run("negative", "running", -1));
  db.insert(run("status-differs"), std::string("preparing"));
  db.insert(run("version-differs"), std::nullopt, 4);
  db.insert(run("payload-run-differs", "running", 3, R"("run_id":"elsewhere",)"));
  db.insert(run("other-owner", "running", 3, "", other));
  db.insert(run("text-version", "running", 3, R"("state_version":"3",)"));
  db.insert(run("no-tenant", "running", 3, R"("tenant_id":null,)"));

  struct Case {
    const char* run_id;
    const char* reason;  // nullptr: allowed
  };
  const Case cases[] = {
      {"live", nullptr},
      {"approval", nullptr},
      {"cancelled", "credential_cancelled"},
      {"cancel-requested", "credential_cancelled"},
      {"completed", "credential_run_inactive"},
      {"negative", "credential_scope_mismatch"},
      {"status-differs", "credential_scope_mismatch"},
      {"version-differs", "credential_scope_mismatch"},
      {"payload-run-differs", "credential_scope_mismatch"},
      {"other-owner", "credential_scope_mismatch"},
      {"text-version", "credential_run_authority_unavailable"},
      {"no-tenant", "credential_run_authority_unavailable"},
      {"missing", "credential_run_authority_unavailable"},
      {"", "credential_run_required"},
      {" live", "credential_run_required"},
      {"live\xE2\x80\xAE", "credential_run_required"},
  };
  for (const auto& c : cases) {
    auto status = authority.verify_run_authority(kOwner, c.run_id);
    if (c.reason == nullptr) {
      EXPECT_TRUE(status) << c.run_id << ": " << status.error();
    } else {
      ASSERT_FALSE(status) << c.run_id;
      EXPECT_EQ(status.error(), c.reason) << c.run_id;
    }
  }
  EXPECT_EQ(authority.verify_run_authority({"", "a", "t", "w"}, "live").error(), "credential_owner_invalid");
  EXPECT_TRUE(authority.verify_run_authority(kOwner, std::string(512, 'r')).error() ==
              "credential_run_authority_unavailable");
  EXPECT_EQ(authority.verify_run_authority(kOwner, std::string(513, 'r')).error(), "credential_run_required");
}

TEST_F(RunAuthorityStore, SignalledRunsAreCancelledWhateverTheStoreSays) {
  db.insert(run("run-1"));
  db.insert(run("run-2"));
  UseCancellation use{kOwner, "run-1", std::chrono::steady_clock::now() + 180s, new_cancel_flag()};
  UseCancellation other_run{kOwner, "run-2", std::chrono::steady_clock::now() + 180s, new_cancel_flag()};
  const auto flag = use.cancelled;
  const auto other_flag = other_run.cancelled;
  ASSERT_TRUE(authority.register_use_cancellation("use-1", use));
  ASSERT_TRUE(authority.register_use_cancellation("use-2", other_run));

  ASSERT_TRUE(authority.signal_run_cancellation(kOwner, "run-1"));
  EXPECT_TRUE(is_set(flag));
  EXPECT_FALSE(is_set(other_flag));
  EXPECT_EQ(authority.verify_run_authority(kOwner, "run-1").error(), "credential_cancelled");
  EXPECT_TRUE(authority.verify_run_authority(kOwner, "run-2"));
  EXPECT_EQ(authority.register_use_cancellation("use-3", use).error(), "credential_cancelled");
  EXPECT_EQ(authority.signal_run_cancellation(kOwner, "").error(), "credential_run_required");
}

TEST_F(RunAuthorityStore, ChatTaskIsTheSingleLiveRunOfTheChat) {
  db.insert(run("solo", "running", 3, "", kOwner, "chat-solo"));
  db.insert(run("done", "completed", 3, "", kOwner, "chat-solo"));
  db.insert(run("pair-1", "running", 3, "", kOwner, "chat-pair"));
  db.insert(run("pair-2", "preparing", 3, "", kOwner, "chat-pair"));
  db.insert(run("inconsistent", "running", 3, "", kOwner, "chat-bad"), std::nullopt, 9);
  auto other = kOwner;
  other.workspace_id = "workspace-2";
  db.insert(run("foreign", "running", 3, "", other, "chat-foreign"));

  EXPECT_EQ(authority.browser_task_for_chat(kOwner, "chat-solo").value(), std::optional<std::string>("solo"));
  EXPECT_EQ(authority.browser_task_for_chat(kOwner, "chat-pair").value(), std::nullopt);
  EXPECT_EQ(authority.browser_task_for_chat(kOwner, "chat-bad").value(), std::nullopt);
  EXPECT_EQ(authority.browser_task_for_chat(kOwner, "chat-foreign").value(), std::nullopt);
  EXPECT_EQ(authority.browser_task_for_chat(kOwner, "chat-none").value(), std::nullopt);
  ASSERT_TRUE(authority.signal_run_cancellation(kOwner, "solo"));
  EXPECT_EQ(authority.browser_task_for_chat(kOwner, "chat-solo").error(), "credential_cancelled");
}

TEST_F(RunAuthorityStore, PasswordChangeRunsMatchChatAndMode) {
  const std::string current = R"("permission_mode":"kelto","permission_mode_revision":2,)";
  db.insert(run("kelto", "running", 3, current));
  db.insert(run("hitl", "running", 3, R"("permission_mode":"hitl","permission_mode_revision":0,)"));
  db.insert(run("in-control", "running", 3, R"("permission_mode":"in_control","permission_mode_revision":1,)"));
  db.insert(run("legacy-auto", "running", 3, R"("auto_approve_tools":true,)"));
  db.insert(run("legacy-manual", "running", 3, R"("permission_mode":null,"auto_approve_tools":false,)"));
  db.insert(run("no-revision", "running", 3, R"("permission_mode":"kelto",)"));
  db.insert(run("negative-revision", "running", 3, R"("permission_mode":"kelto","permission_mode_revision":-1,)"));
  db.insert(run("no-mode-at-all"));

  using M = CredentialRunMode;
  struct Case {
    const char* run_id;
    M mode;
    const char* chat;
    const char* reason;
  };
  const Case cases[] = {
      {"kelto", M::kelto, "chat-1", nullptr},
      {"kelto", M::guarded, "chat-1", "credential_mode_invalid"},
      {"hitl", M::hitl, "chat-1", nullptr},
      {"in-control", M::guarded, "chat-1", nullptr},
      {"legacy-auto", M::kelto, "chat-1", nullptr},
      {"legacy-auto", M::guarded, "chat-1", "credential_mode_invalid"},
      {"legacy-manual", M::guarded, "chat-1", nullptr},
      {"no-revision", M::kelto, "chat-1", "credential_mode_invalid"},
      {"no-revision", M::hitl, "chat-1", "credential_mode_invalid"},
      {"negative-revision", M::kelto, "chat-1", "credential_mode_invalid"},
      {"no-mode-at-all", M::guarded, "chat-1", "credential_run_authority_unavailable"},
      {"kelto", M::kelto, "chat-2", "credential_scope_mismatch"},
      {"kelto", M::kelto, "", "credential_scope_required"},
      {"kelto", M::kelto, "chat-1 ", "credential_scope_required"},
      {"missing", M::kelto, "chat-1", "credential_run_authority_unavailable"},
  };
  for (const auto& c : cases) {
    auto status = authority.verify_password_change_run(kOwner, c.run_id, c.chat, c.mode);
    if (c.reason == nullptr) {
      EXPECT_TRUE(status) << c.run_id << ": " << status.error();
    } else {
      ASSERT_FALSE(status) << c.run_id;
      EXPECT_EQ(status.error(), c.reason) << c.run_id << " " << c.chat;
    }
  }
}

TEST_F(RunAuthorityStore, AWriterHoldingTheLockDelaysACheckByAtMostTheBusyTimeOut) {
  db.insert(run("run-1"));
  Database writer(root / "runs/lifecycle.sqlite3", false);
  writer.exec("BEGIN EXCLUSIVE");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(authority.verify_run_authority(kOwner, "run-1").error(), "credential_run_authority_unavailable");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 5s);

  // A writer that finishes within the time-out is waited for.
  std::jthread release([&] {
    std::this_thread::sleep_for(200ms);
    writer.exec("COMMIT");
  });
  EXPECT_TRUE(authority.verify_run_authority(kOwner, "run-1"));
}

TEST(UseControlsAdmission, OnlyTheRegisteredFlagIsAdmittedUpToTheLimit) {
  NoChromeAdmissions chrome;
  RunAuthority authority{chrome};
  const auto later = std::chrono::steady_clock::now() + 180s;
  std::vector<CancelFlag> flags;
  for (std::size_t i = 0; i <= kMaxActiveUses; ++i) {
    flags.push_back(new_cancel_flag());
    ASSERT_TRUE(authority.register_use_cancellation("use-" + std::to_string(i), {kOwner, "run", later, flags[i]}));
  }
  auto controls = authority.lock_use_controls().value();
  EXPECT_EQ(controls->admit_active("use-0", new_cancel_flag(), false).error(), "credential_use_expired");
  EXPECT_EQ(controls->admit_active("unknown", flags[0], false).error(), "credential_use_expired");
  for (std::size_t i = 0; i < kMaxActiveUses; ++i) {
    ASSERT_TRUE(controls->admit_active("use-" + std::to_string(i), flags[i], i % 2 == 0)) << i;
  }
  EXPECT_EQ(controls->admit_active("use-0", flags[0], true).error(), "credential_busy");
  EXPECT_EQ(controls->admit_active("use-128", flags[128], true).error(), "credential_busy");
}

TEST(UseControlsGuards, ProfileResetCancelsActiveBrowserPasswordUsesAndGuardsClearEntries) {
  NoChromeAdmissions chrome;
  RunAuthority authority{chrome};
  auto other = kOwner;
  other.profile_id = "profile-2";
  const auto later = std::chrono::steady_clock::now() + 180s;
  struct Use {
    const char* id;
    CredentialOwner owner;
    bool browser_password;
    bool admitted;
    bool cancelled_by_reset;
  };
  const Use uses[] = {
      {"browser", kOwner, true, true, true},
      {"native", kOwner, false, true, false},
      {"prepared-only", kOwner, true, false, false},
      {"other-profile", other, true, true, false},
  };
  std::map<std::string, CancelFlag> flags;
  for (const auto& u : uses) {
    flags[u.id] = new_cancel_flag();
    ASSERT_TRUE(authority.register_use_cancellation(u.id, {u.owner, "run", later, flags[u.id]}));
    if (u.admitted) {
      ASSERT_TRUE(authority.lock_use_controls().value()->admit_active(u.id, flags[u.id], u.browser_password));
    }
  }
  ASSERT_TRUE(authority.cancel_active_browser_password_uses("profile-1"));
  for (const auto& u : uses) EXPECT_EQ(is_set(flags[u.id]), u.cancelled_by_reset) << u.id;

  {
    ActiveUseCancellation active(authority, "browser");
    UseCancellationCleanup cleanup(authority, "browser");
  }
  auto controls = authority.lock_use_controls().value();
  EXPECT_FALSE(controls->active.contains("browser"));
  EXPECT_FALSE(controls->registered.contains("browser"));
  EXPECT_TRUE(controls->active.contains("native"));
}

// Admits the flags it was given, as Chrome uses would be.
class ListedChromeAdmissions final : public ChromeAdmissions {
 public:
  std::vector<CancelFlag> admitted;
  Status while_locked(const std::function<void(const AdmittedFlag&)>& with) override {
    with([&](const CancelFlag& flag) { return std::find(admitted.begin(), admitted.end(), flag) != admitted.end(); });
    return ok();
  }
};

TEST(UseControlsRegistration, ExpiredRegistrationsArePrunedUnlessInUse) {
  ListedChromeAdmissions chrome;
  RunAuthority authority{chrome};
  const auto past = std::chrono::steady_clock::now() - 1s;
  const auto later = std::chrono::steady_clock::now() + 180s;
  const auto chrome_flag = new_cancel_flag();
  chrome.admitted.push_back(chrome_flag);
  const auto active_flag = new_cancel_flag();
  ASSERT_TRUE(authority.register_use_cancellation("expired-active", {kOwner, "run", past, active_flag}));
  ASSERT_TRUE(authority.lock_use_controls().value()->admit_active("expired-active", active_flag, false));
  ASSERT_TRUE(authority.register_use_cancellation("expired-chrome", {kOwner, "run", past, chrome_flag}));
  ASSERT_TRUE(authority.register_use_cancellation("expired", {kOwner, "run", past, new_cancel_flag()}));
  ASSERT_TRUE(authority.register_use_cancellation("current", {kOwner, "run", later, new_cancel_flag()}));

  const auto replacement = new_cancel_flag();
  ASSERT_TRUE(authority.register_use_cancellation("current", {kOwner, "run", later, replacement}));
  auto controls = authority.lock_use_controls().value();
  EXPECT_FALSE(controls->registered.contains("expired"));
  EXPECT_TRUE(controls->registered.contains("expired-active"));
  EXPECT_TRUE(controls->registered.contains("expired-chrome"));
  EXPECT_EQ(controls->registered.at("current").cancelled, replacement);
}

TEST(LinkedCancellation, WatcherFollowsSourceAndDeadlineAndStopsQuietly) {
  // Already due: set at once, no thread.
  {
    auto target = new_cancel_flag();
    auto guard = LinkedUseCancellation::start(target, nullptr, std::chrono::steady_clock::now() - 1ms);
    ASSERT_TRUE(guard);
    EXPECT_FALSE(guard->watching());
    EXPECT_TRUE(is_set(target));
  }
  {
    auto target = new_cancel_flag();
    auto source = new_cancel_flag();
    set(source);
    auto guard = LinkedUseCancellation::start(target, source, std::chrono::steady_clock::now() + 60s);
    EXPECT_FALSE(guard->watching());
    EXPECT_TRUE(is_set(target));
  }
  // The source set later reaches the target within a few polls.
  {
    auto target = new_cancel_flag();
    auto source = new_cancel_flag();
    auto guard = LinkedUseCancellation::start(target, source, std::chrono::steady_clock::now() + 60s);
    ASSERT_TRUE(guard->watching());
    set(source);
    const auto start = std::chrono::steady_clock::now();
    while (!is_set(target) && std::chrono::steady_clock::now() - start < 2s) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(is_set(target));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  }
  // The deadline passing sets the target.
  {
    auto target = new_cancel_flag();
    auto guard = LinkedUseCancellation::start(target, nullptr, std::chrono::steady_clock::now() + 60ms);
    ASSERT_TRUE(guard->watching());
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(is_set(target));
  }
  // Dropping the guard ends the watcher promptly and leaves the target alone.
  {
    auto target = new_cancel_flag();
    const auto start = std::chrono::steady_clock::now();
    {
      auto guard = LinkedUseCancellation::start(target, new_cancel_flag(), std::chrono::steady_clock::now() + 60s);
      ASSERT_TRUE(guard->watching());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_FALSE(is_set(target));
  }
}

}  // namespace
}  // namespace kelto::credentials::run_cancellation
