// The job runner against the engine stand-in, started as the system-one
// model server through the real supervisor mode, over real loopback
// connections: each scripted engine behaviour to the job's state and reason.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "kelto_core/json.hpp"
#include "kelto_core/unique_fd.hpp"
#include "managed_support.hpp"
#include "runtime/channel/families/managed/system_one/job_runner.hpp"
#include "system_one_engine_support.hpp"

namespace kelto::runtime_control::managed::system_one {
namespace {

using namespace std::chrono_literals;
using testing::EngineSession;
using testing::JobView;

constexpr std::string_view kUnqualified = "system_one_local_engine_unqualified";
constexpr std::string_view kUnavailable = "system_one_unavailable";

TEST(SystemOneRunner, ScriptedEngineAnswersSettleTheJob) {
  EngineSession engine;
  ASSERT_TRUE(engine.started()) << engine.logs();
  struct Case {
    std::string script;
    std::string request;
    std::string state;
    std::string_view reason;  // empty: none
    bool dispatched = true;
    bool abandoned = false;
  };
  const std::string ordinary = testing::decision_request(testing::kGgufModel, "E0001 | button | Save draft");
  const Case cases[] = {
      {"answer", ordinary, "completed", {}},
      {"tokens:16384:0", ordinary, "completed", {}},
      {"answer", testing::overflow_like_request(testing::kGgufModel), "failed", "system_one_context_exceeded"},
      {"refuse:system_one_overloaded", ordinary, "failed", "system_one_overloaded"},
      {"refuse:system_one_unavailable", ordinary, "failed", kUnqualified},
      {"tokens:16385:0", ordinary, "failed", kUnqualified},
      {"tokens:0:0", ordinary, "failed", kUnqualified},
      {"tokens:12:1", ordinary, "failed", kUnqualified},
      {"chunked", ordinary, "cancelling", kUnqualified, true, true},
      {"two-lengths", ordinary, "cancelling", kUnqualified, true, true},
      {"close", ordinary, "cancelling", kUnavailable, true, true},
      {"proof-trailing", ordinary, "failed", kUnqualified, false},
      {"proof-wrong-port", ordinary, "failed", "system_one_local_transport_unauthorized", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script + " " + c.request.substr(0, 40));
    engine.script(c.script);
    auto job = engine.job();
    run_job(engine.state(), job, c.request, engine.settings());
    JobView seen(*job);
    EXPECT_EQ(seen.state, c.state);
    EXPECT_EQ(seen.reason.value_or(""), c.reason);
    EXPECT_EQ(seen.dispatched, c.dispatched);
    EXPECT_EQ(seen.abandoned, c.abandoned);
    EXPECT_EQ(seen.settled, !c.abandoned);
    EXPECT_EQ(seen.request_bytes, c.dispatched ? c.request.size() : 0u);
    EXPECT_EQ(seen.has_answers, c.state == "completed");
    // Every answer read to its end is fingerprinted, whatever its status.
    EXPECT_EQ(seen.response_fingerprint.has_value(), c.dispatched && !c.abandoned);
  }
}

TEST(SystemOneRunner, CompletedAnswerAndTheRequestsOnTheWire) {
  EngineSession engine;
  ASSERT_TRUE(engine.started()) << engine.logs();
  auto job = engine.job();
  const std::string request = testing::decision_request(testing::kGgufModel, "E0001 | button | Save draft");
  run_job(engine.state(), job, request, engine.settings());
  std::lock_guard guard(job->lock);
  ASSERT_EQ(job->job_state, "completed");
  ASSERT_TRUE(job->answers.has_value());
  EXPECT_EQ(job->answers->find("model")->as_string(), testing::kGgufModel);
  EXPECT_TRUE(job->answers->find("answers")->find("where")->is_object());
  EXPECT_FALSE(job->observation.has_value());  // not a probe
  ASSERT_TRUE(job->response_fingerprint.has_value());
  EXPECT_EQ(job->response_fingerprint->size(), 64u);
  // The proof first, then the decision on the same connection.
  EXPECT_EQ(engine.trace(), std::vector<std::string>({"GET /.well-known/kelto-worker-http-proof HTTP/1.1",
                                                      "POST /v1/systemone HTTP/1.1"}));
}

TEST(SystemOneRunner, AnEngineOfTheStockServerIsAcceptedOnItsKeyAlone) {
  EngineSession engine(testing::EngineVariant::api_key);
  ASSERT_TRUE(engine.started()) << engine.logs();
  auto job = engine.job();
  run_job(engine.state(), job, testing::decision_request(testing::kGgufModel, "E0002 | link | Returns"),
          engine.settings());
  EXPECT_EQ(JobView(*job).state, "completed");
  EXPECT_EQ(engine.trace(), std::vector<std::string>({"POST /v1/systemone HTTP/1.1"}));
  // Its readiness line reached the supervisor.
  auto services = engine.state().services.lock(kPoisoned);
  auto& incumbent = (*services)->incumbent(ServiceKind::llama_system_one);
  ASSERT_TRUE(incumbent.has_value());
  EXPECT_TRUE(incumbent->log_drain->ready());
}

TEST(SystemOneRunner, AnEngineProcessThatExitsWhileItsConnectionStaysOpen) {
  // The listener belongs to the test and never answers nor closes; the
  // service started under the engine's lane exits a moment after the
  // request went out, well before the job's deadline. Only the process
  // check can end the wait.
  managed::testing::ManagedSession s;
  const auto port = managed::testing::free_port();
  // Under the stock server's name the engine is accepted on its key alone.
  managed::testing::Start start{.executable = managed::testing::stock_model_server(s),
                                .args = {"--exit", "0", "--linger", "1500"},
                                .endpoint = managed::testing::endpoint_of(port),
                                .log_path = s.log("engine.log").string(),
                                .extra = R"("gpu_device":"mps","lane":"system_one")"};
  auto accepted = s.call("start_llama", start.members());
  const std::string receipt = managed::testing::ManagedSession::receipt_of(accepted);
  ASSERT_FALSE(receipt.empty()) << json::write(accepted);
  // The supervisor wants the endpoint free at the start.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  UniqueFd held_listener(listener);
  std::thread holder([&] {
    UniqueFd connection(::accept(listener, nullptr, nullptr));
    char sink[4096];
    while (connection && ::recv(connection.get(), sink, sizeof sink, 0) > 0) {
    }
  });

  auto job = std::make_shared<Job>();
  job->binding.receipt = receipt;
  job->binding.model_id = std::string(testing::kGgufModel);
  job->deadline = std::chrono::steady_clock::now() + 60s;
  RunnerSettings settings;
  settings.authority = [&s](Job& j) { return testing::recorded_authority(s.state(), j); };
  run_job(s.state(), job, "{}", settings);
  ::shutdown(listener, SHUT_RDWR);
  holder.join();
  JobView seen(*job);
  EXPECT_TRUE(seen.dispatched);
  EXPECT_EQ(seen.state, "cancelling");
  EXPECT_EQ(seen.reason.value_or(""), kUnavailable);
  EXPECT_TRUE(seen.abandoned);
}

TEST(SystemOneRunner, AuthorityRefusalsBeforeAnyConnection) {
  EngineSession engine;
  ASSERT_TRUE(engine.started()) << engine.logs();
  const std::string port = std::to_string(engine.port());
  struct Case {
    const char* name;
    std::function<void(ConnectionAuthority&)> change;
    std::string_view reason;
  };
  const Case cases[] = {
      {"upper-case key", [](ConnectionAuthority& a) {
         std::string key(a.api_key.reveal());
         key[0] = 'A';
         a.api_key = SecretString(key);
       }, kUnqualified},
      {"short key", [](ConnectionAuthority& a) { a.api_key = SecretString(a.api_key.reveal().substr(1)); }, kUnqualified},
      {"host name", [&](ConnectionAuthority& a) { a.base_url = "http://localhost:" + port; }, kUnqualified},
      {"no port", [](ConnectionAuthority& a) { a.base_url = "http://127.0.0.1"; }, kUnqualified},
      {"port 80", [](ConnectionAuthority& a) { a.base_url = "http://127.0.0.1:80"; }, kUnqualified},
      {"a path", [&](ConnectionAuthority& a) { a.base_url = "http://127.0.0.1:" + port + "/v1"; }, kUnqualified},
      {"a query", [&](ConnectionAuthority& a) { a.base_url = "http://127.0.0.1:" + port + "/?a"; }, kUnqualified},
      {"user name", [&](ConnectionAuthority& a) { a.base_url = "http://u@127.0.0.1:" + port; }, kUnqualified},
      {"https", [&](ConnectionAuthority& a) { a.base_url = "https://127.0.0.1:" + port; }, kUnqualified},
      {"not loopback", [&](ConnectionAuthority& a) { a.base_url = "http://10.0.0.1:" + port; }, kUnqualified},
      // Accepted forms that reach no listener.
      {"other loopback address", [&](ConnectionAuthority& a) { a.base_url = "http://127.0.0.2:" + port; }, kUnavailable},
      {"IPv6 loopback", [&](ConnectionAuthority& a) { a.base_url = "http://[::1]:" + port; }, kUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = engine.settings();
    settings.authority = [inner = settings.authority, change = c.change](Job& job) -> Result<ConnectionAuthority> {
      auto authority = KELTO_TRY(inner(job));
      change(authority);
      return authority;
    };
    auto job = engine.job();
    run_job(engine.state(), job, "{}", settings);
    JobView seen(*job);
    EXPECT_EQ(seen.state, "failed");
    EXPECT_EQ(seen.reason.value_or(""), c.reason);
    EXPECT_FALSE(seen.dispatched);
  }
  EXPECT_TRUE(engine.trace().empty());
}

TEST(SystemOneRunner, ChangesBeforeDispatch) {
  EngineSession engine;
  ASSERT_TRUE(engine.started()) << engine.logs();
  {
    // The scope changed while the engine proved itself.
    auto settings = engine.settings();
    auto calls = std::make_shared<int>(0);
    settings.authority = [inner = settings.authority, calls](Job& job) -> Result<ConnectionAuthority> {
      auto authority = KELTO_TRY(inner(job));
      if (++*calls == 2) authority.scope.push("extra", true);
      return authority;
    };
    auto job = engine.job();
    run_job(engine.state(), job, "{}", settings);
    JobView seen(*job);
    EXPECT_EQ(seen.state, "failed");
    EXPECT_EQ(seen.reason.value_or(""), "system_one_local_runtime_changed");
    EXPECT_FALSE(seen.dispatched);
  }
  {
    // The authority's own refusal is the job's.
    auto settings = engine.settings();
    settings.authority = [](Job&) -> Result<ConnectionAuthority> { return fail("system_one_local_not_ready"); };
    auto job = engine.job();
    run_job(engine.state(), job, "{}", settings);
    EXPECT_EQ(JobView(*job).reason.value_or(""), "system_one_local_not_ready");
  }
  for (auto flag : {&Job::cancel_requested, &Job::runtime_changed}) {
    auto job = engine.job();
    (*job).*flag = true;
    run_job(engine.state(), job, "{}", engine.settings());
    JobView seen(*job);
    EXPECT_EQ(seen.state, "cancelled");
    EXPECT_EQ(seen.reason.value_or(""),
              flag == &Job::runtime_changed ? "system_one_local_runtime_changed" : "system_one_cancelled");
    EXPECT_FALSE(seen.dispatched);
  }
  {
    auto job = engine.job(-1ms);  // the deadline passed before dispatch
    run_job(engine.state(), job, "{}", engine.settings());
    JobView seen(*job);
    EXPECT_EQ(seen.state, "cancelled");
    EXPECT_EQ(seen.reason.value_or(""), "system_one_cancelled");
    EXPECT_FALSE(seen.dispatched);
  }
}

TEST(SystemOneRunner, ChangesWhileTheEngineAnswers) {
  EngineSession engine;
  ASSERT_TRUE(engine.started()) << engine.logs();
  const std::string request = testing::decision_request(testing::kGgufModel, "E0001 | button | Save draft");
  {
    // The deadline passes while the answer is read: it is read to its end.
    engine.script("slow:600");
    auto job = engine.job(300ms);
    run_job(engine.state(), job, request, engine.settings());
    JobView seen(*job);
    EXPECT_EQ(seen.state, "cancelled");
    EXPECT_EQ(seen.reason.value_or(""), "system_one_cancelled");
    EXPECT_TRUE(seen.response_fingerprint.has_value());
  }
  for (bool probe : {false, true}) {
    // A cancel while the engine works; a probe keeps its observation.
    engine.script("slow:600");
    auto job = engine.job();
    job->qualification_probe = probe;
    auto thread = start_job_thread(engine.state(), job, request, engine.settings());
    ASSERT_TRUE(thread.has_value());
    ASSERT_TRUE(engine.eventually_running(*job));
    {
      std::lock_guard guard(job->lock);
      job->cancel_requested = true;
    }
    thread->join();
    JobView seen(*job);
    EXPECT_EQ(seen.state, "cancelled");
    EXPECT_EQ(seen.reason.value_or(""), "system_one_cancelled");
    EXPECT_FALSE(seen.has_answers);
    EXPECT_EQ(seen.has_observation, probe);
  }
  {
    // The engine instance was retired while the runner waited.
    engine.script("silent");
    auto job = engine.job();
    auto thread = start_job_thread(engine.state(), job, request, engine.settings());
    ASSERT_TRUE(thread.has_value());
    ASSERT_TRUE(engine.eventually_running(*job));
    {
      std::lock_guard guard(job->lock);
      job->runtime_changed = true;
    }
    thread->join();
    JobView seen(*job);
    EXPECT_EQ(seen.state, "cancelled");
    EXPECT_EQ(seen.reason.value_or(""), "system_one_local_runtime_changed");
    EXPECT_TRUE(seen.settled);
    EXPECT_FALSE(seen.abandoned);
  }
}

TEST(SystemOneRunner, ASilentEngineIsLeftAtTheDeadlineAndItsGrace) {
  EngineSession engine;
  ASSERT_TRUE(engine.started()) << engine.logs();
  engine.script("silent");
  auto settings = engine.settings();
  settings.answer_grace = 300ms;
  auto job = engine.job(200ms);
  std::atomic<bool> done{false};
  const auto started = std::chrono::steady_clock::now();
  std::thread runner([&] {
    run_job(engine.state(), job, testing::decision_request(testing::kGgufModel, "E0001 | a | b"), settings);
    done = true;
  });
  const bool ended = testing::eventually([&] { return done.load(); }, 10s);
  if (!ended) engine.kill_engine();  // let the runner go before failing
  runner.join();
  ASSERT_TRUE(ended);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
  JobView seen(*job);
  EXPECT_EQ(seen.state, "cancelling");
  EXPECT_EQ(seen.reason.value_or(""), kUnavailable);
  EXPECT_TRUE(seen.abandoned);
  EXPECT_FALSE(seen.settled);
  EXPECT_TRUE(seen.dispatched);
}

TEST(SystemOneRunner, TheEngineKilledMidJob) {
  EngineSession engine;
  ASSERT_TRUE(engine.started()) << engine.logs();
  engine.script("silent");
  auto job = engine.job();
  auto thread = start_job_thread(engine.state(), job,
                                 testing::decision_request(testing::kGgufModel, "E0001 | a | b"), engine.settings());
  ASSERT_TRUE(thread.has_value());
  ASSERT_TRUE(engine.eventually_running(*job));
  engine.kill_engine();
  thread->join();
  JobView seen(*job);
  EXPECT_EQ(seen.state, "cancelling");
  EXPECT_EQ(seen.reason.value_or(""), kUnavailable);
  EXPECT_TRUE(seen.abandoned);
}

TEST(SystemOneRunner, KeysAndBodiesStayOutOfStderrAndLogs) {
  ::testing::internal::CaptureStderr();
  std::string key;
  std::string logs;
  {
    EngineSession engine;
    ASSERT_TRUE(engine.started()) << engine.logs();
    key = engine.key();
    const std::string request = testing::decision_request(testing::kGgufModel, "E0001 | button | secret-marker-7f3a");
    for (const char* script : {"answer", "close", "refuse:system_one_overloaded", "proof-wrong-port"}) {
      engine.script(script);
      auto job = engine.job();
      run_job(engine.state(), job, request, engine.settings());
    }
    logs = engine.logs();
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(key.size(), 64u);
  for (const std::string& text : {err, logs}) {
    EXPECT_EQ(text.find(key), std::string::npos);
    EXPECT_EQ(text.find("secret-marker-7f3a"), std::string::npos);
  }
}

}  // namespace
}  // namespace kelto::runtime_control::managed::system_one
