#include "runtime/code_intelligence/manager.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

#include "kelto_platform/process.hpp"
#include "runtime/code_intelligence/code_error.hpp"
#include "runtime/code_intelligence/sandbox.hpp"

namespace kelto::code_intelligence {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::milliseconds kReadPoll{5};
constexpr std::chrono::milliseconds kStopPoll{20};
constexpr std::chrono::milliseconds kKillWait{1000};
// How often a reader looks whether its session is being finished.
constexpr int kReaderPollMs = 50;
// One slice of a write's wait for the server to take input.
constexpr int kWriteSliceMs = 50;

bool valid_session_id(std::string_view id) {
  return !id.empty() && id.size() <= 256 && environment::free_of_controls(id);
}

pid_t own_group() { return ::getpgrp(); }

bool usable_group(pid_t group) { return group >= 2 && group != own_group(); }

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

// One running or finished server.
struct CodeSession {
  fs::path workspace_root;
  std::optional<CommandNetworkOwner> owner;
  std::optional<environment::ChildEnvironment> environment;
  pid_t pid = -1;
  pid_t group = -1;
  UniqueFd stdin_fd;
  terminal::SharedOutput out;
  terminal::SharedOutput err;
  std::thread out_reader;
  std::thread err_reader;
  // Raised once the server has exited: the readers take what is still in
  // their pipes and end, even when something outside the group holds the
  // write end open.
  std::shared_ptr<std::atomic<bool>> finishing = std::make_shared<std::atomic<bool>>(false);
  bool group_cleaned = false;
  std::optional<int> wait_status;  // once reaped

  // A session is dropped only once its group is stopped: what is left is
  // its readers, its folder and, at most, an unreaped leader.
  ~CodeSession() {
    finishing->store(true);
    if (out_reader.joinable()) out_reader.join();
    if (err_reader.joinable()) err_reader.join();
    if (environment) environment->cleanup();
    int status = 0;
    if (!wait_status && pid > 0) (void)::waitpid(pid, &status, WNOHANG);
  }
};

namespace {

// The child's status without blocking: whether it has exited (reaping it).
Result<bool> poll_child(CodeSession& s) {
  if (s.wait_status) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(s.pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(code::kStatusUnavailable);
  if (r == 0) return false;
  s.wait_status = status;
  return true;
}

std::optional<std::int32_t> exit_code_of(const CodeSession& s) {
  if (s.wait_status && WIFEXITED(*s.wait_status)) return WEXITSTATUS(*s.wait_status);
  return std::nullopt;
}

// Whether nothing of the group runs any more. Its killed leader stays a
// zombie until the manager reaps it, and a zombie still answers a signal
// probe, so members that are only zombies count as gone.
bool group_gone(pid_t group) {
  if (::kill(-group, 0) != 0) return errno == ESRCH;
  auto members = platform::list_process_group(group);
  if (!members) return false;
  return std::all_of(members->begin(), members->end(), [](pid_t member) {
    auto stat = platform::read_process_stat(member);
    return !stat || stat->zombie();
  });
}

Status force_cleanup_remaining_process_group(pid_t group) {
  if (!usable_group(group)) return fail(code::kProcessGroupInvalid);
  if (::kill(-group, 0) != 0) return ok();
  if (!usable_group(group)) return fail(code::kProcessGroupInvalid);
  if (::kill(-group, SIGKILL) != 0 && errno != ESRCH) return fail(code::kStopFailed);
  const auto deadline = Clock::now() + kKillWait;
  while (Clock::now() < deadline) {
    if (!usable_group(group)) return fail(code::kProcessGroupInvalid);
    if (group_gone(group)) return ok();
    std::this_thread::sleep_for(kStopPoll);
  }
  return fail(code::kStopFailed);
}

Status stop_session(CodeSession& s, std::chrono::milliseconds grace) {
  if (KELTO_TRY(poll_child(s))) {
    if (!s.group_cleaned) {
      KELTO_TRY_STATUS(force_cleanup_remaining_process_group(s.group));
      s.group_cleaned = true;
    }
    return ok();
  }
  if (!usable_group(s.group)) return fail(code::kProcessGroupInvalid);
  if (::kill(-s.group, SIGTERM) != 0 && errno != ESRCH) return fail(code::kStopFailed);
  const auto deadline = Clock::now() + grace;
  while (Clock::now() < deadline) {
    const bool exited = KELTO_TRY(poll_child(s));
    if (!usable_group(s.group)) return fail(code::kProcessGroupInvalid);
    if (::kill(-s.group, 0) != 0) {
      if (errno != ESRCH) return fail(code::kStatusUnavailable);
      if (exited) s.group_cleaned = true;
      return ok();
    }
    std::this_thread::sleep_for(kStopPoll);
  }
  KELTO_TRY_STATUS(force_cleanup_remaining_process_group(s.group));
  // The group is gone: the leader is reaped here at the latest.
  for (auto until = Clock::now() + kKillWait; !KELTO_TRY(poll_child(s)) && Clock::now() < until;) {
    std::this_thread::sleep_for(kReadPoll);
  }
  if (s.wait_status) s.group_cleaned = true;
  return ok();
}

// Reads one stream until its end; once the session is finishing, until the
// pipe has nothing more to give right now.
std::thread spawn_reader(UniqueFd fd, terminal::SharedOutput output, std::shared_ptr<std::atomic<bool>> finishing) {
  set_nonblocking(fd.get());
  return std::thread([fd = std::move(fd), output = std::move(output), finishing = std::move(finishing)] {
    std::vector<char> buffer(kReadChunk);
    for (;;) {
      pollfd p{.fd = fd.get(), .events = POLLIN, .revents = 0};
      const int ready = ::poll(&p, 1, kReaderPollMs);
      if (ready < 0 && errno != EINTR) return;
      if (ready <= 0) {
        if (finishing->load()) return;
        continue;
      }
      const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n == 0) return;
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return;
      }
      auto held = output->lock(code::kStateUnavailable);
      if (!held) return;
      (**held).append(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
  });
}

// Writes all of `bytes` into a non-blocking pipe within `limit`, never
// raising SIGPIPE in the desktop: false when the server did not take them.
bool write_within(int fd, std::string_view bytes, std::chrono::milliseconds limit) {
  sigset_t pipe_signal, previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  const auto deadline = Clock::now() + limit;
  bool done = true;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      done = false;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      done = false;
      break;
    }
    pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kWriteSliceMs)));
  }
  if (!was_pending) {
    const timespec zero{};
    while (sigtimedwait(&pipe_signal, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return done;
}

Result<std::pair<std::string, bool>> take(const terminal::SharedOutput& output, std::size_t limit) {
  auto held = KELTO_TRY(output->lock(code::kStateUnavailable));
  auto drained = (*held).take_front(limit);
  return std::pair<std::string, bool>(std::move(drained.bytes), drained.truncated);
}

// Kills and reaps a child the map never held, and removes its folder.
void cleanup_untracked_child(pid_t pid, const environment::ChildEnvironment& child) {
  if (pid > 0) {
    if (owns_process_group(pid)) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  child.cleanup();
}

Result<CodeResult> result_for_session(CodeSession& s, std::string_view id, bool expired) {
  const bool exited = KELTO_TRY(poll_child(s));
  if (exited) {
    if (!s.group_cleaned) {
      KELTO_TRY_STATUS(force_cleanup_remaining_process_group(s.group));
      s.group_cleaned = true;
    }
    s.stdin_fd.reset();
    s.finishing->store(true);
    if (s.out_reader.joinable()) s.out_reader.join();
    if (s.err_reader.joinable()) s.err_reader.join();
    if (s.environment) {
      s.environment->cleanup();
      s.environment.reset();
    }
  }
  CodeResult result;
  result.session_id = std::string(id);
  result.running = !exited;
  result.exit_code = exit_code_of(s);
  auto [out, out_truncated] = KELTO_TRY(take(s.out, kStdoutPerResult));
  result.stdout_bytes = std::move(out);
  result.output_truncated = out_truncated;
  if (expired || exited || !result.stdout_bytes.empty()) {
    auto [err, err_truncated] = KELTO_TRY(take(s.err, kStderrPerResult));
    result.stderr_bytes = std::move(err);
    result.output_truncated = result.output_truncated || err_truncated;
  }
  return result;
}

Result<CodeResult> status_result(CodeSession& s, std::string_view id) {
  const bool exited = KELTO_TRY(poll_child(s));
  CodeResult result;
  result.session_id = std::string(id);
  result.running = !exited;
  result.exit_code = exit_code_of(s);
  return result;
}

}  // namespace

bool owns_process_group(pid_t pid) {
  const pid_t group = ::getpgid(pid);
  return group > 1 && group == pid && group != own_group();
}

bool valid_identity(std::string_view value) {
  if (value.empty() || value.size() > 256) return false;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  if (space(value.front()) || space(value.back())) return false;
  if (!environment::free_of_controls(value)) return false;
  // C1 controls and the characters that reorder or hide text, in UTF-8.
  for (std::size_t i = 0; i + 1 < value.size(); ++i) {
    const auto a = static_cast<unsigned char>(value[i]);
    const auto b = static_cast<unsigned char>(value[i + 1]);
    if (a == 0xC2 && b >= 0x80 && b <= 0x9F) return false;
    if (i + 2 < value.size()) {
      const auto c = static_cast<unsigned char>(value[i + 2]);
      if (a == 0xE2 && b == 0x80 && ((c >= 0x8B && c <= 0x8F) || (c >= 0xAA && c <= 0xAE))) return false;
      if (a == 0xE2 && b == 0x81 && c >= 0xA6 && c <= 0xA9) return false;
      if (a == 0xEF && b == 0xBB && c == 0xBF) return false;
    }
  }
  return true;
}

CodeIntelligenceManager::CodeIntelligenceManager(ManagerOptions options)
    : options_(std::move(options)), runner_(options_.sandbox), sessions_(std::make_shared<Guarded<Sessions>>()) {}

CodeIntelligenceManager::~CodeIntelligenceManager() { (void)stop_all(); }

Result<CodeResult> CodeIntelligenceManager::start(CodeStartRequest request) {
  KELTO_TRY_STATUS(environment::validate_start_request(request, options_.environment));
  std::error_code ec;
  auto root = fs::canonical(request.cwd, ec);
  if (ec) return fail(code::kRequestInvalid);
  if (request.sandbox && !runner_.availability()) return fail(code::kSandboxUnavailable);
  std::optional<CommandNetworkOwner> owner;
  if (request.policy) {
    const auto& policy = *request.policy;
    const auto& o = policy.owner;
    if (!request.sandbox || !policy.controls.read_only || !policy.controls.deny_network ||
        !valid_identity(o.profile_id) || !valid_identity(o.account_id) || !valid_identity(o.tenant_id) ||
        !valid_identity(o.workspace_id)) {
      return fail(code::kRequestInvalid);
    }
    // A session with a policy must be registered so that a change of the
    // policy stops it; without a registry that cannot be put in force.
    return fail(code::kSandboxUnavailable);
  }
  return start_locked(std::move(request), std::move(root), std::move(owner));
}

Result<CodeResult> CodeIntelligenceManager::start_with_policy(CodeStartRequest request,
                                                              runtime_control::TerminalProcessManager&) {
  return start(std::move(request));
}

Result<CodeResult> CodeIntelligenceManager::start_locked(CodeStartRequest request, fs::path workspace_root,
                                                         std::optional<CommandNetworkOwner> owner) {
  auto sessions = KELTO_TRY(sessions_->lock(code::kStateUnavailable));
  if (sessions->size() >= kMaxSessions) return fail(code::kSessionLimitReached);
  if (sessions->contains(request.code_session_id)) return fail(code::kSessionAlreadyExists);
  auto child = KELTO_TRY(environment::ChildEnvironment::create(options_.environment));
  auto command = sandbox::build_command(request, child, options_.environment, runner_);
  if (!command) {
    child.cleanup();
    return std::unexpected(command.error());
  }
  std::vector<std::pair<int, int>> inherited;
  for (const auto& [number, fd] : command->child_fds) inherited.emplace_back(number, fd.get());
  platform::SpawnOptions spawn_options;
  spawn_options.program = command->program;
  spawn_options.args = command->args;
  spawn_options.environment = command->environment;
  spawn_options.working_directory = command->working_directory;
  spawn_options.new_process_group = true;
  spawn_options.stdin_mode = platform::Stdio::pipe;
  spawn_options.stdout_mode = platform::Stdio::pipe;
  spawn_options.stderr_mode = platform::Stdio::pipe;
  spawn_options.inherited_fds = std::move(inherited);
  auto spawned = platform::spawn(spawn_options);
  if (!spawned) {
    child.cleanup();
    return fail(code::kServerStartFailed);
  }
  const pid_t pid = spawned->pid;
  if (pid < 2 || !owns_process_group(pid)) {
    cleanup_untracked_child(pid, child);
    return fail(code::kProcessGroupInvalid);
  }
  if (!spawned->stdout_pipe || !spawned->stderr_pipe) {
    cleanup_untracked_child(pid, child);
    return fail(code::kServerStartFailed);
  }
  auto session = std::make_unique<CodeSession>();
  session->workspace_root = std::move(workspace_root);
  session->owner = std::move(owner);
  session->environment = std::move(child);
  session->pid = pid;
  session->group = pid;
  session->stdin_fd = std::move(spawned->stdin_pipe);
  if (session->stdin_fd) set_nonblocking(session->stdin_fd.get());
  session->out = terminal::make_shared_output(terminal::kCodeOutputLimit);
  session->err = terminal::make_shared_output(terminal::kCodeOutputLimit);
  try {
    session->out_reader = spawn_reader(std::move(spawned->stdout_pipe), session->out, session->finishing);
    session->err_reader = spawn_reader(std::move(spawned->stderr_pipe), session->err, session->finishing);
  } catch (const std::system_error&) {
    // No thread to gather its output: the server must not run unseen.
    cleanup_untracked_child(pid, *session->environment);
    session->environment.reset();
    session->wait_status = 0;
    return fail(code::kServerStartFailed);
  }
  auto& placed = *sessions->emplace(request.code_session_id, std::move(session)).first->second;
  return status_result(placed, request.code_session_id);
}

Result<CodeResult> CodeIntelligenceManager::read(std::string_view id, std::uint64_t timeout_ms) {
  if (!valid_session_id(id) || timeout_ms > kReadTimeoutLimitMs) return fail(code::kRequestInvalid);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const bool expired = Clock::now() >= deadline;
    {
      auto sessions = KELTO_TRY(sessions_->lock(code::kStateUnavailable));
      auto found = sessions->find(id);
      if (found == sessions->end()) return fail(code::kSessionMissing);
      auto result = KELTO_TRY(result_for_session(*found->second, id, expired));
      if (!result.stdout_bytes.empty() || !result.running || expired) return result;
    }
    std::this_thread::sleep_for(kReadPoll);
  }
}

Result<CodeResult> CodeIntelligenceManager::write(std::string_view id, std::string bytes) {
  if (!valid_session_id(id) || bytes.size() > kWriteLimit) return fail(code::kRequestInvalid);
  auto sessions = KELTO_TRY(sessions_->lock(code::kStateUnavailable));
  auto found = sessions->find(id);
  if (found == sessions->end()) return fail(code::kSessionMissing);
  auto& s = *found->second;
  if (!bytes.empty()) {
    if (!s.stdin_fd) return fail(code::kInputFailed);
    if (!write_within(s.stdin_fd.get(), bytes, options_.write_time_limit)) {
      // Part of a message may be in the pipe: nothing written later could
      // continue it, so the server's input ends here.
      s.stdin_fd.reset();
      return fail(code::kInputFailed);
    }
  }
  return status_result(s, id);
}

Result<CodeResult> CodeIntelligenceManager::stop(std::string_view id) {
  if (!valid_session_id(id)) return fail(code::kRequestInvalid);
  std::unique_ptr<CodeSession> removed;
  Result<CodeResult> result = fail(code::kSessionMissing);
  {
    auto sessions = KELTO_TRY(sessions_->lock(code::kStateUnavailable));
    auto found = sessions->find(id);
    if (found == sessions->end()) return fail(code::kSessionMissing);
    KELTO_TRY_STATUS(stop_session(*found->second, kStopGrace));
    result = result_for_session(*found->second, id, true);
    if (result) {
      removed = std::move(found->second);
      sessions->erase(found);
    }
  }
  removed.reset();
  return result;
}

Status CodeIntelligenceManager::stop_all() {
  std::vector<std::string> ids;
  {
    auto sessions = KELTO_TRY(sessions_->lock(code::kStateUnavailable));
    for (const auto& [id, _] : *sessions) ids.push_back(id);
  }
  Status first = ok();
  for (const auto& id : ids) {
    auto stopped = stop(id);
    if (!stopped && stopped.error().code() != code::kSessionMissing && first) {
      first = std::unexpected(stopped.error());
    }
  }
  return first;
}

Result<std::size_t> CodeIntelligenceManager::stop_workspace_count(const CommandNetworkOwner& owner,
                                                                  std::string_view workspace_root) {
  for (const auto* part : {&owner.profile_id, &owner.account_id, &owner.tenant_id, &owner.workspace_id}) {
    if (!valid_identity(*part)) return fail(code::kRequestInvalid);
  }
  const fs::path given(workspace_root);
  if (!given.is_absolute() || workspace_root.size() > 4096) return fail(code::kRequestInvalid);
  std::error_code ec;
  const auto root = fs::canonical(given, ec);
  if (ec) return fail(code::kRequestInvalid);
  std::vector<std::unique_ptr<CodeSession>> removed;
  Status outcome = ok();
  {
    auto sessions = KELTO_TRY(sessions_->lock(code::kStateUnavailable));
    std::vector<std::string> ids;
    for (const auto& [id, s] : *sessions) {
      if (s->workspace_root != root) continue;
      // An unowned session there may belong to anyone: stopping only the
      // owned ones would look like the workspace was cleared.
      if (!s->owner) return fail(code::kSandboxUnavailable);
      const auto& o = *s->owner;
      if (o.profile_id == owner.profile_id && o.account_id == owner.account_id && o.tenant_id == owner.tenant_id &&
          o.workspace_id == owner.workspace_id) {
        ids.push_back(id);
      }
    }
    for (const auto& id : ids) {
      auto found = sessions->find(id);
      outcome = stop_session(*found->second, kStopGrace);
      if (!outcome) break;
      removed.push_back(std::move(found->second));
      sessions->erase(found);
    }
  }
  const auto count = removed.size();
  removed.clear();
  if (!outcome) return std::unexpected(outcome.error());
  return count;
}

Status CodeIntelligenceManager::stop_workspace(const CommandNetworkOwner& owner, std::string_view workspace_root) {
  auto stopped = stop_workspace_count(owner, workspace_root);
  if (!stopped) return std::unexpected(stopped.error());
  return ok();
}

std::optional<pid_t> CodeIntelligenceManager::process_group(std::string_view id) {
  auto sessions = sessions_->lock(code::kStateUnavailable);
  if (!sessions) return std::nullopt;
  auto found = (*sessions)->find(id);
  if (found == (*sessions)->end()) return std::nullopt;
  return found->second->group;
}

}  // namespace kelto::code_intelligence
