// A preparation worker of our own, launched by the real supervisor, talks to
// the desktop on the control lane: its signed report is recorded, its
// observations follow the decision, its measurement is answered, and every
// answer it receives verifies under its preparation key. The preparation
// key reaches it only through its hand-off and is found in no log.
//
// These tests need the worker signing; a build where the signing answers
// as unavailable skips them.

#include <gtest/gtest.h>

#include <fstream>

#include "managed_support.hpp"
#include "preparation_port.hpp"

namespace kelto::runtime_control::managed {
namespace {

using runtime_control::testing::kind_of;
using runtime_control::testing::reason_of;
using testing::preparation_gpu;
using testing::endpoint_of;
using testing::eventually;
using testing::fitting_profile;
using testing::free_port;
using testing::kGiBytes;
using testing::live_ports;
using testing::ManagedSession;
using testing::prepared_request;
using testing::read_file;
using testing::receipt_member;
using testing::signing_available;
using testing::Start;

constexpr const char* kWorker = KELTO_PREPARATION_WORKER;

struct WorkerRun {
  std::filesystem::path out;
  std::string receipt;
  std::string id;
  json::Value accepted;
};

// Starts the worker as the candidate of a chat-model preparation whose
// profile is `profile`.
WorkerRun start_worker(ManagedSession& s, const ManagedPreparationRequest& request, const json::Value& profile) {
  WorkerRun run;
  run.out = s.dir() / "worker.out";
  run.id = request.preparation_id;
  const auto profile_path = s.dir() / "profile.json";
  std::ofstream(profile_path) << json::write(profile);
  Start start{.executable = kWorker,
              .args = {"--out", run.out.string(), "--profile", profile_path.string(), "--measure", "--session",
                       s.gate().session_id, "--observe-ms", "20000"},
              .endpoint = endpoint_of(free_port()),
              .log_path = s.log("worker.log").string()};
  start.extra = R"("gpu_device":"mps","lane":"main","preparation":{"request":)" +
                preparation_request_document(request) + R"(,"safety_margin_bytes":0})";
  run.accepted = s.call("start_llama", start.members());
  run.receipt = ManagedSession::receipt_of(run.accepted);
  return run;
}

bool said(const WorkerRun& run, std::string_view line) {
  return read_file(run.out).find("\n" + std::string(line) + "\n") != std::string::npos;
}

TEST(PreparationWorker, ReportsObservesAndLearnsItWasPromoted) {
  ASSERT_TRUE(signing_available()) << "worker signing unavailable";
  ManagedSession s(live_ports(), {}, preparation_gpu());
  const auto request = prepared_request(ServiceKind::llama);
  auto run = start_worker(s, request, fitting_profile(request));
  ASSERT_EQ(kind_of(run.accepted), "accepted") << json::write(run.accepted);

  // Measured on the Apple GPU nothing can be attributed to the worker.
  ASSERT_TRUE(eventually([&] { return said(run, "measure managed_preparation_residency_unavailable"); }))
      << read_file(run.out);
  ASSERT_TRUE(eventually([&] { return said(run, "decision waiting managed_preparation_waiting_for_promotion"); }))
      << read_file(run.out);
  auto promoted = s.call("promote_model_preparation",
                         R"("preparation_id":")" + run.id + "\"," + receipt_member(run.receipt) + R"(,"idle_verified":true)");
  ASSERT_EQ(reason_of(promoted), "managed_preparation_promoted") << json::write(promoted);
  EXPECT_TRUE(eventually([&] { return said(run, "decision promoted managed_preparation_promoted"); }))
      << read_file(run.out);

  // Serving: the runtime marks it ready and its reservation keeps the
  // report's headroom.
  auto ready = s.call("mark_gpu_ready", R"("lane":"main",)" + receipt_member(run.receipt));
  EXPECT_EQ(reason_of(ready), "managed_llama_running") << json::write(ready);
  {
    auto services = s.state().services.lock(kPoisoned);
    const auto& reservation = (*services)->gpu_reservations.at(run.receipt);
    EXPECT_EQ(reservation.state, "resident");
    EXPECT_EQ(reservation.capacity_kind, "full_context_requests");
    EXPECT_EQ(reservation.total_kv_tokens, request.context_window_tokens * request.max_parallel_requests);
  }

  const std::string said_text = read_file(run.out);
  EXPECT_EQ(said_text.find("unverified"), std::string::npos) << said_text;
  EXPECT_EQ(said_text.find("refused"), std::string::npos) << said_text;
  // The key came on the hand-off only: not in the worker's environment, not
  // in any log.
  std::string key;
  {
    auto services = s.state().services.lock(kPoisoned);
    key = (*services)->preparations.at(run.id).signing_key.reveal();
  }
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(said_text.find(key), std::string::npos);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(s.logs())) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(read_file(entry.path()).find(key), std::string::npos) << entry.path();
    }
  }
}

TEST(PreparationWorker, ReportOverItsBudgetIsAnsweredRejected) {
  ASSERT_TRUE(signing_available()) << "worker signing unavailable";
  ManagedSession s(live_ports(), {}, preparation_gpu());
  const auto request = prepared_request(ServiceKind::llama);
  auto profile = fitting_profile(request);
  *profile.find("peak_gpu_bytes") = request.reserved_gpu_ceiling_bytes + 1;
  auto run = start_worker(s, request, profile);
  ASSERT_EQ(kind_of(run.accepted), "accepted") << json::write(run.accepted);
  EXPECT_TRUE(eventually([&] { return said(run, "decision rejected managed_preparation_budget_exceeded"); }))
      << read_file(run.out);
  auto services = s.state().services.lock(kPoisoned);
  const auto& preparation = (*services)->preparations.at(run.id);
  EXPECT_EQ(preparation.phase, PreparationPhase::profiling);
  EXPECT_FALSE(preparation.report_digest);
}

}  // namespace
}  // namespace kelto::runtime_control::managed
