#pragma once

// A desktop brought up in-process on the headless shell, the way process
// entry and start-up bring up the real one: its own start-up recorder and
// log, a private home folder, every subsystem its stand-in (any of which a
// test may replace), the real generated context (which a test may edit).

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelto_core/json.hpp"
#include "kelto_platform/headless_shell.hpp"
#include "kelto_test_support/temp_dir.hpp"
#include "main/entry/desktop.hpp"
#include "main/startup/startup.hpp"

namespace kelto::test {

inline constexpr std::string_view kPage = "kelto-app://localhost/index.html";
inline constexpr std::string_view kAttempt = "0123456789abcdef0123456789abcdef";

struct HarnessOptions {
  std::vector<std::pair<std::string, std::string>> env = {};
  bool development = false;
  std::function<void(shell::AppContext&)> edit_context = {};
  std::function<void(Subsystems&)> edit_subsystems = {};
  // The runtime subsystem in place of the stand-in, made with the
  // harness's recorder and standard-error sink.
  std::function<std::shared_ptr<RuntimeSubsystem>(startup_diagnostics::Recorder&,
                                                  std::function<void(std::string_view)>)>
      runtime = {};
  // Where the shell resolves its resources (none: the resolver fails).
  std::filesystem::path resource_dir = {};
  std::function<void(DesktopOptions&)> edit_options = {};
  std::vector<std::string> args = {};
  bool finish_loads = true;
  bool start = true;
  bool install_diagnostics = true;
};

class Harness {
 public:
  explicit Harness(HarnessOptions options = {});
  ~Harness();

  [[nodiscard]] Desktop& desktop() { return *desktop_; }
  [[nodiscard]] const std::shared_ptr<Desktop>& desktop_ptr() { return desktop_; }
  [[nodiscard]] shell::HeadlessShell& shell() { return *shell_; }
  [[nodiscard]] startup_diagnostics::Recorder& recorder() { return *recorder_; }
  [[nodiscard]] const std::filesystem::path& root() const { return dir_.path(); }
  [[nodiscard]] std::filesystem::path home() const { return dir_ / "home"; }
  // The packaged desktop's default state and configuration folders below home.
  [[nodiscard]] std::filesystem::path state_dir() const { return home() / ".local" / "state" / "kelto"; }
  [[nodiscard]] std::filesystem::path config_dir() const { return home() / ".config" / "kelto"; }
  [[nodiscard]] std::filesystem::path log_path() const { return dir_ / "logs" / "desktop-launcher.log"; }
  [[nodiscard]] std::string log_text() const;
  // The log's records as (stage, status, reason) triples.
  [[nodiscard]] std::vector<std::string> log_records() const;
  [[nodiscard]] std::vector<std::string> stderr_lines() const;
  [[nodiscard]] std::optional<int> exited_with() const { return exit_now_; }

  // A call from the page of a web view, pumped until answered.
  shell::HeadlessShell::Answer call(std::string_view label, std::string_view command,
                                    json::Value payload = json::Value(json::Object{}),
                                    std::string_view page = kPage);

 private:
  testing::TempDir dir_;
  std::unique_ptr<startup_diagnostics::Recorder> recorder_;
  mutable std::mutex mutex_;
  std::vector<std::string> stderr_;
  std::optional<int> exit_now_;
  std::shared_ptr<Desktop> desktop_;
  std::shared_ptr<shell::HeadlessShell> shell_;
};

// An object of the given members, for payloads.
json::Value object(std::initializer_list<std::pair<const char*, json::Value>> members);
json::Value parse(std::string_view text);

}  // namespace kelto::test
