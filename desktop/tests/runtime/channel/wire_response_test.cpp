#include "runtime/channel/protocol/wire_response.hpp"

#include <gtest/gtest.h>

#include "runtime/channel/families/keep_awake/responses.hpp"
#include "runtime/channel/families/managed/responses.hpp"
#include "runtime/channel/families/recording_audio/responses.hpp"
#include "runtime/channel/families/script_runtime/responses.hpp"
#include "runtime/channel/families/vault_bootstrap/responses.hpp"
#include "runtime/channel/families/worker_authority/responses.hpp"

namespace kelto::runtime_control {
namespace {

json::Value parse(std::string_view text) { return *json::parse(text); }

TEST(WireResponseWriting, RejectedHasThreeMembersInOrder) {
  auto r = WireResponse::rejected("runtime_control_unauthorized");
  EXPECT_EQ(r.json(),
            R"({"kind":"rejected","reason_code":"runtime_control_unauthorized","diagnosis":"Managed runtime control authorization was rejected."})");
  EXPECT_EQ(WireResponse::rejected_with("x", "Line\n\"quoted\"").json(),
            R"({"kind":"rejected","reason_code":"x","diagnosis":"Line\n\"quoted\""})");
}

TEST(WireResponseWriting, NullAndOmittedMembers) {
  struct Case {
    WireResponse response;
    std::string text;
  } cases[] = {
      {WireResponse::of(ServiceStatusResponse{"stt", false, std::nullopt, std::nullopt, "x"}),
       R"({"kind":"status","service":"stt","running":false,"pid":null,"exit_code":null,"reason_code":"x"})"},
      {WireResponse::of(ServiceStatusResponse{"stt", false, 7u, -1, "x"}),
       R"({"kind":"status","service":"stt","running":false,"pid":7,"exit_code":-1,"reason_code":"x"})"},
      {WireResponse::of(ModelPreparationResponse{"p", "s", std::nullopt, std::nullopt, "c"}),
       R"({"kind":"model_preparation","preparation_id":"p","state":"s","report_json":null,"report_digest":null,"reason_code":"c"})"},
      {WireResponse::of(VaultBootstrapResponse{"read", false, false, std::nullopt, false, "c", "d"}),
       R"({"kind":"vault_bootstrap","operation":"read","success":false,"found":false,"migrated":false,"reason_code":"c","diagnosis":"d"})"},
      {WireResponse::of(VaultBootstrapResponse{"read", true, true, SecretString("v"), true, "c", "d"}),
       R"({"kind":"vault_bootstrap","operation":"read","success":true,"found":true,"value":"v","migrated":true,"reason_code":"c","diagnosis":"d"})"},
      {WireResponse::of(GpuCapacityResponse{{"gpu0", 10, 5, "measured", true}, {"gpu0"}, 0, {}}),
       R"({"kind":"gpu_capacity","snapshot":{"device_id":"gpu0","total_bytes":10,"free_bytes":5,"source":"measured","unified_memory":true},"devices":["gpu0"],"pending_bytes":0,"reservations":[]})"},
      {WireResponse::of(PowerKeepAwakeResponse{std::nullopt, std::nullopt, false, true, 0, "c", "d"}),
       R"({"kind":"power_keep_awake","lease_id":null,"lease_ms":null,"active":false,"supported":true,"lease_count":0,"reason_code":"c","diagnosis":"d"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.response.json(), c.text);

  GpuReservationEntry entry;
  entry.service = "llama";
  auto text = WireResponse::of(GpuCapacityResponse{{}, {}, 0, {entry}}).json();
  EXPECT_NE(text.find(R"("total_kv_tokens":null)"), std::string::npos);
}

TEST(WireResponseWriting, CarriedObjectsAreWrittenFlatAndSorted) {
  EXPECT_EQ(worker_preparation_response(parse(R"({"b":1,"kind":"x","a":{"d":1,"c":2}})")).json(),
            R"({"kind":"worker_preparation","a":{"c":2,"d":1},"b":1})");
  EXPECT_EQ(worker_http_authority_response(json::Value{}).json(), R"({"kind":"worker_http_authority"})");
  auto unwritable = worker_preparation_measurement_response(parse("[1]"));
  EXPECT_FALSE(unwritable.writable());
}

TEST(WireResponseWriting, ScriptRuntimeAdmissionIsFlatAndNeedsTextPaths) {
  ScriptRuntimeAdmission record{"kelto_script_runtime_admission_v1", "s", "packaged", "app", 1,
                                "/a", "h", 2, "/e", "g"};
  EXPECT_EQ(script_runtime_admission_response(record).json(),
            R"({"kind":"script_runtime_admission","contract_version":"kelto_script_runtime_admission_v1","application_session_id":"s","runtime_mode":"packaged","app_identifier":"app","native_pid":1,"native_executable":"/a","native_executable_sha256":"h","backend_pid":2,"engine_executable":"/e","engine_sha256":"g"})");
  record.engine_executable = std::string("/e\xff");
  EXPECT_FALSE(script_runtime_admission_response(record).writable());
}

TEST(WireResponseWriting, RecordingReceiptIsTaggedByPhase) {
  RecordingAudioResponse r{recording_receipt::Complete{"h", 2, 3, "ab"}};
  EXPECT_EQ(WireResponse::of(r).json(),
            R"({"kind":"recording_audio","result":{"phase":"complete","handle":"h","sequence":2,"frames":3,"sha256":"ab"}})");
}

}  // namespace
}  // namespace kelto::runtime_control
