#pragma once

// The two diagnostics commands of the main window: open the folder that
// holds the start-up log, and a small record of installation facts for a
// support request. Neither writes to the log.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kelto_core/env.hpp"
#include "kelto_core/record.hpp"
#include "kelto_core/result.hpp"
#include "main/startup/startup_diagnostics.hpp"

namespace kelto::startup_diagnostics_commands {

struct CopyDiagnosticsFacts {
  std::optional<std::string> app_version;
  std::string channel;
  std::string os_family;
  std::optional<std::string> os_version;
  std::string architecture;
  std::string launch_mode;
  std::string installation;
  std::optional<std::string> attempt;
  static constexpr auto keys = json::keys(
      json::nullable("appVersion", &CopyDiagnosticsFacts::app_version),
      json::required("channel", &CopyDiagnosticsFacts::channel),
      json::required("osFamily", &CopyDiagnosticsFacts::os_family),
      json::nullable("osVersion", &CopyDiagnosticsFacts::os_version),
      json::required("architecture", &CopyDiagnosticsFacts::architecture),
      json::required("launchMode", &CopyDiagnosticsFacts::launch_mode),
      json::required("installation", &CopyDiagnosticsFacts::installation),
      json::nullable("attempt", &CopyDiagnosticsFacts::attempt));
};

struct OpenLogsAnswer {
  bool opened = false;
  std::optional<std::string> location;
  static constexpr auto keys = json::keys(json::required("opened", &OpenLogsAnswer::opened),
                                          json::nullable("location", &OpenLogsAnswer::location));
};

// The version text only when 1 to 64 bytes of ASCII letters, digits, "."
// and "-", beginning with a digit.
[[nodiscard]] std::optional<std::string> app_version(std::string_view version);

// The operating system's product version as queried (at most 64 bytes),
// reduced to at most four dot-separated digit runs of up to 6 digits.
[[nodiscard]] std::optional<std::string> reduce_os_version(const std::optional<std::string>& raw);

// The product version of the running system: on Linux the VERSION_ID of
// the os-release file, standing in for the macOS product version.
[[nodiscard]] std::optional<std::string> query_os_product_version();

struct FactsInput {
  std::string_view version;
  bool development = false;
  const Environment* env = nullptr;
  const startup_diagnostics::StartupDiagnostics* diagnostics = nullptr;
  std::optional<std::string> os_product_version;
};

[[nodiscard]] Result<CopyDiagnosticsFacts> copy_diagnostics_facts(std::string_view label,
                                                                  const FactsInput& input);

// Asks the opener to open the folder, without waiting; answers whether the
// request could be made.
using OpenFolder = std::function<bool(const std::filesystem::path&)>;

[[nodiscard]] Result<OpenLogsAnswer> open_logs_folder(
    std::string_view label, const startup_diagnostics::StartupDiagnostics* diagnostics,
    const OpenFolder& open_folder);

// Text with invalid UTF-8 sequences replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

}  // namespace kelto::startup_diagnostics_commands
