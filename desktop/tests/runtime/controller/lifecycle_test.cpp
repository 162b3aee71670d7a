#include "runtime/controller/lifecycle.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/controller/ownership_lock.hpp"
#include "runtime_composition.hpp"
#include "runtime_fixture.hpp"

namespace kelto::runtime::controller {
namespace {

using namespace std::chrono_literals;
using testing::RuntimeFixture;
using testing::StandInConfig;
using testing::StandInWidgetLifecycle;

StandInConfig configured(const std::function<void(StandInConfig&)>& set) {
  StandInConfig config;
  set(config);
  return config;
}

TEST(RuntimeController, StartsAndStopsARealRuntimeTree) {
  RuntimeFixture f;
  f.env->set("SSLKEYLOGFILE", "/tmp/keys");
  f.env->set("KELTO_BROWSER_HOST_INCARNATION", "7");
  auto spec = f.spec();
  auto session = spec.session_id;
  auto info = f.controller.start(spec);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->session_id, session);
  EXPECT_EQ(f.controller.session_id().value(), session);
  ASSERT_TRUE(testing::wait_until([&] { return testing::loopback_accepts(f.port); }, 10s));

  auto report = testing::wait_runtime_report(f.report_path(), 5s);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->pid, static_cast<int>(info->pid));
  EXPECT_EQ(report->pgid, static_cast<int>(info->pid));
  EXPECT_EQ(report->env["KELTO_RUNTIME_SESSION_ID"], session);
  EXPECT_EQ(report->env["KELTO_SECRET_HANDOFF"], "stdin-json-v1");
  EXPECT_EQ(report->env["KELTO_RUNTIME_CONTROL_SESSION_ID"], session);
  // Tokens travel on stdin, never in the environment.
  EXPECT_FALSE(report->env.contains("KELTO_RUNTIME_CONTROL_TOKEN"));
  EXPECT_EQ(report->handoff["KELTO_RUNTIME_CONTROL_TOKEN"].size(), 64u);
  EXPECT_FALSE(report->env.contains("SSLKEYLOGFILE"));
  EXPECT_FALSE(report->env.contains("KELTO_BROWSER_HOST_INCARNATION"));
  EXPECT_TRUE(std::filesystem::exists(f.lock_path()));

  EXPECT_EQ(f.controller.start(f.spec()).error(), "runtime_session_already_running");
  EXPECT_EQ(f.controller.session_id().value(), session);

  auto stopped = f.controller.stop(kCallerGrace);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_FALSE(*stopped);
  EXPECT_FALSE(testing::group_exists(static_cast<int>(info->pid)));
  EXPECT_FALSE(f.controller.session_id().value());
  EXPECT_EQ(f.controller.last_launch_spec()->session_id, session);
  EXPECT_EQ(f.services->log->count("bridge.stop"), 1u);
  EXPECT_EQ(f.services->log->count("computer_use.stop"), 1u);
  // The ownership lock went with the session.
  EXPECT_TRUE(RuntimeOwnershipLock::acquire_at(f.lock_path(), "busy"));
}

TEST(RuntimeController, OwnershipHeldByAnotherProcessRefusesTheStart) {
  RuntimeFixture f;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    auto lock = RuntimeOwnershipLock::acquire_at(f.lock_path(), "busy");
    char done = lock ? 'y' : 'n';
    (void)::write(fds[1], &done, 1);
    for (;;) ::pause();
  }
  char done = '?';
  ASSERT_EQ(::read(fds[0], &done, 1), 1);
  ASSERT_EQ(done, 'y');
  EXPECT_EQ(f.controller.start(f.spec()).error(), "runtime_session_already_owned");
  EXPECT_EQ(f.services->log->count("bridge.start full_launch=1"), 0u);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(f.controller.start(f.spec()));
  EXPECT_TRUE(f.controller.stop(kCallerGrace));
}

TEST(RuntimeController, RuntimeIgnoringTermIsKilled) {
  RuntimeFixture f;
  ASSERT_TRUE(f.controller.start(f.spec("ignore_term")));
  ASSERT_TRUE(testing::wait_runtime_report(f.report_path(), 5s));
  auto stopped = f.controller.stop(300ms);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_TRUE(*stopped);
}

TEST(RuntimeController, ShutdownRefusesLaterStartsButStopDoesNot) {
  RuntimeFixture f;
  ASSERT_TRUE(f.controller.start(f.spec()));
  ASSERT_TRUE(f.controller.stop(kCallerGrace));
  ASSERT_TRUE(f.controller.start(f.spec()));
  ASSERT_TRUE(f.controller.shutdown(kCallerGrace));
  EXPECT_EQ(f.controller.start(f.spec()).error(), "runtime_start_cancelled");
  EXPECT_EQ(f.controller.confirm_stopped_for_retry(1s).error(), "runtime_start_cancelled");
}

TEST(RuntimeController, AServiceStopFailureBlocksEveryLaterStart) {
  RuntimeFixture f(configured([](StandInConfig& c) { c.computer_use_stop_failure = "computer_broker_deadline_exceeded"; }));
  ASSERT_TRUE(f.controller.start(f.spec()));
  EXPECT_EQ(f.controller.stop(kCallerGrace).error(), "computer_broker_deadline_exceeded");
  EXPECT_EQ(f.controller.start(f.spec()).error(), "runtime_cleanup_unconfirmed");
  EXPECT_EQ(f.controller.confirm_stopped_for_retry(1s).error(), "runtime_cleanup_unconfirmed");
}

TEST(RuntimeController, StopFailurePrecedenceDependsOnWhetherAChildWasHeld) {
  StandInConfig config;
  config.bridge_stop_failure = "bridge_failed";
  config.computer_use_stop_failure = "computer_failed";
  {
    RuntimeFixture f(config);
    ASSERT_TRUE(f.controller.start(f.spec()));
    // With a child held the bridge's failure comes first.
    EXPECT_EQ(f.controller.stop(kCallerGrace).error(), "bridge_failed");
  }
  {
    RuntimeFixture f(config);
    auto lifecycle = std::make_shared<StandInWidgetLifecycle>(f.services->log);
    lifecycle->fence_failure = "widget_failed";
    ASSERT_TRUE(f.controller.install_widget_lifecycle(lifecycle));
    // Without a session only the widget fence runs and fails.
    EXPECT_EQ(f.controller.stop(kCallerGrace).error(), "widget_failed");
    EXPECT_EQ(f.controller.start(f.spec()).error(), "runtime_cleanup_unconfirmed");
  }
}

TEST(RuntimeController, StopWithoutSessionSucceeds) {
  RuntimeFixture f;
  auto stopped = f.controller.stop(kCallerGrace);
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(*stopped);
  EXPECT_TRUE(f.controller.confirm_stopped_for_retry(1s));
}

TEST(RuntimeController, ObservesAnUnexpectedExitAndTearsTheSessionDown) {
  RuntimeFixture f;
  ASSERT_TRUE(f.controller.start(f.spec("delay_ms=300,exit=3")));
  auto running = f.controller.observe_exit();
  ASSERT_TRUE(running);
  EXPECT_TRUE(std::holds_alternative<DispositionRunning>(std::move(*running).into_disposition()));

  std::optional<RuntimeExitObservation> observed;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        auto o = f.controller.observe_exit();
        if (o && o->status) observed = std::move(*o);
        return observed.has_value();
      },
      10s));
  EXPECT_EQ(observed->status, exit_status_of_code(3));
  EXPECT_TRUE(observed->unexpected);
  EXPECT_TRUE(observed->cleanup);
  auto disposition = std::move(*observed).into_disposition();
  ASSERT_TRUE(std::holds_alternative<DispositionExited>(disposition));
  EXPECT_EQ(std::get<DispositionExited>(disposition).status, exit_status_of_code(3));
  EXPECT_FALSE(f.controller.session_id().value());
  EXPECT_EQ(f.services->log->count("bridge.stop"), 1u);
  // poll after the teardown: nothing left to report.
  EXPECT_EQ(f.controller.poll().value(), std::nullopt);
}

TEST(RuntimeController, StartAfterTheRuntimeExitedStartsAFreshSession) {
  RuntimeFixture f;
  ASSERT_TRUE(f.controller.start(f.spec("exit=0")));
  ASSERT_TRUE(testing::wait_runtime_report(f.report_path(), 5s));
  std::this_thread::sleep_for(100ms);
  auto info = f.controller.start(f.spec());
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(f.services->log->count("bridge.stop"), 1u);
  EXPECT_TRUE(f.controller.stop(kCallerGrace));
}

TEST(RuntimeController, ReleasingTheLastHandleStopsTheRuntime) {
  RuntimeFixture f;
  int pid = 0;
  {
    auto copy = f.controller;
    auto info = copy.start(f.spec());
    ASSERT_TRUE(info);
    pid = static_cast<int>(info->pid);
  }
  EXPECT_TRUE(testing::group_exists(pid));  // another handle is still held
  f.controller = RuntimeController::with_viewer_sessions(nullptr, f.env, testing::session_services_of(f.services));
  EXPECT_FALSE(testing::group_exists(pid));
}

TEST(RuntimeController, FailedHandoffKillsTheChildAndBlocksLaterStarts) {
  RuntimeFixture f(configured([](StandInConfig& c) { c.handoff_delivery_failure = "managed_secret_handoff_failed"; }));
  EXPECT_EQ(f.controller.start(f.spec()).error(), "managed_secret_handoff_failed");
  EXPECT_FALSE(f.controller.session_id().value());
  EXPECT_GE(f.services->log->count("bridge.stop"), 1u);
  EXPECT_EQ(f.controller.start(f.spec()).error(), "runtime_cleanup_unconfirmed");
}

TEST(RuntimeController, BridgeFailureFailsTheStartAndReleasesTheLock) {
  RuntimeFixture f(configured([](StandInConfig& c) { c.bridge_start_failure = "runtime_control_bind_failed"; }));
  EXPECT_EQ(f.controller.start(f.spec()).error(), "runtime_control_bind_failed");
  EXPECT_TRUE(RuntimeOwnershipLock::acquire_at(f.lock_path(), "busy"));
}

TEST(RuntimeController, ComputerUseIsOptionalButItsCoordinatorIsNot) {
  {
    RuntimeFixture f(configured([](StandInConfig& c) { c.computer_use_start_failure = "computer_broker_unavailable"; }));
    ASSERT_TRUE(f.controller.start(f.spec()));
    EXPECT_TRUE(f.controller.stop(kCallerGrace));
    EXPECT_EQ(f.services->log->count("computer_use.stop"), 0u);
  }
  {
    RuntimeFixture f(configured([](StandInConfig& c) { c.capture_coordinator_failure = "credential_capture_unavailable"; }));
    EXPECT_EQ(f.controller.start(f.spec()).error(), "credential_capture_unavailable");
    EXPECT_EQ(f.services->log->count("computer_use.stop"), 1u);
  }
}

TEST(RuntimeController, PreparationOnlyIsTheLastPairExactlyOne) {
  struct Case {
    std::vector<std::string> values;
    const char* expected;
  };
  for (const auto& c : {Case{{"1"}, "bridge.start full_launch=0"},
                        Case{{"1", "true"}, "bridge.start full_launch=1"},
                        Case{{"true", "1"}, "bridge.start full_launch=0"},
                        Case{{" 1"}, "bridge.start full_launch=1"},
                        Case{{"01"}, "bridge.start full_launch=1"}}) {
    RuntimeFixture f;
    auto spec = f.spec();
    for (const auto& v : c.values) spec.env.emplace_back("KELTO_RUNTIME_PREPARATION_ONLY", v);
    ASSERT_TRUE(f.controller.start(spec));
    EXPECT_EQ(f.services->log->count(c.expected), 1u) << c.values.back();
    EXPECT_TRUE(f.controller.stop(kCallerGrace));
  }
}

TEST(RuntimeController, WidgetLifecycleIsFencedBeforeEverySession) {
  RuntimeFixture f;
  auto lifecycle = std::make_shared<StandInWidgetLifecycle>(f.services->log);
  ASSERT_TRUE(f.controller.install_widget_lifecycle(lifecycle));
  EXPECT_EQ(f.controller.install_widget_lifecycle(lifecycle).error(),
            "connector_widget_lifecycle_already_installed");
  auto spec = f.spec();
  ASSERT_TRUE(f.controller.start(spec));
  auto calls = f.services->log->calls();
  auto fence = std::find(calls.begin(), calls.end(), "widget.fence");
  auto prepare = std::find(calls.begin(), calls.end(), "widget.prepare " + spec.session_id);
  ASSERT_NE(fence, calls.end());
  ASSERT_NE(prepare, calls.end());
  EXPECT_LT(fence, prepare);
  EXPECT_EQ(f.controller.install_widget_lifecycle(lifecycle).error(),
            "connector_widget_session_already_running");
  EXPECT_TRUE(f.controller.stop(kCallerGrace));
}

TEST(RuntimeController, NativeMessagingBrokerNeedsItsInputsAndIsStoppedWithTheSession) {
  StandInConfig config;
  config.chrome_identity = true;
  {
    RuntimeFixture f(config);
    f.env->remove("KELTO_LOCAL_API_TOKEN");
    EXPECT_EQ(f.controller.start(f.spec()).error(), "chrome_native_backend_auth_unavailable");
  }
  {
    RuntimeFixture f(config);
    f.env->set("KELTO_LOCAL_API_TOKEN", std::string(64, 'a'));
    ASSERT_TRUE(f.controller.start(f.spec()));
    EXPECT_TRUE(std::filesystem::exists(f.services->config.chrome_socket));
    ASSERT_TRUE(f.controller.stop(kCallerGrace));
    EXPECT_FALSE(std::filesystem::exists(f.services->config.chrome_socket));
    EXPECT_EQ(f.services->log->count("chrome.attach_credential_bridge"), 1u);
    EXPECT_EQ(f.services->log->count("bridge.set_browser_session_checkpoint"), 1u);
  }
  {
    config.chrome_join_fails = true;
    RuntimeFixture f(config);
    f.env->set("KELTO_LOCAL_API_TOKEN", std::string(64, 'a'));
    ASSERT_TRUE(f.controller.start(f.spec()));
    EXPECT_EQ(f.controller.stop(kCallerGrace).error(), "chrome_native_broker_join_failed");
  }
  {
    // A broker that started but could not be connected is still stopped.
    RuntimeFixture f(configured([](StandInConfig& c) { c.chrome_identity = true; c.chrome_authority_failure = "credential_chrome_authority_unavailable"; }));
    f.env->set("KELTO_LOCAL_API_TOKEN", std::string(64, 'a'));
    EXPECT_EQ(f.controller.start(f.spec()).error(), "credential_chrome_authority_unavailable");
    EXPECT_EQ(f.services->log->count("chrome.shutdown"), 1u);
    EXPECT_FALSE(std::filesystem::exists(f.services->config.chrome_socket));
  }
}

TEST(RuntimeController, UnwiredServicesAnswerUnavailable) {
  auto env = std::make_shared<SharedEnvironment>(Environment::from_process());
  testing::TempDir dir;
  env->set("KELTO_APP_STATE_DIR", dir.path().string());
  auto controller = RuntimeController::with_viewer_sessions(nullptr, env, testing::unavailable_session_services());
  RuntimeLaunchSpec spec;
  spec.program = "/bin/true";
  spec.session_id = "kelto-source-0123456789abcdef0123456789abcdef";
  EXPECT_EQ(controller.start(spec).error(), "runtime_control_unavailable");
}

TEST(RuntimeExitObservation, Dispositions) {
  auto failed = [](std::string reason, std::optional<std::string> detail = std::nullopt) {
    return RuntimeExitDisposition(DispositionFailed{std::move(reason), std::move(detail)});
  };
  auto classify = [](Status cleanup, std::optional<int> status, bool unexpected) {
    return RuntimeExitObservation{std::move(cleanup), status, unexpected}.into_disposition();
  };
  EXPECT_TRUE(std::holds_alternative<DispositionExited>(classify(fail("x"), 256, true)));
  EXPECT_EQ(classify(fail("x"), 256, false), failed("x"));
  EXPECT_EQ(classify(ok(), 256, false), failed("runtime_cleanup_unconfirmed"));
  EXPECT_EQ(classify(fail("x"), std::nullopt, true), failed("runtime_cleanup_unconfirmed", "x"));
  EXPECT_EQ(classify(ok(), std::nullopt, true), failed("runtime_cleanup_unconfirmed"));
  EXPECT_EQ(classify(fail("x"), std::nullopt, false), failed("x"));
  EXPECT_TRUE(std::holds_alternative<DispositionRunning>(classify(ok(), std::nullopt, false)));
}

}  // namespace
}  // namespace kelto::runtime::controller
