#include "launch/app_removal.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <variant>

#include "kelto_core/files.hpp"
#include "kelto_core/secret.hpp"
#include "kelto_core/sync.hpp"
#include "kelto_core/unique_fd.hpp"
#include "kelto_platform/private_file.hpp"
#include "kelto_platform/process.hpp"

namespace kelto::app_removal {

namespace fs = std::filesystem;
namespace rc = runtime::controller;
namespace vb = vault_bootstrap;

namespace {

constexpr std::string_view kHandoffUnavailable = "app_removal_handoff_unavailable";
constexpr std::string_view kUnconfirmed = "app_removal_step_unconfirmed";
constexpr std::string_view kStateUnavailable = "app_removal_state_unavailable";

// Removes the hand-off on every way out of a step; failures are ignored.
struct Handoff {
  fs::path dir;
  ~Handoff() {
    if (dir.empty()) return;
    ::unlink((dir / "request.json").c_str());
    ::unlink((dir / "result.json").c_str());
    ::rmdir(dir.c_str());
  }
};

Status write_request(const fs::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd || !files::write_all(fd.get(), bytes) || ::fdatasync(fd.get()) != 0) return fail(kHandoffUnavailable);
  return ok();
}

Result<json::Value> read_result(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kMaxResultBytes) {
    return fail(kUnconfirmed);
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(kUnconfirmed);
  auto text = platform::private_file::read_bounded(fd.get(), kMaxResultBytes);
  if (!text) return fail(kUnconfirmed);
  return parse_result(*text);
}

void kill_step(pid_t pid) {
  if (pid > 0) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

json::Value object(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Object out;
  for (const auto& [key, value] : members) out.push_back(json::Member{key, value});
  return json::Value(std::move(out));
}

}  // namespace

Result<json::Value> parse_result(std::string_view text) {
  if (text.size() > kMaxResultBytes) return fail(kUnconfirmed);
  auto parsed = json::parse(text, json::ParseOptions{.max_depth = 127, .duplicates = json::Duplicates::last_wins_sorted});
  if (!parsed || !parsed->is_object()) return fail(kUnconfirmed);
  const auto* version = parsed->find("schema_version");
  if (version == nullptr || !version->is_number() || version->to_double() != 1.0) return fail(kUnconfirmed);
  return std::move(*parsed);
}

std::string request_json(std::string_view phase, const RemovalChoices& choices) {
  return json::write(object({{"phase", json::Value(phase)},
                             {"remove_models", json::Value(choices.remove_models)},
                             {"remove_secrets", json::Value(choices.remove_secrets)},
                             {"schema_version", json::Value(1)},
                             {"secrets_confirmed", json::Value(choices.secrets_confirmed)}}));
}

Result<json::Value> run_step(const rc::RuntimeLaunchSpec& spec, const Environment& desktop_env,
                             std::string_view phase, const RemovalChoices& choices, std::chrono::milliseconds limit,
                             const fs::path& temp_dir, std::chrono::milliseconds poll) {
  auto suffix = fresh_token(16);
  if (!suffix) return fail(kHandoffUnavailable);
  const std::string name = "kelto-removal-" + *suffix;
  if (::mkdir((temp_dir / name).c_str(), 0700) != 0) return fail(kHandoffUnavailable);
  Handoff handoff{temp_dir / name};
  if (::chmod(handoff.dir.c_str(), 0700) != 0) return fail(kHandoffUnavailable);
  const auto request = handoff.dir / "request.json";
  const auto result = handoff.dir / "result.json";
  KELTO_TRY_STATUS(write_request(request, request_json(phase, choices)));

  auto command = spec.command(desktop_env);
  command.environment.set("KELTO_DESKTOP_REMOVAL_REQUEST_PATH", request.string());
  command.environment.set("KELTO_DESKTOP_REMOVAL_RESULT_PATH", result.string());
  auto child = platform::spawn(command);
  if (!child) return fail("app_removal_step_unavailable");

  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t waited = ::waitpid(child->pid, &status, WNOHANG);
    if (waited == child->pid) break;
    if ((waited < 0 && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
      kill_step(child->pid);
      return fail("app_removal_step_timeout");
    }
    std::this_thread::sleep_for(poll);
  }
  // The exit status is not consulted: the result file is the answer.
  return read_result(result);
}

void apply_keychain(json::Value& result, const vb::KeychainRemovalTargets& targets,
                    const vb::NativeBackends& backends) {
  const auto* status = result.find("status");
  if (status != nullptr && status->is_string() && status->as_string() == "blocked") return;
  json::Value* items = result.find("items");
  std::string outcome = "kept";
  json::Value reason("Kept so the Vault that is still on this computer keeps working.");
  bool retryable = false;
  const json::Value* vault = nullptr;
  if (items != nullptr && items->is_array()) {
    for (const auto& item : items->as_array()) {
      const auto* id = item.find("item_id");
      if (id != nullptr && id->is_string() && id->as_string() == "vault-data") {
        vault = &item;
        break;
      }
    }
  }
  const json::Value* vault_outcome = vault != nullptr ? vault->find("outcome") : nullptr;
  if (vault_outcome != nullptr && vault_outcome->is_string() &&
      (vault_outcome->as_string() == "deleted" || vault_outcome->as_string() == "missing")) {
    auto removed = vb::remove_keychain_entries(targets, backends);
    if (!removed) {
      outcome = "failed";
      reason = json::Value("KELTO could not remove its keychain entries (" + removed.error().code() +
                           "). Unlock your keychain and try again.");
      retryable = true;
    } else {
      outcome = *removed == vb::KeychainRemoval::removed ? "deleted" : "missing";
      reason = json::Value(nullptr);
    }
  }
  if (items != nullptr && items->is_array()) {
    for (auto& item : items->as_array()) {
      const auto* id = item.find("item_id");
      if (id == nullptr || !id->is_string() || id->as_string() != "system-keychain" || !item.is_object()) continue;
      auto set = [&item](const char* key, json::Value value) {
        if (auto* member = item.find(key)) {
          *member = std::move(value);
        } else {
          item.push(key, std::move(value));
        }
      };
      set("outcome", json::Value(outcome));
      set("reason", reason);
      set("retryable", json::Value(retryable));
      break;
    }
  }
  if (outcome == "failed") {
    if (auto* member = result.find("status")) {
      *member = json::Value("incomplete");
    } else {
      result.push("status", json::Value("incomplete"));
    }
  }
}

void remove_own_folders(json::Value& result, const std::vector<fs::path>& folders) {
  const auto* status = result.find("status");
  if (status != nullptr && status->is_string() && status->as_string() == "blocked") return;
  bool failed = false;
  for (const auto& folder : folders) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) failed = true;
  }
  if (!failed) return;
  if (auto* member = result.find("status")) {
    *member = json::Value("incomplete");
  } else {
    result.push("status", json::Value("incomplete"));
  }
}

// ---------------------------------------------------------------- the task

namespace {

struct Idle {};
struct Running {
  std::string phase;
};
struct Finished {
  bool services_stopped = false;
  json::Value result;
};
struct Failed {
  std::string reason_code;
};
using TaskState = std::variant<Idle, Running, Finished, Failed>;

struct RememberedTargets {
  std::optional<bool> packaged;
  std::optional<vb::KeychainRemovalTargets> targets;
};

}  // namespace

struct AppRemovalTask::Shared {
  rc::RuntimeController controller;
  Options options;
  Guarded<TaskState> state;
  Guarded<RememberedTargets> targets;

  Shared(rc::RuntimeController c, Options o) : controller(std::move(c)), options(std::move(o)) {}

  void set(TaskState next) {
    auto lock = state.lock(kStateUnavailable);
    if (lock) **lock = std::move(next);
  }

  Environment desktop_env() {
    const auto& env = controller.environment();
    return env ? env->snapshot() : Environment{};
  }

  Result<json::Value> finish(const rc::RuntimeLaunchSpec& spec, const RemovalChoices& choices);
};

Result<json::Value> AppRemovalTask::Shared::finish(const rc::RuntimeLaunchSpec& spec, const RemovalChoices& choices) {
  set(Running{"stopping"});
  constexpr std::string_view kNotStopped = "app_removal_services_not_stopped";
  // The shut-down also refuses every later start.
  if (!controller.shutdown(rc::kCallerGrace) || controller.cleanup_unconfirmed()) return fail(kNotStopped);
  auto polled = controller.poll();
  if (!polled) return fail(kNotStopped);
  auto session = controller.session_id();
  if (!*polled && (!session || *session)) return fail(kNotStopped);

  std::optional<vb::KeychainRemovalTargets> keychain;
  if (choices.remove_secrets && choices.secrets_confirmed) {
    auto remembered = KELTO_TRY(targets.lock(kStateUnavailable));
    if (!remembered->targets) {
      auto identity = spec.packaged ? vb::VaultBootstrapIdentity::release : vb::VaultBootstrapIdentity::development;
      // Computed before the vault data goes: the records naming them live there.
      remembered->targets = KELTO_TRY(vb::keychain_removal_targets(identity, desktop_env()));
      remembered->packaged = spec.packaged;
    } else if (remembered->packaged != spec.packaged) {
      return fail("app_removal_identity_changed");
    }
    keychain = remembered->targets;
  }

  set(Running{"removing"});
  auto result = KELTO_TRY(run_step(spec, desktop_env(), "remove", choices, options.limits.removal, options.temp_dir,
                                   options.limits.poll));
  if (keychain) {
    set(Running{"keychain"});
    apply_keychain(result, *keychain, options.backends ? options.backends(spec.packaged) : vb::NativeBackends{});
  }
  if (options.own_folders) remove_own_folders(result, options.own_folders(spec.packaged));
  return result;
}

AppRemovalTask::AppRemovalTask(rc::RuntimeController controller, Options options)
    : shared_(std::make_shared<Shared>(std::move(controller), std::move(options))) {}

json::Value AppRemovalTask::status() {
  auto lock = shared_->state.lock(kStateUnavailable);
  if (!lock) return object({{"reason_code", json::Value(kStateUnavailable)}, {"status", json::Value("failed")}});
  return std::visit(
      [](const auto& s) -> json::Value {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Idle>) {
          return object({{"status", json::Value("idle")}});
        } else if constexpr (std::is_same_v<S, Running>) {
          return object({{"phase", json::Value(s.phase)}, {"status", json::Value("running")}});
        } else if constexpr (std::is_same_v<S, Finished>) {
          return object({{"result", s.result},
                         {"services_stopped", json::Value(s.services_stopped)},
                         {"status", json::Value("finished")}});
        } else {
          return object({{"reason_code", json::Value(s.reason_code)}, {"status", json::Value("failed")}});
        }
      },
      **lock);
}

Result<json::Value> AppRemovalTask::start(const RemovalChoices& choices,
                                          const std::function<void()>& release_instance_lock) {
  {
    auto lock = KELTO_TRY(shared_->state.lock(kStateUnavailable));
    if (std::holds_alternative<Running>(*lock)) return fail("app_removal_in_progress");
    *lock = Running{"checking"};
  }
  auto spec = shared_->controller.last_launch_spec();
  if (!spec) {
    shared_->set(Failed{"app_removal_runtime_unavailable"});
    return fail("app_removal_runtime_unavailable");
  }
  auto preview = run_step(*spec, shared_->desktop_env(), "preview", choices, shared_->options.limits.preview,
                          shared_->options.temp_dir, shared_->options.limits.poll);
  if (!preview) {
    shared_->set(Failed{preview.error().code()});
    return std::unexpected(preview.error());
  }
  const auto* said = preview->find("status");
  const auto* blocker = preview->find("blocker");
  const bool is_preview = said != nullptr && said->is_string() && said->as_string() == "preview";
  if (is_preview && (blocker == nullptr || blocker->is_null())) {
    if (release_instance_lock) release_instance_lock();
    try {
      std::thread([shared = shared_, spec = *spec, choices] {
        ::pthread_setname_np(::pthread_self(), "kelto-app-remov");
        auto finished = shared->finish(spec, choices);
        if (finished) {
          shared->set(Finished{true, std::move(*finished)});
        } else {
          shared->set(Failed{finished.error().code()});
        }
      }).detach();
    } catch (...) {
      shared_->set(Failed{"app_removal_unavailable"});
      return fail("app_removal_unavailable");
    }
    return status();
  }
  if (is_preview) *preview->find("status") = json::Value("blocked");
  shared_->set(Finished{false, std::move(*preview)});
  return status();
}

}  // namespace kelto::app_removal
