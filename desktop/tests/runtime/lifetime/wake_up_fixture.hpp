#pragma once

// A wake-up database in a temporary data root, with one definition and helpers
// to add runs and read rows back.

#include <gtest/gtest.h>

#include <string>

#include "kelto_test_support/temp_dir.hpp"
#include "runtime/lifetime/wake_up_store/wake_up_store.hpp"
#include "runtime_store_schema.hpp"

namespace kelto::wake_up_store::testing_support {

inline constexpr const char* kRunId = "wur-000000000000000000000001";
inline constexpr const char* kNow = "2030-01-01T10:00:00Z";

class WakeUpStoreTest : public ::testing::Test {
 protected:
  WakeUpStoreTest() {
    kelto::testing::create_wake_up_database(database_);
    context_.data_root = dir_.path();
  }

  void add_definition(const kelto::testing::Row& values = {}) {
    kelto::testing::insert_row(database_, "wake_ups", kelto::testing::default_wake_up(), values);
  }
  void add_run(const kelto::testing::Row& values = {}) {
    kelto::testing::insert_row(database_, "wake_up_runs", kelto::testing::default_wake_up_run(),
                               values);
  }
  void set_definition(const kelto::testing::Row& values, const std::string& id = "wu-1") {
    kelto::testing::update_rows(database_, "wake_ups", "wake_up_id", id, values);
  }
  void set_run(const kelto::testing::Row& values, const std::string& id = kRunId) {
    kelto::testing::update_rows(database_, "wake_up_runs", "wake_up_run_id", id, values);
  }
  kelto::testing::Row definition(const std::string& id = "wu-1") const {
    return *kelto::testing::select_row(database_, "wake_ups", "wake_up_id", id);
  }
  kelto::testing::Row run(const std::string& id = kRunId) const {
    return *kelto::testing::select_row(database_, "wake_up_runs", "wake_up_run_id", id);
  }

  run_lease::LeaseRequest lease(std::string now = kNow, std::uint64_t seconds = 60) const {
    return run_lease::LeaseRequest{.database_path = database_.string(),
                                   .tenant_id = "tenant-a",
                                   .workspace_id = "workspace-a",
                                   .wake_up_run_id = kRunId,
                                   .now = std::move(now),
                                   .worker_id = "worker-1",
                                   .lease_token = SecretString("token-1"),
                                   .lease_seconds = seconds};
  }

  // Claims the default run at kNow for 60 s and expects success.
  void claim() {
    auto claimed = run_lease::persist_run_claim_fenced(context_, lease());
    ASSERT_TRUE(claimed) << claimed.error();
  }

  // The default definition and run, with the given columns changed, and the
  // run claimed.
  void prepare(const kelto::testing::Row& definition = {}, const kelto::testing::Row& run_values = {}) {
    add_definition(definition);
    add_run(run_values);
    claim();
  }

  kelto::testing::TempDir dir_;
  std::filesystem::path database_ = dir_ / "wake_ups.sqlite3";
  StoreContext context_;
};

inline std::string text(const kelto::testing::Row& row, const std::string& column) {
  const auto& cell = row.at(column);
  if (std::holds_alternative<std::nullptr_t>(cell)) return "<null>";
  if (const auto* i = std::get_if<std::int64_t>(&cell)) return std::to_string(*i);
  return std::get<std::string>(cell);
}

inline bool is_null(const kelto::testing::Row& row, const std::string& column) {
  return std::holds_alternative<std::nullptr_t>(row.at(column));
}

inline std::int64_t integer(const kelto::testing::Row& row, const std::string& column) {
  return std::get<std::int64_t>(row.at(column));
}

// A binding snapshot of a scheduled continuation whose source chat is
// "chat-1"; `source_members` replaces the whole source when given.
inline std::string continuation_snapshot(const std::string& source_members = "") {
  const std::string members =
      source_members.empty()
          ? R"("schema_version":1,"source_run_id":"run-0","source_chat_id":"chat-1",)"
            R"("registration_call_id":"call-1","source_execution_epoch":3,)"
            R"("interaction_mode":"standard","goal_id":null,"plan_artifact_digest":null,)"
            R"("approved_plan_source_run_id":null,"approved_plan_source_artifact_digest":null)"
          : source_members;
  return R"({"creation_origin":"scheduled_continuation","source_continuation":{)" + members + "}}";
}

// `text` with the first `from` replaced by `to` (which must be there).
inline std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// "wur-" and 24 lower-case hexadecimal digits.
inline bool is_run_id(std::string_view id) {
  return id.size() == 28 && id.starts_with("wur-") &&
         id.substr(4).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace kelto::wake_up_store::testing_support
