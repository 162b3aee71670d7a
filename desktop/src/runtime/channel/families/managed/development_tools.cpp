#include "runtime/channel/families/managed/development_tools.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "kelto_core/unique_fd.hpp"
#include "kelto_platform/process.hpp"

namespace kelto::runtime_control::managed::development_tools {

namespace {

namespace fs = std::filesystem;

// Reads both streams until each ends; false when the deadline passed or a
// stream said more than the limit.
bool drain(platform::SpawnedChild& child, ToolOutput& output, const RunLimits& limits) {
  const auto deadline = std::chrono::steady_clock::now() + limits.deadline;
  std::array<UniqueFd*, 2> streams = {&child.stdout_pipe, &child.stderr_pipe};
  std::array<std::string*, 2> sinks = {&output.standard_output, &output.standard_error};
  std::array<char, 65536> buffer{};
  while (streams[0]->valid() || streams[1]->valid()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    std::array<pollfd, 2> fds{};
    std::array<std::size_t, 2> which{};
    nfds_t count = 0;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if (!streams[i]->valid()) continue;
      which[count] = i;
      fds[count++] = pollfd{streams[i]->get(), POLLIN, 0};
    }
    if (::poll(fds.data(), count, static_cast<int>(left.count())) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (nfds_t k = 0; k < count; ++k) {
      if (fds[k].revents == 0) continue;
      const ssize_t n = ::read(fds[k].fd, buffer.data(), buffer.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        streams[which[k]]->reset();
        continue;
      }
      auto& sink = *sinks[which[k]];
      if (sink.size() + static_cast<std::size_t>(n) > limits.max_output) return false;
      sink.append(buffer.data(), static_cast<std::size_t>(n));
    }
  }
  return true;
}

class ProcessTools final : public DevelopmentTools {
 public:
  Result<ToolOutput> run(const fs::path& program, const std::vector<std::string>& args) override {
    return run_captured(program, args, Environment{});
  }
};

}  // namespace

Result<ToolOutput> run_captured(const fs::path& program, const std::vector<std::string>& args,
                                const Environment& environment, const RunLimits& limits) {
  std::error_code ec;
  if (!fs::is_regular_file(program, ec)) return fail(kUnavailable);
  platform::SpawnOptions options;
  options.program = program;
  options.args = args;
  options.environment = environment;
  options.stdin_mode = platform::Stdio::null;
  options.stdout_mode = platform::Stdio::pipe;
  options.stderr_mode = platform::Stdio::pipe;
  auto child = platform::spawn(options);
  if (!child) return fail(kUnavailable);
  ToolOutput output;
  const bool complete = drain(*child, output, limits);
  // The program leads a group of its own: whatever it started goes with it.
  if (!complete) ::kill(-child->pid, SIGKILL);
  int status = 0;
  while (::waitpid(child->pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(kUnavailable);
  }
  if (!complete) return fail(kUnavailable);
  output.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

std::shared_ptr<DevelopmentTools> make_development_tools() { return std::make_shared<ProcessTools>(); }

}  // namespace kelto::runtime_control::managed::development_tools
