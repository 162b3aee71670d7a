// The families the channel serves in line or itself, through real requests.

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "harness/control_harness.hpp"
#include "runtime/channel/bridge_inner.hpp"
#include "runtime/channel/families/credential_management/handler.hpp"
#include "runtime/channel/families/credential_management/payloads.hpp"
#include "runtime/channel/families/credential_management/responses.hpp"
#include "runtime/channel/families/speech/handler.hpp"
#include "kelto_test_support/loopback_client.hpp"

namespace kelto::runtime_control {
namespace {

using namespace std::chrono_literals;
using kelto::testing::LoopbackConnection;
using testing::ControlSession;
using testing::kind_of;
using testing::reason_of;

std::string text(const json::Value& answer, std::string_view key) {
  const json::Value* v = answer.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

TEST(KeepAwakeFamily, LeasesOverTheChannel) {
  ControlSession session;
  const std::string policy(session.bridge().tokens.policy.reveal());
  auto call = [&](std::string_view op, std::string members = {}) {
    return session.call(Lane::runtime_control, session.request(policy, op, members));
  };
  auto acquired = call("power_keep_awake_acquire", R"("reason":"agent_run","lease_ms":60000)");
  EXPECT_EQ(kind_of(acquired), "power_keep_awake");
  EXPECT_EQ(reason_of(acquired), "power_keep_awake_active");
  EXPECT_EQ(text(acquired, "diagnosis"), "KELTO is keeping this computer awake while the agent works.");
  const std::string lease = text(acquired, "lease_id");
  ASSERT_EQ(lease.size(), 32u);
  EXPECT_EQ(acquired.find("lease_ms")->as_unsigned(), 60000u);
  EXPECT_EQ(session.power().held(), std::vector<std::string>{"KELTO is working on a task"});

  auto renewed = call("power_keep_awake_renew", R"("lease_id":")" + lease + R"(","lease_ms":1000)");
  EXPECT_EQ(text(renewed, "lease_id"), lease);
  auto unknown = call("power_keep_awake_renew", R"("lease_id":")" + std::string(32, 'a') + R"(","lease_ms":1000)");
  EXPECT_EQ(reason_of(unknown), "power_keep_awake_lease_unknown");
  EXPECT_TRUE(unknown.find("lease_id")->is_null());
  auto status = call("power_keep_awake_status");
  EXPECT_EQ(status.find("lease_count")->as_unsigned(), 1u);
  auto released = call("power_keep_awake_release", R"("lease_id":")" + lease + "\"");
  EXPECT_EQ(reason_of(released), "power_keep_awake_idle");
  EXPECT_TRUE(session.power().held().empty());

  // The listener's idle turns end leases that nobody renews.
  call("power_keep_awake_acquire", R"("reason":"wake_up_run","lease_ms":1000)");
  EXPECT_EQ(session.power().held().size(), 1u);
  for (int i = 0; i < 100 && !session.power().held().empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(session.power().held().empty());

  session.bridge().stopping.store(true);
  EXPECT_TRUE(session.stop());
  auto refused = session.bridge().keep_awake->acquire(session.bridge().session_id, session.bridge().stopping,
                                                      power::KeepAwakeReason::agent_run, 1000,
                                                      power::Clock::now());
  EXPECT_EQ(refused.reason_code, "power_keep_awake_unavailable");
}

class CountingBroker final : public CryptoBrokerFactory {
 public:
  int started = 0;
  Result<std::unique_ptr<CryptoBrokerHandle>> start() override {
    struct Handle final : CryptoBrokerHandle {
      int id;
      explicit Handle(int n) : id(n) {}
      json::Value handoff() override {
        json::Value v = json::Object{};
        v.push("endpoint", "http://127.0.0.1:1");
        v.push("broker", static_cast<std::uint64_t>(id));
        return v;
      }
    };
    return std::unique_ptr<CryptoBrokerHandle>(new Handle(++started));
  }
};

TEST(PrivateInferenceFamily, OneBrokerPerSession) {
  auto broker = std::make_shared<CountingBroker>();
  ControlSession session({.configure = [&](BridgeInner& bridge) { bridge.services.crypto_broker = broker; }});
  const auto request = session.request(session.bridge().tokens.policy.reveal(), "private_inference_broker");
  auto first = session.call_text(Lane::runtime_control, request);
  auto second = session.call_text(Lane::runtime_control, request);
  EXPECT_EQ(first, R"({"kind":"private_inference_broker","handoff":{"broker":1,"endpoint":"http://127.0.0.1:1"}})");
  EXPECT_EQ(second, first);
  EXPECT_EQ(broker->started, 1);
}

// A credential entry written from what the channel hands it: the admission
// line on the duplicated socket, then a wait that observes cancellation.
class WatchingCredentials final : public CredentialManagementService {
 public:
  std::atomic<bool> saw_cancel{false};
  WireResponse credential_management(payload::CredentialManagement, std::shared_ptr<std::atomic<bool>> cancelled,
                                     int admission_fd) override {
    if (admission_fd >= 0) {
      constexpr std::string_view line = "{\"kind\":\"credential_management_admitted\"}\n";
      (void)::write(admission_fd, line.data(), line.size());
      ::close(admission_fd);
    }
    for (int i = 0; i < 100 && !cancelled->load(); ++i) std::this_thread::sleep_for(20ms);
    saw_cancel = cancelled->load();
    json::Value result = json::Object{};
    result.push("cancelled", saw_cancel.load());
    return WireResponse::of(CredentialManagementResponse{std::move(result)});
  }
};

TEST(CredentialManagementFraming, LineEndedRequestIsServedWhileOpen) {
  auto credentials = std::make_shared<WatchingCredentials>();
  ControlSession session(
      {.handlers = [&](FamilyHandlers& handlers) { handlers.credential_management = credential_management_handler(credentials); }});
  const auto request = session.request(session.bridge().tokens.policy.reveal(), "credential_management",
                                       R"("request":{"action":"invalidate_enrollment"})");
  {
    LoopbackConnection connection(session.port(Lane::runtime_control));
    connection.send(request + "\r\n");
    EXPECT_EQ(connection.read_line(), R"({"kind":"credential_management_admitted"})");
    // Closing the sending side while the request runs cancels it.
    connection.shutdown_write();
    EXPECT_EQ(connection.read_line(), R"({"kind":"credential_management","result":{"cancelled":true}})");
  }
  {
    LoopbackConnection connection(session.port(Lane::runtime_control));
    connection.send(request + "\n" + request);
    EXPECT_EQ(reason_of(*json::parse(*connection.read_line())), "runtime_control_request_invalid");
  }
  EXPECT_TRUE(credentials->saw_cancel);
}

TEST(CredentialManagementFraming, UnwiredEntryRefusesWithoutAdmissionLine) {
  ControlSession session;
  const auto request = session.request(session.bridge().tokens.policy.reveal(), "credential_management",
                                       R"("request":{"action":"invalidate_enrollment"})");
  LoopbackConnection connection(session.port(Lane::runtime_control));
  connection.send(request + "\n");
  auto line = connection.read_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(reason_of(*json::parse(*line)), "credential_owner_unavailable");
}

class FixedSpeech final : public SpeechService {
 public:
  Result<SpeechReceipt> request(const payload::SpeechCapture&) override {
    return SpeechReceipt{std::nullopt, std::string("voice"), "pending"};
  }
  Result<ScreenContextReceipt> screen_context_request(const payload::SpeechObservation&) override {
    return fail("speech_screen_context_unavailable");
  }
};

TEST(InLineFamilies, SpeechAnswersAndRefusals) {
  ControlSession session(
      {.handlers = [](FamilyHandlers& handlers) { handlers.speech = speech_handler(std::make_shared<FixedSpeech>()); }});
  const std::string policy(session.bridge().tokens.policy.reveal());
  EXPECT_EQ(session.call_text(Lane::runtime_control,
                              session.request(policy, "speech_capture", R"("request":{"action":"current"})")),
            R"({"kind":"speech_capture","result":{"lease_id":null,"kind":"voice","state":"pending"}})");
  EXPECT_EQ(reason_of(session.call(Lane::runtime_control,
                                   session.request(policy, "speech_observation", R"("request":{"action":"read"})"))),
            "speech_screen_context_unavailable");
  EXPECT_EQ(reason_of(session.call(Lane::runtime_control,
                                   session.request(policy, "recording_audio", R"("request":{"action":"close"})"))),
            "runtime_control_unavailable");
}

}  // namespace
}  // namespace kelto::runtime_control
