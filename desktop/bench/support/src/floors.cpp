#include "kelto_bench/floors.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>

#include "kelto_core/unique_fd.hpp"
#include "kelto_test_support/loopback_client.hpp"

namespace kelto::bench {

using namespace std::chrono_literals;

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

namespace {

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

template <class Condition>
bool poll_until(Condition condition, Clock::time_point deadline) {
  for (;;) {
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(200us);
  }
}

}  // namespace

BareChild::BareChild(const BareLaunch& launch) {
  std::vector<std::string> argv_text{launch.program};
  argv_text.insert(argv_text.end(), launch.args.begin(), launch.args.end());
  std::vector<std::string> env_text = launch.environment;
  auto argv = pointers(argv_text);
  auto envp = pointers(env_text);

  std::array<int, 2> input{-1, -1};
  std::array<int, 2> output{-1, -1};
  if (launch.input && ::pipe2(input.data(), O_CLOEXEC) != 0) return;
  if (launch.capture_output && ::pipe2(output.data(), O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  if (launch.input) {
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  for (int target : {STDOUT_FILENO, STDERR_FILENO}) {
    if (launch.capture_output) {
      posix_spawn_file_actions_adddup2(&actions, output[1], target);
    } else {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
    }
  }
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  for (int fd : {input[0], output[1]}) {
    if (fd >= 0) ::close(fd);
  }
  if (launch.input) {
    (void)write_all(input[1], *launch.input);
    if (launch.keep_input_open) {
      input_ = input[1];
    } else {
      ::close(input[1]);
    }
  }
  output_ = output[0];
  if (error == 0) pid_ = pid;
}

BareChild::~BareChild() {
  if (pid_ > 0 && !reaped_) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (input_ >= 0) ::close(input_);
  if (output_ >= 0) ::close(output_);
}

bool BareChild::wait_for_output(std::string_view text, Clock::time_point deadline) {
  while (seen_.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (output_ < 0 || left <= 0) return false;
    pollfd p{output_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(output_, buffer, sizeof buffer);
    if (n <= 0) return false;
    seen_.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

bool BareChild::terminate(Clock::time_point deadline) {
  if (pid_ <= 0) return false;
  if (::kill(-pid_, SIGTERM) != 0) return false;
  if (::waitpid(pid_, nullptr, 0) != pid_) return false;
  reaped_ = true;
  // The leader reaped, the group is gone once no other member is left.
  return poll_until([&] { return ::kill(-pid_, 0) != 0 && errno == ESRCH; }, deadline);
}

bool wait_until_accepting(std::uint16_t port, Clock::time_point deadline) {
  return poll_until([&] { return testing::LoopbackConnection(port).connected(); }, deadline);
}

bool wait_until_answering(std::uint16_t port, Clock::time_point deadline) {
  return poll_until(
      [&] {
        testing::LoopbackConnection connection(port);
        return connection.connected() && !connection.read_all(std::chrono::seconds(5)).empty();
      },
      deadline);
}

std::optional<testing::Figures> synced_write_pairs(const std::filesystem::path& folder, int n) {
  UniqueFd fd(::open((folder / "floor.bin").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return std::nullopt;
  std::array<char, 4096> page{};
  bool failed = false;
  const auto figures = testing::measure(n, [&](int i) {
    for (int t = 0; t < 2; ++t) {
      page[0] = static_cast<char>(i + t);
      const auto offset = static_cast<off_t>(((2 * i + t) % 64) * 4096);
      if (::pwrite(fd.get(), page.data(), page.size(), offset) != static_cast<ssize_t>(page.size()) ||
          ::fdatasync(fd.get()) != 0) {
        failed = true;
      }
    }
  });
  std::error_code ignored;
  std::filesystem::remove(folder / "floor.bin", ignored);
  if (failed) return std::nullopt;
  return figures;
}

}  // namespace kelto::bench
