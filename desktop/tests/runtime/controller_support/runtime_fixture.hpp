#pragma once

// A runtime session of the test runtime under a real controller: a private
// directory, a free loopback port for its backend, the desktop environment
// value, the stand-in services, and readers of what the runtime reported.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelto_core/shared_environment.hpp"
#include "kelto_test_support/temp_dir.hpp"
#include "runtime/controller/lifecycle.hpp"
#include "stand_in_services.hpp"

namespace kelto::testing {

// The test runtime program (built beside the tests).
[[nodiscard]] std::filesystem::path test_runtime_program();

// A port that was free on 127.0.0.1 a moment ago.
[[nodiscard]] std::uint16_t free_loopback_port();

// True once something accepts TCP connections at 127.0.0.1:port.
[[nodiscard]] bool loopback_accepts(std::uint16_t port);
[[nodiscard]] bool wait_until(const std::function<bool()>& condition,
                              std::chrono::milliseconds timeout);

// The facts a test runtime wrote to its report file.
struct RuntimeReport {
  int pid = 0;
  int pgid = 0;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> handoff;
};
[[nodiscard]] std::optional<RuntimeReport> read_runtime_report(const std::filesystem::path& path);
[[nodiscard]] std::optional<RuntimeReport> wait_runtime_report(const std::filesystem::path& path,
                                                               std::chrono::milliseconds timeout);

// The lane answers a test runtime with "probe_lanes" reported: lane name to
// "kind:reason_code" ("none" when no answer came).
[[nodiscard]] std::map<std::string, std::string> lane_answers(const std::filesystem::path& report);

// Whether any process of the group can still run (exited members that
// are not reaped yet do not count).
[[nodiscard]] bool group_exists(int group);

// Standard error into a file until finish() (or the end of the object),
// which gives back what was written.
class StderrCapture {
 public:
  explicit StderrCapture(std::filesystem::path file);
  ~StderrCapture() { (void)finish(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  std::string finish();

 private:
  std::filesystem::path file_;
  int saved_ = -1;
};

class RuntimeFixture {
 public:
  explicit RuntimeFixture(StandInConfig config = {});

  TempDir dir;
  std::uint16_t port;
  std::shared_ptr<SharedEnvironment> env;
  std::shared_ptr<StandInServices> services;
  runtime::controller::RuntimeController controller;

  [[nodiscard]] std::filesystem::path report_path() const { return dir / "report.txt"; }
  [[nodiscard]] std::filesystem::path lock_path() const { return dir / "state" / "runtime.lock"; }
  [[nodiscard]] std::string backend_url() const;

  // A source-mode launch of the test runtime with `behaviour`.
  [[nodiscard]] runtime::controller::RuntimeLaunchSpec spec(std::string behaviour = "") const;
};

}  // namespace kelto::testing
