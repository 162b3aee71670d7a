#include "harness.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "desktop_composition.hpp"
#include "kelto_test_support/child.hpp"
#include "main/context/app_context.hpp"
#include "main/startup/process_logs.hpp"

namespace kelto::test {

Harness::Harness(HarnessOptions options) {
  // An existing data root, as on a machine where the desktop ran before.
  std::filesystem::create_directories(home() / ".kelto");
  recorder_ = std::make_unique<startup_diagnostics::Recorder>(startup_diagnostics::Recorder::Hooks{
      {}, [this](std::string_view line) {
        std::lock_guard lock(mutex_);
        stderr_.emplace_back(line);
      }});
  if (options.install_diagnostics) {
    recorder_->install(log_path(), kAttempt, &process_logs::append_desktop_startup_log);
  }

  auto built = app_context::build();
  if (!built) throw std::runtime_error("context");
  auto context = std::make_shared<shell::AppContext>(**built);
  if (options.development) context->config.identifier = std::string(app_context::bundle_identifier()) + ".dev";
  if (options.edit_context) options.edit_context(*context);

  Environment env;
  env.set("HOME", home().string());
  for (const auto& [k, v] : options.env) env.set(k, v);

  auto subsystems = testing::unavailable_subsystems(recorder_.get());
  if (options.runtime) {
    subsystems.runtime = options.runtime(*recorder_, [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      stderr_.emplace_back(line);
    });
  }
  if (options.edit_subsystems) options.edit_subsystems(subsystems);

  DesktopOptions desktop_options;
  desktop_options.diagnostics = recorder_.get();
  desktop_options.stderr_line = [this](std::string_view line) {
    std::lock_guard lock(mutex_);
    stderr_.emplace_back(line);
  };
  desktop_options.exit_now = [this](int code) {
    std::lock_guard lock(mutex_);
    exit_now_ = code;
  };
  desktop_options.screen_reader = std::make_shared<platform_integration::FixedScreenReaderStatus>(false);
  desktop_options.opener = "/bin/true";
  desktop_options.runtime_grace = std::chrono::seconds(1);
  if (options.edit_options) options.edit_options(desktop_options);

  auto resolved = startup::resolve(context, options.development,
                                   DesktopProcess{std::make_shared<SharedEnvironment>(std::move(env)), options.args, "/"},
                                   std::move(desktop_options), std::move(subsystems));
  if (!resolved) throw std::runtime_error(resolved.error().message);
  desktop_ = *resolved;
  auto config = startup::configure(desktop_, startup::command_registry(desktop_));
  shell::HeadlessShell::Options shell_options;
  shell_options.finish_loads = options.finish_loads;
  shell_options.resource_dir = options.resource_dir;
  auto shell = shell::HeadlessShell::build(desktop_->context, std::move(config), shell_options);
  if (!shell || !shell->shell) throw std::runtime_error("shell");
  shell_ = shell->shell;
  if (options.start) {
    shell_->start(startup::run_event_handler(desktop_));
    shell_->pump();
  }
}

Harness::~Harness() {
  shell_.reset();
  desktop_.reset();
}

std::string Harness::log_text() const { return testing::read_file(log_path()); }

std::vector<std::string> Harness::log_records() const {
  std::vector<std::string> out;
  std::istringstream lines(log_text());
  std::string line;
  while (std::getline(lines, line)) {
    auto record = json::parse(line);
    if (!record) {
      out.push_back("unreadable: " + line);
      continue;
    }
    auto text = [&](const char* key) {
      const auto* v = record->find(key);
      return v != nullptr && v->is_string() ? v->as_string() : std::string("?");
    };
    out.push_back(text("stage") + " " + text("status") + " " + text("reason_code"));
  }
  return out;
}

std::vector<std::string> Harness::stderr_lines() const {
  std::lock_guard lock(mutex_);
  return stderr_;
}

shell::HeadlessShell::Answer Harness::call(std::string_view label, std::string_view command,
                                           json::Value payload, std::string_view page) {
  auto pending = shell_->invoke(label, page, command, std::move(payload));
  shell_->pump_until([&] { return pending->answer().has_value(); }, std::chrono::seconds(20));
  auto answer = pending->answer();
  EXPECT_TRUE(answer.has_value()) << command << " was not answered";
  return answer.value_or(shell::HeadlessShell::Answer{});
}

json::Value object(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Object o;
  for (const auto& [k, v] : members) o.push_back(json::Member{k, v});
  return json::Value(std::move(o));
}

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  return v ? *v : json::Value();
}

}  // namespace kelto::test
