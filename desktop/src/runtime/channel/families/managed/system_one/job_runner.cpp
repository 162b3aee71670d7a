#include "runtime/channel/families/managed/system_one/job_runner.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "kelto_core/json.hpp"
#include "kelto_core/secret.hpp"
#include "kelto_core/sha256.hpp"
#include "kelto_core/unique_fd.hpp"
#include "runtime/channel/families/managed/system_one/http_read.hpp"
#include "runtime/channel/families/managed/system_one/worker_proof.hpp"
#include "runtime/channel/utility/loopback_url.hpp"

namespace kelto::runtime_control::managed::system_one {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kUnavailable = "system_one_unavailable";
constexpr std::string_view kUnqualified = "system_one_local_engine_unqualified";
constexpr std::string_view kCancelled = "system_one_cancelled";
constexpr std::string_view kRuntimeChanged = "system_one_local_runtime_changed";
constexpr std::string_view kUnauthorized = "system_one_local_transport_unauthorized";
constexpr std::string_view kContextExceeded = "system_one_context_exceeded";
constexpr std::string_view kApiKeyContract = "llama-api-key-v1";

constexpr std::chrono::milliseconds kConnectTimeout{2'000};
constexpr std::chrono::milliseconds kReadPoll{250};
constexpr std::chrono::milliseconds kWriteTimeout{2'000};
constexpr std::uint64_t kContextTokens = 16'384;

// The reason codes an engine may name for a refused request.
constexpr std::string_view kEngineReasons[] = {
    "system_one_cancelled",          "system_one_overloaded",           "system_one_request_invalid",
    "system_one_context_exceeded",   "system_one_local_gpu_unavailable", "system_one_local_transport_unauthorized",
};

// The engine's address as the base URL names it.
struct Target {
  bool ipv6 = false;
  std::string address;  // without brackets
  std::uint16_t port = 0;
  std::string host;  // the Host header: "a.b.c.d:port" or "[::1]:port"
};

Result<Target> loopback_target(std::string_view base_url) {
  auto url = loopback_url::parse(base_url);
  if (!url) return fail(kUnqualified);
  if (url->scheme != "http" || !url->port || url->path != "/" || url->query || url->fragment || url->has_username ||
      url->has_password) {
    return fail(kUnqualified);
  }
  Target target;
  target.port = *url->port;
  if (url->host_kind == loopback_url::ParsedUrl::HostKind::ipv4 && url->host.starts_with("127.")) {
    target.address = url->host;
  } else if (url->ipv6_loopback()) {
    target.ipv6 = true;
    target.address = "::1";
  } else {
    return fail(kUnqualified);
  }
  target.host = url->host + ":" + std::to_string(target.port);
  return target;
}

Result<Endpoint> endpoint_of(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    if (::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text) == nullptr) return fail(kUnavailable);
    return Endpoint{text, ntohs(v4.sin_port)};
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text) == nullptr) return fail(kUnavailable);
    return Endpoint{text, ntohs(v6.sin6_port)};
  }
  return fail(kUnavailable);
}

bool set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

struct Connection {
  UniqueFd fd;
  Endpoint local;
  Endpoint peer;
};

// TCP with a bounded connect, the polling read time-out and a bounded write.
Result<Connection> connect_to(const Target& target) {
  sockaddr_storage address{};
  socklen_t length = 0;
  if (target.ipv6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(target.port);
    if (::inet_pton(AF_INET6, target.address.c_str(), &v6.sin6_addr) != 1) return fail(kUnavailable);
    length = sizeof v6;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(target.port);
    if (::inet_pton(AF_INET, target.address.c_str(), &v4.sin_addr) != 1) return fail(kUnavailable);
    length = sizeof v4;
  }
  UniqueFd fd(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(kUnavailable);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
    if (errno != EINPROGRESS) return fail(kUnavailable);
    const auto until = Clock::now() + kConnectTimeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return fail(kUnavailable);
      pollfd waiting{fd.get(), POLLOUT, 0};
      int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return fail(kUnavailable);
      break;
    }
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return fail(kUnavailable);
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(kUnavailable);
  if (!set_timeout(fd.get(), SO_RCVTIMEO, kReadPoll) || !set_timeout(fd.get(), SO_SNDTIMEO, kWriteTimeout)) {
    return fail(kUnavailable);
  }
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t local_size = sizeof local;
  socklen_t peer_size = sizeof peer;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
      ::getpeername(fd.get(), reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
    return fail(kUnavailable);
  }
  Connection connection;
  connection.local = KELTO_TRY(endpoint_of(local));
  connection.peer = KELTO_TRY(endpoint_of(peer));
  connection.fd = std::move(fd);
  return connection;
}

// The head and the body in one gathered write, so the request leaves in one
// piece rather than waiting on the peer's acknowledgement of the head.
Status write_all(int fd, std::string_view head, std::string_view body = {}) {
  while (!head.empty() || !body.empty()) {
    iovec parts[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(kUnavailable);
    auto sent = static_cast<std::size_t>(n);
    const std::size_t from_head = std::min(sent, head.size());
    head.remove_prefix(from_head);
    body.remove_prefix(sent - from_head);
  }
  return ok();
}

const json::Value* member(const json::Value* value, std::string_view key) {
  return value != nullptr ? value->find(key) : nullptr;
}

// The proof exchange on the connection; the engine must send nothing beyond
// its proof response.
Status prove_engine(Job& job, const Connection& connection, BufferedConnection& reader, const Target& target,
                    const ConnectionAuthority& authority, const RunnerSettings& settings) {
  auto challenge = fresh_token(32);
  if (!challenge) return fail(kUnavailable);
  if (!lower_hex_64(*challenge)) return fail(kUnqualified);
  std::string request = "GET " + std::string(kProofPath) + " HTTP/1.1\r\nHost: " + target.host + "\r\n" +
                        std::string(kChallengeHeader) + ": " + *challenge + "\r\n\r\n";
  KELTO_TRY_STATUS(write_all(connection.fd.get(), request));
  const auto deadline = Clock::now() + settings.proof_timeout;
  KeepGoing worker_connection = [&job, deadline] {
    if (Clock::now() >= deadline) return false;
    std::lock_guard guard(job.lock);
    return !job.poisoned && !job.cancel_requested && !job.runtime_changed;
  };
  auto response = KELTO_TRY(read_http(reader, worker_connection, kMaxProofBodyBytes));
  if (response.status != 200 || reader.buffered() != 0) return fail(kUnqualified);
  auto body = json::parse(response.body.reveal());
  if (!body || !body->is_object() || body->as_object().size() != 2) return fail(kUnqualified);
  const json::Value* contract = body->find("contract_version");
  const json::Value* proof = body->find("proof");
  if (contract == nullptr || !contract->is_string() || contract->as_string() != kProofContract || proof == nullptr ||
      !proof->is_string() || !lower_hex_64(proof->as_string())) {
    return fail(kUnqualified);
  }
  auto message = proof_message(*challenge, connection.local, authority.scope, connection.peer);
  auto expected = KELTO_TRY(worker_proof(authority.api_key.reveal(), message));
  if (!constant_time_equal(expected, proof->as_string())) return fail(kUnauthorized);
  return ok();
}

// Everything up to the answer; a failure is the job's reason code.
Result<HttpResponse> exchange(ManagedState& state, const std::shared_ptr<Job>& job, std::string& request_body,
                              const RunnerSettings& settings) {
  if (!settings.authority) return fail(kUnavailable);
  const ConnectionAuthority authority = KELTO_TRY(settings.authority(*job));
  if (!lower_hex_64(authority.api_key.reveal())) return fail(kUnqualified);
  {
    std::lock_guard guard(job->lock);
    if (job->poisoned || job->cancel_requested || job->runtime_changed) return fail(kCancelled);
  }
  const Target target = KELTO_TRY(loopback_target(authority.base_url));
  Connection connection = KELTO_TRY(connect_to(target));
  BufferedConnection reader(connection.fd.get());

  const json::Value* contract = authority.scope.is_object() ? authority.scope.find("contract_version") : nullptr;
  const bool api_key_only = contract != nullptr && contract->is_string() && contract->as_string() == kApiKeyContract;
  if (!api_key_only) KELTO_TRY_STATUS(prove_engine(*job, connection, reader, target, authority, settings));

  {
    const ConnectionAuthority again = KELTO_TRY(settings.authority(*job));
    if (!(again.scope == authority.scope)) return fail(kRuntimeChanged);
  }
  std::string receipt;
  Clock::time_point deadline;
  {
    std::lock_guard guard(job->lock);
    if (job->poisoned) return fail(kUnavailable);
    if (job->cancel_requested || Clock::now() >= job->deadline) return fail(kCancelled);
    job->dispatched = true;
    job->job_state = "running";
    job->request_bytes = request_body.size();
    receipt = job->binding.receipt;
    deadline = job->deadline;
  }

  std::string head = "POST /v1/systemone HTTP/1.1\r\nHost: " + target.host +
                     "\r\nAuthorization: Bearer " + std::string(authority.api_key.reveal()) +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(request_body.size()) +
                     "\r\nConnection: close\r\n\r\n";
  auto written = write_all(connection.fd.get(), head, request_body);
  secure_wipe(head);
  secure_wipe(request_body);
  KELTO_TRY_STATUS(written);

  // The answer may take as long as the engine needs while it lives, but not
  // past the job's deadline and a grace period.
  const auto give_up = deadline + settings.answer_grace;
  KeepGoing engine_alive = [&state, &job, receipt, give_up] {
    if (Clock::now() >= give_up) return false;
    {
      std::lock_guard guard(job->lock);
      if (!job->poisoned && job->runtime_changed) return false;
    }
    auto services = state.services.lock(kUnavailable);
    if (!services) return true;
    auto& incumbent = (*services)->incumbent(ServiceKind::llama_system_one);
    if (!incumbent || !receipts_equal(incumbent->receipt, receipt)) return true;
    auto exited = incumbent->exit_status();
    return !exited || !exited->has_value();
  };
  return read_http(reader, engine_alive, kMaxAnswerBodyBytes);
}

void settle_failure(Job& job, std::string_view code) {
  std::lock_guard guard(job.lock);
  if (job.poisoned) return;
  if (job.runtime_changed) {
    job.settled = true;
    job.abandoned = false;
    job.job_state = "cancelled";
    job.job_reason = std::string(kRuntimeChanged);
  } else if (job.dispatched) {
    // The engine may still be working on the request.
    job.abandoned = true;
    job.job_state = "cancelling";
    job.job_reason = std::string(code);
    job.answers.reset();
  } else {
    job.settled = true;
    job.job_state = job.cancel_requested || code == kCancelled ? "cancelled" : "failed";
    job.job_reason = std::string(code);
  }
}

bool accepted_answer(const json::Value& answer, const Binding& binding) {
  if (!answer.is_object()) return false;
  const json::Value* model = answer.find("model");
  if (model == nullptr || !model->is_string() || model->as_string() != binding.model_id) return false;
  const json::Value* usage = answer.find("usage");
  auto input = member(usage, "input_tokens");
  auto output = member(usage, "output_tokens");
  auto input_count = input != nullptr ? input->to_u64() : std::nullopt;
  auto output_count = output != nullptr ? output->to_u64() : std::nullopt;
  if (!input_count || *input_count < 1 || *input_count > kContextTokens || !output_count || *output_count != 0) {
    return false;
  }
  const json::Value* answers = answer.find("answers");
  return answers != nullptr && answers->is_object();
}

std::string refusal_reason(const std::optional<json::Value>& answer) {
  if (!answer) return std::string(kUnqualified);
  const json::Value* error = answer->find("error");
  const json::Value* type = member(error, "type");
  if (type != nullptr && type->is_string()) {
    if (type->as_string() == "exceed_context_size_error") return std::string(kContextExceeded);
    const json::Value* message = member(error, "message");
    if (type->as_string() == "server_error" && message != nullptr && message->is_string() &&
        message->as_string().starts_with("input (") &&
        message->as_string().find(" tokens) is too large to process") != std::string::npos) {
      return std::string(kContextExceeded);
    }
  }
  const json::Value* reason = answer->find("reason_code");
  if (reason == nullptr) reason = member(answer->find("detail"), "reason_code");
  if (reason == nullptr) reason = member(error, "reason_code");
  if (reason != nullptr && reason->is_string()) {
    for (std::string_view known : kEngineReasons) {
      if (reason->as_string() == known) return std::string(known);
    }
  }
  return std::string(kUnqualified);
}

void settle_response(Job& job, HttpResponse response) {
  std::lock_guard guard(job.lock);
  if (job.poisoned) return;
  job.settled = true;
  if (auto fingerprint = sha256_hex(response.body.reveal())) job.response_fingerprint = std::move(*fingerprint);
  std::optional<json::Value> answer;
  if (auto parsed = json::parse(response.body.reveal(), {.duplicates = json::Duplicates::last_wins_sorted})) {
    answer = std::move(*parsed);
  }
  if (response.status == 200) {
    if (!answer || !accepted_answer(*answer, job.binding)) {
      job.job_state = "failed";
      job.job_reason = std::string(kUnqualified);
    } else {
      // A probe keeps its observation even when it is cancelled now.
      if (job.qualification_probe && !job.qualification_aborted) job.observation = *answer;
      if (job.cancel_requested || job.qualification_aborted || Clock::now() >= job.deadline) {
        job.job_state = "cancelled";
        job.job_reason = std::string(kCancelled);
      } else {
        job.job_state = "completed";
        job.answers = std::move(*answer);
        answer.reset();
      }
    }
  } else if (job.cancel_requested) {
    job.job_state = "cancelled";
    job.job_reason = std::string(kCancelled);
  } else {
    job.job_state = "failed";
    job.job_reason = refusal_reason(answer);
  }
  if (answer) answer->wipe();
}

}  // namespace

void run_job(ManagedState& state, const std::shared_ptr<Job>& job, std::string request_body,
             const RunnerSettings& settings) {
  auto outcome = exchange(state, job, request_body, settings);
  secure_wipe(request_body);
  if (!outcome) {
    settle_failure(*job, outcome.error().code());
    return;
  }
  settle_response(*job, std::move(*outcome));
}

Result<std::thread> start_job_thread(ManagedState& state, std::shared_ptr<Job> job, std::string request_body,
                                     RunnerSettings settings) {
  std::thread thread;
  try {
    thread = std::thread([&state, job = std::move(job), body = SecretString::take(request_body),
                          settings = std::move(settings)]() mutable {
      run_job(state, job, std::string(body.reveal()), settings);
    });
  } catch (const std::system_error&) {
    return fail(kUnavailable);
  }
  ::pthread_setname_np(thread.native_handle(), std::string(kJobThreadOsName).c_str());
  return thread;
}

}  // namespace kelto::runtime_control::managed::system_one
