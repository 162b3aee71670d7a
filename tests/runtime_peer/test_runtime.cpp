// A small runtime of our own, launched by the tests and benchmarks in place
// of the real local runtime. It does what crosses the boundary between the
// desktop and a runtime: it reads the secret hand-off from its standard
// input when KELTO_SECRET_HANDOFF announces one, serves KELTO_BACKEND_URL on
// loopback, and reports what it received. KELTO_TEST_RUNTIME_BEHAVIOUR (a
// comma-separated list) makes it misbehave on purpose:
//   exit=N           exit with code N once started (after delay_ms)
//   delay_ms=N       wait N ms before exiting or serving
//   ignore_term      ignore SIGTERM
//   fork_member      fork a member of its process group that ignores
//                    SIGTERM and outlives the root until killed
//   no_serve         never listen on the backend address
//   probe_lanes      before reporting, make one authenticated request on
//                    every lane of the control channel, with the endpoint
//                    and session of its KELTO_RUNTIME_<LANE>_* variables and
//                    the lane token from the hand-off (or the environment),
//                    and one request with the control token on the browser
//                    lane
// With KELTO_DESKTOP_REMOVAL_REQUEST_PATH and KELTO_DESKTOP_REMOVAL_RESULT_PATH
// it runs as the runtime's removal mode instead: it appends the request to
// the file KELTO_TEST_RUNTIME_REMOVAL_LOG names, and writes a result with
// the items "vault-data" and "system-keychain". The removal step deletes
// KELTO_VAULT_ROOT when secrets are to go ("deleted", or "missing" when it
// was not there; "kept" otherwise). Behaviour items of the removal mode:
//   removal_blocked      the preview names a blocker
//   removal_vault_kept   the removal keeps the vault data
//   removal_no_result    no result file
//   removal_link         the result file is a symbolic link to a valid one
//   removal_large        the result file is 2,097,153 bytes
//   removal_bad_schema   the result's schema_version is 2
//   removal_hang         never exits
//   removal_exit_nonzero exits with 3 after writing a valid result
// KELTO_TEST_RUNTIME_REPORT names a file that receives, once the hand-off is
// read, one line per fact: "pid N", "pgid N", "arg X", "env NAME=VALUE",
// "handoff NAME=VALUE", per probe "lane NAME=KIND:REASON_CODE" (the
// answer's "kind" and "reason_code", empty when absent; "none" when no
// answer came), and per secret-store step "store NAME=VALUE" (the secrets it
// used among them, so that a test can look for them elsewhere). The round
// seeds the store from KELTO_TEST_SECRET_STORE_SEED_FILE when given, and
// reads back the record at KELTO_TEST_SECRET_STORE_READ after the
// activation; the store logs into KELTO_TEST_SECRET_STORE_LOG_DIR when
// given. It is never shipped as the runtime.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kelto_core/json.hpp"
#include "kelto_platform/socket_io.hpp"

extern char** environ;

namespace {

struct Behaviour {
  std::optional<int> exit_code;
  int delay_ms = 0;
  bool ignore_term = false;
  bool fork_member = false;
  bool serve = true;
  bool probe_lanes = false;
  bool secret_store = false;
};

int number(std::string_view text) {
  int value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

Behaviour read_behaviour() {
  Behaviour b;
  const char* text = std::getenv("KELTO_TEST_RUNTIME_BEHAVIOUR");
  std::string_view rest = text ? text : "";
  while (!rest.empty()) {
    auto comma = rest.find(',');
    auto item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (item.starts_with("exit=")) b.exit_code = number(item.substr(5));
    if (item.starts_with("delay_ms=")) b.delay_ms = number(item.substr(9));
    if (item == "ignore_term") b.ignore_term = true;
    if (item == "fork_member") b.fork_member = true;
    if (item == "no_serve") b.serve = false;
    if (item == "probe_lanes") b.probe_lanes = true;
    if (item == "secret_store") b.secret_store = true;
  }
  return b;
}

// The JSON object on stdin, as (name, value) pairs; exits with 3 when the
// hand-off is announced but unreadable.
std::vector<std::pair<std::string, std::string>> read_handoff() {
  std::vector<std::pair<std::string, std::string>> pairs;
  const char* mode = std::getenv("KELTO_SECRET_HANDOFF");
  if (mode == nullptr || std::string_view(mode) != "stdin-json-v1") return pairs;
  std::string input;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    input.append(buffer, static_cast<std::size_t>(n));
    if (input.size() > (1u << 20)) std::_Exit(3);
  }
  auto parsed = kelto::json::parse(input);
  if (!parsed || !parsed->is_object()) std::_Exit(3);
  for (const auto& member : parsed->as_object()) {
    if (!member.value.is_string()) std::_Exit(3);
    pairs.emplace_back(member.key, member.value.as_string());
  }
  return pairs;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string lookup(const Pairs& handoff, const std::string& name) {
  for (const auto& [key, value] : handoff) {
    if (key == name) return value;
  }
  const char* value = std::getenv(name.c_str());
  return value ? value : "";
}

// The port of "http://127.0.0.1:PORT", 0 when the text is not of that form.
int endpoint_port(std::string_view endpoint) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!endpoint.starts_with(kPrefix)) return 0;
  return number(endpoint.substr(kPrefix.size()));
}

// Sends `request` on a fresh loopback connection and reads the answer
// until `done` holds, the peer closes or 10 s pass; empty when no
// connection was made.
std::string exchange(int port, const std::string& request, bool half_close,
                     const std::function<bool(std::string_view)>& done) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      kelto::platform::send_all(fd, request)) {
    if (half_close) ::shutdown(fd, SHUT_WR);
    (void)kelto::platform::read_until(fd, answer, std::string::npos,
                                      std::chrono::steady_clock::now() + std::chrono::seconds(10), done);
  }
  ::close(fd);
  return answer;
}

// One request on one connection; the answer line, or nothing within 10 s.
std::optional<std::string> request_line(int port, const std::string& request) {
  std::string answer = exchange(port, request, true, [](std::string_view seen) {
    return seen.find('\n') != std::string_view::npos;
  });
  auto end = answer.find('\n');
  if (end == std::string::npos) return std::nullopt;
  return answer.substr(0, end);
}

std::string member(const kelto::json::Value& answer, std::string_view key) {
  const kelto::json::Value* value = answer.find(key);
  return value && value->is_string() ? value->as_string() : "";
}

// One request on a lane with `members` (JSON object members, or empty); the
// answer, or nothing.
std::optional<kelto::json::Value> lane_call(const std::string& lane_prefix, const std::string& token,
                                            std::string_view operation, std::string_view members = {}) {
  const Pairs none;
  int port = endpoint_port(lookup(none, lane_prefix + "_ENDPOINT"));
  std::string request = "{\"auth_token\":";
  kelto::json::append_string(request, token);
  request += ",\"session_id\":";
  kelto::json::append_string(request, lookup(none, lane_prefix + "_SESSION_ID"));
  request += ",\"operation\":";
  kelto::json::append_string(request, operation);
  if (!members.empty()) {
    request += ",";
    request += members;
  }
  request += "}";
  std::optional<std::string> line;
  if (port > 0) line = request_line(port, request);
  if (!line) return std::nullopt;
  auto parsed = kelto::json::parse(*line);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::string outcome(const std::optional<kelto::json::Value>& answer) {
  if (!answer) return "none";
  return member(*answer, "kind") + ":" + member(*answer, "reason_code");
}

std::string probe(const std::string& lane_prefix, const std::string& token, std::string_view operation) {
  return outcome(lane_call(lane_prefix, token, operation));
}

// One request per lane with that lane's own token.
Pairs probe_lanes(const Pairs& handoff) {
  struct Lane {
    const char* name;
    const char* prefix;
    std::string_view operation;
  };
  static constexpr Lane kLanes[] = {
      {"control", "KELTO_RUNTIME_CONTROL", "power_keep_awake_status"},
      {"policy", "KELTO_RUNTIME_POLICY", "power_keep_awake_status"},
      {"terminal", "KELTO_RUNTIME_TERMINAL", "terminal_toolchain_capabilities"},
      {"code", "KELTO_RUNTIME_CODE", "code_stop_all"},
      {"viewer", "KELTO_RUNTIME_VIEWER", "viewer_revoke_all"},
      {"browser", "KELTO_RUNTIME_BROWSER", "chrome_native_host_status"},
      {"vault_bootstrap", "KELTO_RUNTIME_VAULT_BOOTSTRAP", "activate_native_credential_session"},
  };
  Pairs results;
  for (const auto& lane : kLanes) {
    std::string prefix = lane.prefix;
    results.emplace_back(lane.name, probe(prefix, lookup(handoff, prefix + "_TOKEN"), lane.operation));
  }
  // A lane's token is no key to another lane.
  results.emplace_back("control_token_on_browser",
                       probe("KELTO_RUNTIME_BROWSER", lookup(handoff, "KELTO_RUNTIME_CONTROL_TOKEN"),
                             "chrome_native_host_status"));
  return results;
}

// One HTTP/1.0 exchange with the stand-in secret store: status and body, or
// nothing.
std::optional<std::pair<int, std::string>> store_call(int port, std::string_view method, std::string_view path,
                                                      const std::string& token, std::string_view extra_head = {},
                                                      std::string_view body = {}) {
  std::string request = std::string(method) + " " + std::string(path) + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" +
                        "X-Vault-Token: " + token + "\r\n" + std::string(extra_head) +
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  // The store closes after its answer.
  std::string answer = exchange(port, request, false, [](std::string_view) { return false; });
  auto blank = answer.find("\r\n\r\n");
  if (!answer.starts_with("HTTP/1.") || answer.size() < 12 || blank == std::string::npos) return std::nullopt;
  return std::pair{number(std::string_view(answer).substr(9, 3)), answer.substr(blank + 4)};
}

std::string fresh_hex(std::size_t bytes) {
  std::string out;
  std::ifstream random("/dev/urandom", std::ios::binary);
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes; ++i) {
    auto byte = static_cast<unsigned char>(random.get());
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// The number of live tokens the store holds besides its root, or -1.
int live_tokens(int port, const std::string& root) {
  auto answer = store_call(port, "GET", "/v1/standin/tokens", root);
  if (!answer || answer->first != 200) return -1;
  auto parsed = kelto::json::parse(answer->second);
  const kelto::json::Value* data = parsed ? parsed->find("data") : nullptr;
  const kelto::json::Value* accessors = data ? data->find("accessors") : nullptr;
  if (accessors == nullptr || !accessors->is_array()) return -1;
  return static_cast<int>(accessors->as_array().size());
}

// The secret-store round: the stand-in started through the managed
// services, both bootstrap values through the bootstrap lane, one grant
// admitted and discarded.
Pairs secret_store_round(const Pairs& handoff) {
  Pairs out;
  // Sensitive-looking names come in the hand-off.
  const std::string program = lookup(handoff, "KELTO_TEST_SECRET_STORE_STANDIN");
  const std::string dir = lookup(handoff, "KELTO_TEST_SECRET_STORE_DIR");
  if (program.empty() || dir.empty()) return {{"error", "unconfigured"}};
  const std::filesystem::path folder(dir);
  const std::string root = fresh_hex(32);
  const std::string unseal = fresh_hex(32);
  out.emplace_back("secret_root", root);
  out.emplace_back("secret_unseal", unseal);
  const auto token_file = folder / "root-token";
  {
    std::ofstream(token_file) << root;
    std::filesystem::permissions(token_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  const int port = free_port();
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(port);

  // The store, as the runtime's managed service of the "vault" kind.
  const std::string control_token = lookup(handoff, "KELTO_RUNTIME_CONTROL_TOKEN");
  kelto::json::Array args;
  for (std::string arg : {std::string("--listen"), "127.0.0.1:" + std::to_string(port), std::string("--root-token-file"),
                          token_file.string()}) {
    args.emplace_back(std::move(arg));
  }
  std::string start = "\"executable\":";
  kelto::json::append_string(start, program);
  start += ",\"args\":" + kelto::json::write(kelto::json::Value(std::move(args))) + ",\"env\":{},\"endpoint\":";
  kelto::json::append_string(start, endpoint);
  start += ",\"log_path\":";
  // The store's log goes where the desktop confines the runtime's logs when
  // the test names that folder, else beside the store.
  const std::string log_dir = lookup(handoff, "KELTO_TEST_SECRET_STORE_LOG_DIR");
  const std::filesystem::path log_folder = log_dir.empty() ? folder / "logs" : std::filesystem::path(log_dir);
  std::error_code made;
  std::filesystem::create_directories(log_folder, made);  // as a runtime makes its own logs folder
  kelto::json::append_string(start, (log_folder / "secret-store.log").string());
  out.emplace_back("start_vault", outcome(lane_call("KELTO_RUNTIME_CONTROL", control_token, "start_vault", start)));
  bool listening = false;
  for (int i = 0; i < 200 && !listening; ++i) {
    listening = live_tokens(port, root) >= 0;
    if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (!listening) return out;

  // Records the test puts in the store before any session exists.
  if (const std::string seed_file = lookup(handoff, "KELTO_TEST_SECRET_STORE_SEED_FILE"); !seed_file.empty()) {
    std::ifstream in(seed_file);
    const std::string seed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto seeded = store_call(port, "POST", "/v1/standin/seed", root, {}, seed);
    out.emplace_back("seed", seeded ? std::to_string(seeded->first) : "none");
  }

  // Both bootstrap values, written and read back.
  const std::string lane = "KELTO_RUNTIME_VAULT_BOOTSTRAP";
  const std::string bootstrap_token = lookup(handoff, lane + "_TOKEN");
  for (const auto& [item, value] : {std::pair{std::string("unseal_key"), unseal}, std::pair{std::string("runtime_token"), root}}) {
    std::string members = "\"item\":\"" + item + "\",\"value\":";
    kelto::json::append_string(members, value);
    out.emplace_back("write_" + item, outcome(lane_call(lane, bootstrap_token, "vault_bootstrap_write", members)));
    auto read = lane_call(lane, bootstrap_token, "vault_bootstrap_read", "\"item\":\"" + item + "\"");
    out.emplace_back("read_" + item, outcome(read));
    out.emplace_back("read_" + item + "_matches", read && member(*read, "value") == value ? "yes" : "no");
  }

  // A grant for the session role, wrapped, as the runtime hands one over.
  auto minted = store_call(port, "POST", "/v1/auth/token/create/kelto-native-credentials-v1", root,
                           "X-Vault-Wrap-TTL: 60s\r\n");
  std::string wrapping;
  if (minted && minted->first == 200) {
    auto parsed = kelto::json::parse(minted->second);
    const kelto::json::Value* info = parsed ? parsed->find("wrap_info") : nullptr;
    const kelto::json::Value* token = info ? info->find("token") : nullptr;
    if (token != nullptr && token->is_string()) wrapping = token->as_string();
  }
  out.emplace_back("secret_wrapping", wrapping);
  out.emplace_back("tokens_before", std::to_string(live_tokens(port, root)));
  std::string admit = "\"wrapping_token\":";
  kelto::json::append_string(admit, wrapping);
  out.emplace_back("admit", outcome(lane_call(lane, bootstrap_token, "admit_native_credential_session", admit)));
  out.emplace_back("tokens_admitted", std::to_string(live_tokens(port, root)));
  out.emplace_back("activate", outcome(lane_call(lane, bootstrap_token, "activate_native_credential_session")));
  // The version and the enabled flag of a record the activation may have
  // changed.
  if (const std::string key = lookup(handoff, "KELTO_TEST_SECRET_STORE_READ"); !key.empty()) {
    auto read = store_call(port, "GET", "/v1/kelto-credentials-v1/data/" + key, root);
    std::optional<kelto::json::Value> parsed;
    if (read && read->first == 200) {
      if (auto value = kelto::json::parse(read->second)) parsed = std::move(*value);
    }
    const kelto::json::Value* data = parsed ? parsed->find("data") : nullptr;
    const kelto::json::Value* meta = data ? data->find("metadata") : nullptr;
    const kelto::json::Value* version = meta ? meta->find("version") : nullptr;
    const kelto::json::Value* record = data ? data->find("data") : nullptr;
    const kelto::json::Value* enabled = record ? record->find("enabled") : nullptr;
    out.emplace_back("record_after", version && version->is_integer() && enabled && enabled->is_bool()
                                         ? std::to_string(version->as_unsigned()) +
                                               (enabled->as_bool() ? " enabled" : " disabled")
                                         : "unreadable");
  }
  out.emplace_back("discard", outcome(lane_call(lane, bootstrap_token, "discard_native_credential_session")));
  out.emplace_back("tokens_discarded", std::to_string(live_tokens(port, root)));
  // The grant was single-use.
  auto again = store_call(port, "POST", "/v1/sys/wrapping/unwrap", wrapping);
  out.emplace_back("unwrap_again", again ? std::to_string(again->first) : "none");
  return out;
}

void write_report(int argc, char** argv, const Pairs& handoff, const Pairs& lanes, const Pairs& store) {
  const char* path = std::getenv("KELTO_TEST_RUNTIME_REPORT");
  if (path == nullptr) return;
  std::string temporary = std::string(path) + ".partial";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << "pid " << ::getpid() << "\n";
    out << "pgid " << ::getpgrp() << "\n";
    for (int i = 1; i < argc; ++i) out << "arg " << argv[i] << "\n";
    for (char** e = environ; *e != nullptr; ++e) out << "env " << *e << "\n";
    for (const auto& [name, value] : handoff) out << "handoff " << name << "=" << value << "\n";
    for (const auto& [name, value] : lanes) out << "lane " << name << "=" << value << "\n";
    for (const auto& [name, value] : store) out << "store " << name << "=" << value << "\n";
  }
  std::rename(temporary.c_str(), path);
}

// The port of "http://127.0.0.1:PORT" (or any host), 0 when there is none.
int backend_port() {
  const char* url = std::getenv("KELTO_BACKEND_URL");
  if (url == nullptr) return 0;
  std::string_view text(url);
  auto scheme = text.find("://");
  if (scheme == std::string_view::npos) return 0;
  text.remove_prefix(scheme + 3);
  text = text.substr(0, text.find('/'));
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return 0;
  return number(text.substr(colon + 1));
}

[[noreturn]] void serve(int port) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0) {
    std::_Exit(4);
  }
  static constexpr std::string_view kAnswer =
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  for (;;) {
    int connection = ::accept(listener, nullptr, nullptr);
    if (connection < 0) continue;
    (void)::write(connection, kAnswer.data(), kAnswer.size());
    ::close(connection);
  }
}

}  // namespace

bool has(std::string_view item) {
  const char* text = std::getenv("KELTO_TEST_RUNTIME_BEHAVIOUR");
  std::string_view rest = text ? text : "";
  while (!rest.empty()) {
    auto comma = rest.find(',');
    if (rest.substr(0, comma) == item) return true;
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return false;
}

int removal_mode(const char* request_path, const char* result_path) {
  std::ifstream in(request_path);
  std::string request((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (const char* log = std::getenv("KELTO_TEST_RUNTIME_REMOVAL_LOG")) {
    std::ofstream(log, std::ios::app) << request << "\n";
  }
  if (has("removal_hang")) {
    for (;;) ::pause();
  }
  auto parsed = kelto::json::parse(request);
  if (!parsed) return 2;
  const auto* phase = parsed->find("phase");
  const auto* secrets = parsed->find("remove_secrets");
  const bool preview = phase != nullptr && phase->is_string() && phase->as_string() == "preview";
  std::string result;
  if (preview) {
    result = has("removal_blocked") ? R"({"schema_version":1,"status":"preview","blocker":"runtime_busy","items":[]})"
                                    : R"({"schema_version":1,"status":"preview","blocker":null,"items":[]})";
  } else {
    std::string vault = "kept";
    const char* root = std::getenv("KELTO_VAULT_ROOT");
    if (!has("removal_vault_kept") && secrets != nullptr && secrets->is_bool() && secrets->as_bool() && root) {
      std::error_code error;
      vault = std::filesystem::exists(root) ? "deleted" : "missing";
      std::filesystem::remove_all(root, error);
    }
    result = R"({"schema_version":1,"status":"removed","items":[{"item_id":"vault-data","outcome":")" + vault +
             R"("},{"item_id":"system-keychain","outcome":"pending","note":"kept"}]})";
  }
  if (has("removal_bad_schema")) result.replace(result.find("\"schema_version\":1"), 18, "\"schema_version\":2");
  if (has("removal_large")) result = R"({"schema_version":1,"pad":")" + std::string(2097153 - 29, 'x') + "\"}";
  if (!has("removal_no_result")) {
    std::string target = has("removal_link") ? std::string(result_path) + ".real" : std::string(result_path);
    std::ofstream(target) << result;
    if (has("removal_link")) ::symlink(target.c_str(), result_path);
  }
  return has("removal_exit_nonzero") ? 3 : 0;
}

int main(int argc, char** argv) {
  const char* removal_request = std::getenv("KELTO_DESKTOP_REMOVAL_REQUEST_PATH");
  const char* removal_result = std::getenv("KELTO_DESKTOP_REMOVAL_RESULT_PATH");
  if (removal_request != nullptr && removal_result != nullptr) return removal_mode(removal_request, removal_result);
  Behaviour behaviour = read_behaviour();
  if (behaviour.ignore_term) ::signal(SIGTERM, SIG_IGN);
  auto handoff = read_handoff();
  if (behaviour.fork_member) {
    pid_t member = ::fork();
    if (member == 0) {
      ::signal(SIGTERM, SIG_IGN);
      for (;;) ::pause();
    }
  }
  Pairs lanes;
  if (behaviour.probe_lanes) lanes = probe_lanes(handoff);
  Pairs store;
  if (behaviour.secret_store) store = secret_store_round(handoff);
  write_report(argc, argv, handoff, lanes, store);
  if (behaviour.delay_ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(behaviour.delay_ms));
  }
  if (behaviour.exit_code) return *behaviour.exit_code;
  int port = backend_port();
  if (behaviour.serve && port > 0) serve(port);
  for (;;) ::pause();
}
