// The local-tool dispatcher against recording managers: which checks refuse
// a request before any manager is asked, in which order, and how each answer
// becomes the operation's reply.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kelto_core/json.hpp"
#include "kelto_core/sync.hpp"
#include "request_fixtures.hpp"
#include "request_support.hpp"
#include "runtime/channel/bridge/session_services.hpp"
#include "runtime/channel/families/local_tools/dispatch.hpp"
#include "runtime/terminal/network_policy/registry.hpp"

namespace kelto::runtime_control {
namespace {

using testing::kOwner;
using testing::request;

constexpr std::string_view kSession = "rs";
const std::string kRevision(64, 'a');

// Every call is written down; each answer is the test's to set.
class RecordingTerminals final : public TerminalProcessManager {
 public:
  std::vector<std::string> calls;
  std::optional<TerminalFailure> refuse;  // the answer of every terminal call when set
  Result<bool> held = true;               // observe, resolve and retire of a held connection
  bool compatible = true;
  std::string toolchain = "terminal_toolchain_available";
  std::string capture_failure;  // empty: the capture succeeds
  std::optional<network_policy::CommandPolicyRegistry> registry;

  CommandPolicyRetirement retire_command_policy() override { return CommandPolicyRetirement::done; }
  Status cancel_all(std::uint32_t) override { return ok(); }

  TerminalAnswer<TerminalOutcome> start_with_network_outcome_and_environment(
      TerminalStartRequest request, std::optional<OneTimeTerminalSecret> secret, std::vector<std::string>,
      std::optional<CommandControls> controls, std::shared_ptr<ManagedStart> managed,
      std::optional<UserEnvironment>) override {
    calls.push_back("start " + request.terminal_session_id + (secret ? " secret=" + std::string(secret->reveal()) : "") +
                    (controls ? " controls" : "") + (managed ? " managed" : ""));
    return outcome(request.terminal_session_id);
  }
  TerminalAnswer<TerminalOutcome> start_owned_outcome(CommandNetworkOwner owner, TerminalStartRequest request,
                                                      std::optional<OneTimeTerminalSecret>, std::vector<std::string>,
                                                      std::optional<CommandControls>,
                                                      std::optional<UserEnvironment>) override {
    calls.push_back("start_owned " + request.terminal_session_id + " tenant=" + owner.tenant_id);
    return outcome(request.terminal_session_id);
  }
  TerminalAnswer<std::shared_ptr<ManagedStart>> managed_start(const TerminalStartRequest& request,
                                                              const CommandNetworkAdmission&, bool present,
                                                              std::uint64_t timeout) override {
    calls.push_back("managed_start " + request.terminal_session_id + (present ? " " + std::to_string(timeout) : ""));
    if (refuse) return std::unexpected(*refuse);
    return std::make_shared<ManagedStart>();
  }
  TerminalAnswer<std::optional<CommandNetworkSource>> command_network_pending(std::string_view session,
                                                                             std::string_view, std::uint64_t,
                                                                             std::string_view,
                                                                             std::string_view) override {
    calls.push_back("pending " + std::string(session));
    if (refuse) return std::unexpected(*refuse);
    return std::optional<CommandNetworkSource>{};
  }
  TerminalAnswer<TerminalOutcome> write_command_outcome(std::string_view session, std::string_view command,
                                                        std::string input, std::uint64_t yield,
                                                        std::optional<CommandControls> controls) override {
    calls.push_back("write " + std::string(session) + " " + std::string(command) + " " + input + " " +
                    std::to_string(yield) + (controls ? " controls" : ""));
    return outcome(std::string(session));
  }
  TerminalAnswer<TerminalOutcome> status_outcome(std::string_view session, std::string_view,
                                                 std::uint64_t yield) override {
    calls.push_back("status " + std::string(session) + " " + std::to_string(yield));
    return outcome(std::string(session));
  }
  TerminalAnswer<void> interrupt_wait(std::string_view session, std::string_view) override {
    calls.push_back("interrupt " + std::string(session));
    if (refuse) return std::unexpected(*refuse);
    return {};
  }
  TerminalAnswer<std::vector<TerminalWireResult>> cancel_run_keeping(std::string_view run, std::uint64_t timeout,
                                                                     std::vector<std::string> keep) override {
    calls.push_back("cancel_run " + std::string(run) + " " + std::to_string(timeout) + " keep=" +
                    std::to_string(keep.size()));
    if (refuse) return std::unexpected(*refuse);
    return std::vector<TerminalWireResult>{};
  }
  TerminalAnswer<std::vector<TerminalWireResult>> cancel_all_results(std::uint64_t timeout) override {
    calls.push_back("cancel_all " + std::to_string(timeout));
    TerminalWireResult closed;
    closed.session_id = "ts";
    closed.session_closed = true;
    return std::vector{closed};
  }
  Status revoke_temporary_reach(const TemporaryReachRevoke&) override {
    calls.push_back("revoke");
    return fail("terminal_policy_capacity_reached");
  }
  Result<bool> observe_command_network(const CommandNetworkSource& s) override { return network("observe", s); }
  Result<bool> resolve_command_network(const CommandNetworkSource& s, ConnectionDecision, std::string_view) override {
    return network("resolve", s);
  }
  Result<bool> retire_command_network(const CommandNetworkSource& s) override { return network("retire", s); }
  TerminalAnswer<CommandAttestationTicket> prepare_command_attestation_with_environment(
      TerminalStartRequest request, const CommandAttestationBinding& binding, LaunchParts,
      std::optional<CommandControls>, std::optional<CommandNetworkAdmission>,
      std::optional<UserEnvironment>) override {
    calls.push_back("prepare " + request.terminal_session_id);
    if (refuse) return std::unexpected(*refuse);
    CommandAttestationTicket ticket;
    ticket.binding = binding;
    ticket.terminal_session_id = request.terminal_session_id;
    return ticket;
  }
  TerminalAnswer<TerminalOutcome> consume_command_attestation_with_deadline_and_environment(
      const CommandAttestationTicket&, TerminalStartRequest request, LaunchParts, std::optional<CommandControls>,
      std::optional<CommandNetworkAdmission>, std::optional<Deadline> deadline,
      std::optional<UserEnvironment>) override {
    calls.push_back("consume " + request.terminal_session_id + (deadline ? " deadline" : ""));
    return outcome(request.terminal_session_id);
  }
  TerminalAnswer<bool> retire_command_attestation(const CommandAttestationTicket&) override {
    calls.push_back("retire_attestation");
    return true;
  }
  Result<bool> destination_policy_compatible(const DestinationCompatibility&) override {
    calls.push_back("compatible");
    return compatible;
  }
  Result<PolicyFreezeTicket> freeze_shared_policy(const CommandNetworkOwner&, const SharedDestinationPolicy&,
                                                  std::string_view) override {
    calls.push_back("freeze_shared");
    return PolicyFreezeTicket{};
  }
  Status sync_shared_policy(const CommandNetworkOwner&, const SharedDestinationPolicy&, std::string_view,
                            bool reconciled) override {
    calls.push_back(std::string("sync_shared reconciled=") + (reconciled ? "1" : "0"));
    return ok();
  }
  const network_policy::CommandPolicyRegistry* command_policy_registry() const override {
    return registry ? &*registry : nullptr;
  }
  std::string toolchain_capability() override { return toolchain; }
  ToolchainCapture capture_toolchain(const std::vector<std::string>& names) override {
    calls.push_back("capture " + std::to_string(names.size()));
    if (!capture_failure.empty()) return fail(capture_failure);
    return ToolchainSnapshot{.generation = 2, .path_entries = {"/usr/bin"}, .variables = {}};
  }

 private:
  TerminalAnswer<TerminalOutcome> outcome(const std::string& session) {
    if (refuse) return std::unexpected(*refuse);
    TerminalOutcome o;
    o.result.session_id = session;
    o.result.sequence = 1;
    return o;
  }
  Result<bool> network(const char* what, const CommandNetworkSource& s) {
    calls.push_back(std::string(what) + " " + s.pending_id);
    return held;
  }
};

class RecordingCode final : public CodeIntelligenceProcessManager {
 public:
  std::vector<std::string> calls;
  Status stop_all() override {
    calls.push_back("stop_all");
    return ok();
  }
  Result<CodeResult> write(std::string_view session, std::string bytes) override {
    calls.push_back("write " + std::string(session) + " " + bytes);
    CodeResult result;
    result.session_id = std::string(session);
    return result;
  }
  Result<CodeResult> start_with_policy(CodeStartRequest request, TerminalProcessManager&) override {
    calls.push_back("start " + request.code_session_id);
    CodeResult result;
    result.session_id = request.code_session_id;
    result.running = true;
    return result;
  }
};

// The owner revision of the session's helper, or none when it cannot be
// qualified; remembered launch resources are written down.
class FakeLaunch final : public TerminalLaunchServices {
 public:
  std::optional<std::string> revision = kRevision;
  std::vector<std::string> remembered;
  std::optional<std::string> command_controls_owner_revision(std::string_view) override { return revision; }
  void remember_launch_resources(std::string_view key, const CommandResources&) override {
    remembered.emplace_back(key);
  }
};

class LocalToolsDispatch : public ::testing::Test {
 protected:
  LocalToolsDispatch() {
    context_.session_id = std::string(kSession);
    context_.stopping = &stopping_;
    context_.terminals = terminals_;
    context_.code_intelligence = code_;
    context_.terminal_launch = launch_;
    context_.terminal_secrets = &secrets_;
  }

  json::Value call(std::string_view op, std::string_view members = {}) {
    auto read = read_wire_request(request(op, members));
    EXPECT_TRUE(read.has_value()) << op << " " << members;
    if (!read) return json::Value();
    auto response = dispatch_local_tool_operation(context_, std::move(read->operation));
    auto parsed = json::parse(response.json());
    EXPECT_TRUE(parsed.has_value()) << response.json();
    return parsed ? std::move(*parsed) : json::Value();
  }

  static std::string text(const json::Value& v, std::string_view key) {
    const json::Value* found = v.find(key);
    if (found == nullptr) return "<absent>";
    if (found->is_null()) return "null";
    if (found->is_bool()) return found->as_bool() ? "true" : "false";
    if (found->is_string()) return found->as_string();
    return std::to_string(found->as_unsigned());
  }

  void store_secret(std::string handle, std::string approval, std::string password) {
    auto secret = OneTimeTerminalSecret::from_password(password);
    ASSERT_TRUE(secret.has_value());
    (*secrets_.lock("poisoned"))->insert(std::move(handle), std::move(approval), std::move(*secret),
                                          std::chrono::steady_clock::now());
  }

  std::atomic<bool> stopping_{false};
  std::shared_ptr<RecordingTerminals> terminals_ = std::make_shared<RecordingTerminals>();
  std::shared_ptr<RecordingCode> code_ = std::make_shared<RecordingCode>();
  std::shared_ptr<FakeLaunch> launch_ = std::make_shared<FakeLaunch>();
  Guarded<TerminalSecretStore> secrets_;
  LocalToolsContext context_;
};

TEST_F(LocalToolsDispatch, CapabilitiesFollowTheOwnerRevision) {
  const struct {
    const char* op;
    const char* flag;
    std::uint64_t version;
    const char* available;
    const char* unavailable;
  } rows[] = {
      {"terminal_controls_capabilities", "read_only", 2, "terminal_command_controls_available",
       "terminal_command_controls_unavailable"},
      {"terminal_file_access_capabilities", "available", 1, "terminal_file_access_available",
       "terminal_file_access_native_unavailable"},
      {"terminal_managed_network_capabilities", "managed_available", 1, "terminal_managed_network_available",
       "terminal_command_controls_unavailable"},
      {"terminal_attestation_owner", nullptr, 1, "terminal_command_attestation_current",
       "terminal_command_attestation_unavailable"},
  };
  for (bool qualified : {true, false}) {
    launch_->revision = qualified ? std::optional(kRevision) : std::nullopt;
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.op) + (qualified ? " qualified" : " unqualified"));
      auto reply = call(row.op);
      EXPECT_EQ(text(reply, "kind"), row.op);
      EXPECT_EQ(text(reply, "contract_version"), std::to_string(row.version));
      EXPECT_EQ(text(reply, "runtime_session_id"), kSession);
      EXPECT_EQ(text(reply, "native_owner_revision"), qualified ? kRevision : "null");
      if (row.flag != nullptr) {
        EXPECT_EQ(text(reply, row.flag), qualified ? "true" : "false");
      }
      EXPECT_EQ(text(reply, "reason_code"), qualified ? row.available : row.unavailable);
    }
  }
}

TEST_F(LocalToolsDispatch, ToolchainCaptureSaysWhetherTheToolchainIsSupported) {
  const struct {
    const char* failure;
    const char* supported;
    const char* captured;
    const char* reason;
  } rows[] = {
      {"", "true", "true", "terminal_toolchain_captured"},
      {"terminal_toolchain_capture_timeout", "true", "false", "terminal_toolchain_capture_timeout"},
      {"terminal_toolchain_shell_unsupported", "false", "false", "terminal_toolchain_shell_unsupported"},
      {"terminal_toolchain_boundary_unavailable", "false", "false", "terminal_toolchain_boundary_unavailable"},
  };
  for (const auto& row : rows) {
    terminals_->capture_failure = row.failure;
    auto reply = call("terminal_toolchain_capture", R"("include_names":["GOPATH"])");
    EXPECT_EQ(text(reply, "kind"), "terminal_toolchain") << row.failure;
    EXPECT_EQ(text(reply, "supported"), row.supported) << row.failure;
    EXPECT_EQ(text(reply, "captured"), row.captured) << row.failure;
    EXPECT_EQ(text(reply, "reason_code"), row.reason) << row.failure;
    EXPECT_EQ(reply.find("snapshot")->is_null(), *row.failure != '\0') << row.failure;
  }
  terminals_->toolchain = "terminal_toolchain_account_unavailable";
  auto capability = call("terminal_toolchain_capabilities");
  EXPECT_EQ(text(capability, "supported"), "false");
  EXPECT_EQ(text(capability, "captured"), "false");
  EXPECT_EQ(text(capability, "reason_code"), "terminal_toolchain_account_unavailable");
}

// The first failed check answers; no manager is asked and no launch
// resources are remembered for a refused start.
TEST_F(LocalToolsDispatch, PlainStartChecksInOrder) {
  const std::string env = R"(,"user_environment":{"revision":"env-1","variables":[]})";
  const std::string resources = R"(,"command_resources":{"memory_limit_percent":25})";
  const struct {
    const char* name;
    std::string extra;
    const char* error;
  } rows[] = {
      {"resources without environment", resources, "terminal_user_environment_invalid"},
      {"a percentage of 30", env + R"(,"command_resources":{"processor_limit_percent":30})",
       "terminal_user_environment_invalid"},
      {"a percentage of 100", env + R"(,"command_resources":{"memory_limit_percent":100})",
       "terminal_user_environment_invalid"},
      // Resources are fine here; the later refusal must not leave them behind.
      {"owner with a control character",
       env + resources + R"(,"command_owner":{"profile_id":"p\u0007","account_id":"a","tenant_id":"t","workspace_id":"w"})",
       "terminal_request_invalid"},
      {"boundary in other case", env + resources + R"(,"agent_boundary":"Inside")", "terminal_request_invalid"},
      {"unknown boundary", R"(,"agent_boundary":"anywhere")", "terminal_request_invalid"},
      {"handle without approval", R"(,"elevation_secret_handle":"h")", "terminal_elevation_secret_invalid"},
      {"approval without handle", R"(,"approval_request_id":"ap")", "terminal_elevation_secret_invalid"},
      {"unknown handle", R"(,"elevation_secret_handle":"h","approval_request_id":"ap")",
       "terminal_elevation_secret_invalid"},
  };
  for (const auto& row : rows) {
    auto reply = call("terminal_start", std::string(testing::kTerminalStartFields) + row.extra);
    EXPECT_EQ(text(reply, "kind"), "terminal") << row.name;
    EXPECT_EQ(text(reply, "status"), "error") << row.name;
    EXPECT_EQ(text(reply, "error_code"), row.error) << row.name;
  }
  EXPECT_TRUE(terminals_->calls.empty());
  EXPECT_TRUE(launch_->remembered.empty());

  auto started = call("terminal_start", std::string(testing::kTerminalStartFields) + env + resources +
                                            R"(,"agent_boundary":"secrets")");
  EXPECT_EQ(text(started, "status"), "ok");
  EXPECT_EQ(launch_->remembered, std::vector<std::string>{"env-1"});
  auto owned = call("terminal_start",
                    std::string(testing::kTerminalStartFields) + R"(,"command_owner":)" + std::string(kOwner));
  EXPECT_EQ(text(owned, "status"), "ok");
  EXPECT_EQ(terminals_->calls, (std::vector<std::string>{"start ts", "start_owned ts tenant=t"}));
}

TEST_F(LocalToolsDispatch, AnElevationSecretIsConsumedOnce) {
  store_secret("handle-1", "approval-1", "hunter2");
  const std::string with_secret = std::string(testing::kTerminalStartFields) +
                                  R"(,"elevation_secret_handle":"handle-1","approval_request_id":"approval-1")";
  // The manager refuses the first start; the secret is gone all the same.
  terminals_->refuse = TerminalFailure{"terminal_launch_failed", false};
  EXPECT_EQ(text(call("terminal_start", with_secret), "error_code"), "terminal_launch_failed");
  terminals_->refuse.reset();
  EXPECT_EQ(text(call("terminal_start", with_secret), "error_code"), "terminal_elevation_secret_invalid");
  ASSERT_EQ(terminals_->calls.size(), 1u);
  EXPECT_EQ(terminals_->calls[0], "start ts secret=hunter2\n");

  // An approval that does not match takes the entry out too.
  store_secret("handle-2", "approval-2", "pw");
  EXPECT_EQ(text(call("terminal_start", std::string(testing::kTerminalStartFields) +
                                            R"(,"elevation_secret_handle":"handle-2","approval_request_id":"other")"),
                 "error_code"),
            "terminal_elevation_secret_invalid");
  EXPECT_EQ((*secrets_.lock("poisoned"))->size(), 0u);
}

TEST_F(LocalToolsDispatch, ControlledStartNeedsTheCurrentOwnerRevision) {
  const std::string controls = R"({"policy_revision":1,"read_only":true,"deny_network":false,"native_owner_revision":")" +
                               kRevision + R"("})";
  const std::string stale = R"({"policy_revision":1,"read_only":true,"deny_network":false,"native_owner_revision":"old"})";
  auto refused = call("terminal_start_controlled",
                      R"("controls":)" + stale + R"(,"request":)" + testing::terminal_start_object());
  EXPECT_EQ(text(refused, "error_code"), "terminal_command_controls_unavailable");
  auto wrapped_write = call("terminal_start_controlled",
                            R"("controls":)" + controls +
                                R"(,"request":{"operation":"terminal_status","terminal_session_id":"ts","command_id":"c","yield_time_ms":0})");
  EXPECT_EQ(text(wrapped_write, "error_code"), "terminal_request_invalid");
  EXPECT_TRUE(terminals_->calls.empty());
  auto started = call("terminal_start_controlled",
                      R"("controls":)" + controls + R"(,"request":)" + testing::terminal_start_object());
  EXPECT_EQ(text(started, "status"), "ok");
  EXPECT_EQ(terminals_->calls, std::vector<std::string>{"start ts controls"});
}

std::string managed_admission(std::string_view extra = {}) {
  return R"({"owner":)" + std::string(kOwner) + R"(,"runtime_session_id":"rs","native_owner_revision":")" + kRevision +
         R"(","terminal_session_id":"ts","terminal_generation":3,"run_id":"run","command_id":"cmd",)"
         R"("policy_revision":7,"policy":)" +
         testing::policy() + std::string(extra) + "}";
}

TEST_F(LocalToolsDispatch, ManagedStartChecksBeforeAnythingStarts) {
  const std::string ready = R"(,"run_id":"run","agent_boundary":"inside")";
  auto managed = [&](std::string start_extra, std::string payload_extra = {}, std::string admission_extra = {}) {
    return R"("request":)" + testing::terminal_start_object(start_extra) + R"(,"admission":)" +
           managed_admission(admission_extra) + payload_extra;
  };
  const std::string controls_with = R"(,"controls":{"policy_revision":7,"read_only":true,"deny_network":false,)"
                                    R"("native_owner_revision":")" + kRevision + R"("})";
  const struct {
    const char* name;
    std::string members;
  } refused[] = {
      {"wrapped status", R"("request":{"operation":"terminal_status","terminal_session_id":"ts","command_id":"c",)"
                         R"("yield_time_ms":0},"admission":)" + managed_admission()},
      {"action time-out 0", managed(ready, R"(,"action_timeout_ms":0)")},
      {"admission failing its check", managed(ready, {}, R"(,"task_epoch":"not-hex")")},
      {"another runtime session", managed(ready) + "" },
      {"no run id", managed(R"(,"agent_boundary":"inside")")},
      {"another run id", managed(R"(,"run_id":"other","agent_boundary":"inside")")},
      {"no boundary", managed(R"(,"run_id":"run")")},
      {"a sandbox root", managed(ready + R"(,"sandbox_root":"/tmp")")},
      {"network denied", managed(ready + R"(,"deny_network":true)")},
      {"controls of another policy revision",
       managed(ready, R"(,"controls":{"policy_revision":8,"read_only":true,"deny_network":false,"native_owner_revision":")" +
                          kRevision + R"("})")},
      {"controls denying the network",
       managed(ready, R"(,"controls":{"policy_revision":7,"read_only":true,"deny_network":true,"native_owner_revision":")" +
                          kRevision + R"("})")},
      {"owner other than the admission's",
       managed(ready + R"(,"command_owner":{"profile_id":"p","account_id":"a","tenant_id":"other","workspace_id":"w"})")},
  };
  context_.session_id = "rs";
  for (const auto& row : refused) {
    if (std::string_view(row.name) == "another runtime session") context_.session_id = "another";
    auto reply = call("terminal_start_managed", row.members);
    context_.session_id = "rs";
    EXPECT_EQ(text(reply, "error_code"), "terminal_request_invalid") << row.name;
  }
  EXPECT_TRUE(terminals_->calls.empty());

  auto started = call("terminal_start_managed", managed(ready, controls_with + R"(,"action_timeout_ms":900)"));
  EXPECT_EQ(text(started, "status"), "ok");
  EXPECT_EQ(terminals_->calls, (std::vector<std::string>{"managed_start ts 900", "start ts controls managed"}));

  // The manager's refusal of the admission is the answer; nothing starts.
  terminals_->calls.clear();
  terminals_->refuse = TerminalFailure{"terminal_command_policy_unavailable", false};
  EXPECT_EQ(text(call("terminal_start_managed", managed(ready)), "error_code"), "terminal_command_policy_unavailable");
  EXPECT_EQ(terminals_->calls, std::vector<std::string>{"managed_start ts"});
}

TEST_F(LocalToolsDispatch, AttestationNeedsACurrentBinding) {
  const std::string binding = R"({"owner":)" + std::string(kOwner) +
                              R"(,"chat_id":"c","runtime_session_id":"rs","native_owner_revision":")" + kRevision +
                              R"(","trusted_project_binding":"tp","effective_policy_digest":"d","policy_revision":7,)"
                              R"("terminal_generation":3,"run_id":"run","call_id":"call","command_id":"cmd"})";
  const std::string start = testing::terminal_start_object(R"(,"run_id":"run","call_id":"call")");
  auto ticket = [&](std::string_view session) {
    return R"({"binding":)" + binding + R"(,"ticket_id":"tid","terminal_session_id":")" + std::string(session) +
           R"(","command_sha256":"h","semantic_fingerprint":"f"})";
  };
  auto prepared = call("terminal_attestation_prepare", R"("request":)" + start + R"(,"binding":)" + binding);
  EXPECT_EQ(text(prepared, "kind"), "terminal_attestation_prepared");
  EXPECT_EQ(text(prepared, "reason_code"), "terminal_command_attestation_prepared");

  const struct {
    const char* name;
    std::string members;
    const char* error;
  } refused[] = {
      {"ticket of another session", R"("request":)" + start + R"(,"ticket":)" + ticket("other"),
       "terminal_request_invalid"},
      {"time-out without admission", R"("request":)" + start + R"(,"ticket":)" + ticket("ts") +
                                         R"(,"action_timeout_ms":500)",
       "terminal_request_invalid"},
      {"carried command of another call",
       R"("request":)" + testing::terminal_start_object(R"(,"run_id":"run","call_id":"x")") + R"(,"ticket":)" +
           ticket("ts"),
       "terminal_request_invalid"},
  };
  for (const auto& row : refused) {
    EXPECT_EQ(text(call("terminal_attestation_consume", row.members), "error_code"), row.error) << row.name;
  }
  // Launch resources of a consume refused after the carried start passed
  // its own checks are not remembered.
  const std::string with_resources = testing::terminal_start_object(
      R"(,"run_id":"run","call_id":"call","user_environment":{"revision":"env-2","variables":[]},)"
      R"("command_resources":{"memory_limit_percent":50})");
  EXPECT_EQ(text(call("terminal_attestation_consume", R"("request":)" + with_resources + R"(,"ticket":)" + ticket("other")),
                 "error_code"),
            "terminal_request_invalid");
  EXPECT_TRUE(launch_->remembered.empty());
  auto consumed = call("terminal_attestation_consume", R"("request":)" + start + R"(,"ticket":)" + ticket("ts"));
  EXPECT_EQ(text(consumed, "status"), "ok");
  EXPECT_EQ(terminals_->calls, (std::vector<std::string>{"prepare ts", "consume ts"}));
  EXPECT_EQ(text(call("terminal_attestation_consume", R"("request":)" + with_resources + R"(,"ticket":)" + ticket("ts")),
                 "status"),
            "ok");
  EXPECT_EQ(launch_->remembered, std::vector<std::string>{"env-2"});
  terminals_->calls.pop_back();

  // A helper that no longer reports the binding's revision makes it stale.
  launch_->revision = "b";
  auto stale = call("terminal_attestation_prepare", R"("request":)" + start + R"(,"binding":)" + binding);
  EXPECT_EQ(text(stale, "ticket"), "null");
  EXPECT_EQ(text(stale, "reason_code"), "terminal_command_controls_unavailable");
  EXPECT_EQ(text(call("terminal_attestation_observe", R"("ticket":)" + ticket("ts")), "reason_code"),
            "terminal_command_attestation_unavailable");
  // Retiring compares the session only.
  auto retired = call("terminal_attestation_retire", R"("ticket":)" + ticket("ts"));
  EXPECT_EQ(text(retired, "retired"), "true");
  context_.session_id = "another";
  EXPECT_EQ(text(call("terminal_attestation_retire", R"("ticket":)" + ticket("ts")), "retired"), "false");
  EXPECT_EQ(terminals_->calls.size(), 3u);
}

std::string source_with(std::string_view session, std::string_view revision) {
  return R"({"owner":)" + std::string(kOwner) + R"(,"runtime_session_id":")" + std::string(session) +
         R"(","native_owner_revision":")" + std::string(revision) +
         R"(","terminal_session_id":"ts","terminal_generation":3,"run_id":"run","call_id":"call","command_id":"cmd",)"
         R"("pending_id":"pend","policy_revision":7,"host":"example.com","port":443,"protocol":"connect",)"
         R"("addresses":["93.184.216.34"]})";
}

TEST_F(LocalToolsDispatch, HeldConnections) {
  const std::string pending = R"("terminal_session_id":"ts","command_id":"cmd","terminal_generation":3,)"
                              R"("run_id":"run","call_id":"call")";
  auto answered = call("terminal_network_pending", pending);
  EXPECT_EQ(text(answered, "kind"), "terminal_network_pending");
  EXPECT_EQ(text(answered, "native_owner_revision"), kRevision);
  EXPECT_EQ(text(answered, "source"), "null");
  terminals_->refuse = TerminalFailure{"terminal_command_controls_unavailable", false};
  auto refused = call("terminal_network_pending", pending);
  EXPECT_EQ(text(refused, "kind"), "rejected");
  EXPECT_EQ(text(refused, "reason_code"), "terminal_command_controls_unavailable");
  EXPECT_NE(text(refused, "diagnosis"), "<absent>");
  launch_->revision.reset();
  auto unqualified = call("terminal_network_pending", pending);
  EXPECT_EQ(text(unqualified, "kind"), "rejected");
  EXPECT_EQ(terminals_->calls.size(), 2u);
  launch_->revision = kRevision;
  terminals_->calls.clear();

  const std::string current = source_with("rs", kRevision);
  const std::string stale = source_with("rs", std::string(64, 'b'));
  const std::string foreign = source_with("other", kRevision);
  const struct {
    const char* op;
    std::string members;
    const char* flag;
    const char* reason;
  } rows[] = {
      {"terminal_network_observe", R"("source":)" + current, "available", "terminal_network_source_available"},
      {"terminal_network_observe", R"("source":)" + stale, "available", "terminal_network_continuation_unavailable"},
      {"terminal_network_resolve", R"("source":)" + current + R"(,"decision":"allow","request_id":"r")", "accepted",
       "terminal_network_resolution_accepted"},
      {"terminal_network_resolve", R"("source":)" + foreign + R"(,"decision":"deny","request_id":"r")", "accepted",
       "terminal_network_continuation_unavailable"},
      // Retiring compares the session, not the owner revision.
      {"terminal_network_retire", R"("source":)" + stale, "retired", "terminal_network_retired"},
      {"terminal_network_retire", R"("source":)" + foreign, "retired", "terminal_network_continuation_unavailable"},
  };
  for (const auto& row : rows) {
    auto reply = call(row.op, row.members);
    EXPECT_EQ(text(reply, "pending_id"), "pend") << row.op;
    EXPECT_EQ(text(reply, row.flag), std::string_view(row.reason).ends_with("unavailable") ? "false" : "true")
        << row.op;
    EXPECT_EQ(text(reply, "reason_code"), row.reason) << row.op;
  }
  EXPECT_EQ(terminals_->calls, (std::vector<std::string>{"observe pend", "resolve pend", "retire pend"}));
  terminals_->held = false;
  EXPECT_EQ(text(call("terminal_network_observe", R"("source":)" + current), "reason_code"),
            "terminal_network_continuation_unavailable");
}

TEST_F(LocalToolsDispatch, SharedPolicies) {
  const std::string update = R"("owner":)" + std::string(kOwner) +
                             R"(,"policy":{"revision":2,"rules":[]},"transition_id":")" + std::string(64, 'c') + "\"";
  auto reconciled_freeze = call("shared_policy_freeze", update + R"(,"reconciled":true)");
  EXPECT_EQ(text(reconciled_freeze, "ticket"), "null");
  EXPECT_EQ(text(reconciled_freeze, "reason_code"), "terminal_policy_request_invalid");
  EXPECT_TRUE(terminals_->calls.empty());
  EXPECT_EQ(text(call("shared_policy_freeze", update), "reason_code"), "terminal_policy_frozen");

  auto synced = call("shared_policy_sync", update + R"(,"reconciled":true)");
  EXPECT_EQ(text(synced, "kind"), "shared_policy_finish");
  EXPECT_EQ(text(synced, "finished"), "true");
  EXPECT_EQ(terminals_->calls, (std::vector<std::string>{"freeze_shared", "sync_shared reconciled=1"}));

  // Finishing goes to the manager's registry; an owner it never froze is not
  // confirmed.
  const std::string finish = R"("ticket":{"owner":)" + std::string(kOwner) + R"(,"prior_revision":1,"transition_id":")" +
                             std::string(64, 'c') + R"(","ticket":")" + std::string(64, 'd') +
                             R"("},"policy":{"revision":2,"rules":[]})";
  EXPECT_EQ(text(call("shared_policy_finish", finish), "reason_code"), "runtime_control_unavailable");
  terminals_->registry.emplace();
  auto finished = call("shared_policy_finish", finish);
  EXPECT_EQ(text(finished, "finished"), "false");
  EXPECT_EQ(text(finished, "reason_code"), "terminal_policy_retirement_unconfirmed");

  const std::string compatibility = R"("owner":)" + std::string(kOwner) +
                                    R"(,"runtime_session_id":"rs","native_owner_revision":")" + kRevision +
                                    R"(","captured_revision":1,"current_revision":2,"captured_policy":)" +
                                    testing::policy() + R"(,"current_policy":)" + testing::policy();
  terminals_->compatible = false;
  auto incompatible = call("terminal_destination_compatible", compatibility);
  EXPECT_EQ(text(incompatible, "compatible"), "false");
  EXPECT_EQ(text(incompatible, "reason_code"), "terminal_policy_revision_changed");
}

TEST_F(LocalToolsDispatch, CodeStartNeedsTheSandbox) {
  const std::string fields = R"("code_session_id":"c1","executable":"/bin/cat","args":[],"cwd":"/","env":{})";
  auto policy = [&](std::string_view session, std::string_view revision) {
    return R"(,"sandbox":true,"policy":{"owner":)" + std::string(kOwner) + R"(,"runtime_session_id":")" +
           std::string(session) + R"(","controls":{"policy_revision":1,"read_only":true,"deny_network":true,)"
           R"("native_owner_revision":")" + std::string(revision) + R"("}})";
  };
  const std::string refused[] = {
      fields + R"(,"sandbox":false)",
      fields + policy("other", kRevision),
      fields + policy("rs", "stale"),
  };
  for (const auto& members : refused) {
    auto reply = call("code_start", members);
    EXPECT_EQ(text(reply, "kind"), "code");
    EXPECT_EQ(text(reply, "error_code"), "code_intelligence_sandbox_unavailable") << members;
  }
  EXPECT_TRUE(code_->calls.empty());
  EXPECT_EQ(text(call("code_start", fields + policy("rs", kRevision)), "session_id"), "c1");
  EXPECT_EQ(text(call("code_start", fields + R"(,"sandbox":true)"), "status"), "ok");
  auto stopped = call("code_stop_all");
  EXPECT_EQ(text(stopped, "status"), "ok");
  EXPECT_EQ(text(stopped, "session_id"), "");
  EXPECT_EQ(code_->calls, (std::vector<std::string>{"start c1", "start c1", "stop_all"}));
}

TEST_F(LocalToolsDispatch, SessionOperations) {
  EXPECT_EQ(text(call("terminal_write", R"("terminal_session_id":"ts","command_id":"cmd","chars":"ls\n","yield_time_ms":5)"),
                 "status"),
            "ok");
  EXPECT_EQ(text(call("terminal_status", R"("terminal_session_id":"ts","command_id":"cmd","yield_time_ms":0)"),
                 "session_id"),
            "ts");
  auto interrupted = call("terminal_interrupt_wait", R"("terminal_session_id":"ts","command_id":"cmd")");
  EXPECT_EQ(text(interrupted, "kind"), "terminal_wait_interrupted");
  EXPECT_EQ(text(interrupted, "command_id"), "cmd");
  EXPECT_EQ(text(interrupted, "interrupted"), "true");

  // The reason goes back to the caller, never to the manager.
  auto run = call("terminal_cancel_run", R"("run_id":"run","reason":"user stop","timeout_ms":100,"keep_session_ids":["k"])");
  EXPECT_EQ(text(run, "run_id"), "run");
  EXPECT_EQ(text(run, "reason"), "user stop");
  EXPECT_EQ(text(run, "sessions"), "<absent>");
  auto all = call("terminal_cancel_all", R"("reason":"quit","timeout_ms":50)");
  EXPECT_EQ(text(all, "run_id"), "<absent>");
  EXPECT_EQ(text(all, "reason"), "quit");
  EXPECT_EQ(text(all, "session_closed"), "true");

  auto revoked = call("terminal_temporary_reach_revoke",
                      R"("owner":)" + std::string(kOwner) + R"(,"policy_revision":7,"grant_ids":[")" +
                          std::string(64, 'e') + R"("])");
  EXPECT_EQ(text(revoked, "revoked"), "false");
  EXPECT_EQ(text(revoked, "reason_code"), "terminal_policy_capacity_reached");

  terminals_->refuse = TerminalFailure{"terminal_command_mismatch", false};
  auto refused = call("terminal_interrupt_wait", R"("terminal_session_id":"ts","command_id":"other")");
  EXPECT_EQ(text(refused, "kind"), "terminal");
  EXPECT_EQ(text(refused, "error_code"), "terminal_command_mismatch");
  auto run_refused = call("terminal_cancel_run", R"("run_id":"run","reason":"r","timeout_ms":100)");
  EXPECT_EQ(text(run_refused, "run_id"), "run");
  EXPECT_EQ(text(run_refused, "error_code"), "terminal_command_mismatch");
  terminals_->refuse.reset();

  EXPECT_EQ(terminals_->calls,
            (std::vector<std::string>{"write ts cmd ls\n 5", "status ts 0", "interrupt ts", "cancel_run run 100 keep=1",
                                      "cancel_all 50", "revoke", "interrupt ts", "cancel_run run 100 keep=0"}));
}

TEST_F(LocalToolsDispatch, ControlledWriteNeedsAWriteAndTheCurrentRevision) {
  const std::string write =
      R"({"operation":"terminal_write","terminal_session_id":"ts","command_id":"cmd","chars":"y","yield_time_ms":0})";
  auto controls = [](std::string_view revision) {
    return R"({"policy_revision":1,"read_only":true,"deny_network":true,"native_owner_revision":")" +
           std::string(revision) + R"("})";
  };
  EXPECT_EQ(text(call("terminal_write_controlled",
                      R"("controls":)" + controls(kRevision) +
                          R"(,"request":{"operation":"terminal_status","terminal_session_id":"ts","command_id":"cmd","yield_time_ms":0})"),
                 "error_code"),
            "terminal_request_invalid");
  EXPECT_EQ(text(call("terminal_write_controlled", R"("controls":)" + controls("old") + R"(,"request":)" + write),
                 "error_code"),
            "terminal_command_controls_unavailable");
  EXPECT_TRUE(terminals_->calls.empty());
  EXPECT_EQ(text(call("terminal_write_controlled", R"("controls":)" + controls(kRevision) + R"(,"request":)" + write),
                 "status"),
            "ok");
  EXPECT_EQ(terminals_->calls, std::vector<std::string>{"write ts cmd y 0 controls"});
}

// Only canonical padded Base64 reaches a code session.
TEST_F(LocalToolsDispatch, CodeWriteDecodesStrictBase64) {
  const struct {
    const char* data;
    const char* written;  // null: refused before the manager
  } rows[] = {
      {"aGk=", "hi"},       {"", ""},          {"aGk", nullptr},  {"aGk=\\n", nullptr},
      {"aG k=", nullptr},   {"aGl=", nullptr},  // trailing bits not zero
      {"aGk==", nullptr},   {"a-k=", nullptr},  {"=aGk", nullptr},
  };
  for (const auto& row : rows) {
    code_->calls.clear();
    auto reply = call("code_write", R"("code_session_id":"c1","data_base64":")" + std::string(row.data) + "\"");
    EXPECT_EQ(text(reply, "kind"), "code") << row.data;
    if (row.written == nullptr) {
      EXPECT_EQ(text(reply, "error_code"), "code_intelligence_request_invalid") << row.data;
      EXPECT_TRUE(code_->calls.empty()) << row.data;
    } else {
      EXPECT_EQ(text(reply, "status"), "ok") << row.data;
      EXPECT_EQ(code_->calls, std::vector<std::string>{"write c1 " + std::string(row.written)}) << row.data;
    }
  }
}

TEST_F(LocalToolsDispatch, RegistrationsAnswerTheirKindAsUnavailable) {
  const struct {
    const char* op;
    const char* kind;
  } rows[] = {
      {"chrome_native_host_status", "chrome_native_host"},
      {"chrome_native_host_configure", "chrome_native_host"},
      {"chrome_native_host_remove", "chrome_native_host"},
      {"browser_import_helper_host_status", "browser_import_helper_host"},
      {"browser_import_helper_host_configure", "browser_import_helper_host"},
      {"browser_import_helper_host_remove", "browser_import_helper_host"},
  };
  for (const auto& row : rows) {
    auto reply = call(row.op);
    EXPECT_EQ(text(reply, "kind"), row.kind);
    EXPECT_EQ(text(reply, "status"), "error");
    EXPECT_EQ(text(reply, "reason_code"), "runtime_control_unavailable");
  }
}

TEST(LocalToolsDispatchDeath, AnOperationOfAnotherFamilyIsAProgrammingError) {
  auto read = read_wire_request(request("notification_clear_activations"));
  ASSERT_TRUE(read.has_value());
  LocalToolsContext context;
  EXPECT_DEATH((void)dispatch_local_tool_operation(context, std::move(read->operation)),
               "central dispatcher admitted a non-local-tool operation to the local-tool handler");
}

}  // namespace
}  // namespace kelto::runtime_control
