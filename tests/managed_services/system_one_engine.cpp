// A stand-in for the runtime's local decision engine, started by the tests
// and the benchmark as the "llama-system-one" service. It serves the
// worker proof and POST /v1/systemone on a loopback listener, answering
// every decision question with a confident, well-formed answer, and refusing
// a request larger than its context as the real engine does.
//
//   --port N          listen on 127.0.0.1:N ("--host ::1" for IPv6)
//   --api-key         authenticate by the key in LLAMA_API_KEY only (no proof
//                     endpoint) and print the stock server's readiness line;
//                     otherwise the authority scope and token come from the
//                     secret hand-off on standard input
//   --model ID        the model named in answers when a request names none
//   --script FILE     what to do, read again at every connection: one word
//                     (absent file or empty: "answer")
//   --trace FILE      append the request line of every request received
//
// Script words:
//   answer              a well-formed answer (the default)
//   slow:MS             the same after MS milliseconds
//   silent              read the request, never answer, keep the connection
//   close               read the request, then close the connection
//   proof-trailing      send bytes beyond the proof response
//   proof-wrong-port    prove over a server port one off the real one
//   chunked             answer with Transfer-Encoding: chunked
//   two-lengths         answer with two Content-Length headers
//   refuse:CODE         answer 503 naming CODE as detail.reason_code
//   tokens:IN:OUT       answer with these usage figures
//
// It stands in for a program that is not part of this tree.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "kelto_core/json.hpp"
#include "read_all.hpp"
#include "runtime/channel/families/managed/system_one/worker_proof.hpp"

namespace {

namespace s1 = kelto::runtime_control::managed::system_one;
using kelto::json::Value;

constexpr std::uint64_t kContextTokens = 16'384;
constexpr std::string_view kMlxModel = "mlx-community/norrel-flash-4bit";

struct Settings {
  std::string host = "127.0.0.1";
  int port = -1;
  bool api_key_only = false;
  std::string model = "ggml-org/Norrel-Flash-GGUF:Norrel-Flash-Q4_K_M.gguf";
  std::string script;
  std::string trace;
  std::string key;  // 64 hexadecimal digits
  Value scope;
};

Settings g_settings;
std::mutex g_trace_lock;

std::string script_word() {
  if (g_settings.script.empty()) return "answer";
  std::ifstream in(g_settings.script);
  std::string word;
  if (!(in >> word)) return "answer";
  return word;
}

void trace(std::string_view line) {
  if (g_settings.trace.empty()) return;
  std::lock_guard guard(g_trace_lock);
  std::ofstream out(g_settings.trace, std::ios::app);
  out << line << "\n";
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

struct Request {
  std::string line;
  std::string head;  // header lines, lower-cased names kept as sent
  std::string body;
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const {
    std::istringstream lines(head);
    std::string h;
    while (std::getline(lines, h)) {
      if (!h.empty() && h.back() == '\r') h.pop_back();
      auto colon = h.find(':');
      if (colon == std::string::npos) continue;
      std::string key = h.substr(0, colon);
      std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
      if (key != name) continue;
      auto value = h.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
    return std::nullopt;
  }
};

// One request from the connection; nothing at the end of the stream.
std::optional<Request> read_request(int fd, std::string& pending) {
  std::size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    char buffer[8192];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
  Request request;
  auto first = pending.find("\r\n");
  request.line = pending.substr(0, first);
  request.head = pending.substr(first + 2, end - first - 2);
  pending.erase(0, end + 4);
  std::size_t length = 0;
  if (auto text = request.header("content-length")) length = std::strtoull(text->c_str(), nullptr, 10);
  while (pending.size() < length) {
    char buffer[65536];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
  request.body = pending.substr(0, length);
  pending.erase(0, length);
  return request;
}

std::string response(int status, std::string_view body, std::string_view extra_headers = {}) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Refused") + "\r\n";
  text += "Content-Type: application/json\r\n";
  text += extra_headers;
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  text += body;
  return text;
}

s1::Endpoint end_of(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    return {text, ntohs(v6.sin6_port)};
  }
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
  ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
  return {text, ntohs(v4.sin_port)};
}

std::string proof_response(int fd, const Request& request, std::string_view word) {
  auto challenge = request.header("x-kelto-worker-challenge").value_or("");
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t size = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
  size = sizeof peer;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size);
  s1::Endpoint server = end_of(local);
  if (word == "proof-wrong-port") server.port = static_cast<std::uint16_t>(server.port + 1);
  auto proof = s1::worker_proof(g_settings.key, s1::proof_message(challenge, end_of(peer), g_settings.scope, server));
  Value body = kelto::json::Object{};
  body.push("contract_version", std::string(s1::kProofContract));
  body.push("proof", proof ? *proof : std::string(64, '0'));
  std::string text = response(200, kelto::json::write(body));
  if (word == "proof-trailing") text += "HTTP/1.1 200 OK\r\n";
  return text;
}

// A confident answer to every question of the request.
Value answers_for(const Value& questions, std::string_view model) {
  Value answers = kelto::json::Object{};
  if (!questions.is_object()) return answers;
  for (const auto& [name, question] : questions.as_object()) {
    const Value* type = question.find("type");
    std::string kind = type != nullptr && type->is_string() ? type->as_string() : "";
    Value answer = kelto::json::Object{};
    answer.push("type", kind);
    if (kind == "choice") {
      const Value* criteria = question.find("criteria");
      std::size_t n = criteria != nullptr && criteria->is_object() ? criteria->as_object().size() : 0;
      Value probabilities = kelto::json::Object{};
      double top = n == 1 ? 1.0 : 0.97;
      std::string chosen;
      for (std::size_t i = 0; i < n; ++i) {
        const std::string& key = criteria->as_object()[i].key;
        if (i == 0) chosen = key;
        probabilities.push(key, i == 0 ? top : (1.0 - top) / static_cast<double>(n - 1));
      }
      double confidence = model == kMlxModel || n < 2
                              ? top
                              : std::max(0.0, (top - 1.0 / static_cast<double>(n)) / (1.0 - 1.0 / static_cast<double>(n)));
      answer.push("probabilities", std::move(probabilities));
      answer.push("choice", chosen);
      answer.push("confidence", confidence);
    } else if (kind == "score") {
      Value probabilities = kelto::json::Object{};
      probabilities.push("0", 0.02);
      probabilities.push("1", 0.98);
      answer.push("probabilities", std::move(probabilities));
      answer.push("score", 0.98);
      answer.push("confidence", 0.98);
    } else {
      answer.push("noul", 0.99);
    }
    answers.push(name, std::move(answer));
  }
  return answers;
}

std::string system_one_response(const Request& request, std::string_view word) {
  if (request.header("authorization").value_or("") != "Bearer " + g_settings.key) {
    return response(401, R"({"reason_code":"system_one_local_transport_unauthorized"})");
  }
  if (word.starts_with("refuse:")) {
    Value detail = kelto::json::Object{};
    detail.push("reason_code", std::string(word.substr(7)));
    Value body = kelto::json::Object{};
    body.push("detail", std::move(detail));
    return response(503, kelto::json::write(body));
  }
  auto parsed = kelto::json::parse(request.body);
  Value body = parsed ? std::move(*parsed) : Value();
  // About four bytes a token, as a tokenizer would count this text.
  std::uint64_t tokens = std::max<std::uint64_t>(1, request.body.size() / 4);
  if (tokens > kContextTokens) {
    return response(400, R"({"error":{"code":400,"message":"the request exceeds the available context size",)"
                         R"("type":"exceed_context_size_error"}})");
  }
  std::uint64_t output = 0;
  if (word.starts_with("tokens:")) {
    auto rest = word.substr(7);
    auto colon = rest.find(':');
    tokens = std::strtoull(std::string(rest.substr(0, colon)).c_str(), nullptr, 10);
    output = std::strtoull(std::string(rest.substr(colon + 1)).c_str(), nullptr, 10);
  }
  const Value* model_member = body.find("model");
  std::string model = model_member != nullptr && model_member->is_string() ? model_member->as_string() : g_settings.model;
  const Value* questions = body.find("questions");
  Value answer = kelto::json::Object{};
  answer.push("model", model);
  Value usage = kelto::json::Object{};
  usage.push("input_tokens", tokens);
  usage.push("output_tokens", output);
  answer.push("usage", std::move(usage));
  answer.push("answers", answers_for(questions != nullptr ? *questions : Value(), model));
  std::string text = kelto::json::write(answer);
  if (word == "chunked") {
    std::string chunk = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", text.size());
    return chunk + size + text + "\r\n0\r\n\r\n";
  }
  if (word == "two-lengths") return response(200, text, "Content-Length: " + std::to_string(text.size()) + "\r\n");
  return response(200, text);
}

void serve(int fd) {
  std::string word = script_word();
  std::string pending;
  while (auto request = read_request(fd, pending)) {
    trace(request->line);
    const bool proof = request->line.starts_with("GET " + std::string(s1::kProofPath) + " ");
    if (proof && !g_settings.api_key_only) {
      if (!send_all(fd, proof_response(fd, *request, word))) break;
      continue;
    }
    if (!request->line.starts_with("POST /v1/systemone ")) {
      send_all(fd, response(404, R"({"reason_code":"not_found"})"));
      break;
    }
    if (word == "close") break;
    if (word == "silent") {
      // Hold the connection until the desktop gives up on it.
      char sink[256];
      while (::recv(fd, sink, sizeof sink, 0) > 0) {
      }
      break;
    }
    if (word.starts_with("slow:")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(word.c_str() + 5)));
    }
    send_all(fd, system_one_response(*request, word));
    break;  // the desktop asks for the connection to close
  }
  ::close(fd);
}

bool read_handoff() {
  auto handoff = kelto::json::parse(read_all(STDIN_FILENO));
  if (!handoff) return false;
  const Value* scope = handoff->find("KELTO_WORKER_HTTP_SCOPE");
  const Value* token = handoff->find("KELTO_WORKER_HTTP_TOKEN");
  if (scope == nullptr || token == nullptr || !scope->is_string() || !token->is_string()) return false;
  auto parsed = kelto::json::parse(scope->as_string());
  if (!parsed) return false;
  g_settings.scope = std::move(*parsed);
  g_settings.key = token->as_string();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--port") {
      g_settings.port = std::atoi(next().c_str());
    } else if (arg == "--host") {
      g_settings.host = next();
    } else if (arg == "--api-key") {
      g_settings.api_key_only = true;
    } else if (arg == "--model") {
      g_settings.model = next();
    } else if (arg == "--script") {
      g_settings.script = next();
    } else if (arg == "--trace") {
      g_settings.trace = next();
    }
  }
  if (g_settings.api_key_only) {
    const char* key = std::getenv("LLAMA_API_KEY");
    g_settings.key = key != nullptr ? key : "";
  } else if (!read_handoff()) {
    std::fprintf(stderr, "engine: no authority in the hand-off\n");
    return 2;
  }
  const bool ipv6 = g_settings.host.find(':') != std::string::npos;
  int listener = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage address{};
  socklen_t length = 0;
  if (ipv6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(g_settings.port));
    ::inet_pton(AF_INET6, g_settings.host.c_str(), &v6.sin6_addr);
    length = sizeof v6;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(g_settings.port));
    ::inet_pton(AF_INET, g_settings.host.c_str(), &v4.sin_addr);
    length = sizeof v4;
  }
  if (g_settings.port < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener, 64) != 0) {
    std::fprintf(stderr, "engine: cannot listen: %s\n", std::strerror(errno));
    return 3;
  }
  std::string origin = ipv6 ? "http://[" + g_settings.host + "]:" : "http://" + g_settings.host + ":";
  std::printf("engine: listening on %s%d\n", origin.c_str(), g_settings.port);
  std::fflush(stdout);
  for (;;) {
    int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    std::thread(serve, connection).detach();
  }
}
