#include "main/integration/adapters.hpp"

#include <string>
#include <vector>

#include "kelto_core/shared_environment.hpp"
#include "runtime/lifetime/session_ports.hpp"
#include "runtime/lifetime/worker_mode_entry.hpp"
#include "runtime/terminal/network_proxy/dns_worker.hpp"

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

class SupervisorMode final : public ManagedLifetimeWorker {
 public:
  std::optional<int> run_if_requested(std::span<const std::string> args) override {
    Arguments a(args);
    return kelto_desktop::run_managed_lifetime_entry_if_requested(a.argc(), a.argv());
  }
};

class CommandLineModes final : public NativeCommandLine {
 public:
  explicit CommandLineModes(native_cli::NativeCliServices services) : services_(std::move(services)) {}

  std::optional<int> run_if_requested(std::span<const std::string> args) override {
    auto outcome = native_cli::run_if_requested(std::vector<std::string>(args.begin(), args.end()), services_);
    if (!outcome.handled) return std::nullopt;
    return outcome.exit_code;
  }

 private:
  native_cli::NativeCliServices services_;
};

class DnsWorkerMode final : public CommandNetworkDnsWorker {
 public:
  std::optional<int> run_if_requested(std::span<const std::string> args) override {
    auto [handled, status] = network_proxy::run_worker_if_requested(args);
    if (!handled) return std::nullopt;
    return status;
  }
};

class PortPlan final : public SessionPorts {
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

std::shared_ptr<ManagedLifetimeWorker> managed_lifetime_worker() { return std::make_shared<SupervisorMode>(); }

std::shared_ptr<CommandNetworkDnsWorker> command_network_dns_worker() {
  return std::make_shared<DnsWorkerMode>();
}

std::shared_ptr<NativeCommandLine> native_command_line(native_cli::NativeCliServices services) {
  return std::make_shared<CommandLineModes>(std::move(services));
}

std::shared_ptr<SessionPorts> session_port_plan() { return std::make_shared<PortPlan>(); }

}  // namespace kelto
