// The checks of a model preparation that need no process: the request's
// defaults, the role each service kind pins, a worker's report against the
// preparation's request, the GPU admission of a promotion and what an
// observation answers.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kelto_core/json.hpp"
#include "preparation_fixtures.hpp"
#include "runtime/channel/families/managed/model_preparation.hpp"
#include "runtime/channel/families/managed/records.hpp"

namespace kelto::runtime_control::managed {
namespace {

using namespace std::chrono_literals;
using testing::fitting_report;
using testing::kGiBytes;
using testing::prepared_request;
namespace mp = model_preparation;

constexpr std::uint64_t kMaxSigned = std::numeric_limits<std::int64_t>::max();

std::string code_of(const Status& status) { return status ? "" : std::string(status.error().code()); }
template <class T>
std::string code_of(const Result<T>& result) {
  return result ? "" : std::string(result.error().code());
}

// ---------------------------------------------------------------- request

TEST(PreparationRequest, AbsentPurposeAndTimeoutReadAsChatAndTheDefault) {
  auto document = *json::parse(preparation_request_document(prepared_request(ServiceKind::llama)));
  auto& members = document.as_object();
  std::erase_if(members, [](const json::Member& m) { return m.key == "purpose" || m.key == "timeout_seconds"; });
  auto read = json::read<ManagedPreparationRequest>(document);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->purpose, mp::default_purpose());
  EXPECT_EQ(read->purpose, "chat");
  EXPECT_EQ(read->timeout_seconds, 180.0);
  EXPECT_TRUE(validate(*read));
  read->context_window_tokens = 32'767;
  EXPECT_FALSE(validate(*read));  // the chat minimum applies to the default too

  document.push("note", "hello");
  EXPECT_FALSE(json::read<ManagedPreparationRequest>(document));
}

TEST(PreparationRequest, RepeatedKeyInsideAReportTextFailsTheRead) {
  std::string text = json::write(fitting_report(prepared_request(ServiceKind::llama)));
  ASSERT_TRUE(read_preparation_report(text));
  const std::string key = R"("model_id":"quill-7b+4bit",)";
  text.insert(text.find(key), key);
  EXPECT_FALSE(read_preparation_report(text));
}

// ---------------------------------------------------------------- role

TEST(PreparationRole, EachKindPinsItsPurposeProviderModelAndCapacity) {
  struct Case {
    const char* name;
    ServiceKind kind;
    std::function<void(ManagedPreparationRequest&)> edit;
    std::string capacity;
    bool accepted;
  };
  const auto same = [](ManagedPreparationRequest&) {};
  const std::vector<Case> cases{
      {"main chat", ServiceKind::llama, same, "full_context_requests", true},
      {"main chat as supporting", ServiceKind::llama, [](auto& r) { r.purpose = "supporting"; },
       "full_context_requests", false},
      {"main chat stateless", ServiceKind::llama, same, "stateless_input", false},
      {"embedding", ServiceKind::llama_embedding, same, "stateless_input", true},
      {"embedding by another provider", ServiceKind::llama_embedding,
       [](auto& r) { r.provider = "mlx_lm_custom"; }, "stateless_input", false},
      {"extractor", ServiceKind::llama_extractor, same, "full_context_requests", true},
      {"extractor as chat", ServiceKind::llama_extractor,
       [](auto& r) { r.purpose = "chat"; r.context_window_tokens = 32'768; }, "full_context_requests", false},
      {"system one", ServiceKind::llama_system_one, same, "decision_joint", true},
      {"system one full context", ServiceKind::llama_system_one, same, "full_context_requests", false},
      {"system one by its other name", ServiceKind::llama_system_one, [](auto& r) { r.model_id = "vozu-flash"; },
       "decision_joint", false},
      {"system one by the text provider", ServiceKind::llama_system_one,
       [](auto& r) { r.provider = "mlx_lm_custom"; }, "decision_joint", false},
      {"capacity compared exactly", ServiceKind::llama_system_one, same, "decision_joint ", false},
      {"invalid request", ServiceKind::llama, [](auto& r) { r.preparation_id[3] = 'F'; }, "full_context_requests",
       false},
      {"media has no role", ServiceKind::llama_media, same, "full_context_requests", false},
      {"speech has no role", ServiceKind::stt, same, "full_context_requests", false},
  };
  for (const auto& c : cases) {
    ManagedModelPreparation preparation;
    preparation.kind = c.kind;
    preparation.request = prepared_request(c.kind == ServiceKind::llama_media || c.kind == ServiceKind::stt
                                               ? ServiceKind::llama
                                               : c.kind);
    c.edit(preparation.request);
    auto checked = mp::validate_target_role(preparation, c.capacity);
    EXPECT_EQ(code_of(checked), c.accepted ? "" : "managed_preparation_role_invalid") << c.name;
  }
}

// ---------------------------------------------------------------- report

TEST(PreparationReport, BoundedScalarObjectsHoldOnlyShortScalars) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t entries;
    bool accepted;
  };
  const std::string longest(256, 'x');
  const std::vector<Case> cases{
      {"scalars", R"({"a":null,"b":true,"c":1,"d":-2.5,"e":")" + longest + R"("})", 5, true},
      {"wrong count", R"({"a":1,"b":2})", 3, false},
      {"257-byte string", R"({"a":")" + longest + R"(x"})", 1, false},
      {"nested object", R"({"a":{}})", 1, false},
      {"nested array", R"({"a":[]})", 1, false},
      {"not an object", R"([1,2])", 2, false},
      {"repeated key counts twice", R"({"a":1,"a":1})", 1, false},
  };
  for (const auto& c : cases) {
    auto value = json::parse(c.text);
    ASSERT_TRUE(value) << c.name;
    EXPECT_EQ(mp::bounded_scalar_object(&*value, c.entries), c.accepted) << c.name;
  }
  EXPECT_FALSE(mp::bounded_scalar_object(nullptr, 0));
}

TEST(PreparationReport, FittingReportsGiveTheirMemoryFigures) {
  for (auto kind : {ServiceKind::llama, ServiceKind::llama_embedding, ServiceKind::llama_extractor,
                    ServiceKind::llama_system_one}) {
    const auto request = prepared_request(kind);
    auto memory = mp::validate_preparation_report(request, fitting_report(request));
    ASSERT_TRUE(memory) << kind_name(kind) << ": " << memory.error().code();
    EXPECT_EQ(memory->peak_gpu_bytes, 4 * kGiBytes);
    EXPECT_EQ(memory->headroom_bytes, 1 * kGiBytes) << "peak minus resident";
    EXPECT_TRUE(memory->full_gpu);
    EXPECT_TRUE(memory->gpu_verified);
  }
  // Without a resident figure the whole reserved ceiling is headroom.
  const auto request = prepared_request(ServiceKind::llama);
  auto report = fitting_report(request);
  *report.find("profile")->find("resident_gpu_bytes") = nullptr;
  auto memory = mp::validate_preparation_report(request, report);
  ASSERT_TRUE(memory);
  EXPECT_FALSE(memory->resident_gpu_bytes);
  EXPECT_EQ(memory->headroom_bytes, request.reserved_gpu_ceiling_bytes);
  EXPECT_EQ(*memory->total_kv_tokens, 65'536u);
}

TEST(PreparationReport, EveryRuleRefusesWithItsCode) {
  using Edit = std::function<void(ManagedPreparationRequest& own, json::Value& report)>;
  struct Case {
    const char* name;
    ServiceKind kind;
    Edit edit;
    std::string code;
  };
  const auto profile = [](json::Value& report, std::string_view key, json::Value value) {
    *report.find("profile")->find(key) = std::move(value);
  };
  const auto reported = [](json::Value& report, std::string_view key, json::Value value) {
    *report.find("request")->find(key) = std::move(value);
  };
  const auto drop = [](json::Value& object, std::string_view key) {
    std::erase_if(object.as_object(), [&](const json::Member& m) { return m.key == key; });
  };
  const std::string invalid = "managed_preparation_report_invalid";
  const std::vector<Case> cases{
      {"own request invalid", ServiceKind::llama,
       [](auto& own, auto& report) {
         own.reserved_gpu_ceiling_bytes = 0;
         *report.find("request")->find("reserved_gpu_ceiling_bytes") = std::uint64_t{0};
       },
       "managed_preparation_request_invalid"},
      {"other contract", ServiceKind::llama,
       [](auto&, auto& report) { *report.find("contract") = "kelto.managed_engine_preparation.v2"; }, invalid},
      {"fourth member", ServiceKind::llama, [](auto&, auto& report) { report.push("note", 1); }, invalid},
      {"profile of ten keys", ServiceKind::llama,
       [&](auto&, auto& report) { drop(*report.find("profile"), "context_buffer_bytes"); }, invalid},
      {"request of twelve keys", ServiceKind::llama,
       [&](auto&, auto& report) { drop(*report.find("request"), "purpose"); }, invalid},
      {"257-byte source", ServiceKind::llama,
       [&](auto&, auto& report) { profile(report, "source", std::string(257, 's')); }, invalid},
      {"nested value", ServiceKind::llama,
       [&](auto&, auto& report) { reported(report, "model_id", json::Object{}); }, invalid},
      {"request under another time-out", ServiceKind::llama,
       [&](auto&, auto& report) { reported(report, "timeout_seconds", 181.0); }, "managed_preparation_identity_changed"},
      {"profile with a wrong type", ServiceKind::llama,
       [&](auto&, auto& report) { profile(report, "full_gpu", 1); }, invalid},
      {"resident zero", ServiceKind::llama,
       [&](auto&, auto& report) { profile(report, "resident_gpu_bytes", std::uint64_t{0}); }, invalid},
      {"resident above peak", ServiceKind::llama,
       [&](auto&, auto& report) { profile(report, "resident_gpu_bytes", 4 * kGiBytes + 1); }, invalid},
      {"peak zero", ServiceKind::llama_embedding,
       [&](auto&, auto& report) {
         profile(report, "peak_gpu_bytes", std::uint64_t{0});
         profile(report, "resident_gpu_bytes", nullptr);
       },
       invalid},
      {"peak beyond signed range", ServiceKind::llama,
       [&](auto&, auto& report) { profile(report, "peak_gpu_bytes", kMaxSigned + 1); }, invalid},
      {"peak one above the ceiling", ServiceKind::llama,
       [&](auto& own, auto& report) {
         own.reserved_gpu_ceiling_bytes = 4 * kGiBytes - 1;
         reported(report, "reserved_gpu_ceiling_bytes", own.reserved_gpu_ceiling_bytes);
       },
       "managed_preparation_budget_exceeded"},
      {"peak equal to the ceiling", ServiceKind::llama,
       [&](auto& own, auto& report) {
         own.reserved_gpu_ceiling_bytes = 4 * kGiBytes;
         reported(report, "reserved_gpu_ceiling_bytes", own.reserved_gpu_ceiling_bytes);
       },
       ""},
      {"one key-value token short", ServiceKind::llama,
       [&](auto&, auto& report) { profile(report, "total_kv_tokens", std::uint64_t{65'535}); }, invalid},
      {"no key-value figure", ServiceKind::llama_extractor,
       [&](auto&, auto& report) { profile(report, "total_kv_tokens", nullptr); }, invalid},
      {"key-value figure beyond signed range", ServiceKind::llama,
       [&](auto&, auto& report) { profile(report, "total_kv_tokens", kMaxSigned + 1); }, invalid},
      {"system one with a longer context", ServiceKind::llama_system_one,
       [&](auto& own, auto& report) {
         own.context_window_tokens = 16'385;
         reported(report, "context_window_tokens", own.context_window_tokens);
       },
       invalid},
      {"system one measured as full context", ServiceKind::llama_system_one,
       [&](auto&, auto& report) {
         profile(report, "capacity_kind", "full_context_requests");
         profile(report, "total_kv_tokens", std::uint64_t{16'384});
         profile(report, "source", "mlx_allocator_context_profile_v1");
       },
       invalid},
      {"system one with a key-value figure", ServiceKind::llama_system_one,
       [&](auto&, auto& report) { profile(report, "total_kv_tokens", std::uint64_t{16'384}); }, invalid},
      {"system one on text shapes", ServiceKind::llama_system_one,
       [&](auto&, auto& report) { profile(report, "workload_scope", "text_context"); }, invalid},
      {"embedding as full context", ServiceKind::llama_embedding,
       [&](auto&, auto& report) {
         profile(report, "capacity_kind", "full_context_requests");
         profile(report, "total_kv_tokens", std::uint64_t{1'000'000});
       },
       invalid},
      {"stateless for a text model", ServiceKind::llama_extractor,
       [&](auto&, auto& report) {
         profile(report, "capacity_kind", "stateless_input");
         profile(report, "total_kv_tokens", nullptr);
         profile(report, "context_buffer_bytes", nullptr);
       },
       invalid},
      {"unknown capacity kind", ServiceKind::llama,
       [&](auto&, auto& report) { profile(report, "capacity_kind", "speech"); }, invalid},
      {"another method's source", ServiceKind::llama,
       [&](auto&, auto& report) { profile(report, "source", "vllm_native_worker_profile_v1"); }, invalid},
      {"unknown workload", ServiceKind::llama,
       [&](auto&, auto& report) { profile(report, "workload_scope", "everything"); }, invalid},
      {"text shapes pass the report", ServiceKind::llama,
       [&](auto&, auto& report) { profile(report, "workload_scope", "text_context"); }, ""},
      {"context buffers above peak", ServiceKind::llama,
       [&](auto&, auto& report) { profile(report, "context_buffer_bytes", 4 * kGiBytes + 1); }, invalid},
      {"measured with other slots", ServiceKind::llama,
       [&](auto&, auto& report) { profile(report, "max_parallel_requests", std::uint64_t{1}); }, invalid},
  };
  for (const auto& c : cases) {
    auto own = prepared_request(c.kind);
    auto report = fitting_report(own);
    c.edit(own, report);
    EXPECT_EQ(code_of(mp::validate_preparation_report(own, report)), c.code) << c.name;
  }
}

TEST(PreparationReport, WrittenBackLongerThanTheLimitIsRefused) {
  const auto own = prepared_request(ServiceKind::llama);
  const auto report = fitting_report(own);
  // Short values only, yet escapes make the written text grow past 16 KiB:
  // every control character takes six bytes.
  auto padded = report;
  for (const char* key : {"source", "workload_scope", "capacity_kind"}) {
    *padded.find("profile")->find(key) = std::string(256, '\x01');
  }
  *padded.find("request")->find("engine_version") = std::string(256, '\x01');
  for (const char* key : {"preparation_id", "model_id", "spec_fingerprint", "model_fingerprint",
                          "engine_fingerprint", "provider", "device_id", "purpose"}) {
    *padded.find("request")->find(key) = std::string(256, '\x01');
  }
  ASSERT_GT(json::write(padded).size(), mp::kReportLimit);
  EXPECT_EQ(code_of(mp::validate_preparation_report(own, padded)), "managed_preparation_report_invalid");
}

// ---------------------------------------------------------------- promotion admission

TEST(PreparationPromotion, AdmissionComparesFreshFreeMemoryWithTheNeed) {
  const auto now = std::chrono::steady_clock::now();
  struct Case {
    const char* name;
    std::string device;
    std::uint64_t total;
    std::uint64_t free;
    std::chrono::nanoseconds age;
    std::optional<std::uint64_t> limit;
    std::uint64_t needed;
    std::uint64_t pending;
    std::string code;
  };
  const std::uint64_t G = kGiBytes;
  const std::string headroom = "gpu_headroom_insufficient";
  const std::string unmeasured = "gpu_memory_measurement_unavailable";
  const std::vector<Case> cases{
      {"limit caps free: 12 GiB less 4 GiB used", "MTL0", 14 * G, 10 * G, 0ns, 12 * G, 8 * G, 0, ""},
      {"one byte more than the cap", "MTL0", 14 * G, 10 * G, 0ns, 12 * G, 8 * G + 1, 0, headroom},
      {"no limit: all free memory", "MTL0", 14 * G, 10 * G, 0ns, std::nullopt, 10 * G, 0, ""},
      {"other reservations come off", "MTL0", 14 * G, 10 * G, 0ns, std::nullopt, 8 * G + 1, 2 * G, headroom},
      {"limit below use leaves nothing", "MTL0", 14 * G, 10 * G, 0ns, 2 * G, 1, 0, headroom},
      {"pending beyond free floors at zero", "MTL0", 14 * G, 1 * G, 0ns, std::nullopt, 0, 2 * G, ""},
      {"exactly five seconds old", "MTL0", 14 * G, 10 * G, 5s, std::nullopt, 1, 0, ""},
      {"a nanosecond older", "MTL0", 14 * G, 10 * G, 5s + 1ns, std::nullopt, 1, 0, unmeasured},
      {"another device", "CUDA0", 14 * G, 10 * G, 0ns, std::nullopt, 1, 0, unmeasured},
      {"free above total", "MTL0", 1 * G, 2 * G, 0ns, std::nullopt, 1, 0, unmeasured},
  };
  for (const auto& c : cases) {
    gpu_capacity::Measurement measurement;
    measurement.snapshot = GpuCapacitySnapshot{"MTL0", c.total, c.free, "test", true};
    measurement.measured_at = now - c.age;
    EXPECT_EQ(code_of(mp::admit_promotion(measurement, now, c.device, c.limit, c.needed, c.pending)), c.code)
        << c.name;
  }
}

// ---------------------------------------------------------------- observation

TEST(PreparationObservation, AnswerFollowsStateDeadlineAndServingInstance) {
  struct Case {
    const char* name;
    PreparationPhase phase;
    bool expired;
    std::optional<std::string> serving;
    std::string decision;  // empty: refused with `code`
    std::string code;
  };
  const std::vector<Case> cases{
      {"profiling", PreparationPhase::profiling, false, std::nullopt, "waiting", "managed_preparation_profiling"},
      {"reported", PreparationPhase::prepared, false, "r-2", "waiting", "managed_preparation_waiting_for_promotion"},
      {"profiling too long", PreparationPhase::profiling, true, std::nullopt, "", "managed_preparation_timeout"},
      {"reported too long", PreparationPhase::prepared, true, std::nullopt, "", "managed_preparation_timeout"},
      {"promoted and serving", PreparationPhase::promoted, true, "r-1", "promoted", "managed_preparation_promoted"},
      {"promoted, since replaced", PreparationPhase::promoted, false, "r-2", "", "managed_preparation_identity_changed"},
      {"promoted, nothing serving", PreparationPhase::promoted, false, std::nullopt, "",
       "managed_preparation_identity_changed"},
      {"cancelled", PreparationPhase::retiring, true, std::nullopt, "rejected", "managed_preparation_cancelled"},
  };
  for (const auto& c : cases) {
    ManagedModelPreparation preparation;
    preparation.phase = c.phase;
    preparation.document = *json::parse(R"({"worker":{"pid":4242,"receipt":"r-1"}})");
    preparation.deadline = std::chrono::steady_clock::now() + (c.expired ? -1s : 60s);
    auto answer = mp::observe_preparation(preparation, c.serving ? std::optional<std::string_view>(*c.serving)
                                                                 : std::nullopt);
    if (c.decision.empty()) {
      EXPECT_EQ(code_of(answer), c.code) << c.name;
    } else {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error().code();
      EXPECT_EQ(answer->decision, c.decision) << c.name;
      EXPECT_EQ(answer->reason_code, c.code) << c.name;
    }
  }
  // An empty receipt on both sides is no match.
  ManagedModelPreparation blank;
  blank.phase = PreparationPhase::promoted;
  blank.document = *json::parse(R"({"worker":{"pid":4242,"receipt":""}})");
  EXPECT_EQ(code_of(mp::observe_preparation(blank, std::string_view())), "managed_preparation_identity_changed");
}

}  // namespace
}  // namespace kelto::runtime_control::managed
