// A model-preparation worker for the supervisor's tests. It does what the
// runtime's own worker does on the control lane, with scripted figures and
// no model: it reads its authority and request from the hand-off on its
// standard input, reports a profile, asks for a measurement and observes
// the decision, every request signed with the preparation key and every
// answer checked against it. It then runs until signalled, as a serving
// worker would.
//
//   --out FILE       append what happened, one line each: "arg A", "env K=V",
//                    "measure <reason>", "decision <word> <reason>",
//                    "refused <reason>", "unverified <what>"
//   --profile FILE   the profile object to report (JSON text)
//   --measure        ask for a GPU measurement before reporting
//   --session ID     the control session, when KELTO_RUNTIME_CONTROL_SESSION_ID
//                    is not in its environment
//   --observe-ms N   observe for at most this long (default 20000)
//
// The preparation key is never written anywhere.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kelto_core/json.hpp"
#include "kelto_core/sha256.hpp"
#include "read_all.hpp"
#include "runtime/channel/families/managed/canonical_ascii.hpp"

extern char** environ;

namespace {

namespace json = kelto::json;

constexpr std::string_view kContract = "worker-preparation-v1";
constexpr std::string_view kRequestDomain = "KELTO-WORKER-PREPARATION-REQUEST-V1";
constexpr std::string_view kResponseDomain = "KELTO-WORKER-PREPARATION-RESPONSE-V1";

const char* g_out = nullptr;

void note(const std::string& line) {
  if (g_out == nullptr) return;
  int fd = ::open(g_out, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

std::optional<std::string> read_file(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text = read_all(fd);
  ::close(fd);
  return text;
}

std::string hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

std::optional<std::vector<unsigned char>> unhex(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return out;
}

// The form both sides sign: the desktop's own canonical ASCII text.
std::optional<std::string> canonical(const json::Value& value) {
  auto text = kelto::runtime_control::managed::engine_probe::canonical_ascii(value);
  if (!text) return std::nullopt;
  return std::move(*text);
}

struct Key {
  std::vector<unsigned char> bytes;
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  [[nodiscard]] std::string mac(std::string_view data) const {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), bytes.data(), static_cast<int>(bytes.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out, &length);
    return hex(out, length);
  }
  [[nodiscard]] std::string id() const {
    return *kelto::sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
};

std::string fresh_challenge() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();
  return hex(bytes, sizeof bytes);
}

// One request line on a fresh loopback connection; the answer line.
std::optional<std::string> round_trip(std::uint16_t port, const std::string& line) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  const std::string text = line + "\n";
  if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
    ::close(fd);
    return std::nullopt;
  }
  // The request ends where the sending side is shut.
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char c = 0;
  while (answer.size() < (1u << 20) && ::read(fd, &c, 1) == 1 && c != '\n') answer.push_back(c);
  ::close(fd);
  return answer;
}

struct Worker {
  Key key;
  json::Value binding;
  std::string session;
  std::uint16_t port = 0;

  // Sends one signed request and checks the signed answer. Nothing when the
  // answer is a refusal (noted) or does not verify (noted).
  std::optional<json::Value> call(std::string_view operation, json::Value request) {
    json::Value signed_form = json::Object{};
    signed_form.push("binding", binding);
    signed_form.push("domain", std::string(kRequestDomain));
    signed_form.push("operation", std::string(operation));
    signed_form.push("request", request);
    auto bytes = canonical(signed_form);
    if (!bytes) return std::nullopt;
    const std::string challenge = request.find("challenge")->as_string();
    std::string line = "{\"auth_token\":" + json::quote(key.mac(*bytes)) + ",\"session_id\":" + json::quote(session) +
                       ",\"operation\":" + json::quote(operation) + ",\"request\":" + json::write(request) + "}";
    auto text = round_trip(port, line);
    if (!text) {
      note("unverified connection");
      return std::nullopt;
    }
    auto answer = json::parse(*text);
    if (!answer || !answer->is_object()) {
      note("unverified answer");
      return std::nullopt;
    }
    const json::Value* kind = answer->find("kind");
    if (kind != nullptr && kind->is_string() && kind->as_string() == "rejected") {
      const json::Value* reason = answer->find("reason_code");
      note("refused " + (reason != nullptr && reason->is_string() ? reason->as_string() : std::string("?")));
      return std::nullopt;
    }
    std::string tag;
    auto& members = answer->as_object();
    for (auto it = members.begin(); it != members.end(); ++it) {
      if (it->key == "auth_tag" && it->value.is_string()) {
        tag = it->value.as_string();
        members.erase(it);
        break;
      }
    }
    json::Value response_form = json::Object{};
    response_form.push("binding", binding);
    response_form.push("domain", std::string(kResponseDomain));
    response_form.push("response", *answer);
    auto answer_bytes = canonical(response_form);
    const std::string expected = answer_bytes ? key.mac(*answer_bytes) : std::string();
    const json::Value* echoed = answer->find("challenge");
    const json::Value* digest = answer->find("request_digest");
    if (tag.size() != 64 || expected.size() != 64 || CRYPTO_memcmp(tag.data(), expected.data(), 64) != 0 ||
        echoed == nullptr || !echoed->is_string() || echoed->as_string() != challenge || digest == nullptr ||
        !digest->is_string() || digest->as_string() != *kelto::sha256_hex(*bytes)) {
      note("unverified signature");
      return std::nullopt;
    }
    return std::move(*answer);
  }

  json::Value request_of(std::string_view extra_key = {}, std::string extra_value = {}) const {
    json::Value request = json::Object{};
    request.push("contract_version", std::string(kContract));
    request.push("key_id", key.id());
    request.push("challenge", fresh_challenge());
    if (!extra_key.empty()) request.push(std::string(extra_key), std::move(extra_value));
    return request;
  }
};

std::string member_text(const json::Value& value, std::string_view key) {
  const json::Value* member = value.find(key);
  return member != nullptr && member->is_string() ? member->as_string() : std::string();
}

std::optional<std::uint16_t> port_of(std::string_view endpoint) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!endpoint.starts_with(kPrefix)) return std::nullopt;
  int port = std::atoi(std::string(endpoint.substr(kPrefix.size())).c_str());
  if (port <= 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

void stay() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  const char* profile_path = nullptr;
  bool measure = false;
  std::string session;
  long observe_ms = 20'000;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--out" && i + 1 < argc) {
      g_out = argv[++i];
    } else if (arg == "--profile" && i + 1 < argc) {
      profile_path = argv[++i];
    } else if (arg == "--measure") {
      measure = true;
    } else if (arg == "--session" && i + 1 < argc) {
      session = argv[++i];
    } else if (arg == "--observe-ms" && i + 1 < argc) {
      observe_ms = std::atol(argv[++i]);
    }
  }
  for (int i = 0; i < argc; ++i) note(std::string("arg ") + argv[i]);
  for (char** e = environ; *e != nullptr; ++e) {
    note(std::string("env ") + *e);
    if (std::string_view(*e).starts_with("KELTO_RUNTIME_CONTROL_SESSION_ID=")) {
      session = std::string(*e + std::string_view("KELTO_RUNTIME_CONTROL_SESSION_ID=").size());
    }
  }

  auto handoff = json::parse(read_all(STDIN_FILENO));
  if (!handoff || !handoff->is_object()) {
    note("refused handoff");
    stay();
  }
  auto authority = json::parse(member_text(*handoff, "KELTO_WORKER_PREPARATION_AUTHORITY"));
  auto request = json::parse(member_text(*handoff, "KELTO_WORKER_PREPARATION_REQUEST"));
  handoff->wipe();
  if (!authority || !authority->is_object() || !request) {
    note("refused authority");
    stay();
  }
  Worker worker;
  auto key = unhex(member_text(*authority, "token"));
  auto port = port_of(member_text(*authority, "control_endpoint"));
  if (!key || key->size() != 32 || !port) {
    note("refused authority");
    stay();
  }
  worker.key.bytes = std::move(*key);
  worker.port = *port;
  worker.session = session;
  std::erase_if(authority->as_object(), [](const json::Member& m) { return m.key == "token"; });
  worker.binding = std::move(*authority);

  if (measure) {
    if (auto answer = worker.call("worker_preparation_measure", worker.request_of())) {
      note("measure " + member_text(*answer, "reason_code"));
    }
  }

  json::Value report = json::Object{};
  report.push("contract", "kelto.managed_engine_preparation.v1");
  report.push("request", *request);
  auto profile_text = profile_path != nullptr ? read_file(profile_path) : std::nullopt;
  std::optional<json::Value> profile;
  if (profile_text) {
    if (auto parsed = json::parse(*profile_text)) profile = std::move(*parsed);
  }
  report.push("profile", profile ? *profile : json::Value(json::Object{}));
  const std::string report_text = json::write(report);

  std::string last;
  auto decided = [&](const json::Value& answer) {
    std::string line = "decision " + member_text(answer, "decision") + " " + member_text(answer, "reason_code");
    if (line != last) note(line);
    last = line;
    return member_text(answer, "decision") != "waiting";
  };
  auto answer = worker.call("worker_preparation_report", worker.request_of("report_json", report_text));
  if (!answer || decided(*answer)) stay();

  const std::string digest = *kelto::sha256_hex(report_text);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(observe_ms);
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto observed = worker.call("worker_preparation_observe", worker.request_of("report_digest", digest));
    if (!observed || decided(*observed)) break;
  }
  stay();
}
