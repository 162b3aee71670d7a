#include "main/integration/wired.hpp"

#include "kelto_core/shared_environment.hpp"
#include "launch/native_cli.hpp"
#include "main/integration/subsystems.hpp"
#include "runtime/channel/bridge/bridge_session_services.hpp"
#include "runtime/channel/bridge/managed_composition.hpp"
#include "runtime/lifetime/session_ports.hpp"
#include "runtime/lifetime/worker_mode_entry.hpp"

namespace kelto {

namespace {

// argc/argv for the entries that read the process arguments themselves.
class Arguments {
 public:
  explicit Arguments(std::span<const std::string> args) {
    strings_.emplace_back("kelto-desktop");
    strings_.insert(strings_.end(), args.begin(), args.end());
    for (auto& s : strings_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
  }
  [[nodiscard]] int argc() const { return static_cast<int>(strings_.size()); }
  [[nodiscard]] char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

class RuntimeWorkerModes final : public WorkerModes {
 public:
  explicit RuntimeWorkerModes(Environment env)
      : env_(std::move(env)), network_(kelto_desktop::unwired_command_network_worker_entries()),
        hosts_(unwired_subsystems().workers) {}

  std::optional<int> managed_lifetime(std::span<const std::string> args) override {
    Arguments a(args);
    return kelto_desktop::run_managed_lifetime_entry_if_requested(a.argc(), a.argv());
  }
  std::optional<int> system_proxy(std::span<const std::string> args) override {
    Arguments a(args);
    return network_.system_proxy ? network_.system_proxy(a.argc(), a.argv()) : std::nullopt;
  }
  std::optional<int> command_network_dns(std::span<const std::string> args) override {
    Arguments a(args);
    return network_.network_proxy ? network_.network_proxy(a.argc(), a.argv()) : std::nullopt;
  }
  std::optional<int> native_cli(std::span<const std::string> args) override {
    native_cli::NativeCliServices services;
    services.env = std::make_shared<SharedEnvironment>(env_);
    // Each runtime session gets the real control bridge over the same
    // environment value, with a managed-service supervisor of its own that
    // runs every service under this executable's supervisor mode; the
    // session's other services are not wired yet.
    runtime_control::BridgeDependencies bridge;
    bridge.environment = services.env;
    bridge.factories.families = runtime_control::managed::families_with_managed_supervisor({});
    services.session_services =
        runtime_control::with_control_bridge(std::move(services.session_services), std::move(bridge));
    auto outcome = native_cli::run_if_requested(std::vector<std::string>(args.begin(), args.end()), services);
    if (!outcome.handled) return std::nullopt;
    return outcome.exit_code;
  }
  bool import_helper_host(std::span<const std::string> args) override {
    return hosts_->import_helper_host(args);
  }
  bool chrome_native_host(std::span<const std::string> args) override {
    return hosts_->chrome_native_host(args);
  }

 private:
  Environment env_;
  kelto_desktop::CommandNetworkWorkerEntries network_;
  std::shared_ptr<WorkerModes> hosts_;
};

class RuntimeSessionPorts final : public SessionPorts {
 public:
  void prepare(bool development, SharedEnvironment& env) override {
    auto value = env.snapshot();
    (void)session_ports::prepare(
        development ? session_ports::Flavour::development : session_ports::Flavour::packaged, value);
    // Publish what the plan chose; nothing else of the value changes.
    for (const auto& [name, chosen] : value.entries()) {
      if (env.get(name) != chosen) env.set(name, chosen);
    }
  }
};

}  // namespace

std::shared_ptr<WorkerModes> wired_worker_modes(const Environment& env) {
  return std::make_shared<RuntimeWorkerModes>(env);
}

std::shared_ptr<SessionPorts> wired_session_ports() { return std::make_shared<RuntimeSessionPorts>(); }

}  // namespace kelto
