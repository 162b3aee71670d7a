#include "kelto_computer_use_contract/status.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kelto::computer_use {
namespace {

template <class T>
std::string code_of(std::string_view text) {
  auto read = json::read_text<T>(text);
  return read ? std::string("read") : read.error().code();
}

TEST(ComputerSetupItem, ReadsStrictlyWithTheStateCatchAll) {
  struct Case {
    std::string_view text;
    std::string_view code;
    ComputerSetupState state{};
  };
  const std::vector<Case> cases = {
      {R"({"permission":"accessibility","state":"granted"})", "read", ComputerSetupState::granted},
      {R"({"permission":"accessibility","state":"in_progress","reason_code":null})", "read",
       ComputerSetupState::in_progress},
      // Any name outside the six reads as the catch-all, in either name form.
      {R"({"permission":"screen_cast","state":"revoked"})", "read", ComputerSetupState::unrecognized},
      {R"({"permission":"screen_cast","state":"Granted"})", "read", ComputerSetupState::unrecognized},
      {R"({"permission":"screen_cast","state":"unrecognized"})", "read", ComputerSetupState::unrecognized},
      {R"({"permission":"screen_cast","state":{"revoked":null}})", "read", ComputerSetupState::unrecognized},
      {R"({"permission":"screen_cast","state":{"revoked":{}}})", "read", ComputerSetupState::unrecognized},
      {R"({"permission":"screen_cast","state":{"needs_relogin":null}})", "read", ComputerSetupState::needs_relogin},
      {R"({"permission":"screen_cast","state":{"needs_relogin":{}}})", "read", ComputerSetupState::needs_relogin},
      // ...but what is not a name at all is still refused.
      {R"({"permission":"screen_cast","state":3})", "json_type_invalid"},
      {R"({"permission":"screen_cast","state":null})", "json_type_invalid"},
      {R"({"permission":"screen_cast","state":{"a":null,"b":null}})", "json_type_invalid"},
      {R"({"permission":"screen_cast","state":{"revoked":true}})", "json_type_invalid"},
      {R"({"permission":"screen_cast"})", "json_missing_key"},
      // The other closed sets have no catch-all.
      {R"({"permission":"camera","state":"granted"})", "json_unknown_variant"},
      {R"({"permission":"Accessibility","state":"granted"})", "json_unknown_variant"},
      {R"({"permission":"accessibility","state":"granted","extra":1})", "json_unknown_key"},
      {R"({"permission":"accessibility","state":"granted","state":"granted"})", "json_duplicate_key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = json::read_text<ComputerSetupItem>(c.text);
    ASSERT_EQ(read ? std::string("read") : read.error().code(), c.code);
    if (read) {
      EXPECT_EQ(read->state, c.state);
    }
  }
  auto item = json::read_text<ComputerSetupItem>(R"({"permission":"accessibility","state":"granted","reason_code":null})");
  ASSERT_TRUE(item);
  EXPECT_EQ(json::write(*item), R"({"permission":"accessibility","state":"granted"})");
  EXPECT_EQ(json::write(ComputerSetupItem{ComputerOsPermission::linux_activity_sensor, ComputerSetupState::unrecognized,
                                          "computer_helper_outdated"}),
            R"({"permission":"linux_activity_sensor","state":"unrecognized","reason_code":"computer_helper_outdated"})");
}

TEST(ComputerMonitorDiagnostics, EveryKeyRequiredAndNamesCaseSensitive) {
  const std::string full =
      R"({"listen_access_confirmed":true,"startup_state":"settled","tap_health":"healthy",)"
      R"("required_event_coverage":true,"recovery_available":false,"recovery_generation":18446744073709551615)";
  auto read = json::read_text<ComputerMonitorDiagnostics>(full + "}");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->recovery_generation, 18446744073709551615ULL);
  EXPECT_EQ(read->startup_state, ComputerMonitorStartup::settled);
  struct Case {
    std::string text;
    std::string_view code;
  };
  const std::vector<Case> cases = {
      {R"({"listen_access_confirmed":true,"startup_state":"settled","tap_health":"healthy",)"
       R"("required_event_coverage":true,"recovery_available":false})",
       "json_missing_key"},
      {full + R"(,"extra":true})", "json_unknown_key"},
      {R"({"listen_access_confirmed":true,"startup_state":"settled","tap_health":"Healthy",)"
       R"("required_event_coverage":true,"recovery_available":false,"recovery_generation":1})",
       "json_unknown_variant"},
      {R"({"listen_access_confirmed":true,"startup_state":"started","tap_health":"healthy",)"
       R"("required_event_coverage":true,"recovery_available":false,"recovery_generation":1})",
       "json_unknown_variant"},
      {R"({"listen_access_confirmed":true,"startup_state":"settled","tap_health":"healthy",)"
       R"("required_event_coverage":true,"recovery_available":false,"recovery_generation":-1})",
       "json_number_out_of_range"},
      {R"({"listen_access_confirmed":"true","startup_state":"settled","tap_health":"healthy",)"
       R"("required_event_coverage":true,"recovery_available":false,"recovery_generation":1})",
       "json_type_invalid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_of<ComputerMonitorDiagnostics>(c.text), c.code) << c.text;
  }
}

TEST(ComputerProviderStatus, WrittenInDeclaredOrderWithoutAbsentValues) {
  ComputerProviderStatus status;
  status.provider = "linux";
  status.ready = true;
  status.accessibility_granted = true;
  status.screen_recording_granted = true;
  status.input_monitor_available = true;
  EXPECT_EQ(status.write(),
            R"({"provider":"linux","ready":true,"accessibility_granted":true,"screen_recording_granted":true,)"
            R"("input_monitor_available":true})");
  status.ready = false;
  status.reason_code = "computer_permission_missing";
  EXPECT_EQ(status.write(),
            R"({"provider":"linux","ready":false,"accessibility_granted":true,"screen_recording_granted":true,)"
            R"("input_monitor_available":true,"reason_code":"computer_permission_missing"})");

  status.monitor_diagnostics = ComputerMonitorDiagnostics{true, ComputerMonitorStartup::starting,
                                                         ComputerMonitorHealth::exhausted, false, true, 7};
  status.remote_desktop_granted = false;
  status.screen_cast_granted = true;
  status.atspi_available = true;
  status.os_permissions = std::vector<ComputerSetupItem>{
      {ComputerOsPermission::remote_desktop, ComputerSetupState::needs_setup, std::nullopt},
      {ComputerOsPermission::linux_desktop_helper, ComputerSetupState::outdated, "computer_helper_outdated"}};
  const std::string full =
      R"({"monitor_diagnostics":{"listen_access_confirmed":true,"startup_state":"starting",)"
      R"("tap_health":"exhausted","required_event_coverage":false,"recovery_available":true,)"
      R"("recovery_generation":7},"provider":"linux","ready":false,"accessibility_granted":true,)"
      R"("screen_recording_granted":true,"input_monitor_available":true,"remote_desktop_granted":false,)"
      R"("screen_cast_granted":true,"atspi_available":true,"reason_code":"computer_permission_missing",)"
      R"("os_permissions":[{"permission":"remote_desktop","state":"needs_setup"},)"
      R"({"permission":"linux_desktop_helper","state":"outdated","reason_code":"computer_helper_outdated"}]})";
  EXPECT_EQ(status.write(), full);
  auto parsed = json::parse(full);
  ASSERT_TRUE(parsed);
  auto back = ComputerProviderStatus::read(*parsed);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, status);
}

TEST(ComputerProviderStatus, Reading) {
  struct Case {
    std::string_view text;
    std::string_view code;
  };
  const std::vector<Case> cases = {
      // Reading does not judge the provider's invariants: a status that is
      // not ready and gives no reason still reads; the provider refuses it.
      {R"({"provider":"macos","ready":false,"accessibility_granted":false,"screen_recording_granted":true,)"
       R"("input_monitor_available":true})",
       "read"},
      {R"({"provider":"linux","ready":true,"accessibility_granted":true,"screen_recording_granted":true,)"
       R"("input_monitor_available":true,"monitor_diagnostics":null,"os_permissions":null,"atspi_available":null})",
       "read"},
      {R"({"provider":"linux","ready":true,"accessibility_granted":true,"screen_recording_granted":true})",
       "json_missing_key"},
      {R"({"provider":"linux","ready":true,"accessibility_granted":true,"screen_recording_granted":true,)"
       R"("input_monitor_available":true,"camera_granted":true})",
       "json_unknown_key"},
      {R"({"provider":"linux","ready":true,"accessibility_granted":true,"screen_recording_granted":true,)"
       R"("input_monitor_available":true,"os_permissions":[{"permission":"camera","state":"granted"}]})",
       "json_unknown_variant"},
      {R"({"provider":"linux","ready":true,"accessibility_granted":true,"screen_recording_granted":true,)"
       R"("input_monitor_available":true,"os_permissions":{"permission":"accessibility","state":"granted"}})",
       "json_type_invalid"},
      {R"({"provider":null,"ready":true,"accessibility_granted":true,"screen_recording_granted":true,)"
       R"("input_monitor_available":true})",
       "json_type_invalid"},
      {R"(["linux",true,true,true,true])", "json_type_invalid"},
  };
  for (const auto& c : cases) {
    auto parsed = json::parse(c.text);
    ASSERT_TRUE(parsed) << c.text;
    auto read = ComputerProviderStatus::read(*parsed);
    EXPECT_EQ(read ? std::string("read") : read.error().code(), c.code) << c.text;
  }
}

TEST(ComputerSessionState, WrittenWithoutAbsentValues) {
  EXPECT_EQ(ComputerSessionState{}.write(), R"({"paused":false})");
  ComputerSessionState paused;
  paused.paused = true;
  EXPECT_EQ(paused.write(), R"({"paused":true})");
  ComputerCursorSnapshot cursor{"tool-1", "req-1", "owner-1", "state-1", 3, 4, "epoch-1", 5, 1000000, 0};
  ComputerSessionState state{.paused = true, .reason_code = "computer_run_paused", .cursor = cursor};
  EXPECT_EQ(state.write(),
            R"({"paused":true,"reason_code":"computer_run_paused","cursor":{"tool_request_id":"tool-1",)"
            R"("request_id":"req-1","owner_id":"owner-1","provider_state_id":"state-1","presentation_generation":3,)"
            R"("sequence":4,"preview_epoch":"epoch-1","geometry_generation":5,"x_millionths":1000000,)"
            R"("y_millionths":0}})");
  ComputerCursorSnapshot copy = cursor;
  EXPECT_EQ(copy, cursor);
}

}  // namespace
}  // namespace kelto::computer_use
