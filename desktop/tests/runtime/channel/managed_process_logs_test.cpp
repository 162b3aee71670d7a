// Bounded managed-service logs on real files, the readiness watch, and the
// secret hand-off's take-out and delivery.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kelto_test_support/temp_dir.hpp"
#include "managed_support.hpp"
#include "runtime/channel/families/managed/process_logs.hpp"
#include "runtime/channel/families/managed/secret_handoff.hpp"

namespace kelto::runtime_control::managed {
namespace {

using namespace process_logs;
namespace fs = std::filesystem;

std::uintmax_t size_of(const fs::path& p) { return fs::exists(p) ? fs::file_size(p) : 0; }

TEST(ManagedProcessLogs, ChunksRotationAndBounds) {
  kelto::testing::TempDir dir;
  const auto log = dir / "service.log";
  const auto previous = dir / "service.log.previous";
  // 40 KiB: two chunks, no rotation.
  ASSERT_TRUE(append(log, std::string(40 * 1024, 'a')));
  EXPECT_EQ(size_of(log), 40u * 1024);
  EXPECT_EQ(size_of(previous), 0u);
  for (const auto* name : {"service.log", "service.log.previous", "service.log.lock"}) {
    EXPECT_EQ(fs::status(dir / name).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << name;
  }

  // Fill to 2,097,000 bytes; the next chunk rotates first.
  ASSERT_TRUE(append(log, std::string(2'097'000 - 40 * 1024, 'b')));
  ASSERT_EQ(size_of(log), 2'097'000u);
  const std::string before = testing::read_file(log);
  ASSERT_TRUE(append(log, std::string(1000, 'c')));
  EXPECT_EQ(testing::read_file(previous), before);
  EXPECT_EQ(testing::read_file(log), std::string(1000, 'c'));

  // A file that grew past 2 MiB behind the writer's back keeps its last
  // 2 MiB at the next append.
  {
    std::string tail(kMaxLogBytes, 'z');
    tail.front() = 'X';
    std::FILE* f = std::fopen(previous.c_str(), "w");
    std::fwrite("head", 1, 4, f);
    std::fwrite(tail.data(), 1, tail.size(), f);
    std::fclose(f);
  }
  ASSERT_TRUE(append(log, {}));
  EXPECT_EQ(size_of(previous), kMaxLogBytes);
  EXPECT_EQ(testing::read_file(previous).front(), 'X');
}

TEST(ManagedProcessLogs, UnsafePathsAndABusyLock) {
  kelto::testing::TempDir dir;
  EXPECT_EQ(append("/", "x").error(), code::kStorageUnsafe);
  EXPECT_EQ(append("", "x").error(), code::kStorageUnsafe);
  // A link in place of the log is never followed.
  fs::create_symlink(dir / "target", dir / "linked.log");
  EXPECT_FALSE(append(dir / "linked.log", "x"));
  EXPECT_FALSE(fs::exists(dir / "target"));
  // Another writer holds the lock: this writer does not wait.
  const auto log = dir / "busy.log";
  ASSERT_TRUE(append(log, {}));
  UniqueFd lock(::open((dir / "busy.log.lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(append(log, "x").error(), code::kBusy);
  lock.reset();
  EXPECT_TRUE(append(log, "x"));
  // Confinement resolves links.
  fs::create_directories(dir / "logs");
  fs::create_symlink(dir.path(), dir / "logs" / "up");
  EXPECT_TRUE(confined_to(dir / "logs" / "a.log", dir / "logs"));
  EXPECT_FALSE(confined_to(dir / "logs" / "up" / "a.log", dir / "logs"));
  EXPECT_FALSE(confined_to(dir / "logs" / "..", dir / "logs"));
  EXPECT_FALSE(ProcessLogDrain::start_watching(dir / "a.log", std::nullopt, dir / "logs"));
}

TEST(ManagedProcessLogs, ReadinessWatch) {
  const std::string marker = "listening on http://127.0.0.1:8080";
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    bool ready;
  };
  const std::vector<Case> cases = {
      {"marker split over two reads", {"server: listening on http://127.0", ".0.1:8080\n"}, true},
      {"marker with CR LF", {marker + "\r\n"}, true},
      {"text after the marker", {marker + " (ok)\n"}, false},
      {"no line end yet", {marker}, false},
      {"marker past the kept bytes", {std::string(5000 - marker.size(), 'x') + marker + "\n"}, false},
  };
  for (const auto& c : cases) {
    LineWatch watch(marker);
    bool ready = false;
    for (const auto& chunk : c.chunks) ready = watch.scan(chunk) || ready;
    EXPECT_EQ(ready, c.ready) << c.name;
  }
}

TEST(ManagedProcessLogs, DrainCopiesOutputAndEndsWithIt) {
  kelto::testing::TempDir dir;
  auto drain = ProcessLogDrain::start_watching(dir / "d.log", std::string("ready"));
  ASSERT_TRUE(drain);
  UniqueFd writer = drain->take_write_end();
  ASSERT_EQ(::write(writer.get(), "hello\nready\n", 12), 12);
  ASSERT_TRUE(testing::eventually([&] { return drain->ready(); }));
  // The writer (the child) goes: the drain reaches end of file, and the
  // ready flag falls with it.
  writer.reset();
  ASSERT_TRUE(testing::eventually([&] { return drain->finished(); }));
  EXPECT_FALSE(drain->ready());
  EXPECT_EQ(testing::read_file(dir / "d.log"), "hello\nready\n");
}

TEST(ManagedSecretHandoff, TakesOutSensitiveVariables) {
  auto env = Environment::from_entries({"PATH=/bin", "HOME=/h", "openai_api_key=k1", "DB_PASSWORD=p",
                                        std::string("BAD_TOKEN=\xff\xfe"), "KELTO_RUNTIME_SCRIPT_TOKEN=s"});
  auto taken = secret_handoff::take_sensitive_environment(env);
  std::vector<std::string> names;
  for (const auto& [name, value] : taken) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"DB_PASSWORD", "KELTO_RUNTIME_SCRIPT_TOKEN", "openai_api_key"}));
  EXPECT_TRUE(env.contains("PATH"));
  EXPECT_TRUE(env.contains("HOME"));
  // A value that is not text stays where it is.
  EXPECT_TRUE(env.contains("BAD_TOKEN"));
  EXPECT_FALSE(env.contains("openai_api_key"));
  EXPECT_EQ(secret_handoff::serialize({}).reveal(), "{}");
  EXPECT_EQ(secret_handoff::serialize(taken).reveal(),
            R"({"DB_PASSWORD":"p","KELTO_RUNTIME_SCRIPT_TOKEN":"s","openai_api_key":"k1"})");
  platform::Stdio stdin_mode = platform::Stdio::null;
  secret_handoff::prepare_secret_handoff(env, stdin_mode);
  EXPECT_EQ(stdin_mode, platform::Stdio::pipe);
  EXPECT_EQ(env.get("KELTO_SECRET_HANDOFF"), "stdin-json-v1");
}

TEST(ManagedSecretHandoff, DeliveryReportsAFailedWrite) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]);
  secret_handoff::HandoffMap map;
  map.emplace("A_TOKEN", SecretString("v"));
  ASSERT_TRUE(secret_handoff::deliver_secret_handoff(UniqueFd(fds[1]), map));
  char buffer[64] = {};
  ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), R"({"A_TOKEN":"v"})");
  // Nothing more follows: the pipe was closed.
  EXPECT_EQ(::read(read_end.get(), buffer, sizeof buffer), 0);

  // A child that closed its input: the start must not count it delivered.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  EXPECT_EQ(secret_handoff::deliver_secret_handoff(UniqueFd(fds[1]), map).error(), secret_handoff::kFailed);
  EXPECT_EQ(secret_handoff::deliver_secret_handoff(UniqueFd(), map).error(), secret_handoff::kFailed);

  // A child that never reads a hand-off larger than its pipe: bounded.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd never_read(fds[0]);
  secret_handoff::HandoffMap large;
  large.emplace("BIG_TOKEN", SecretString(std::string(1 << 20, 'x')));
  EXPECT_FALSE(secret_handoff::deliver_secret_handoff(UniqueFd(fds[1]), large, std::chrono::milliseconds(200)));
  never_read.reset();  // the writer thread ends on the broken pipe
}

}  // namespace
}  // namespace kelto::runtime_control::managed
