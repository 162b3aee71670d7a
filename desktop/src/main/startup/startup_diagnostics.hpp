#pragma once

// Start-up diagnostics: a trace of every start-up stage that survives a
// failure before any window exists. Records go to the start-up log as
// fixed-form JSON lines that carry only the attempt identifier and fixed
// words; a failure also prints one line on standard error telling the user
// where to look. Reasons are whitelisted: anything else is replaced by the
// stage's own default code, so no free text, path or secret reaches a record.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kelto_core/result.hpp"

namespace kelto {

enum class StartupStage : std::uint8_t {
  native_launch_owner,
  native_configuration,
  native_setup,
  native_source_admission,
  native_window,
  native_source_runtime,
  native_packaged_runtime,
  native_startup_receipt,
  native_shell_build,
};

namespace startup_diagnostics {

inline constexpr std::string_view kLogFileName = "desktop-launcher.log";
inline constexpr std::string_view kUnavailableAttempt = "unavailable";

[[nodiscard]] std::string_view stage_name(StartupStage stage);
[[nodiscard]] std::string_view default_reason(StartupStage stage);
// Whether the reason is one of the 24 accepted codes (byte for byte).
[[nodiscard]] bool accepted_reason(std::string_view reason);
// The reason when accepted, else the stage's default code.
[[nodiscard]] std::string safe_reason(StartupStage stage, std::string_view reason);

// The attempt kept by install: exactly 32 hexadecimal digits (either case),
// else "unavailable".
[[nodiscard]] std::string normalize_attempt(std::string_view attempt);

// One record line, ended by a line feed. Built by plain formatting: every
// value is the attempt identifier or a fixed word.
[[nodiscard]] std::string format_record(std::uint64_t time, std::string_view attempt,
                                        StartupStage stage, std::string_view status,
                                        std::string_view reason,
                                        std::optional<std::int32_t> exit_code);

// The log path from the logs folder setting (KELTO_LOGS_DIR), the data root
// and the home folder: "~" as the first component expands to the home
// folder (none without it); another value is used as written; without a
// setting the data root's "logs" folder; none without a data root.
[[nodiscard]] std::optional<std::filesystem::path> log_path(
    const std::optional<std::string>& logs_dir, const std::optional<std::filesystem::path>& data_root,
    const std::optional<std::string>& home);

using Append = std::function<Status(const std::filesystem::path&, std::string_view)>;
using Clock = std::function<std::chrono::system_clock::time_point()>;

struct StartupDiagnostics {
  std::string attempt;
  std::optional<std::filesystem::path> log_path;
  Append append;
  Clock clock;

  // The single writer of records. Without a log path: "startup_log_not_found"
  // and nothing written. Writes the reason as given: callers pass a
  // whitelisted code or "none".
  [[nodiscard]] Status write_with_exit(StartupStage stage, std::string_view status,
                                       std::string_view reason,
                                       std::optional<std::int32_t> exit_code) const;
};

// The diagnostics and the failure flag. The process has one (process());
// tests make their own.
class Recorder {
 public:
  struct Hooks {
    Clock clock;                                   // default: the system clock
    std::function<void(std::string_view)> stderr;  // default: one write to fd 2
  };
  Recorder();
  explicit Recorder(Hooks hooks);

  // Sets the diagnostics when not set yet (the first call wins), then writes
  // the "starting" record of native_configuration unless a failure has been
  // recorded. Write errors are ignored.
  void install(std::optional<std::filesystem::path> log_path, std::string_view attempt,
               Append append);
  [[nodiscard]] const StartupDiagnostics* installed() const;

  // A "starting" record for the stage, only while no failure is recorded.
  void starting(StartupStage stage);
  // The "ready" record of native_startup_receipt, only while no failure is
  // recorded.
  void ready();
  // Records a failed stage: sets the failure flag, writes the record with
  // the whitelisted code and prints the line on standard error. Returns the
  // recorded code.
  std::string failure(StartupStage stage, std::string_view reason);
  // The development runtime's child ended before its backend was ready;
  // written whenever diagnostics are installed, failure or not.
  void child_exited(std::optional<std::int32_t> exit_code);

 private:
  Hooks hooks_;
  std::once_flag once_;
  std::unique_ptr<StartupDiagnostics> storage_;
  std::atomic<const StartupDiagnostics*> diagnostics_{nullptr};
  std::atomic<bool> failed_{false};
};

[[nodiscard]] Recorder& process();

}  // namespace startup_diagnostics
}  // namespace kelto
