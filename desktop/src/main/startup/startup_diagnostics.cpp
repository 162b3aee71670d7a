#include "main/startup/startup_diagnostics.hpp"

#include <unistd.h>

#include <array>

#include "kelto_core/files.hpp"

namespace kelto {
namespace startup_diagnostics {

namespace {

struct StageRow {
  std::string_view name;
  std::string_view default_reason;
};

constexpr std::array<StageRow, 9> kStages = {{
    {"native_launch_owner", "source_launch_owner_unavailable"},
    {"native_configuration", "native_configuration_failed"},
    {"native_setup", "native_setup_failed"},
    {"native_source_admission", "native_setup_failed"},
    {"native_window", "native_window_failed"},
    {"native_source_runtime", "native_source_runtime_failed"},
    {"native_packaged_runtime", "native_packaged_runtime_failed"},
    {"native_startup_receipt", "source_launch_status_unavailable"},
    {"native_shell_build", "native_shell_build_failed"},
}};

constexpr std::array<std::string_view, 24> kAccepted = {
    "source_launch_status_unavailable",
    "source_frontend_session_unavailable",
    "source_launch_owner_unavailable",
    "source_runtime_data_root_unavailable",
    "source_desktop_instance_lock_unavailable",
    "source_desktop_instance_already_running",
    "runtime_control_unavailable",
    "runtime_backend_endpoint_invalid",
    "runtime_child_exited_before_backend_ready",
    "runtime_backend_ready_timeout",
    "vault_bootstrap_item_invalid",
    "vault_bootstrap_material_invalid",
    "vault_bootstrap_access_denied",
    "vault_bootstrap_store_locked",
    "vault_bootstrap_store_unavailable",
    "vault_bootstrap_migration_denied",
    "vault_bootstrap_migration_failed",
    "vault_bootstrap_verification_failed",
    "native_configuration_failed",
    "native_setup_failed",
    "native_window_failed",
    "native_source_runtime_failed",
    "native_packaged_runtime_failed",
    "native_shell_build_failed",
};

constexpr std::string_view kLogWritten =
    "Review desktop-launcher.log in this app's local logs, then repair this stage and reopen KELTO.";
constexpr std::string_view kLogUnavailable =
    "Local startup log unavailable; keep this message, repair this stage and reopen KELTO.";

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// An unwritable standard error is ignored.
void write_stderr(std::string_view line) { (void)files::write_all(STDERR_FILENO, line); }

std::uint64_t seconds_since_epoch(const Clock& clock) {
  auto now = clock ? clock() : std::chrono::system_clock::now();
  auto since = now.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace

std::string_view stage_name(StartupStage stage) {
  return kStages[static_cast<std::size_t>(stage)].name;
}

std::string_view default_reason(StartupStage stage) {
  return kStages[static_cast<std::size_t>(stage)].default_reason;
}

bool accepted_reason(std::string_view reason) {
  for (auto code : kAccepted) {
    if (code == reason) return true;
  }
  return false;
}

std::string safe_reason(StartupStage stage, std::string_view reason) {
  return std::string(accepted_reason(reason) ? reason : default_reason(stage));
}

std::string normalize_attempt(std::string_view attempt) {
  if (attempt.size() != 32) return std::string(kUnavailableAttempt);
  for (char c : attempt) {
    if (!is_hex(c)) return std::string(kUnavailableAttempt);
  }
  return std::string(attempt);
}

std::string format_record(std::uint64_t time, std::string_view attempt, StartupStage stage,
                          std::string_view status, std::string_view reason,
                          std::optional<std::int32_t> exit_code) {
  std::string line = "{\"version\":1,\"time\":";
  line += std::to_string(time);
  line += ",\"attempt\":\"";
  line += attempt;
  line += "\",\"stage\":\"";
  line += stage_name(stage);
  line += "\",\"status\":\"";
  line += status;
  line += "\",\"reason_code\":\"";
  line += reason;
  line += "\"";
  if (exit_code) {
    line += ",\"exit_code\":";
    line += std::to_string(*exit_code);
  }
  line += "}\n";
  return line;
}

std::optional<std::filesystem::path> log_path(const std::optional<std::string>& logs_dir,
                                              const std::optional<std::filesystem::path>& data_root,
                                              const std::optional<std::string>& home) {
  std::optional<std::filesystem::path> folder;
  if (logs_dir) {
    std::filesystem::path value(*logs_dir);
    auto first = value.begin();
    if (first != value.end() && first->native() == "~") {
      if (!home) return std::nullopt;
      std::filesystem::path expanded(*home);
      for (auto it = std::next(first); it != value.end(); ++it) {
        if (!it->empty()) expanded /= *it;
      }
      folder = expanded;
    } else {
      folder = value;
    }
  } else if (data_root) {
    folder = *data_root / "logs";
  } else {
    return std::nullopt;
  }
  return *folder / kLogFileName;
}

Status StartupDiagnostics::write_with_exit(StartupStage stage, std::string_view status,
                                           std::string_view reason,
                                           std::optional<std::int32_t> exit_code) const {
  if (!log_path) return fail("startup_log_not_found");
  auto line = format_record(seconds_since_epoch(clock), attempt, stage, status, reason, exit_code);
  if (!append) return fail("startup_log_io_failed");
  return append(*log_path, line);
}

Recorder::Recorder() : Recorder(Hooks{}) {}

Recorder::Recorder(Hooks hooks) : hooks_(std::move(hooks)) {
  if (!hooks_.stderr) hooks_.stderr = &write_stderr;
}

void Recorder::install(std::optional<std::filesystem::path> log_path, std::string_view attempt,
                       Append append) {
  std::call_once(once_, [&] {
    storage_ = std::make_unique<StartupDiagnostics>(StartupDiagnostics{
        normalize_attempt(attempt), std::move(log_path), std::move(append), hooks_.clock});
    diagnostics_.store(storage_.get(), std::memory_order_release);
  });
  if (!failed_.load(std::memory_order_relaxed)) {
    if (const auto* d = installed()) {
      (void)d->write_with_exit(StartupStage::native_configuration, "starting", "none", std::nullopt);
    }
  }
}

const StartupDiagnostics* Recorder::installed() const {
  return diagnostics_.load(std::memory_order_acquire);
}

void Recorder::starting(StartupStage stage) {
  if (failed_.load(std::memory_order_relaxed)) return;
  if (const auto* d = installed()) (void)d->write_with_exit(stage, "starting", "none", std::nullopt);
}

void Recorder::ready() {
  if (failed_.load(std::memory_order_relaxed)) return;
  if (const auto* d = installed()) {
    (void)d->write_with_exit(StartupStage::native_startup_receipt, "ready", "none", std::nullopt);
  }
}

std::string Recorder::failure(StartupStage stage, std::string_view reason) {
  failed_.store(true, std::memory_order_relaxed);
  std::string code = safe_reason(stage, reason);
  bool written = false;
  if (const auto* d = installed()) {
    written = d->write_with_exit(stage, "failed", code, std::nullopt).has_value();
  }
  std::string line = "Desktop startup failed: stage=";
  line += stage_name(stage);
  line += " reason_code=";
  line += code;
  line += ". ";
  line += written ? kLogWritten : kLogUnavailable;
  line += "\n";
  hooks_.stderr(line);
  return code;
}

void Recorder::child_exited(std::optional<std::int32_t> exit_code) {
  if (const auto* d = installed()) {
    (void)d->write_with_exit(StartupStage::native_startup_receipt, "child_exited",
                             "runtime_child_exited_before_backend_ready", exit_code);
  }
}

Recorder& process() {
  static Recorder recorder;
  return recorder;
}

}  // namespace startup_diagnostics
}  // namespace kelto
