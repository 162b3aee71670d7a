#pragma once

// The command network records on the control channel: the network grant of
// an agent command with its owner and managed policy, the policy's rules,
// the command connection a decision is about, policy freeze tickets and the
// shared destination policy, and the element records of file access rules
// and user variables. The readers check shape and types only; what the
// values mean is checked by the policy, sandbox and proxy code that serves
// the operation.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/json.hpp"
#include "kelto_core/record.hpp"
#include "kelto_core/result.hpp"
#include "kelto_core/secret.hpp"
#include "runtime/channel/protocol/payload_type.hpp"

namespace kelto::runtime_control {

enum class NetworkDecision : std::uint8_t { allow, ask, deny };
enum class RequestMode : std::uint8_t { all, read_only };
enum class PathAccess : std::uint8_t { none, read, write };
enum class CommandNetworkProtocol : std::uint8_t { http_forward, connect, socks5 };
enum class ConnectionDecision : std::uint8_t { allow, deny };

// Every enumeration of these records is read from its name, {"name": null},
// {"name": {}} or its index, as the runtime may write any of them.
constexpr bool json_enum_accepts_empty_object(NetworkDecision) { return true; }
constexpr bool json_enum_accepts_empty_object(RequestMode) { return true; }
constexpr bool json_enum_accepts_empty_object(PathAccess) { return true; }
constexpr bool json_enum_accepts_empty_object(CommandNetworkProtocol) { return true; }
constexpr bool json_enum_accepts_empty_object(ConnectionDecision) { return true; }
constexpr bool json_enum_accepts_index(NetworkDecision) { return true; }
constexpr bool json_enum_accepts_index(RequestMode) { return true; }
constexpr bool json_enum_accepts_index(PathAccess) { return true; }
constexpr bool json_enum_accepts_index(CommandNetworkProtocol) { return true; }
constexpr bool json_enum_accepts_index(ConnectionDecision) { return true; }

}  // namespace kelto::runtime_control

namespace kelto::json {
template <>
inline constexpr auto enum_names<runtime_control::NetworkDecision> =
    std::array<std::string_view, 3>{"allow", "ask", "deny"};
template <>
inline constexpr auto enum_names<runtime_control::RequestMode> =
    std::array<std::string_view, 2>{"all", "read_only"};
template <>
inline constexpr auto enum_names<runtime_control::PathAccess> =
    std::array<std::string_view, 3>{"none", "read", "write"};
template <>
inline constexpr auto enum_names<runtime_control::CommandNetworkProtocol> =
    std::array<std::string_view, 3>{"http_forward", "connect", "socks5"};
template <>
inline constexpr auto enum_names<runtime_control::ConnectionDecision> =
    std::array<std::string_view, 2>{"allow", "deny"};
}  // namespace kelto::json

namespace kelto::runtime_control {

// Who an agent command runs for.
struct CommandNetworkOwner {
  std::string profile_id;
  std::string account_id;
  std::string tenant_id;
  std::string workspace_id;

  static constexpr auto positional = json::Positional::exact_length;
  static constexpr auto keys = json::keys(json::required("profile_id", &CommandNetworkOwner::profile_id),
                                          json::required("account_id", &CommandNetworkOwner::account_id),
                                          json::required("tenant_id", &CommandNetworkOwner::tenant_id),
                                          json::required("workspace_id", &CommandNetworkOwner::workspace_id));
  static constexpr auto top_level = json::TopLevel::object_or_array;
  friend bool operator==(const CommandNetworkOwner&, const CommandNetworkOwner&) = default;
};

struct NetworkDestinationRule {
  std::string host;
  std::uint16_t port{};
  NetworkDecision decision{};
  bool private_address = false;

  static constexpr auto keys =
      json::keys(json::required("host", &NetworkDestinationRule::host),
                 json::required("port", &NetworkDestinationRule::port),
                 json::required("decision", &NetworkDestinationRule::decision),
                 json::defaulted("private_address", &NetworkDestinationRule::private_address));
  friend bool operator==(const NetworkDestinationRule&, const NetworkDestinationRule&) = default;
};

// Query parameters and headers by name, in name order; a name given twice
// keeps the later list. A rule is written (its compact form, which finds
// duplicate rules and bounds their size) without empty maps.
using StringListMap = std::map<std::string, std::vector<std::string>>;

struct NetworkRequestRule {
  std::string host;
  std::uint16_t port{};
  std::vector<std::string> methods;
  std::vector<std::string> path_prefixes;
  StringListMap query;
  StringListMap headers;

  static constexpr auto keys = json::keys(json::required("host", &NetworkRequestRule::host),
                                          json::required("port", &NetworkRequestRule::port),
                                          json::required("methods", &NetworkRequestRule::methods),
                                          json::required("path_prefixes", &NetworkRequestRule::path_prefixes),
                                          json::defaulted("query", &NetworkRequestRule::query, json::Emit::omit_when_empty),
                                          json::defaulted("headers", &NetworkRequestRule::headers, json::Emit::omit_when_empty));
  friend bool operator==(const NetworkRequestRule&, const NetworkRequestRule&) = default;
};

// Conjuncts nest as deep as the request's nesting limit lets them; their
// count and depth are the policy validator's to refuse.
struct ManagedNetworkPolicy {
  NetworkDecision default_decision{};
  std::vector<NetworkDestinationRule> destinations;
  RequestMode request_mode = RequestMode::all;
  std::vector<NetworkRequestRule> request_rules;
  std::vector<ManagedNetworkPolicy> conjuncts;

  static constexpr auto keys =
      json::keys(json::required("default_decision", &ManagedNetworkPolicy::default_decision),
                 json::required("destinations", &ManagedNetworkPolicy::destinations),
                 json::defaulted("request_mode", &ManagedNetworkPolicy::request_mode),
                 json::defaulted("request_rules", &ManagedNetworkPolicy::request_rules),
                 json::defaulted("conjuncts", &ManagedNetworkPolicy::conjuncts));
  friend bool operator==(const ManagedNetworkPolicy&, const ManagedNetworkPolicy&) = default;
};

// The grant under which one agent command may use the network.
struct CommandNetworkAdmission {
  std::optional<std::string> task_epoch;
  CommandNetworkOwner owner;
  std::string runtime_session_id;
  std::string native_owner_revision;
  std::string terminal_session_id;
  std::uint64_t terminal_generation{};
  std::string run_id;
  std::string command_id;
  std::uint64_t policy_revision{};
  ManagedNetworkPolicy policy;

  static constexpr auto keys =
      json::keys(json::nullable("task_epoch", &CommandNetworkAdmission::task_epoch),
                 json::required("owner", &CommandNetworkAdmission::owner),
                 json::required("runtime_session_id", &CommandNetworkAdmission::runtime_session_id),
                 json::required("native_owner_revision", &CommandNetworkAdmission::native_owner_revision),
                 json::required("terminal_session_id", &CommandNetworkAdmission::terminal_session_id),
                 json::required("terminal_generation", &CommandNetworkAdmission::terminal_generation),
                 json::required("run_id", &CommandNetworkAdmission::run_id),
                 json::required("command_id", &CommandNetworkAdmission::command_id),
                 json::required("policy_revision", &CommandNetworkAdmission::policy_revision),
                 json::required("policy", &CommandNetworkAdmission::policy));
  static constexpr auto top_level = json::TopLevel::object_or_array;
  friend bool operator==(const CommandNetworkAdmission&, const CommandNetworkAdmission&) = default;
};

// Reads the value of an "admission" key (object or positional array);
// consumes it.
[[nodiscard]] Result<CommandNetworkAdmission> read_command_network_admission(json::Value& value);
// Reads the value of a policy-valued key (object or positional array);
// consumes it.
[[nodiscard]] Result<ManagedNetworkPolicy> read_managed_network_policy(json::Value& value);

// One rule of the shared destination policy; scheme and match kind are free
// text here and checked by the policy validator.
struct SharedDestinationRule {
  std::string scheme;
  std::string host;
  std::uint16_t port{};
  std::string match_kind;

  static constexpr auto keys = json::keys(json::required("scheme", &SharedDestinationRule::scheme),
                                          json::required("host", &SharedDestinationRule::host),
                                          json::required("port", &SharedDestinationRule::port),
                                          json::required("match_kind", &SharedDestinationRule::match_kind));
};

struct SharedDestinationPolicy {
  std::uint64_t revision{};
  std::vector<SharedDestinationRule> rules;

  static constexpr auto positional = json::Positional::exact_length;
  static constexpr auto keys = json::keys(json::required("revision", &SharedDestinationPolicy::revision),
                                          json::required("rules", &SharedDestinationPolicy::rules));
};

struct FileAccessRule {
  std::string path;
  PathAccess access{};

  static constexpr auto positional = json::Positional::exact_length;
  static constexpr auto keys =
      json::keys(json::required("path", &FileAccessRule::path), json::required("access", &FileAccessRule::access));
  friend bool operator==(const FileAccessRule&, const FileAccessRule&) = default;
};

// An environment variable the user set for agent commands; the value is a
// secret and its bytes are wiped when it is released, also when reading the
// request fails after it.
struct UserVariable {
  std::string name;
  SecretString value;
  std::optional<std::string> secret_revision;

  static constexpr auto keys = json::keys(json::required("name", &UserVariable::name),
                                          json::required("value", &UserVariable::value),
                                          json::nullable("secret_revision", &UserVariable::secret_revision));
};

// The command connection a network decision is about.
struct CommandNetworkSource {
  CommandNetworkOwner owner;
  std::string runtime_session_id;
  std::string native_owner_revision;
  std::string terminal_session_id;
  std::uint64_t terminal_generation{};
  std::string run_id;
  std::string call_id;
  std::string command_id;
  std::string pending_id;
  std::uint64_t policy_revision{};
  std::string host;
  std::uint16_t port{};
  CommandNetworkProtocol protocol{};
  std::vector<std::string> addresses;

  static constexpr auto positional = json::Positional::exact_length;
  static constexpr auto keys =
      json::keys(json::required("owner", &CommandNetworkSource::owner),
                 json::required("runtime_session_id", &CommandNetworkSource::runtime_session_id),
                 json::required("native_owner_revision", &CommandNetworkSource::native_owner_revision),
                 json::required("terminal_session_id", &CommandNetworkSource::terminal_session_id),
                 json::required("terminal_generation", &CommandNetworkSource::terminal_generation),
                 json::required("run_id", &CommandNetworkSource::run_id),
                 json::required("call_id", &CommandNetworkSource::call_id),
                 json::required("command_id", &CommandNetworkSource::command_id),
                 json::required("pending_id", &CommandNetworkSource::pending_id),
                 json::required("policy_revision", &CommandNetworkSource::policy_revision),
                 json::required("host", &CommandNetworkSource::host),
                 json::required("port", &CommandNetworkSource::port),
                 json::required("protocol", &CommandNetworkSource::protocol),
                 json::required("addresses", &CommandNetworkSource::addresses));
  static constexpr auto top_level = json::TopLevel::object_or_array;
  // The runtime hands back the source it was given; only the whole record,
  // addresses in order, names the same held connection.
  friend bool operator==(const CommandNetworkSource&, const CommandNetworkSource&) = default;
};

// The ticket of a policy freeze; "ticket" is a one-time value drawn by the
// policy code and only ever travels inside an answer line and back.
struct PolicyFreezeTicket {
  CommandNetworkOwner owner;
  std::uint64_t prior_revision{};
  std::string transition_id;
  SecretString ticket;

  static constexpr auto positional = json::Positional::exact_length;
  static constexpr auto keys = json::keys(json::required("owner", &PolicyFreezeTicket::owner),
                                          json::required("prior_revision", &PolicyFreezeTicket::prior_revision),
                                          json::required("transition_id", &PolicyFreezeTicket::transition_id),
                                          json::required("ticket", &PolicyFreezeTicket::ticket));
};

// A shared policy freeze answers, and its finish presents, a ticket of the
// same four keys.
using SharedPolicyFreezeTicket = PolicyFreezeTicket;

// Payload of "terminal_destination_prepare".
struct DestinationAmendment {
  CommandNetworkSource source;
  std::uint64_t expected_revision{};
  std::string transition_id;
  std::string request_id;
  ManagedNetworkPolicy after;
  NetworkDecision decision{};

  static constexpr auto keys = json::keys(json::required("source", &DestinationAmendment::source),
                                          json::required("expected_revision", &DestinationAmendment::expected_revision),
                                          json::required("transition_id", &DestinationAmendment::transition_id),
                                          json::required("request_id", &DestinationAmendment::request_id),
                                          json::required("after", &DestinationAmendment::after),
                                          json::required("decision", &DestinationAmendment::decision));
};

// Payload of "terminal_destination_compatible".
struct DestinationCompatibility {
  CommandNetworkOwner owner;
  std::string runtime_session_id;
  std::string native_owner_revision;
  std::uint64_t captured_revision{};
  std::uint64_t current_revision{};
  ManagedNetworkPolicy captured_policy;
  ManagedNetworkPolicy current_policy;

  static constexpr auto keys =
      json::keys(json::required("owner", &DestinationCompatibility::owner),
                 json::required("runtime_session_id", &DestinationCompatibility::runtime_session_id),
                 json::required("native_owner_revision", &DestinationCompatibility::native_owner_revision),
                 json::required("captured_revision", &DestinationCompatibility::captured_revision),
                 json::required("current_revision", &DestinationCompatibility::current_revision),
                 json::required("captured_policy", &DestinationCompatibility::captured_policy),
                 json::required("current_policy", &DestinationCompatibility::current_policy));
};

// Payload of "terminal_temporary_reach_prepare".
struct TemporaryReachPrepare {
  CommandNetworkOwner owner;
  std::uint64_t policy_revision{};
  std::string runtime_session_id;
  std::string native_owner_revision;
  std::string grant_id;
  std::string request_digest;
  std::vector<FileAccessRule> paths;
  std::vector<NetworkDestinationRule> destinations;

  static constexpr auto keys =
      json::keys(json::required("owner", &TemporaryReachPrepare::owner),
                 json::required("policy_revision", &TemporaryReachPrepare::policy_revision),
                 json::required("runtime_session_id", &TemporaryReachPrepare::runtime_session_id),
                 json::required("native_owner_revision", &TemporaryReachPrepare::native_owner_revision),
                 json::required("grant_id", &TemporaryReachPrepare::grant_id),
                 json::required("request_digest", &TemporaryReachPrepare::request_digest),
                 json::required("paths", &TemporaryReachPrepare::paths),
                 json::required("destinations", &TemporaryReachPrepare::destinations));
};

// Payload of "terminal_temporary_reach_revoke". An empty "grant_ids" reads;
// the policy registry refuses it with its own code.
struct TemporaryReachRevoke {
  CommandNetworkOwner owner;
  std::uint64_t policy_revision{};
  std::vector<std::string> grant_ids;

  static constexpr auto keys = json::keys(json::required("owner", &TemporaryReachRevoke::owner),
                                          json::required("policy_revision", &TemporaryReachRevoke::policy_revision),
                                          json::required("grant_ids", &TemporaryReachRevoke::grant_ids));
};

// Payload of "network_proxy_resolve".
struct ProxyRequest {
  std::string url;

  static constexpr auto keys = json::keys(json::required("url", &ProxyRequest::url));
};

}  // namespace kelto::runtime_control
