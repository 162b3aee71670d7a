#include "runtime/terminal/system_proxy/worker.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "kelto_core/files.hpp"
#include "kelto_platform/process.hpp"
#include "kelto_test_support/temp_dir.hpp"

namespace kelto::system_proxy {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::filesystem::path kHost = KELTO_SYSTEM_PROXY_TEST_HOST;

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A HOME of the test's own with scripted answers; the worker inherits HOME.
class WorkerHome : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("HOME")) saved_ = old;
    ::setenv("HOME", home_.path().c_str(), 1);
    answer(R"({"proxies":["http://proxy.example:3128"]})");
  }
  void TearDown() override {
    if (saved_) ::setenv("HOME", saved_->c_str(), 1);
  }
  void answer(std::string_view json) { write_file(home_ / "system-proxy-answers.json", json); }
  void behave(std::string_view json) { write_file(home_ / "worker-behaviour.json", json); }

  testing::TempDir home_;
  std::optional<std::string> saved_;
};

// The worker started by hand, as its owner starts it unless told otherwise.
struct Started {
  pid_t pid = -1;
  UniqueFd input;
  UniqueFd output;
};

Started start(std::string_view flag, bool own_session = true) {
  platform::SpawnOptions options;
  options.program = kHost;
  options.args = {std::string(flag)};
  options.environment = Environment::from_process();
  options.new_session = own_session;
  options.stdin_mode = platform::Stdio::pipe;
  options.stdout_mode = platform::Stdio::pipe;
  options.stderr_mode = platform::Stdio::null;
  auto child = platform::spawn(options);
  EXPECT_TRUE(child.has_value());
  if (!child) return {};
  return Started{child->pid, std::move(child->stdin_pipe), std::move(child->stdout_pipe)};
}

std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

struct Ended {
  std::string output;
  int status = 0;
};

// Writes the input, closes it only when asked, reads to end of file and reaps.
Ended finish(Started& worker, std::string_view input, bool close_input = true) {
  // A worker that refuses before reading closes its input first; writing
  // to it must fail, not end the test program.
  static const bool pipes_ignored = (::signal(SIGPIPE, SIG_IGN), true);
  (void)pipes_ignored;
  (void)files::write_all(worker.input.get(), input);
  if (close_input) worker.input.reset();
  Ended ended;
  ended.output = read_all(worker.output.get());
  ::waitpid(worker.pid, &ended.status, 0);
  return ended;
}

bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

TEST_F(WorkerHome, AnswersOneRequestLine) {
  auto worker = start(kResolveSwitch);
  auto ended = finish(worker, R"({"version":1,"url":"https://example.com/"})"
                              "\n",
                      false);
  EXPECT_TRUE(exited_with(ended.status, 0));
  EXPECT_EQ(ended.output,
            R"({"version":1,"proxy_url":"http://proxy.example:3128/","reason_code":"network_proxy_resolved"})");
}

TEST_F(WorkerHome, EndsWithTwoOnBadInput) {
  const struct {
    const char* name;
    std::string input;
  } rows[] = {
      {"no line feed", R"({"version":1,"url":"https://example.com/"})"},
      {"nothing", ""},
      {"not JSON", "hello\n"},
      {"unknown member", R"({"version":1,"url":"https://example.com/","x":1})"
                         "\n"},
      {"repeated member", R"({"version":1,"version":1,"url":"https://example.com/"})"
                          "\n"},
      {"version 2", R"({"version":2,"url":"https://example.com/"})"
                    "\n"},
      {"version 256", R"({"version":256,"url":"https://example.com/"})"
                      "\n"},
      {"no version", R"({"url":"https://example.com/"})"
                     "\n"},
      {"refused destination", R"({"version":1,"url":"ftp://example.com/"})"
                              "\n"},
      {"line too long", std::string(worker::kMaxRequestLine + 1, ' ') + "\n"},
  };
  for (const auto& row : rows) {
    auto worker = start(kResolveSwitch);
    auto ended = finish(worker, row.input);
    EXPECT_TRUE(exited_with(ended.status, 2)) << row.name;
    EXPECT_EQ(ended.output, "") << row.name;
  }
  // 16383 bytes before the line feed are still read as a request (and
  // refused only as one).
  auto worker = start(kResolveSwitch);
  std::string longest = R"({"version":1,"url":"https://example.com/")";
  longest.append(worker::kMaxRequestLine - longest.size() - 1, ' ').append("}");
  ASSERT_EQ(longest.size(), worker::kMaxRequestLine);
  auto ended = finish(worker, longest + "\n", false);
  EXPECT_TRUE(exited_with(ended.status, 0));
}

TEST_F(WorkerHome, RefusesToRunOutsideItsOwnSession) {
  auto worker = start(kResolveSwitch, /*own_session=*/false);
  auto ended = finish(worker, R"({"version":1,"url":"https://example.com/"})"
                              "\n");
  EXPECT_TRUE(exited_with(ended.status, 2));
  EXPECT_EQ(ended.output, "");
}

TEST_F(WorkerHome, ASecondInputLineEndsTheWorkerWithoutAReply) {
  answer(R"({"proxies":["direct://"],"delay_ms":2500})");
  auto worker = start(kResolveSwitch);
  const auto begun = Clock::now();
  auto ended = finish(worker, R"({"version":1,"url":"https://example.com/"})"
                              "\nmore\n",
                      false);
  EXPECT_LT(Clock::now() - begun, 2s);
  EXPECT_TRUE(WIFSIGNALED(ended.status) && WTERMSIG(ended.status) == SIGKILL);
  EXPECT_EQ(ended.output, "");
}

TEST_F(WorkerHome, StandaloneNeverAnswers) {
  const char* inputs[] = {"{\"nonce\":\"n-1\"}\n", "\n", "{\"nonce\":1}\n", "no line feed"};
  for (const char* input : inputs) {
    auto worker = start(kStandaloneSwitch);
    auto ended = finish(worker, input);
    EXPECT_TRUE(exited_with(ended.status, 2)) << input;
    EXPECT_EQ(ended.output, "") << input;
  }
}

// ------------------------------------------------------------ the owner

Resolution ask(std::string_view url, const std::atomic<bool>& cancel) { return resolve_with(kHost, url, cancel); }

std::string shown(const Resolution& r) {
  if (!r) return std::string(r.error());
  return r->value_or("direct");
}

TEST_F(WorkerHome, OwnerReportsTheSystemsAnswer) {
  const struct {
    const char* answers;
    std::string_view expected;
  } rows[] = {
      {R"({"proxies":["http://proxy.example:3128"]})", "http://proxy.example:3128/"},
      {R"({"proxies":["direct://","http://proxy.example:3128"]})", "direct"},
      {R"({"proxies":["socks5://proxy.example:1080","http://proxy.example:3128"]})", code::kProtocolUnsupported},
      {R"({"proxies":["http://u:p@proxy.example:3128"]})", code::kCredentialsForbidden},
      {R"({"proxies":[]})", code::kUnavailable},
      {R"({"unavailable":true})", code::kUnavailable},
  };
  std::atomic<bool> cancel{false};
  for (const auto& row : rows) {
    answer(row.answers);
    EXPECT_EQ(shown(ask("wss://example.com/#x", cancel)), row.expected) << row.answers;
  }
  // Malformed destinations never reach a worker.
  EXPECT_EQ(shown(ask("ftp://example.com/", cancel)), code::kConfigInvalid);
}

TEST_F(WorkerHome, OversizeReplyIsNoReply) {
  behave(R"({"mode":"oversize"})");
  std::atomic<bool> cancel{false};
  EXPECT_EQ(shown(ask("https://example.com/", cancel)), code::kUnavailable);
}

TEST_F(WorkerHome, AChangedExecutableVoidsTheReply) {
  // The worker runs a copy that it replaces while it answers.
  testing::TempDir bin;
  std::filesystem::copy_file(kHost, bin / "worker");
  std::filesystem::copy_file(kHost, bin / "replacement");
  behave(R"({"mode":"replace","path":")" + (bin / "replacement").string() + R"("})");
  std::atomic<bool> cancel{false};
  EXPECT_EQ(shown(resolve_with(bin / "worker", "https://example.com/", cancel)), code::kUnavailable);
  // The same copy, left alone, answers.
  std::filesystem::remove(home_ / "worker-behaviour.json");
  EXPECT_EQ(shown(resolve_with(bin / "worker", "https://example.com/", cancel)), "http://proxy.example:3128/");
}

bool process_gone(pid_t pid) {
  const auto deadline = Clock::now() + 2s;
  while (Clock::now() < deadline) {
    auto stat = platform::read_process_stat(pid);
    if (!stat || stat->zombie()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST_F(WorkerHome, TheWorkersWholeSessionIsKilledAndTheWorkerReaped) {
  auto pid_file = home_ / "lingering.pid";
  behave(R"({"mode":"linger","path":")" + pid_file.string() + R"("})");
  worker::Owner owner;
  std::atomic<bool> cancel{false};
  auto result = owner.run(kHost, "https://example.com/", cancel, Clock::now() + 3s);
  EXPECT_EQ(shown(result), "http://proxy.example:3128/");
  EXPECT_FALSE(owner.holds_worker());

  auto text = files::read_bounded(pid_file, 64);
  ASSERT_TRUE(text.has_value());
  const pid_t lingering = std::atoi(text->c_str());
  ASSERT_GT(lingering, 1);
  // Killed before the owner returned; its parent (not us) may still reap it.
  auto stat = platform::read_process_stat(lingering);
  EXPECT_TRUE(!stat || stat->zombie());
  EXPECT_TRUE(process_gone(lingering));
  // No child of ours is left to reap.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(WorkerHome, CancellationAndTheDeadlineEndTheWait) {
  answer(R"({"proxies":["direct://"],"delay_ms":10000})");
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel.store(true);
  });
  auto begun = Clock::now();
  EXPECT_EQ(shown(ask("https://example.com/", cancel)), code::kUnavailable);
  canceller.join();
  EXPECT_LT(Clock::now() - begun, 1s);

  // A set flag refuses at once; the 3-second deadline ends a slow worker.
  EXPECT_EQ(shown(ask("https://example.com/", cancel)), code::kUnavailable);
  cancel.store(false);
  begun = Clock::now();
  EXPECT_EQ(shown(ask("https://example.com/", cancel)), code::kUnavailable);
  const auto took = Clock::now() - begun;
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 4s);
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST_F(WorkerHome, QuestionsAreAskedOneAtATime) {
  // The first question holds the owner until its deadline. Meanwhile a
  // waiting question ends when its flag is set, and the next one is asked
  // only once the first is over.
  answer(R"({"proxies":["direct://"],"delay_ms":10000})");
  std::atomic<bool> never{false};
  const auto begun = Clock::now();
  Resolution first = std::optional<std::string>();
  std::thread asker([&] { first = ask("https://example.com/", never); });
  std::this_thread::sleep_for(200ms);
  answer(R"({"proxies":["direct://"]})");

  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    cancel.store(true);
  });
  EXPECT_EQ(shown(ask("https://example.com/", cancel)), code::kUnavailable);
  canceller.join();
  EXPECT_LT(Clock::now() - begun, 1500ms);

  EXPECT_EQ(shown(ask("https://example.com/", never)), "direct");
  EXPECT_GE(Clock::now() - begun, 2900ms);
  asker.join();
  EXPECT_EQ(shown(first), code::kUnavailable);
}

}  // namespace
}  // namespace kelto::system_proxy
