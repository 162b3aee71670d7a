#pragma once

// Payload records of the terminal, command-policy, command-network and
// attestation operations, the sandbox records nested in them, and the inline
// payloads of "terminal_start", "code_start" and the two controlled
// operations. Named records refuse unknown keys; the inline payloads ignore
// them. Every other rule is the common record reader's.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/record.hpp"
#include "kelto_core/secret.hpp"
#include "runtime/channel/protocol/nested_operation.hpp"
#include "runtime/channel/protocol/payload_type.hpp"
#include "runtime/channel/families/local_tools/network_records.hpp"
#include "runtime/terminal/child_ca/child_ca.hpp"
#include "runtime/terminal/network_proxy/routing.hpp"

namespace kelto::runtime_control {

// The certificate bundle and the upstream routing of a user environment are
// the command network's own records, read by their own rules.
using PublicCaBundleReference = child_ca::PublicCaBundleReference;
using Routing = network_proxy::Routing;

// The boundary an agent command runs in. The start payload keeps the word as
// text: a word outside these three is the start's refusal, not an
// unreadable request.
enum class AgentBoundary : std::uint8_t { inside, outside, secrets };

// Byte for byte, so "Inside" is no boundary.
[[nodiscard]] std::optional<AgentBoundary> agent_boundary_of(std::string_view word);

struct FileAccessControls {
  std::vector<FileAccessRule> rules;

  static constexpr auto keys = json::keys(json::required("rules", &FileAccessControls::rules));
  friend bool operator==(const FileAccessControls&, const FileAccessControls&) = default;
};

// The sandbox controls of a command.
struct CommandControls {
  std::uint64_t policy_revision{};
  bool read_only{};
  bool deny_network{};
  std::string native_owner_revision;
  std::optional<std::vector<std::string>> read_roots;
  std::vector<std::string> denied_reads;
  std::optional<FileAccessControls> file_access;
  std::vector<std::string> temporary_grants;

  static constexpr auto keys =
      json::keys(json::required("policy_revision", &CommandControls::policy_revision),
                 json::required("read_only", &CommandControls::read_only),
                 json::required("deny_network", &CommandControls::deny_network),
                 json::required("native_owner_revision", &CommandControls::native_owner_revision),
                 json::nullable("read_roots", &CommandControls::read_roots),
                 json::defaulted("denied_reads", &CommandControls::denied_reads),
                 json::nullable("file_access", &CommandControls::file_access),
                 json::defaulted("temporary_grants", &CommandControls::temporary_grants));
  // A write's controls must be the ones its command was started with.
  friend bool operator==(const CommandControls&, const CommandControls&) = default;
};

// The user environment of a terminal start; variable values are secrets.
struct UserEnvironment {
  std::string revision;
  std::vector<UserVariable> variables;
  std::optional<std::string> chat_id;
  std::vector<std::string> path_before;
  std::vector<std::string> toolchain_path;
  std::vector<std::string> path_after;
  std::optional<PublicCaBundleReference> ca_bundle;
  std::optional<Routing> network_routing;

  static constexpr auto keys = json::keys(json::required("revision", &UserEnvironment::revision),
                                          json::defaulted("variables", &UserEnvironment::variables),
                                          json::nullable("chat_id", &UserEnvironment::chat_id),
                                          json::defaulted("path_before", &UserEnvironment::path_before),
                                          json::defaulted("toolchain_path", &UserEnvironment::toolchain_path),
                                          json::defaulted("path_after", &UserEnvironment::path_after),
                                          json::nullable("ca_bundle", &UserEnvironment::ca_bundle),
                                          json::nullable("network_routing", &UserEnvironment::network_routing));
};

struct CommandResources {
  std::uint8_t memory_limit_percent = 0;
  std::uint8_t processor_limit_percent = 0;
  bool gpu_devices = false;

  static constexpr auto keys =
      json::keys(json::defaulted("memory_limit_percent", &CommandResources::memory_limit_percent),
                 json::defaulted("processor_limit_percent", &CommandResources::processor_limit_percent),
                 json::defaulted("gpu_devices", &CommandResources::gpu_devices));
};

// The policy of a code-intelligence server.
struct CodeToolPolicy {
  CommandNetworkOwner owner;
  std::string runtime_session_id;
  CommandControls controls;

  static constexpr auto positional = json::Positional::exact_length;
  static constexpr auto keys = json::keys(json::required("owner", &CodeToolPolicy::owner),
                                          json::required("runtime_session_id", &CodeToolPolicy::runtime_session_id),
                                          json::required("controls", &CodeToolPolicy::controls));
};

// What an attested command is bound to.
struct CommandAttestationBinding {
  CommandNetworkOwner owner;
  std::string chat_id;
  std::string runtime_session_id;
  std::string native_owner_revision;
  std::string trusted_project_binding;
  std::string effective_policy_digest;
  std::uint64_t policy_revision{};
  std::uint64_t terminal_generation{};
  std::string run_id;
  std::string call_id;
  std::string command_id;

  static constexpr auto positional = json::Positional::exact_length;
  static constexpr auto keys =
      json::keys(json::required("owner", &CommandAttestationBinding::owner),
                 json::required("chat_id", &CommandAttestationBinding::chat_id),
                 json::required("runtime_session_id", &CommandAttestationBinding::runtime_session_id),
                 json::required("native_owner_revision", &CommandAttestationBinding::native_owner_revision),
                 json::required("trusted_project_binding", &CommandAttestationBinding::trusted_project_binding),
                 json::required("effective_policy_digest", &CommandAttestationBinding::effective_policy_digest),
                 json::required("policy_revision", &CommandAttestationBinding::policy_revision),
                 json::required("terminal_generation", &CommandAttestationBinding::terminal_generation),
                 json::required("run_id", &CommandAttestationBinding::run_id),
                 json::required("call_id", &CommandAttestationBinding::call_id),
                 json::required("command_id", &CommandAttestationBinding::command_id));
};

// "ticket_id" is a one-time value drawn by the attestation code.
struct CommandAttestationTicket {
  CommandAttestationBinding binding;
  SecretString ticket_id;
  std::string terminal_session_id;
  std::string command_sha256;
  std::string semantic_fingerprint;

  static constexpr auto positional = json::Positional::exact_length;
  static constexpr auto keys =
      json::keys(json::required("binding", &CommandAttestationTicket::binding),
                 json::required("ticket_id", &CommandAttestationTicket::ticket_id),
                 json::required("terminal_session_id", &CommandAttestationTicket::terminal_session_id),
                 json::required("command_sha256", &CommandAttestationTicket::command_sha256),
                 json::required("semantic_fingerprint", &CommandAttestationTicket::semantic_fingerprint));
};

// ---------------------------------------------------------------- named records

struct ToolchainCaptureRequest {
  std::vector<std::string> include_names;

  static constexpr auto keys = json::keys(json::defaulted("include_names", &ToolchainCaptureRequest::include_names));
};

struct ManagedTerminalStart {
  NestedOperation request;
  CommandNetworkAdmission admission;
  std::optional<CommandControls> controls;
  std::optional<std::uint64_t> action_timeout_ms;

  static constexpr auto positional = json::Positional::exact_length;
  static constexpr auto keys = json::keys(json::required("request", &ManagedTerminalStart::request),
                                          json::required("admission", &ManagedTerminalStart::admission),
                                          json::nullable("controls", &ManagedTerminalStart::controls),
                                          json::nullable("action_timeout_ms", &ManagedTerminalStart::action_timeout_ms));
};

struct CommandAttestationPrepare {
  NestedOperation request;
  CommandAttestationBinding binding;
  std::optional<CommandControls> controls;
  std::optional<CommandNetworkAdmission> admission;

  static constexpr auto positional = json::Positional::exact_length;
  static constexpr auto keys = json::keys(json::required("request", &CommandAttestationPrepare::request),
                                          json::required("binding", &CommandAttestationPrepare::binding),
                                          json::nullable("controls", &CommandAttestationPrepare::controls),
                                          json::nullable("admission", &CommandAttestationPrepare::admission));
};

struct CommandAttestationConsume {
  NestedOperation request;
  CommandAttestationTicket ticket;
  std::optional<CommandControls> controls;
  std::optional<CommandNetworkAdmission> admission;
  std::optional<std::uint64_t> action_timeout_ms;

  static constexpr auto positional = json::Positional::exact_length;
  static constexpr auto keys =
      json::keys(json::required("request", &CommandAttestationConsume::request),
                 json::required("ticket", &CommandAttestationConsume::ticket),
                 json::nullable("controls", &CommandAttestationConsume::controls),
                 json::nullable("admission", &CommandAttestationConsume::admission),
                 json::nullable("action_timeout_ms", &CommandAttestationConsume::action_timeout_ms));
};

struct CommandAttestationLookup {
  CommandAttestationTicket ticket;

  static constexpr auto positional = json::Positional::exact_length;
  static constexpr auto keys = json::keys(json::required("ticket", &CommandAttestationLookup::ticket));
};

struct CommandNetworkPending {
  std::string terminal_session_id;
  std::string command_id;
  std::uint64_t terminal_generation{};
  std::string run_id;
  std::string call_id;

  static constexpr auto keys =
      json::keys(json::required("terminal_session_id", &CommandNetworkPending::terminal_session_id),
                 json::required("command_id", &CommandNetworkPending::command_id),
                 json::required("terminal_generation", &CommandNetworkPending::terminal_generation),
                 json::required("run_id", &CommandNetworkPending::run_id),
                 json::required("call_id", &CommandNetworkPending::call_id));
};

struct CommandNetworkObserve {
  CommandNetworkSource source;

  static constexpr auto keys = json::keys(json::required("source", &CommandNetworkObserve::source));
};

struct CommandNetworkRetire {
  CommandNetworkSource source;

  static constexpr auto keys = json::keys(json::required("source", &CommandNetworkRetire::source));
};

struct CommandNetworkResolve {
  CommandNetworkSource source;
  ConnectionDecision decision{};
  std::string request_id;

  static constexpr auto keys = json::keys(json::required("source", &CommandNetworkResolve::source),
                                          json::required("decision", &CommandNetworkResolve::decision),
                                          json::required("request_id", &CommandNetworkResolve::request_id));
};

struct CommandPolicyFreeze {
  CommandNetworkOwner owner;
  std::uint64_t policy_revision{};
  std::string transition_id;

  static constexpr auto keys = json::keys(json::required("owner", &CommandPolicyFreeze::owner),
                                          json::required("policy_revision", &CommandPolicyFreeze::policy_revision),
                                          json::required("transition_id", &CommandPolicyFreeze::transition_id));
};

struct CommandPolicyFinish {
  PolicyFreezeTicket ticket;
  std::uint64_t confirmed_revision{};

  static constexpr auto keys = json::keys(json::required("ticket", &CommandPolicyFinish::ticket),
                                          json::required("confirmed_revision", &CommandPolicyFinish::confirmed_revision));
};

struct SharedPolicyUpdate {
  bool reconciled = false;
  CommandNetworkOwner owner;
  SharedDestinationPolicy policy;
  std::string transition_id;

  static constexpr auto keys = json::keys(json::defaulted("reconciled", &SharedPolicyUpdate::reconciled),
                                          json::required("owner", &SharedPolicyUpdate::owner),
                                          json::required("policy", &SharedPolicyUpdate::policy),
                                          json::required("transition_id", &SharedPolicyUpdate::transition_id));
};

struct SharedPolicyFinish {
  SharedPolicyFreezeTicket ticket;
  SharedDestinationPolicy policy;

  static constexpr auto keys = json::keys(json::required("ticket", &SharedPolicyFinish::ticket),
                                          json::required("policy", &SharedPolicyFinish::policy));
};

// ---------------------------------------------------------------- inline payloads

namespace payload {

struct TerminalStart {
  std::optional<CommandNetworkOwner> command_owner;
  std::string terminal_session_id;
  std::string terminal_id;
  std::uint64_t session_generation{};
  std::string command_id;
  std::string command;
  bool tty{};
  bool login{};
  std::uint64_t yield_time_ms{};
  std::string shell;
  std::optional<std::string> stdin_text;
  std::optional<std::string> cwd;
  std::optional<std::string> workspace_root;
  std::optional<std::string> sandbox_root;
  bool deny_network = false;
  std::vector<std::string> sandbox_excluded_paths;
  std::optional<std::string> agent_boundary;
  // A handle to a one-time elevation secret: kept out of logs like a secret.
  std::optional<SecretString> elevation_secret_handle;
  std::optional<std::string> approval_request_id;
  std::optional<std::string> run_id;
  std::optional<std::string> call_id;
  std::optional<UserEnvironment> user_environment;
  std::optional<CommandResources> command_resources;

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys =
      json::keys(json::nullable("command_owner", &TerminalStart::command_owner),
                 json::required("terminal_session_id", &TerminalStart::terminal_session_id),
                 json::required("terminal_id", &TerminalStart::terminal_id),
                 json::required("session_generation", &TerminalStart::session_generation),
                 json::required("command_id", &TerminalStart::command_id),
                 json::required("command", &TerminalStart::command), json::required("tty", &TerminalStart::tty),
                 json::required("login", &TerminalStart::login),
                 json::required("yield_time_ms", &TerminalStart::yield_time_ms),
                 json::required("shell", &TerminalStart::shell),
                 json::nullable("stdin_text", &TerminalStart::stdin_text), json::nullable("cwd", &TerminalStart::cwd),
                 json::nullable("workspace_root", &TerminalStart::workspace_root),
                 json::nullable("sandbox_root", &TerminalStart::sandbox_root),
                 json::defaulted("deny_network", &TerminalStart::deny_network),
                 json::defaulted("sandbox_excluded_paths", &TerminalStart::sandbox_excluded_paths),
                 json::nullable("agent_boundary", &TerminalStart::agent_boundary),
                 json::nullable("elevation_secret_handle", &TerminalStart::elevation_secret_handle),
                 json::nullable("approval_request_id", &TerminalStart::approval_request_id),
                 json::nullable("run_id", &TerminalStart::run_id), json::nullable("call_id", &TerminalStart::call_id),
                 json::nullable("user_environment", &TerminalStart::user_environment),
                 json::nullable("command_resources", &TerminalStart::command_resources));
};

struct CodeStart {
  std::string code_session_id;
  std::string executable;
  std::vector<std::string> args;
  std::string cwd;
  // By name; a name given twice keeps the later value.
  std::map<std::string, std::string> env;
  bool sandbox{};
  std::optional<CodeToolPolicy> policy;

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys = json::keys(
      json::required("code_session_id", &CodeStart::code_session_id),
      json::required("executable", &CodeStart::executable), json::required("args", &CodeStart::args),
      json::required("cwd", &CodeStart::cwd), json::required("env", &CodeStart::env),
      json::required("sandbox", &CodeStart::sandbox), json::nullable("policy", &CodeStart::policy));
};

// "terminal_start_controlled" and "terminal_write_controlled": sandbox
// controls for the operation carried under "request".
// In the array form the request comes first, as in the object's key order.
struct ControlledOperation {
  NestedOperation request;
  CommandControls controls;

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto positional = json::Positional::exact_length;
  static constexpr auto keys = json::keys(json::required("request", &ControlledOperation::request),
                                          json::required("controls", &ControlledOperation::controls));
};
using TerminalStartControlled = ControlledOperation;
using TerminalWriteControlled = ControlledOperation;

}  // namespace payload

// ---------------------------------------------------------------- operations

}  // namespace kelto::runtime_control
