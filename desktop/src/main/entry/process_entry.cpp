#include "main/entry/process_entry.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kelto_core/files.hpp"
#include "kelto_platform/headless_shell.hpp"
#include "kelto_platform/panic.hpp"
#include "kelto_platform/termination_signals.hpp"
#include "kelto_platform/xdg_folders.hpp"
#include "kelto_shell_gtk/gtk_shell.hpp"
#include "launch/desktop_folders.hpp"
#include "main/context/app_context.hpp"
#include "main/startup/crash_incidents.hpp"
#include "main/startup/process_logs.hpp"
#include "main/integration/composition_root.hpp"

namespace kelto::process_entry {

namespace {

void print(std::string_view line) { (void)files::write_all(STDERR_FILENO, line); }

struct ContextJob {
  const std::function<Result<std::shared_ptr<const shell::AppContext>>()>* build;
  std::shared_ptr<const shell::AppContext> context;
  bool panicked = false;
};

void* run_context_job(void* raw) {
  auto* job = static_cast<ContextJob*>(raw);
  pthread_setname_np(pthread_self(), "kelto-context");
  try {
    auto built = (*job->build)();
    if (built) {
      job->context = std::move(*built);
    } else {
      job->panicked = true;
    }
  } catch (...) {
    job->panicked = true;
  }
  return nullptr;
}

[[noreturn]] void restart_process(const std::vector<std::string>& args) {
  // The new image must not inherit the blocked termination signals.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
  std::vector<std::string> argv_strings;
  argv_strings.emplace_back("/proc/self/exe");
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv("/proc/self/exe", argv.data());
  print("kelto-desktop: the restart could not start a new process\n");
  ::_exit(1);
}

}  // namespace

std::optional<int> run_worker_modes(const WorkerModes& workers, std::span<const std::string> args) {
  if (auto status = workers.managed_lifetime->run_if_requested(args)) return status;
  if (auto status = workers.system_proxy->run_if_requested(args)) return status;
  if (auto status = workers.command_network_dns->run_if_requested(args)) return status;
  if (auto status = workers.native_cli->run_if_requested(args)) return status;
  if (workers.import_helper_host->serve_if_requested(args)) return 0;
  if (workers.chrome_native_host->serve_if_requested(args)) return 0;
  return std::nullopt;
}

std::expected<std::shared_ptr<const shell::AppContext>, std::string> build_context(
    const std::function<Result<std::shared_ptr<const shell::AppContext>>()>& build) {
  ContextJob job{&build, nullptr, false};
  pthread_attr_t attr;
  if (int error = pthread_attr_init(&attr); error != 0) {
    return std::unexpected(std::string("unable to create thread with 8MiB stack: ") + std::strerror(error));
  }
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  int error = pthread_create(&thread, &attr, &run_context_job, &job);
  pthread_attr_destroy(&attr);
  if (error != 0) {
    return std::unexpected(std::string("unable to create thread with 8MiB stack: ") + std::strerror(error));
  }
  pthread_join(thread, nullptr);
  if (job.panicked || !job.context) {
    return std::unexpected(std::string("the generated context panicked during creation"));
  }
  return job.context;
}

std::string attempt_identifier(const EntropySource& entropy) {
  auto token = entropy ? fresh_token(16, entropy) : fresh_token(16);
  return token ? *token : std::string();
}

std::optional<std::filesystem::path> resolve_log_path(const SharedEnvironment& env, bool development) {
  auto root = desktop_folders::root(env.snapshot(), !development, desktop_folders::Kind::state);
  return startup_diagnostics::log_path(env.trimmed("KELTO_LOGS_DIR"), root, env.trimmed("HOME"));
}

int main_entry(std::vector<std::string> args, Environment env, std::string cwd, EntryConfig config) {
  if (auto status = run_worker_modes(config.subsystems.workers, args)) return *status;

  // Every later thread inherits the blocked termination signals; the
  // termination handler receives them instead.
  (void)termination_signals::block_in_this_thread();
  panic::install_process_hooks();

  auto context = build_context(config.context);
  if (!context) {
    print("kelto-desktop: start-up aborted: " + context.error() + "\n");
    return 101;
  }
  bool development = app_context::is_development_identifier((*context)->config.identifier);
  auto& runtime = *config.subsystems.runtime;
  // From here on the desktop's environment is this one value.
  auto shared = std::make_shared<SharedEnvironment>(std::move(env));
  auto& env_value = *shared;
  config.subsystems.session_ports->prepare(development, env_value);

  // Before anything is written: files at an earlier default place come
  // over, and the state folder exists for the placement file.
  desktop_folders::adopt_earlier_files(env_value.snapshot(), !development);
  desktop_folders::prepare_state_folder(env_value.snapshot(), !development);
  auto log = resolve_log_path(env_value, development);
  auto attempt = attempt_identifier(config.entropy);
  auto& recorder = config.options.diagnostics != nullptr ? *config.options.diagnostics
                                                         : startup_diagnostics::process();
  recorder.install(log, attempt, &process_logs::append_desktop_startup_log);
  crash_incidents::install(
      desktop_folders::app_state_set(env_value.snapshot(), !development)
          ? startup::notification_app_state_root((*context)->config.identifier, env_value, runtime)
          : desktop_folders::state_folder(env_value.snapshot(), !development));

  DesktopProcess process{std::move(shared), args, std::move(cwd)};
  auto desktop = startup::resolve(*context, development, std::move(process), std::move(config.options),
                                  std::move(config.subsystems));
  if (!desktop) {
    print("kelto-desktop: start-up aborted: " + desktop.error().message + "\n");
    return 101;
  }
  auto outcome = startup::run(*desktop, config.factory);
  if (!outcome) {
    print("kelto-desktop: start-up aborted: " + outcome.error().message + "\n");
    return 101;
  }
  desktop->reset();
  if (outcome->restart) restart_process(args);
  return outcome->exit_status;
}

int run_process(int argc, char** argv, const AdjustConfig& adjust) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto env = Environment::from_process();
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  auto config = default_config(env, args, cwd);
  if (adjust) adjust(config, env, args, cwd);
  return main_entry(std::move(args), std::move(env), std::move(cwd), std::move(config));
}

startup::ShellFactory headless_shell_factory(std::vector<std::string> args, std::string cwd,
                                             std::filesystem::path resource_dir) {
  return [args = std::move(args), cwd = std::move(cwd), resource_dir = std::move(resource_dir)](
             std::shared_ptr<const shell::AppContext> context,
             shell::ShellConfig shell_config) -> Result<startup::BuiltShell> {
    shell::HeadlessShell::Options options;
    options.launch_args = args;
    options.launch_cwd = cwd;
    options.resource_dir = resource_dir;
    auto built = shell::HeadlessShell::build(std::move(context), std::move(shell_config), std::move(options));
    if (!built) return fail(built.error());
    startup::BuiltShell out;
    out.forwarded = built->forwarded;
    if (built->shell) {
      auto shell = built->shell;
      out.shell = shell;
      out.run = [shell](shell::RunEventHandler handler) { return shell->run(std::move(handler)); };
      out.restart_requested = [shell] { return shell->restart_requested(); };
    }
    return out;
  };
}

namespace {

// A window where a display is named and the build carries the GTK backend;
// the headless shell everywhere else, and where the display cannot be
// opened.
startup::ShellFactory shell_factory(const Environment& env, std::vector<std::string> args, std::string cwd) {
  auto headless = headless_shell_factory(args, cwd);
  if (!shell::gtk::compiled_in() || !shell::gtk::display_named(env)) return headless;
  return [args = std::move(args), cwd = std::move(cwd), headless = std::move(headless)](
             std::shared_ptr<const shell::AppContext> context,
             shell::ShellConfig shell_config) -> Result<startup::BuiltShell> {
    if (!shell::gtk::open_display()) {
      print("kelto-desktop: the display cannot be opened; running without a window\n");
      return headless(std::move(context), std::move(shell_config));
    }
    shell::gtk::Options options;
    options.launch_args = args;
    options.launch_cwd = cwd;
    auto built = shell::gtk::build(std::move(context), std::move(shell_config), std::move(options));
    if (!built) return fail(built.error());
    return startup::BuiltShell{built->shell, built->run, built->restart_requested, built->forwarded};
  };
}

}  // namespace

EntryConfig default_config(const Environment& env, std::vector<std::string> args, std::string cwd) {
  EntryConfig config{.subsystems = composition_root::compose(composition_root::product(), env),
                     .options = {},
                     .factory = {},
                     .context = [] { return app_context::build(); },
                     .entropy = system_entropy()};
  config.options.screen_reader = std::make_shared<platform_integration::FixedScreenReaderStatus>(false);
  config.options.exit_now = [](int code) { ::_exit(code); };
  config.options.single_instance_dir = platform::xdg::runtime_dir(env);
  config.factory = shell_factory(env, std::move(args), std::move(cwd));
  return config;
}

}  // namespace kelto::process_entry
