#include "runtime/channel/families/managed/validation.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "kelto_core/secret.hpp"
#include "kelto_core/text.hpp"
#include "kelto_core/utf8.hpp"
#include "runtime/channel/utility/loopback_url.hpp"
#include "runtime/channel/families/managed/ports.hpp"
#include "runtime/channel/families/managed/process_logs.hpp"

namespace kelto::runtime_control::managed::validation {

namespace {

constexpr std::string_view kExecutable = "managed_stt_executable_invalid";
constexpr std::string_view kArguments = "managed_stt_arguments_invalid";
constexpr std::string_view kEnvironment = "managed_stt_environment_invalid";
constexpr std::string_view kEndpoint = "managed_stt_endpoint_invalid";
constexpr std::string_view kGpuDevice = "managed_stt_gpu_device_invalid";
constexpr std::string_view kLogPath = "managed_stt_log_path_invalid";

constexpr std::array<std::string_view, 8> kSensitiveWords = {
    "TOKEN", "SECRET", "PASSWORD", "PRIVATE_KEY", "API_KEY", "CREDENTIAL", "ENROLLMENT", "AUTH"};

constexpr std::array<std::string_view, 4> kForbiddenPrefixes = {
    "KELTO_RUNTIME_INFERENCE_", "KELTO_RUNTIME_SCRIPT_", "KELTO_CONNECTOR_WIDGET_", "KELTO_PERSON_"};

constexpr std::array<std::string_view, 3> kBackendPlain = {
    "KELTO_GOOGLE_MCP_EXTERNAL_OAUTH21", "KELTO_GOOGLE_OAUTH_BROKER_URL", "KELTO_GOOGLE_OAUTH_MODE"};
constexpr std::array<std::string_view, 3> kEdgePlain = {
    "KELTO_RUNTIME_POLICY_ENDPOINT", "KELTO_RUNTIME_POLICY_TOKEN", "KELTO_RUNTIME_POLICY_SESSION_ID"};
constexpr std::array<std::string_view, 6> kGooglePlain = {
    "GOOGLE_OAUTH_CLIENT_ID",   "MCP_ENABLE_OAUTH21",  "EXTERNAL_OAUTH21_PROVIDER", "KELTO_GOOGLE_MCP_MANAGED",
    "KELTO_GOOGLE_OAUTH_PUBLIC_CLIENT_ONLY", "KELTO_GOOGLE_OAUTH_SECURITY_MODE"};

constexpr std::array<std::string_view, 27> kBackendSecrets = {
    "KELTO_VAULT_TOKEN",
    "KELTO_LOCAL_API_TOKEN",
    "VITE_KELTO_LOCAL_API_TOKEN",
    "KELTO_GATEWAY_ACCESS_TOKEN",
    "VITE_KELTO_GATEWAY_ACCESS_TOKEN",
    "KELTO_LOCAL_API_SERVICE_TOKENS",
    "KELTO_LOCAL_API_NOTIFICATION_SERVICE_TOKEN",
    "KELTO_CONNECTOR_WIDGET_NATIVE_ENDPOINT",
    "KELTO_CONNECTOR_WIDGET_NATIVE_TOKEN",
    "KELTO_RUNTIME_POLICY_ENDPOINT",
    "KELTO_RUNTIME_POLICY_TOKEN",
    "KELTO_RUNTIME_POLICY_SESSION_ID",
    "KELTO_RUNTIME_CODE_ENDPOINT",
    "KELTO_RUNTIME_CODE_TOKEN",
    "KELTO_RUNTIME_CODE_SESSION_ID",
    "KELTO_RUNTIME_VIEWER_ENDPOINT",
    "KELTO_RUNTIME_VIEWER_TOKEN",
    "KELTO_RUNTIME_VIEWER_SESSION_ID",
    "KELTO_RUNTIME_BROWSER_ENDPOINT",
    "KELTO_RUNTIME_BROWSER_TOKEN",
    "KELTO_RUNTIME_BROWSER_SESSION_ID",
    "KELTO_RUNTIME_TERMINAL_ENDPOINT",
    "KELTO_RUNTIME_TERMINAL_TOKEN",
    "KELTO_RUNTIME_TERMINAL_SESSION_ID",
    "KELTO_RUNTIME_VAULT_BOOTSTRAP_ENDPOINT",
    "KELTO_RUNTIME_VAULT_BOOTSTRAP_TOKEN",
    "KELTO_RUNTIME_VAULT_BOOTSTRAP_SESSION_ID",
};
constexpr std::array<std::string_view, 5> kEdgeSecrets = {
    "KELTO_LOCAL_API_TOKEN", "KELTO_LOCAL_API_SERVICE_TOKEN", "KELTO_LOCAL_API_SERVICE_IDENTITY",
    "KELTO_MOBILE_ACCESS_TOKEN_SIGNING_KEY", "KELTO_LOCAL_API_NOTIFICATION_SERVICE_TOKEN"};
constexpr std::array<std::string_view, 3> kWorkerSecrets = {
    "KELTO_LOCAL_API_SERVICE_TOKEN", "KELTO_LOCAL_API_SERVICE_IDENTITY", "KELTO_LOCAL_API_MEMORY_SERVICE_TOKEN"};
constexpr std::array<std::string_view, 1> kGoogleSecrets = {"FASTMCP_SERVER_AUTH_GOOGLE_JWT_SIGNING_KEY"};

constexpr std::array<std::string_view, 31> kParentAllowList = {
    "TZ",           "TMP",           "HOME",           "LANG",           "PATH",          "TEMP",
    "USER",         "LC_ALL",        "TMPDIR",         "WINDIR",         "APPDATA",       "COMSPEC",
    "LOGNAME",      "PATHEXT",       "LC_CTYPE",       "NO_PROXY",       "HTTP_PROXY",    "SYSTEMROOT",
    "HTTPS_PROXY",  "PROGRAMDATA",   "SYSTEMDRIVE",    "USERPROFILE",    "LOCALAPPDATA",  "PROGRAMFILES",
    "SSL_CERT_DIR", "SSL_CERT_FILE", "CURL_CA_BUNDLE", "LD_LIBRARY_PATH", "DYLD_LIBRARY_PATH",
    "PROGRAMFILES(X86)", "REQUESTS_CA_BUNDLE"};

constexpr std::string_view kWidgetEndpoint = "KELTO_CONNECTOR_WIDGET_NATIVE_ENDPOINT";
constexpr std::string_view kWidgetToken = "KELTO_CONNECTOR_WIDGET_NATIVE_TOKEN";

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

bool listed(std::span<const std::string_view> list, std::string_view name) {
  for (auto entry : list) {
    if (entry == name) return true;
  }
  return false;
}

bool plain_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

Status check_executable(std::string_view executable) {
  if (has_nul(executable) || trim(executable).empty()) return fail(kExecutable);
  std::filesystem::path path{std::string(executable)};
  if (!path.is_absolute()) return fail(kExecutable);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(kExecutable);
  return ok();
}

Status check_environment(const StringMap& env, std::span<const std::string_view> allow_list) {
  if (env.size() > 96) return fail(kEnvironment);
  for (const auto& [name, value] : env) {
    if (!plain_name(name)) return fail(kEnvironment);
    const std::string upper_name = text::ascii_upper(name);
    for (auto prefix : kForbiddenPrefixes) {
      if (std::string_view(upper_name).starts_with(prefix)) return fail(kEnvironment);
    }
    if (value.size() > 16'384 || has_nul(value)) return fail(kEnvironment);
    if (is_sensitive_name(name)) {
      if (!listed(allow_list, name)) return fail(kEnvironment);
    }
  }
  return ok();
}

bool device_accepted(std::string_view device) {
  return device == "mps" || device == "metal" || device == "vulkan:0" ||
         (device.size() >= 4 && device.starts_with("cuda"));
}

Status check_log_path(std::string_view log_path, const std::optional<std::filesystem::path>& logs_root) {
  if (log_path.size() > 1024 || trim(log_path).empty() || has_nul(log_path)) return fail(kLogPath);
  std::filesystem::path path{std::string(log_path)};
  if (!path.is_absolute()) return fail(kLogPath);
  if (logs_root && !process_logs::confined_to(path, *logs_root)) return fail(kLogPath);
  return ok();
}

Status check_names(const SecretStringMap& secret_env, std::span<const std::string_view> names) {
  for (const auto& [name, value] : secret_env) {
    if (!listed(names, name)) return fail(kEnvironment);
    if (value.empty() || value.size() > 16'384 || has_nul(value.reveal())) return fail(kEnvironment);
  }
  return ok();
}

bool present(const SecretStringMap& secret_env, std::string_view name) {
  return secret_env.find(std::string(name)) != secret_env.end();
}

bool equals(const SecretStringMap& secret_env, std::string_view name, std::string_view expected) {
  auto it = secret_env.find(std::string(name));
  return it != secret_env.end() && it->second.reveal() == expected;
}

bool connects_within(const sockaddr* address, socklen_t length, int family) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  UniqueFd socket(fd);
  if (::connect(fd, address, length) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd pfd{fd, POLLOUT, 0};
  int ready = 0;
  do {
    ready = ::poll(&pfd, 1, 150);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  int error = 0;
  socklen_t error_length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_length) != 0) return false;
  return error == 0;
}

}  // namespace

bool is_sensitive_name(std::string_view name) noexcept {
  const std::string upper_name = text::ascii_upper(name);
  for (auto word : kSensitiveWords) {
    if (upper_name.find(word) != std::string::npos) return true;
  }
  return false;
}

std::span<const std::string_view> plain_allow_list(ServiceKind kind) noexcept {
  switch (kind) {
    case ServiceKind::backend: return kBackendPlain;
    case ServiceKind::gateway_edge: return kEdgePlain;
    case ServiceKind::google_mcp: return kGooglePlain;
    default: return {};
  }
}

std::optional<std::uint16_t> loopback_endpoint_port(std::string_view endpoint) {
  auto url = loopback_url::parse(endpoint);
  if (!url || url->scheme != "http" || !url->port) return std::nullopt;
  if (url->host != "127.0.0.1" && url->host != "localhost" && !url->ipv6_loopback()) return std::nullopt;
  return url->port;
}

Status validate_start_request_with_allowlist(const StartRequestShape& request, bool check_gpu_device,
                                             std::span<const std::string_view> allow_list,
                                             const std::optional<std::filesystem::path>& logs_root) {
  KELTO_TRY_STATUS(check_executable(request.executable));
  if (request.args.size() > 64) return fail(kArguments);
  for (const auto& arg : request.args) {
    if (arg.empty() || arg.size() > 4'096 || has_nul(arg)) return fail(kArguments);
  }
  KELTO_TRY_STATUS(check_environment(request.env, allow_list));
  if (!loopback_endpoint_port(request.endpoint)) return fail(kEndpoint);
  if (check_gpu_device && !device_accepted(request.gpu_device)) return fail(kGpuDevice);
  return check_log_path(request.log_path, logs_root);
}

Status validate_secret_environment(ServiceKind kind, const SecretStringMap& secret_env) {
  switch (kind) {
    case ServiceKind::backend: return check_names(secret_env, kBackendSecrets);
    case ServiceKind::gateway_edge:
      KELTO_TRY_STATUS(check_names(secret_env, kEdgeSecrets));
      if (!equals(secret_env, "KELTO_LOCAL_API_SERVICE_IDENTITY", "wake_up") ||
          !present(secret_env, "KELTO_LOCAL_API_SERVICE_TOKEN") || !present(secret_env, "KELTO_LOCAL_API_TOKEN") ||
          !present(secret_env, "KELTO_MOBILE_ACCESS_TOKEN_SIGNING_KEY")) {
        return fail(kEnvironment);
      }
      return ok();
    case ServiceKind::gateway_worker:
      KELTO_TRY_STATUS(check_names(secret_env, kWorkerSecrets));
      if (!equals(secret_env, "KELTO_LOCAL_API_SERVICE_IDENTITY", "telegram") ||
          !present(secret_env, "KELTO_LOCAL_API_SERVICE_TOKEN") ||
          !present(secret_env, "KELTO_LOCAL_API_MEMORY_SERVICE_TOKEN")) {
        return fail(kEnvironment);
      }
      return ok();
    case ServiceKind::google_mcp:
      KELTO_TRY_STATUS(check_names(secret_env, kGoogleSecrets));
      if (secret_env.size() != 1) return fail(kEnvironment);
      return ok();
    default:
      return secret_env.empty() ? ok() : fail(kEnvironment);
  }
}

bool endpoint_is_occupied(std::string_view endpoint) {
  auto url = loopback_url::parse(endpoint);
  if (!url || url->scheme != "http" || !url->port) return true;
  if (url->ipv6_loopback()) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(*url->port);
    address.sin6_addr = in6addr_loopback;
    return connects_within(reinterpret_cast<const sockaddr*>(&address), sizeof address, AF_INET6);
  }
  if (url->host != "127.0.0.1" && url->host != "localhost") return true;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(*url->port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connects_within(reinterpret_cast<const sockaddr*>(&address), sizeof address, AF_INET);
}

std::vector<std::pair<std::string, std::string>> safe_parent_environment(const Environment& desktop) {
  std::vector<std::pair<std::string, std::string>> kept;
  for (const auto& [name, value] : desktop.entries()) {
    // Entries that are not text can be neither compared nor passed on.
    if (!utf8::valid(name) || !utf8::valid(value)) continue;
    if (!listed(kParentAllowList, text::ascii_upper(name)) || is_sensitive_name(name)) continue;
    kept.emplace_back(name, value);
  }
  return kept;
}

Result<std::optional<std::string>> validate_connector_widget_source_handoff(
    const SessionContext& session, ConnectorWidgetRecipients& widgets, ServiceKind kind,
    const SecretStringMap& secret_env, std::string_view executable, std::span<const std::string> args,
    const StringMap& env, std::string_view endpoint) {
  auto endpoint_entry = secret_env.find(std::string(kWidgetEndpoint));
  auto token_entry = secret_env.find(std::string(kWidgetToken));
  if (endpoint_entry == secret_env.end() && token_entry == secret_env.end()) return std::optional<std::string>{};
  auto record = widgets.issued_handoff();
  if (!record || kind != ServiceKind::backend || endpoint_entry == secret_env.end() ||
      token_entry == secret_env.end() || session.stopped() ||
      record->session_id != session.session_id || endpoint_entry->second.reveal() != record->endpoint ||
      !constant_time_equal(token_entry->second.reveal(), record->token.reveal())) {
    return fail(kEnvironment);
  }
  auto recipient = widgets.validate_recipient(executable, args, env, endpoint);
  if (!recipient) return fail(kEnvironment);
  return std::optional<std::string>(std::move(*recipient));
}

}  // namespace kelto::runtime_control::managed::validation
