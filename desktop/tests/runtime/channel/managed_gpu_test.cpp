// GPU device names, capacity measurement, admission of GPU demands against
// free memory and pending reservations, and the two GPU operations.

#include <gtest/gtest.h>

#include "managed_support.hpp"
#include "runtime/channel/families/managed/gpu_accounting.hpp"
#include "runtime/channel/families/managed/gpu_capacity.hpp"

namespace kelto::runtime_control::managed {
namespace {

using runtime_control::testing::kind_of;
using runtime_control::testing::reason_of;
using testing::endpoint_of;
using testing::free_port;
using testing::ManagedSession;
using testing::receipt_member;
using testing::Start;

constexpr std::uint64_t kGiB = 1ull << 30;

std::shared_ptr<platform::InMemoryGpuMemoryPlatform> apple_gpu(std::uint64_t working_set, std::uint64_t free_bytes) {
  auto gpu = std::make_shared<platform::InMemoryGpuMemoryPlatform>();
  gpu->set_device(platform::MetalDeviceFigures{true, working_set});
  gpu->set_host(platform::HostMemoryFigures{free_bytes / 4096, 4096});
  return gpu;
}

TEST(ManagedGpu, DeviceNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"mps", "MTL0"},        {"metal", "MTL0"},     {"MTL0", "MTL0"},   {"vulkan:0", "Vulkan0"},
      {"Vulkan0", "Vulkan0"}, {"cuda:7", "CUDA7"},   {"CUDA63", "CUDA63"}, {"cuda:07", ""},
      {"CUDA64", ""},         {"Metal", ""},         {"cuda:", ""},      {"cuda0", ""},
      {"CUDA+1", ""},         {"vulkan:1", ""},      {"mtl0", ""},
  };
  for (const auto& [given, canonical] : cases) {
    auto name = gpu_accounting::probe_device_name(given);
    EXPECT_EQ(name.value_or(""), canonical) << given;
    if (!name) {
      EXPECT_EQ(name.error(), "gpu_device_identity_unavailable");
    }
  }
}

TEST(ManagedGpu, CapacityProbe) {
  auto gpu = apple_gpu(16 * kGiB, 64 * kGiB);
  auto measured = gpu_capacity::probe_gpu_capacity("MTL0", *gpu);
  ASSERT_TRUE(measured);
  EXPECT_EQ(measured->snapshot.free_bytes, measured->snapshot.total_bytes);
  EXPECT_EQ(json::write(measured->snapshot),
            R"({"device_id":"MTL0","total_bytes":17179869184,"free_bytes":17179869184,)"
            R"("source":"metal_working_set_mach_free_lower_bound","unified_memory":true})");
  EXPECT_EQ(measured->device_aliases, std::vector<std::string>{"mps"});
  for (const char* name : {"CUDA0", "CUDA63", "Vulkan0"}) {
    EXPECT_EQ(gpu_capacity::probe_gpu_capacity(name, *gpu).error(), "gpu_memory_measurement_unavailable") << name;
  }
  for (const char* name : {"CUDA64", "mtl0", "mps"}) {
    EXPECT_EQ(gpu_capacity::probe_gpu_capacity(name, *gpu).error(), "gpu_device_identity_unavailable") << name;
  }
  // No unified memory, no working set, no host figures: not measurable.
  gpu->set_device(platform::MetalDeviceFigures{false, 16 * kGiB});
  EXPECT_FALSE(gpu_capacity::probe_gpu_capacity("MTL0", *gpu));
  gpu->set_device(platform::MetalDeviceFigures{true, 0});
  EXPECT_FALSE(gpu_capacity::probe_gpu_capacity("MTL0", *gpu));
  // This machine has no Metal device.
  EXPECT_EQ(gpu_capacity::probe_gpu_capacity("MTL0", *platform::linux_gpu_memory_platform()).error(),
            "gpu_memory_measurement_unavailable");
}

ManagedGpuAdmission admission(std::uint64_t context, std::string capacity, std::optional<std::uint64_t> kv = {},
                              std::uint32_t parallel = 1, std::uint64_t required = kGiB, std::uint64_t retained = 0) {
  ManagedGpuAdmission a;
  a.model_id = "model.v1:q4_k-m";
  a.model_fingerprint = "f";
  a.engine_fingerprint = "e";
  a.context_window_tokens = context;
  a.total_kv_tokens = kv;
  a.capacity_kind = std::move(capacity);
  a.max_parallel_requests = parallel;
  a.required_gpu_bytes = required;
  a.safety_margin_bytes = kGiB;
  a.retained_gpu_bytes = retained;
  return a;
}

TEST(ManagedGpu, AdmissionChecks) {
  auto gpu = apple_gpu(64 * kGiB, 64 * kGiB);
  ManagedServices table;
  struct Case {
    const char* name;
    ServiceKind kind;
    ManagedGpuAdmission admission;
    std::string expected;  // "" admitted
  };
  auto with_model = [](ManagedGpuAdmission a, std::string model) {
    a.model_id = std::move(model);
    return a;
  };
  const std::vector<Case> cases = {
      {"speech admission for llama", ServiceKind::llama, admission(0, "speech"), "gpu_admission_invalid"},
      {"speech with two requests", ServiceKind::stt, admission(0, "speech", {}, 2), "gpu_admission_invalid"},
      {"speech with one request", ServiceKind::stt, admission(0, "speech"), ""},
      {"full context for tts", ServiceKind::tts, admission(4, "full_context_requests", 4), "gpu_admission_invalid"},
      {"context 2,000,000", ServiceKind::llama, admission(2'000'000, "full_context_requests", 2'000'000), ""},
      {"context 2,000,001", ServiceKind::llama, admission(2'000'001, "full_context_requests", 2'000'001),
       "gpu_admission_invalid"},
      {"kv equal to the context", ServiceKind::llama_extractor, admission(100, "full_context_requests", 100), ""},
      {"kv one below the context", ServiceKind::llama_extractor, admission(100, "full_context_requests", 99),
       "gpu_admission_invalid"},
      {"media retaining all it requires", ServiceKind::llama_media, admission(4, "media_image", {}, 1, kGiB, kGiB), ""},
      {"media capacity for llama", ServiceKind::llama, admission(4, "media_image", {}, 1, kGiB, kGiB),
       "gpu_admission_invalid"},
      {"stateless input for embedding", ServiceKind::llama_embedding, admission(4, "stateless_input"), ""},
      {"stateless input for system one", ServiceKind::llama_system_one, admission(4, "stateless_input"),
       "gpu_admission_invalid"},
      {"65 parallel requests", ServiceKind::llama, admission(4, "full_context_requests", 260, 65), "gpu_admission_invalid"},
      {"nothing required", ServiceKind::llama, admission(4, "full_context_requests", 4, 1, 0), "gpu_admission_invalid"},
      {"model of 257 bytes", ServiceKind::llama, with_model(admission(4, "full_context_requests", 4), std::string(257, 'm')),
       "gpu_admission_invalid"},
      {"model with a slash", ServiceKind::llama, with_model(admission(4, "full_context_requests", 4), "org/model"),
       "gpu_admission_invalid"},
      {"backend", ServiceKind::backend, admission(0, "speech"), "gpu_admission_invalid"},
      {"more than the device has", ServiceKind::llama, admission(4, "full_context_requests", 4, 1, 63 * kGiB + 1),
       "gpu_headroom_insufficient"},
  };
  for (const auto& c : cases) {
    auto reservation = gpu_accounting::prepare_gpu_reservation(table, c.kind, "mps", c.admission, *gpu);
    if (c.expected.empty()) {
      ASSERT_TRUE(reservation) << c.name << ": " << reservation.error();
      ASSERT_TRUE(*reservation) << c.name;
      EXPECT_EQ((*reservation)->device_id, "MTL0");
      EXPECT_EQ((*reservation)->state, "pending");
    } else {
      ASSERT_FALSE(reservation) << c.name;
      EXPECT_EQ(reservation.error(), c.expected) << c.name;
    }
  }
  // No admission, no reservation, whatever the device.
  EXPECT_FALSE(*gpu_accounting::prepare_gpu_reservation(table, ServiceKind::stt, "anything", std::nullopt, *gpu));
  // A device outside the vocabulary, and one that cannot be measured.
  EXPECT_EQ(gpu_accounting::prepare_gpu_reservation(table, ServiceKind::stt, "cuda0", admission(0, "speech"), *gpu).error(),
            "gpu_device_identity_unavailable");
  EXPECT_EQ(gpu_accounting::prepare_gpu_reservation(table, ServiceKind::stt, "cuda:0", admission(0, "speech"), *gpu).error(),
            "gpu_memory_measurement_unavailable");
}

TEST(ManagedGpu, HeadroomCountsPendingReservationsAndTheConfiguredLimit) {
  auto gpu = apple_gpu(16 * kGiB, 8 * kGiB);  // 8 GiB of 16 in use
  ManagedServices table;
  auto claim = admission(0, "speech", {}, 1, 2 * kGiB);  // 2 GiB + 1 GiB margin
  EXPECT_TRUE(gpu_accounting::prepare_gpu_reservation(table, ServiceKind::stt, "mps", claim, *gpu));
  claim.configured_limit_bytes = 7 * kGiB;  // below what is in use: no headroom
  EXPECT_EQ(gpu_accounting::prepare_gpu_reservation(table, ServiceKind::stt, "mps", claim, *gpu).error(),
            "gpu_headroom_insufficient");
  claim.configured_limit_bytes.reset();
  // A pending reservation on another device counts against unified memory.
  ManagedGpuReservation other;
  other.device_id = "CUDA0";
  other.state = "pending";
  other.required_gpu_bytes = 6 * kGiB;
  table.gpu_reservations["x"] = other;
  EXPECT_EQ(gpu_accounting::prepare_gpu_reservation(table, ServiceKind::stt, "mps", claim, *gpu).error(),
            "gpu_headroom_insufficient");
  // Resident, it holds only what it retains.
  table.gpu_reservations["x"].state = "resident";
  EXPECT_TRUE(gpu_accounting::prepare_gpu_reservation(table, ServiceKind::stt, "mps", claim, *gpu));
  // Sums that would wrap leave no headroom.
  table.gpu_reservations["x"].state = "pending";
  table.gpu_reservations["x"].required_gpu_bytes = UINT64_MAX;
  table.gpu_reservations["y"] = table.gpu_reservations["x"];
  EXPECT_EQ(gpu_accounting::prepare_gpu_reservation(table, ServiceKind::stt, "mps", claim, *gpu).error(),
            "gpu_headroom_insufficient");
}

TEST(ManagedGpu, PreparationReservation) {
  auto gpu = apple_gpu(64 * kGiB, 64 * kGiB);
  ManagedServices table;
  ManagedPreparationLaunch launch;
  launch.request = ManagedPreparationRequest{"0123456789abcdef0123456789abcdef", "m", std::string(64, 'a'),
                                             std::string(64, 'b'), std::string(64, 'c'), "mlx_lm_custom", "1", "MTL0",
                                             40'000, 2, 4 * kGiB, 180, "chat"};
  launch.safety_margin_bytes = kGiB;
  auto reservation = gpu_accounting::prepare_gpu_preparation_reservation(table, ServiceKind::llama, "metal", launch, *gpu);
  ASSERT_TRUE(reservation) << reservation.error();
  EXPECT_EQ(reservation->capacity_kind, "profiling_required");
  EXPECT_EQ(reservation->required_gpu_bytes, 4 * kGiB);
  EXPECT_FALSE(reservation->total_kv_tokens);
  launch.safety_margin_bytes = 1ull << 63;
  EXPECT_EQ(gpu_accounting::prepare_gpu_preparation_reservation(table, ServiceKind::llama, "metal", launch, *gpu).error(),
            "gpu_admission_invalid");
  launch.safety_margin_bytes = kGiB;
  // The device must be the request's.
  EXPECT_EQ(gpu_accounting::prepare_gpu_preparation_reservation(table, ServiceKind::llama, "vulkan:0", launch, *gpu).error(),
            "gpu_admission_invalid");
  EXPECT_EQ(gpu_accounting::prepare_gpu_preparation_reservation(table, ServiceKind::llama, "cuda0", launch, *gpu).error(),
            "gpu_device_identity_unavailable");
}

std::string speech_admission() {
  return R"("gpu_admission":{"model_id":"whisper","model_fingerprint":"f","engine_fingerprint":"e",)"
         R"("context_window_tokens":0,"capacity_kind":"speech","max_parallel_requests":1,)"
         R"("required_gpu_bytes":1073741824,"safety_margin_bytes":0})";
}

TEST(ManagedGpu, CapacityAndReadinessOperations) {
  ManagedSession unmeasured;
  EXPECT_EQ(reason_of(unmeasured.call("gpu_capacity", R"("gpu_device":"mps")")), "gpu_memory_measurement_unavailable");
  EXPECT_EQ(reason_of(unmeasured.call("gpu_capacity", R"("gpu_device":"cuda:64")")), "gpu_device_identity_unavailable");

  ManagedSession s(kelto::testing::managed_ports(), {}, apple_gpu(16 * kGiB, 16 * kGiB));
  EXPECT_EQ(reason_of(s.call("mark_gpu_ready", R"("lane":"stt","receipt":"r")")), "managed_stt_not_running");
  Start stt{.args = {"--stay"}, .endpoint = endpoint_of(free_port()), .log_path = s.log("stt.log").string(),
            .extra = R"("gpu_device":"mps",)" + speech_admission()};
  auto accepted = s.call("start_stt", stt.members());
  ASSERT_EQ(kind_of(accepted), "accepted") << json::write(accepted);
  const std::string receipt = ManagedSession::receipt_of(accepted);

  auto capacity = s.call("gpu_capacity", R"("gpu_device":"metal")");
  ASSERT_EQ(kind_of(capacity), "gpu_capacity") << json::write(capacity);
  EXPECT_EQ(capacity.find("snapshot")->find("device_id")->as_string(), "MTL0");
  EXPECT_EQ(json::write(*capacity.find("devices")), R"(["mps"])");
  EXPECT_EQ(capacity.find("pending_bytes")->to_u64(), kGiB);
  ASSERT_EQ(capacity.find("reservations")->as_array().size(), 1u);
  EXPECT_EQ(capacity.find("reservations")->as_array()[0].find("state")->as_string(), "pending");
  EXPECT_TRUE(capacity.find("reservations")->as_array()[0].find("total_kv_tokens")->is_null());

  EXPECT_EQ(reason_of(s.call("mark_gpu_ready", R"("lane":" stt",)" + receipt_member(receipt))),
            "runtime_control_request_invalid");
  EXPECT_EQ(reason_of(s.call("mark_gpu_ready", receipt_member(receipt))), "managed_llama_not_running");
  EXPECT_EQ(reason_of(s.call("mark_gpu_ready", R"("lane":"tts",)" + receipt_member(receipt))), "managed_tts_not_running");
  EXPECT_EQ(reason_of(s.call("mark_gpu_ready", R"("lane":"stt","receipt":"other")")), "managed_stt_receipt_invalid");
  for (int i = 0; i < 2; ++i) {
    auto ready = s.call("mark_gpu_ready", R"("lane":"stt",)" + receipt_member(receipt));
    EXPECT_EQ(reason_of(ready), "managed_stt_running");
    EXPECT_TRUE(ready.find("running")->as_bool());
    EXPECT_EQ(ready.find("pid")->to_u64(), accepted.find("pid")->to_u64());
  }
  capacity = s.call("gpu_capacity", R"("gpu_device":"MTL0")");
  EXPECT_EQ(capacity.find("pending_bytes")->to_u64(), 0u);
  EXPECT_EQ(capacity.find("reservations")->as_array()[0].find("state")->as_string(), "resident");

  // An instance without a reservation.
  Start bare = stt;
  bare.endpoint = endpoint_of(free_port());
  bare.extra = R"("gpu_device":"mps")";
  auto plain = s.call("start_stt", bare.members());
  ASSERT_EQ(kind_of(plain), "accepted");
  EXPECT_EQ(reason_of(s.call("mark_gpu_ready", R"("lane":"stt",)" + receipt_member(ManagedSession::receipt_of(plain)))),
            "gpu_allocation_unmeasured");
  // Stopping retires the reservation with the receipt.
  EXPECT_EQ(reason_of(s.call("stop_stt", receipt_member(receipt))), "managed_stt_stopped");
  capacity = s.call("gpu_capacity", R"("gpu_device":"MTL0")");
  EXPECT_TRUE(capacity.find("reservations")->as_array().empty());
}

TEST(ManagedGpu, WithoutAReservationTheCudaSelectionIsNotCompared) {
  auto gpu = apple_gpu(16 * kGiB, 16 * kGiB);
  ManagedSession s(kelto::testing::managed_ports(), [](ManagedConfig& c) { c.desktop_environment = Environment::from_entries({"PATH=/bin"}); },
                   gpu);
  // Without a reservation the selection is not compared.
  Start start{.args = {"--stay"},
              .env = {{"CUDA_VISIBLE_DEVICES", "1"}},
              .endpoint = endpoint_of(free_port()),
              .log_path = s.log("t.log").string(),
              .extra = R"("gpu_device":"cuda:0")"};
  EXPECT_EQ(kind_of(s.call("start_tts", start.members())), "accepted");
}

}  // namespace
}  // namespace kelto::runtime_control::managed
