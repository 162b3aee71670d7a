// A control request of the local-tools family, read and handed to the
// family's dispatcher over managers that echo what they are given: child
// output that is not UTF-8, every owner revision check passing or failing.
// Whatever the payload, the answer must be one line of one JSON object of
// the operation's own kind or a refusal.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kelto_core/json.hpp"
#include "kelto_core/sync.hpp"
#include "runtime/channel/bridge/session_services.hpp"
#include "runtime/channel/bridge/unavailable_session_services.hpp"
#include "runtime/channel/families/local_tools/dispatch.hpp"
#include "runtime/channel/protocol/operation.hpp"
#include "runtime/channel/protocol/wire_request.hpp"

namespace {

using namespace kelto::runtime_control;

// Answers every session operation with the bytes it was given as output.
class EchoTerminals final : public TerminalProcessManager {
 public:
  CommandPolicyRetirement retire_command_policy() override { return CommandPolicyRetirement::done; }
  kelto::Status cancel_all(std::uint32_t) override { return kelto::ok(); }
  TerminalAnswer<TerminalOutcome> write_command_outcome(std::string_view session, std::string_view command,
                                                        std::string input, std::uint64_t,
                                                        std::optional<CommandControls>) override {
    TerminalOutcome outcome;
    outcome.result.session_id = std::string(session);
    outcome.result.stdout_text = std::move(input);
    outcome.result.stderr_text = std::string(command);
    outcome.findings.push_back({std::string(command), std::string(session)});
    return outcome;
  }
  TerminalAnswer<TerminalWireResult> close_session(std::string_view session, std::uint64_t) override {
    TerminalWireResult result;
    result.session_id = std::string(session);
    result.terminal_status = std::string(session);
    return result;
  }
};

class EchoCode final : public CodeIntelligenceProcessManager {
 public:
  kelto::Status stop_all() override { return kelto::ok(); }
  kelto::Result<CodeResult> write(std::string_view session, std::string bytes) override {
    CodeResult result;
    result.session_id = std::string(session);
    result.stdout_bytes = std::move(bytes);
    return result;
  }
};

class FixedLaunch final : public TerminalLaunchServices {
 public:
  std::optional<std::string> command_controls_owner_revision(std::string_view) override {
    return std::string(64, 'a');
  }
  void remember_launch_resources(std::string_view, const CommandResources&) override {}
};

void check_answer(const WireResponse& answer) {
  if (!answer.writable()) __builtin_trap();
  const std::string& text = answer.json();
  if (text.find('\n') != std::string::npos) __builtin_trap();
  auto value = kelto::json::parse(text);
  if (!value || !value->is_object()) __builtin_trap();
  const auto* kind = value->find("kind");
  if (kind == nullptr || !kind->is_string() || kind->as_string() != answer.kind()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::atomic<bool> stopping{true};
  static kelto::Guarded<TerminalSecretStore> secrets;
  static const LocalToolsContext context{
      .session_id = "session-1",
      .stopping = &stopping,
      .proxy_worker = {},
      .terminals = std::make_shared<EchoTerminals>(),
      .code_intelligence = std::make_shared<EchoCode>(),
      .chrome = kelto::unavailable<ChromeProcessManager>(),
      .terminal_launch = std::make_shared<FixedLaunch>(),
      .terminal_secrets = &secrets,
      .packaged = false,
  };
  auto request = read_wire_request(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!request) return 0;
  const Operation op = request->operation.op();
  // The proxy question starts a worker process; it has its own fuzzer.
  if (family_of(op) != Family::local_tools || op == Operation::network_proxy_resolve) return 0;
  check_answer(dispatch_local_tool_operation(context, std::move(request->operation)));
  return 0;
}
