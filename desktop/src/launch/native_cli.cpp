#include "launch/native_cli.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "kelto_core/files.hpp"
#include "launch/electron_packaged_runtime.hpp"
#include "launch/packaged_runtime.hpp"
#include "runtime/controller/runtime_launch.hpp"

namespace kelto::native_cli {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::atomic<bool> g_stop_requested{false};

extern "C" void on_stop_signal(int) { g_stop_requested.store(true, std::memory_order_release); }

void print_failure(std::string_view code) {
  std::fprintf(stderr,
               "[KELTO] %s. Open KELTO for setup/unlock, or use a fresh Settings Local Clients "
               "invitation. An active runtime must be stopped by its current owner before a new "
               "headless launch.\n",
               printable_failure_code(code).c_str());
}

void print_cleanup(std::string_view reason) {
  std::fprintf(stderr, "[KELTO] Local services cleanup: %s.\n", printable_cleanup_reason(reason).c_str());
}

bool is_directory_following_links(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

int headless(NativeCliServices& services) {
  auto& env = *services.env;
  auto resource = resource_root(services);
  if (!resource) {
    print_failure(resource.error().code());
    return 1;
  }
  auto spec = electron_packaged_runtime::prepare(env, *resource, services.port_plan);
  if (!spec) {
    print_failure(spec.error().code());
    return 1;
  }
  std::erase_if(spec->env, [](const auto& pair) { return pair.first == "KELTO_HEADLESS_RUNTIME_SESSION_ID"; });
  spec->env.emplace_back("KELTO_HEADLESS_RUNTIME_SESSION_ID", spec->session_id);
  if (auto vault = services.vault->prepare_for_launch(true); !vault) {
    print_failure(vault.error().code());
    return 1;
  }
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &action, nullptr) != 0 || ::sigaction(SIGTERM, &action, nullptr) != 0 ||
      ::sigaction(SIGHUP, &action, nullptr) != 0) {
    print_failure("headless_signal_owner_unavailable");
    return 1;
  }
  auto channel = std::make_shared<session::InputChannel>();
  try {
    std::thread reader([channel] {
      pthread_setname_np(pthread_self(), "kelto-headless-");
      channel->send(session::read_control_input(STDIN_FILENO));
    });
    reader.detach();
  } catch (...) {
    print_failure("headless_stdin_owner_unavailable");
    return 1;
  }
  auto controller = runtime::controller::RuntimeController::with_viewer_sessions(
      services.viewer_sessions(), services.env, services.session_services);
  env.set("KELTO_DESKTOP_CORE_PROTOCOL_STDOUT", "1");
  auto started = controller.start(std::move(*spec));
  if (!started) {
    print_failure(started.error().code());
    return 1;
  }
  env.set("KELTO_RUNTIME_SESSION_ID", started->session_id);
  std::fprintf(stderr,
               "[KELTO] Headless runtime owns this session. Profile setup/unlock and grants remain "
               "person-only; open KELTO for that setup. Headless mode does not accept `kelto client` "
               "connections; end this runtime and open KELTO to connect a client. Send stop, close "
               "stdin, or press Ctrl-C to end this owned runtime.\n");
  auto ran = session::run(controller, *channel, g_stop_requested, 100ms);
  if (!ran) {
    print_failure(ran.error().code());
    return 1;
  }
  return 0;
}

int client(const std::vector<std::string>& client_args, NativeCliServices& services) {
  auto resource = resource_root(services);
  if (!resource) {
    print_failure(resource.error().code());
    return 2;
  }
  auto python = installed_client_python(*services.env, *resource);
  if (!python) {
    print_failure(python.error().code());
    return 2;
  }
  std::vector<std::string> argv_text{python->string(), "-I", "-m", "kelto.cli_local_client"};
  argv_text.insert(argv_text.end(), client_args.begin(), client_args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  Environment child;
  const Environment current = services.env->snapshot();
  for (const auto& [name, value] : current.entries()) {
    bool ours = name.starts_with("KELTO_") || name.starts_with("VITE_KELTO_");
    if (!ours || name == "KELTO_LOCAL_CLIENT_CONNECTION") child.set(name, value);
  }
  Environment::Block block(child);
  ::execve(argv[0], argv.data(), block.envp());
  print_failure("local_client_bundled_python_unavailable");
  return 2;
}

}  // namespace

std::string printable_failure_code(std::string_view code) {
  bool printable = !code.empty() && code.size() <= 128 && std::all_of(code.begin(), code.end(), [](char c) {
                     return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
                   });
  return printable ? std::string(code) : "headless_runtime_unavailable";
}

std::string printable_cleanup_reason(std::string_view reason) {
  bool printable = reason.size() <= 160 && std::all_of(reason.begin(), reason.end(), [](char c) {
                     return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
                   });
  return printable ? std::string(reason) : "runtime_cleanup_unconfirmed";
}

Outcome run_if_requested(const std::vector<std::string>& args, NativeCliServices& services) {
  if (args.empty()) return {};
  if (args[0] == "--headless") {
    if (args.size() > 1) {
      print_failure("headless_arguments_invalid");
      return {true, 2};
    }
    return {true, headless(services)};
  }
  if (args[0] == "--client") {
    return {true, client(std::vector<std::string>(args.begin() + 1, args.end()), services)};
  }
  return {};
}

Result<fs::path> resource_root(NativeCliServices& services) {
  if (auto given = services.env->get("KELTO_ELECTRON_RESOURCES_PATH")) {
    fs::path path(*given);
    if (path.is_absolute() && is_directory_following_links(path / "bootstrap")) return path;
    return fail("packaged_runtime_resource_root_invalid");
  }
  auto executable = services.executable();
  if (!executable) return fail("packaged_runtime_resource_root_missing");
  std::error_code ec;
  auto real = fs::canonical(*executable, ec);
  if (ec) return fail("packaged_runtime_resource_root_missing");
  auto folder = real.parent_path();
  std::vector<fs::path> candidates;
  if (folder.filename() == "desktop-core") candidates.push_back(folder.parent_path());
  if (folder.filename() == "MacOS" && folder.parent_path().filename() == "Contents") {
    candidates.push_back(folder.parent_path() / "Resources");
    candidates.push_back(folder.parent_path() / "Resources" / "resources" / "macos");
  }
  for (const auto& candidate : candidates) {
    if (is_directory_following_links(candidate / "bootstrap")) {
      auto resolved = fs::canonical(candidate, ec);
      if (ec) return fail("packaged_runtime_resource_root_missing");
      return resolved;
    }
  }
  return fail("packaged_runtime_resource_root_missing");
}

Result<fs::path> installed_client_python(const SharedEnvironment& env, const fs::path& resource) {
  if (!resource.is_absolute()) return fail("packaged_runtime_resource_root_invalid");
  auto verified = KELTO_TRY(packaged_runtime::verify_packaged_runtime_with_manifest_digest(
      resource / "bootstrap", packaged_runtime::kDesktopTarget, packaged_runtime::build_manifest_sha256()));
  auto data_root = KELTO_TRY(electron_packaged_runtime::packaged_data_root(env));
  return package::installed_python(kelto_desktop::installed_runtime_folder(data_root), verified);
}

namespace package {

Result<std::string> marker(const fs::path& path) {
  auto text = files::read_bounded(path, 1024);
  struct stat st {};
  if (!text || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail("local_client_packaged_setup_required");
  }
  auto trimmed = trim_unicode_whitespace(*text);
  if (!trimmed) return fail("local_client_packaged_setup_required");
  return *trimmed;
}

Result<fs::path> installed_python(const fs::path& folder,
                                  const packaged_runtime::VerifiedPackagedRuntime& verified) {
  auto setup_required = [] { return fail("local_client_packaged_setup_required"); };
  struct stat st {};
  if (!folder.is_absolute() || ::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return setup_required();
  }
  bool macos = verified.target.starts_with("macos-");
  auto ready = KELTO_TRY(marker(folder / ".kelto-runtime-ready"));
  if (macos) {
    if (KELTO_TRY(marker(folder / ".kelto-runtime-build-id")) != verified.build_id) return setup_required();
    if (KELTO_TRY(marker(folder / ".kelto-runtime-archive-sha256")) != verified.runtime_sha256) {
      return setup_required();
    }
  } else if (ready != "schema=1;build_id=" + verified.build_id + ";runtime_sha256=" + verified.runtime_sha256) {
    return setup_required();
  }
  fs::path relative = macos ? "bin/python3"
                            : verified.target.starts_with("windows-") ? "python.exe" : "bin/python3.12";
  std::error_code ec;
  auto real_folder = fs::canonical(folder, ec);
  if (ec) return setup_required();
  auto interpreter = fs::canonical(folder / relative, ec);
  if (ec) return setup_required();
  // Component-wise inside the folder: the folder's text and a separator.
  std::string prefix = real_folder.native();
  if (!prefix.ends_with('/')) prefix += '/';
  if (!interpreter.native().starts_with(prefix)) return setup_required();
  if (::stat(interpreter.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
    return setup_required();
  }
  return interpreter;
}

}  // namespace package

namespace session {

void InputChannel::send(Input input) {
  {
    std::lock_guard lock(mutex_);
    if (!input_) input_ = input;
    sender_gone_ = true;
  }
  changed_.notify_all();
}

std::optional<Input> InputChannel::receive_for(std::chrono::milliseconds timeout, bool& disconnected) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return input_.has_value() || sender_gone_; });
  disconnected = false;
  if (input_) return input_;
  if (sender_gone_) disconnected = true;
  return std::nullopt;
}

Input read_control_input(int fd) {
  std::string line;
  char c = 0;
  while (line.size() < 1025) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Input::invalid;
    if (n == 0) break;
    line.push_back(c);
    if (c == '\n') break;
  }
  if (line.empty()) return Input::closed;
  if (line.size() > 1024) return Input::invalid;
  auto trimmed = trim_unicode_whitespace(line);
  if (trimmed && (*trimmed == "stop" || *trimmed == "quit")) return Input::stop;
  return Input::invalid;
}

Status run(runtime::controller::RuntimeController& controller, InputChannel& channel,
           const std::atomic<bool>& stop_flag, std::chrono::milliseconds poll_interval) {
  std::optional<Reason> failure;
  std::optional<std::string> printed_cleanup;
  if (!stop_flag.load(std::memory_order_acquire)) {
    for (;;) {
      auto observed = controller.observe_exit();
      if (!observed) {
        failure = observed.error();
        break;
      }
      auto disposition = std::move(*observed).into_disposition();
      if (auto* exited = std::get_if<runtime::controller::DispositionExited>(&disposition)) {
        if (!exited->cleanup) {
          printed_cleanup = exited->cleanup.error().code();
          print_cleanup(*printed_cleanup);
        }
        failure = Reason("headless_runtime_child_exited");
        break;
      }
      if (auto* failed = std::get_if<runtime::controller::DispositionFailed>(&disposition)) {
        if (failed->detail) {
          printed_cleanup = *failed->detail;
          print_cleanup(*printed_cleanup);
        }
        failure = Reason(failed->reason);
        break;
      }
      bool disconnected = false;
      auto input = channel.receive_for(poll_interval, disconnected);
      if (input) {
        if (*input == Input::invalid) failure = Reason("headless_control_invalid");
        break;
      }
      if (disconnected) break;
      if (stop_flag.load(std::memory_order_acquire)) break;
    }
  }
  auto stopped = controller.stop(runtime::controller::kCallerGrace);
  if (failure) {
    if (!stopped && printed_cleanup != stopped.error().code()) print_cleanup(stopped.error().code());
    return fail(*failure);
  }
  if (!stopped) return fail(stopped.error());
  return ok();
}

}  // namespace session

}  // namespace kelto::native_cli
