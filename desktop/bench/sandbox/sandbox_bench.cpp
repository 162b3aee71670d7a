// The start of an agent command in its sandbox: /bin/true under the runner
// with the plan of an "inside" boundary (read-only host, writable workspace,
// private and temporary folders, hidden home entries, protected and pinned
// folders, the seccomp filter), set against a bare fork and exec of
// /bin/true in the same run. Also the sandbox with a proxy-only network
// (until its listener arrived and the command ended), the availability
// check a launch makes, building the launch alone, and the time until the
// command runs (its first output), which leaves out the namespaces' teardown.
//
//   kelto_sandbox_bench [SAMPLES]

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "kelto_bench/floors.hpp"
#include "kelto_bench/table.hpp"
#include "kelto_platform/process.hpp"
#include "kelto_platform/sandbox_runner.hpp"
#include "kelto_test_support/loopback_client.hpp"
#include "kelto_test_support/temp_dir.hpp"

namespace {

namespace bench = kelto::bench;
namespace fs = std::filesystem;
namespace platform = kelto::platform;
using namespace std::chrono_literals;

constexpr double kStartGoal = 3.0;  // times the bare start

bool wait_ok(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs the program to its end. With `running`, the command writes a byte
// and `running` receives the time from the spawn until that byte arrived:
// the start alone, without the teardown of the namespaces at the end.
bool run(const std::string& program, const std::vector<std::string>& args,
         const kelto::Environment& environment, const std::vector<std::pair<int, int>>& fds,
         const std::function<bool()>& while_running = {}, double* running = nullptr) {
  platform::SpawnOptions options;
  options.program = program;
  options.args = args;
  options.environment = environment;
  options.inherited_fds = fds;
  options.stdout_mode = running != nullptr ? platform::Stdio::pipe : platform::Stdio::null;
  const auto start = bench::Clock::now();
  auto child = platform::spawn(options);
  if (!child) return false;
  if (running != nullptr) {
    char byte = 0;
    if (::read(child->stdout_pipe.get(), &byte, 1) != 1) return false;
    *running = bench::milliseconds_since(start);
  }
  const bool during = !while_running || while_running();
  return wait_ok(child->pid) && during;
}

platform::SandboxPlan inside_plan(const fs::path& root) {
  const fs::path home = root / "home";
  const fs::path workspace = home / "project";
  const fs::path private_folder = root / "private";
  for (const auto& folder :
       {workspace / ".git" / "hooks", private_folder, home / ".ssh", home / ".gnupg", home / ".aws",
        home / ".config" / "gcloud", home / ".kube"}) {
    fs::create_directories(folder);
  }
  for (const auto& file :
       {home / ".gitconfig", home / ".netrc", home / ".npmrc", workspace / ".env"}) {
    std::ofstream(file) << "x";
  }
  platform::SandboxPlan plan;
  plan.writable = {workspace, private_folder, "/tmp"};
  plan.read_only = {workspace / ".git" / "hooks", home / ".gitconfig"};
  plan.hidden = {home / ".ssh",  home / ".gnupg", home / ".aws",   home / ".config" / "gcloud",
                 home / ".kube", home / ".netrc", home / ".npmrc", workspace / ".env"};
  plan.pinned = {home, workspace, workspace / ".git"};
  plan.working_directory = workspace;
  plan.environment =
      kelto::Environment::from_entries({"PATH=/usr/bin:/bin", "HOME=" + home.string()});
  return plan;
}

}  // namespace

int main(int argc, char** argv) {
  const int samples = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const platform::SandboxRunner runner(
      platform::SandboxRunnerSettings{.listener_step_program = fs::path(KELTO_SANDBOX_HOST)});
  if (auto available = runner.availability(); !available) {
    std::fprintf(stderr, "no sandbox here (%s): skipped\n",
                 std::string(available.error().code()).c_str());
    return 77;
  }
  kelto::testing::TempDir dir;
  const platform::SandboxPlan plan = inside_plan(dir.path());
  platform::SandboxPlan managed = plan;
  managed.network = platform::SandboxNetwork::managed;
  const auto reserved = kelto::testing::listen_on_loopback();
  if (reserved.fd < 0) return 1;
  kelto::UniqueFd reservation(reserved.fd);
  managed.managed_port = reserved.port;

  std::vector<double> bare_running;
  std::vector<double> sandbox_running;
  auto bare = [&] { return run("/bin/true", {}, plan.environment, {}); };
  auto bare_echo = [&] {
    double ms = 0;
    if (!run("/bin/echo", {}, plan.environment, {}, {}, &ms)) return false;
    bare_running.push_back(ms);
    return true;
  };
  auto sandboxed = [&](const platform::SandboxPlan& which, bool echo = false) {
    auto launch = runner.prepare(which);
    if (!launch) return false;
    std::vector<std::string> args(launch->prefix.begin() + 1, launch->prefix.end());
    args.emplace_back(echo ? "/bin/echo" : "/bin/true");
    kelto::UniqueFd receiver = std::move(launch->listener_receiver);
    const auto fds = launch->inherited_fds();
    std::function<bool()> during;
    if (receiver) {
      during = [&] {
        launch->child_fds.clear();
        return platform::receive_sandbox_listener(receiver.get(), 10s).has_value();
      };
    }
    double ms = 0;
    if (!run(launch->prefix.front(), args, launch->environment, fds, during,
             echo ? &ms : nullptr)) {
      return false;
    }
    if (echo) sandbox_running.push_back(ms);
    return true;
  };
  auto timed = [](const std::function<bool()>& one) -> std::optional<double> {
    const auto start = bench::Clock::now();
    if (!one()) return std::nullopt;
    return bench::milliseconds_since(start);
  };

  // The kinds take turns, after one warm-up each, so a slow moment of the
  // machine falls on all of them alike.
  enum Kind { kBare, kInside, kManaged, kAvailability, kPrepare, kKinds };
  const std::vector<std::function<bool()>> kinds = {
      bare,
      [&] { return sandboxed(plan); },
      [&] { return sandboxed(managed); },
      [&] { return runner.availability().has_value(); },
      [&] { return runner.prepare(plan).has_value(); },
      bare_echo,
      [&] { return sandboxed(plan, true); },
  };
  std::vector<std::vector<double>> times(kinds.size());
  for (int round = -1; round < samples; ++round) {
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      auto ms = timed(kinds[k]);
      if (!ms) {
        std::fprintf(stderr, "sample %zu failed\n", k);
        return 1;
      }
      if (round >= 0) times[k].push_back(*ms);
    }
  }

  std::printf("%d samples per kind\n", samples);
  const double floor = bench::spread(times[kBare]).median;
  const auto report = [&](Kind kind, const char* figure, bool goal) {
    const auto s = bench::spread(times[kind]);
    bench::row(figure, bench::milliseconds(s.median), bench::milliseconds(floor), s.median / floor,
               goal ? bench::at_most(s.median / floor, kStartGoal) : "");
  };
  report(kBare, "start /bin/true, bare fork and exec (p50)", false);
  report(kInside, "start /bin/true in the sandbox, inside plan (p50)", true);
  report(kManaged, "start /bin/true in the sandbox, proxy-only network (p50)", false);
  report(kAvailability, "sandbox availability check (p50)", false);
  report(kPrepare, "sandbox launch built from the plan (p50)", false);
  // The warm-up round's pair is left out as with the others.
  bare_running.erase(bare_running.begin());
  sandbox_running.erase(sandbox_running.begin());
  const double bare_ms = bench::spread(bare_running).median;
  const double sandbox_ms = bench::spread(sandbox_running).median;
  bench::row("spawn until the command's first output, bare (p50)", bench::milliseconds(bare_ms),
             bench::milliseconds(bare_ms), 1.0);
  bench::row("spawn until the command's first output, in the sandbox (p50)",
             bench::milliseconds(sandbox_ms), bench::milliseconds(bare_ms), sandbox_ms / bare_ms);
  return 0;
}
