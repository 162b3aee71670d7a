// A model preparation's life through the real supervisor: candidates are
// real processes, the GPU figures come from an in-memory platform, and the
// recording, promotion and cancellation are the module's own. Only the
// launch qualification is a stand-in (the engine installation checks are
// tested with their own module).

#include <gtest/gtest.h>

#include <csignal>

#include "kelto_core/sha256.hpp"
#include "kelto_platform/process.hpp"
#include "managed_support.hpp"
#include "preparation_fixtures.hpp"
#include "preparation_port.hpp"
#include "runtime/channel/families/managed/model_preparation.hpp"
#include "runtime/channel/families/managed/worker_preparation_auth.hpp"

namespace kelto::runtime_control::managed {
namespace {

using namespace std::chrono_literals;
using runtime_control::testing::kind_of;
using runtime_control::testing::reason_of;
using testing::endpoint_of;
using testing::eventually;
using testing::fitting_report;
using testing::free_port;
using testing::preparation_gpu;
using testing::kGiBytes;
using testing::live_ports;
using testing::ManagedSession;
using testing::prepared_request;
using testing::receipt_member;
using testing::Start;
namespace mp = model_preparation;

std::string lane_of(ServiceKind kind) {
  switch (kind) {
    case ServiceKind::llama_embedding: return "embedding";
    case ServiceKind::llama_extractor: return "extractor";
    case ServiceKind::llama_system_one: return "system_one";
    default: return "main";
  }
}

std::string candidate(ManagedSession& s, ServiceKind kind, const ManagedPreparationRequest& request,
                      std::uint64_t safety_margin = 0) {
  Start start{.args = {"--stay"}, .endpoint = endpoint_of(free_port()), .log_path = s.log("candidate.log").string()};
  start.extra = R"("gpu_device":"mps","lane":")" + lane_of(kind) + R"(","preparation":{"request":)" +
                preparation_request_document(request) + R"(,"safety_margin_bytes":)" +
                std::to_string(safety_margin) + "}";
  return start.members();
}

std::string preparation_members(std::string_view id, std::string_view receipt) {
  return R"("preparation_id":")" + std::string(id) + "\"," + receipt_member(receipt);
}

// Records the fitting report as the worker would have had it verified.
void reported(ManagedSession& s, std::string_view id, const json::Value& report) {
  auto services = s.state().services.lock(kPoisoned);
  ASSERT_TRUE(services);
  auto& preparation = (*services)->preparations.at(std::string(id));
  auto memory = mp::validate_preparation_report(preparation.request, report);
  ASSERT_TRUE(memory) << memory.error().code();
  preparation.memory = *memory;
  preparation.report_json = json::write(report);
  preparation.report_digest = sha256_hex(*preparation.report_json);
  preparation.phase = PreparationPhase::prepared;
}

bool gone(pid_t pid) {
  auto stat = platform::read_process_stat(pid);
  return !stat || stat->zombie();
}

pid_t pid_of(const json::Value& answer) { return static_cast<pid_t>(*answer.find("pid")->to_u64()); }

TEST(PreparationLife, ReportedCandidatePromotesServesAndCancels) {
  ManagedSession s(live_ports(), {}, preparation_gpu());
  const auto request = prepared_request(ServiceKind::llama);
  const std::string id = request.preparation_id;
  auto accepted = s.call("start_llama", candidate(s, ServiceKind::llama, request));
  ASSERT_EQ(kind_of(accepted), "accepted") << json::write(accepted);
  const std::string receipt = ManagedSession::receipt_of(accepted);
  const std::string promote = preparation_members(id, receipt) + R"(,"idle_verified":true)";

  reported(s, id, fitting_report(request));
  auto promoted = s.call("promote_model_preparation", promote);
  ASSERT_EQ(reason_of(promoted), "managed_preparation_promoted") << json::write(promoted);
  EXPECT_EQ(reason_of(s.call("status_llama", receipt_member(receipt))), "managed_llama_running");
  {
    auto services = s.state().services.lock(kPoisoned);
    const auto& preparation = (*services)->preparations.at(id);
    EXPECT_EQ(preparation.phase, PreparationPhase::promoted);
    EXPECT_FALSE(preparation.candidate);
    EXPECT_EQ((*services)->gpu_reservations.at(receipt).state, "pending");
    // The worker answers its observations as promoted while it serves.
    auto decision = mp::observe_preparation(preparation, std::string_view(receipt));
    ASSERT_TRUE(decision);
    EXPECT_EQ(decision->decision, "promoted");
  }
  // Promoting again while it serves changes nothing.
  EXPECT_EQ(reason_of(s.call("promote_model_preparation", promote)), "managed_preparation_promoted");

  // The cancellation of a promoted preparation stops the serving instance.
  auto cancelled = s.call("cancel_model_preparation", preparation_members(id, receipt));
  EXPECT_EQ(reason_of(cancelled), "managed_preparation_cancelled") << json::write(cancelled);
  EXPECT_TRUE(eventually([&] { return gone(pid_of(accepted)); }));
  auto services = s.state().services.lock(kPoisoned);
  EXPECT_TRUE((*services)->preparations.empty());
  EXPECT_TRUE((*services)->instance_receipts(ServiceKind::llama).empty());
  EXPECT_FALSE((*services)->gpu_reservations.contains(receipt));
}

TEST(PreparationLife, PromotionReplacesTheIncumbentNamedAtLaunch) {
  ManagedSession s(live_ports(), {}, preparation_gpu());
  Start serving{.args = {"--stay"}, .endpoint = endpoint_of(free_port()), .log_path = s.log("serving.log").string()};
  serving.extra = R"("gpu_device":"mps","lane":"extractor")";
  auto incumbent = s.call("start_llama", serving.members());
  ASSERT_EQ(kind_of(incumbent), "accepted") << json::write(incumbent);
  const std::string incumbent_receipt = ManagedSession::receipt_of(incumbent);

  const auto request = prepared_request(ServiceKind::llama_extractor);
  const std::string id = request.preparation_id;
  auto accepted = s.call("start_llama", candidate(s, ServiceKind::llama_extractor, request));
  ASSERT_EQ(kind_of(accepted), "accepted") << json::write(accepted);
  const std::string receipt = ManagedSession::receipt_of(accepted);
  reported(s, id, fitting_report(request));

  const std::string promote = preparation_members(id, receipt) + R"(,"idle_verified":true)";
  // The incumbent named at launch must be named again, and only it.
  EXPECT_EQ(reason_of(s.call("promote_model_preparation", promote)), "managed_preparation_identity_changed");
  EXPECT_EQ(reason_of(s.call("promote_model_preparation", promote + R"(,"expected_incumbent":"another")")),
            "managed_preparation_identity_changed");
  auto promoted = s.call("promote_model_preparation",
                         promote + R"(,"expected_incumbent":)" + json::quote(incumbent_receipt));
  ASSERT_EQ(reason_of(promoted), "managed_preparation_promoted") << json::write(promoted);
  EXPECT_TRUE(eventually([&] { return gone(pid_of(incumbent)); }));
  EXPECT_EQ(reason_of(s.call("status_llama", R"("lane":"extractor",)" + receipt_member(receipt))),
            "managed_llama_running");
  auto services = s.state().services.lock(kPoisoned);
  EXPECT_EQ((*services)->instance_receipts(ServiceKind::llama_extractor), std::vector<std::string>{receipt});
}

TEST(PreparationLife, PromotionRefusalsLeaveTheCandidateWaiting) {
  using Edit = std::function<void(ManagedServices&, ManagedModelPreparation&, const std::string& receipt)>;
  struct Case {
    const char* name;
    Edit edit;
    std::string code;
  };
  const std::vector<Case> cases{
      {"not on the whole GPU", [](auto&, auto& p, auto&) { p.memory->full_gpu = false; },
       "managed_preparation_gpu_unverified"},
      {"measured on text shapes", [](auto&, auto& p, auto&) { p.memory->workload_scope = "text_context"; },
       "managed_preparation_gpu_unverified"},
      {"capacity of another role", [](auto&, auto& p, auto&) { p.memory->capacity_kind = "stateless_input"; },
       "managed_preparation_role_invalid"},
      {"no reservation", [](auto& services, auto&, auto& receipt) { services.gpu_reservations.erase(receipt); },
       "gpu_allocation_unmeasured"},
      {"reservation already resident",
       [](auto& services, auto&, auto& receipt) { services.gpu_reservations.at(receipt).state = "resident"; },
       "managed_preparation_identity_changed"},
      {"reservation of another model",
       [](auto& services, auto&, auto& receipt) { services.gpu_reservations.at(receipt).model_id = "other"; },
       "managed_preparation_identity_changed"},
      {"margin beyond free memory", [](auto&, auto& p, auto&) { p.safety_margin_bytes = 60 * kGiBytes; },
       "gpu_headroom_insufficient"},
      {"margin and headroom overflow",
       [](auto&, auto& p, auto&) {
         p.memory->resident_gpu_bytes = 1;
         p.memory->headroom_bytes = UINT64_MAX;
         p.safety_margin_bytes = 1;
       },
       "managed_preparation_report_invalid"},
  };
  ManagedSession s(live_ports(), {}, preparation_gpu());
  const auto request = prepared_request(ServiceKind::llama);
  const std::string id = request.preparation_id;
  auto accepted = s.call("start_llama", candidate(s, ServiceKind::llama, request));
  ASSERT_EQ(kind_of(accepted), "accepted") << json::write(accepted);
  const std::string receipt = ManagedSession::receipt_of(accepted);
  for (const auto& c : cases) {
    reported(s, id, fitting_report(request));
    ManagedGpuReservation kept;
    {
      auto services = s.state().services.lock(kPoisoned);
      kept = (*services)->gpu_reservations.at(receipt);
      c.edit(**services, (*services)->preparations.at(id), receipt);
    }
    auto services = s.state().services.lock(kPoisoned);
    auto promoted = mp::promote_preparation(s.state(), **services, id, receipt, std::nullopt, true);
    EXPECT_EQ(promoted ? "" : std::string(promoted.error().code()), c.code) << c.name;
    auto& preparation = (*services)->preparations.at(id);
    EXPECT_EQ(preparation.phase, PreparationPhase::prepared) << c.name;
    EXPECT_TRUE(preparation.candidate) << c.name;
    preparation.safety_margin_bytes = 0;
    (*services)->gpu_reservations[receipt] = kept;
  }
}

TEST(PreparationLife, OrderOfThePromotionChecks) {
  ManagedState state(ManagedConfig{}, kelto::testing::managed_ports(), preparation_gpu());
  ManagedServices services;
  ManagedModelPreparation preparation;
  preparation.request = prepared_request(ServiceKind::llama);
  preparation.document = *json::parse(R"({"worker":{"pid":4242,"receipt":"r-1"}})");
  preparation.deadline = std::chrono::steady_clock::now() + 60s;
  services.preparations.emplace("p", std::move(preparation));
  auto promote = [&](std::string_view id, std::string_view receipt, bool idle = true) {
    auto done = mp::promote_preparation(state, services, id, receipt, std::nullopt, idle);
    return done ? std::string() : std::string(done.error().code());
  };
  EXPECT_EQ(promote("p", "r-1", false), "managed_preparation_active_work");
  EXPECT_EQ(promote("q", "r-1"), "managed_preparation_not_found");
  EXPECT_EQ(promote("p", "r-2"), "managed_preparation_identity_changed");
  EXPECT_EQ(promote("p", "r-1"), "managed_preparation_not_ready");
  auto& held = services.preparations.at("p");
  held.phase = PreparationPhase::prepared;
  EXPECT_EQ(promote("p", "r-1"), "managed_preparation_not_ready") << "no memory figures";
  held.deadline = std::chrono::steady_clock::now() - 1s;
  EXPECT_EQ(promote("p", "r-1"), "managed_preparation_timeout") << "even with a report";
  held.phase = PreparationPhase::promoted;
  EXPECT_EQ(promote("p", "r-1"), "managed_preparation_identity_changed") << "promoted but not serving";
  held.phase = PreparationPhase::retiring;
  EXPECT_EQ(promote("p", "r-1"), "managed_preparation_timeout");
  held.deadline = std::chrono::steady_clock::now() + 60s;
  EXPECT_EQ(promote("p", "r-1"), "managed_preparation_not_ready") << "cancelled, stop unconfirmed";
}

TEST(PreparationLife, UnconfirmedStopKeepsTheCancelledPreparationUntilRepeated) {
  ManagedSession s(live_ports(), {}, preparation_gpu());
  const auto request = prepared_request(ServiceKind::llama_embedding);
  const std::string id = request.preparation_id;
  auto accepted = s.call("start_llama", candidate(s, ServiceKind::llama_embedding, request));
  ASSERT_EQ(kind_of(accepted), "accepted") << json::write(accepted);
  const std::string receipt = ManagedSession::receipt_of(accepted);
  pid_t group = 0;
  {
    // A group id that cannot be signalled: the stop is never confirmed.
    auto services = s.state().services.lock(kPoisoned);
    auto& worker = *(*services)->preparations.at(id).candidate;
    group = worker.process_group;
    worker.process_group = 0;
  }
  EXPECT_EQ(reason_of(s.call("cancel_model_preparation", preparation_members(id, receipt))),
            "managed_preparation_stop_unconfirmed");
  {
    auto services = s.state().services.lock(kPoisoned);
    auto& preparation = (*services)->preparations.at(id);
    EXPECT_EQ(preparation.phase, PreparationPhase::retiring);
    EXPECT_TRUE(preparation.candidate);
    auto decision = mp::observe_preparation(preparation, std::nullopt);
    ASSERT_TRUE(decision);
    EXPECT_EQ(decision->decision, "rejected");
    EXPECT_EQ(decision->reason_code, "managed_preparation_cancelled");
    auto recorded = mp::record_preparation_report(**services, preparation, "{}", json::Value());
    EXPECT_EQ(recorded.error().code(), "managed_preparation_cancelled");
    EXPECT_FALSE(gone(pid_of(accepted)));
    preparation.candidate->process_group = group;
  }
  EXPECT_EQ(reason_of(s.call("cancel_model_preparation", preparation_members(id, receipt))),
            "managed_preparation_cancelled");
  EXPECT_TRUE(gone(pid_of(accepted)));
  auto services = s.state().services.lock(kPoisoned);
  EXPECT_TRUE((*services)->preparations.empty());
  EXPECT_TRUE((*services)->gpu_reservations.empty());
}

TEST(PreparationLife, ExpiredCandidateIsCancelledOnTheListenersTurn) {
  ManagedSession s(live_ports(), {}, preparation_gpu());
  auto request = prepared_request(ServiceKind::llama_extractor);
  request.timeout_seconds = 0.3;
  auto accepted = s.call("start_llama", candidate(s, ServiceKind::llama_extractor, request));
  ASSERT_EQ(kind_of(accepted), "accepted") << json::write(accepted);
  ASSERT_TRUE(eventually([&] {
    auto services = s.state().services.lock(kPoisoned);
    return (*services)->preparations.empty() && (*services)->gpu_reservations.empty();
  }));
  EXPECT_TRUE(gone(pid_of(accepted)));
}

TEST(PreparationLife, WithoutGpuMeasurementTheCandidateIsRefusedAtItsReservation) {
  // The Linux platform has no Metal device: nothing is measured, nothing
  // starts.
  ManagedSession s(live_ports());
  const auto request = prepared_request(ServiceKind::llama);
  EXPECT_EQ(reason_of(s.call("start_llama", candidate(s, ServiceKind::llama, request))),
            "gpu_memory_measurement_unavailable");
  auto services = s.state().services.lock(kPoisoned);
  EXPECT_TRUE((*services)->preparations.empty());
}

// ---------------------------------------------------------------- recording

// The request the worker's signature vouched for: the key identifier and
// the digest of the report text.
json::Value verified_report(const std::string& key_id, std::string_view report) {
  json::Value verified = json::Object{};
  verified.push("key_id", key_id);
  verified.push("report_digest", *sha256_hex(report));
  return verified;
}

TEST(PreparationLife, RecordingChecksIdentityThenTheReport) {
  ManagedSession s(live_ports(), {}, preparation_gpu());
  const auto request = prepared_request(ServiceKind::llama_system_one);
  const std::string id = request.preparation_id;
  auto accepted = s.call("start_llama", candidate(s, ServiceKind::llama_system_one, request));
  ASSERT_EQ(kind_of(accepted), "accepted") << json::write(accepted);
  auto services = s.state().services.lock(kPoisoned);
  auto& preparation = (*services)->preparations.at(id);
  auto key_id = worker_preparation_auth::preparation_key_id(preparation.signing_key);
  ASSERT_TRUE(key_id) << "the preparation key identifier is not available";

  const std::string good = json::write(fitting_report(request));
  auto record = [&](std::string_view report, const json::Value& verified) {
    auto done = mp::record_preparation_report(**services, preparation, report, verified);
    return done ? std::string() : std::string(done.error().code());
  };
  auto changed = fitting_report(request);
  *changed.find("profile")->find("peak_gpu_bytes") = 5 * kGiBytes;
  const std::string other = json::write(changed);
  std::string wide = good;
  wide.insert(1, "\"\xc3\xa9\":1,");  // one non-ASCII key, the digest still its own

  struct Case {
    const char* name;
    std::string report;
    json::Value verified;
    std::string code;
  };
  const std::vector<Case> cases{
      {"another key", good, verified_report(std::string(64, '0'), good), "managed_preparation_identity_changed"},
      {"digest of other bytes", good, verified_report(*key_id, other), "managed_preparation_identity_changed"},
      {"empty", "", verified_report(*key_id, ""), "managed_preparation_identity_changed"},
      {"16385 bytes", std::string(16'385, ' '), verified_report(*key_id, std::string(16'385, ' ')),
       "managed_preparation_identity_changed"},
      {"non-ASCII", wide, verified_report(*key_id, wide), "managed_preparation_identity_changed"},
      {"a fourth member", "{\"x\":1," + good.substr(1), verified_report(*key_id, "{\"x\":1," + good.substr(1)),
       "managed_preparation_report_invalid"},
      {"accepted", good, verified_report(*key_id, good), ""},
      {"the same again", good, verified_report(*key_id, good), ""},
      {"a different one", other, verified_report(*key_id, other), "managed_preparation_report_changed"},
  };
  for (const auto& c : cases) EXPECT_EQ(record(c.report, c.verified), c.code) << c.name;
  EXPECT_EQ(preparation.phase, PreparationPhase::prepared);
  EXPECT_EQ(preparation.report_json, good);
  ASSERT_TRUE(preparation.memory);
  EXPECT_EQ(preparation.memory->capacity_kind, "decision_joint");

  // A worker that exited cannot report.
  preparation.report_digest.reset();
  ::kill(-preparation.candidate->process_group, SIGKILL);
  ASSERT_TRUE(eventually([&] { return gone(preparation.candidate->child.pid); }));
  EXPECT_EQ(record(good, verified_report(*key_id, good)), "managed_preparation_worker_exited");
}

}  // namespace
}  // namespace kelto::runtime_control::managed
