#pragma once

// The network context the desktop hands an agent task's browser host, as
// compact JSON in its environment: whose task it is, the port of the task's
// loopback proxy, the approved origins, the cookie transfer it may accept and
// the runs authorised in it. The browser host reads and validates it again.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_browser_contract/task_network.hpp"
#include "kelto_core/record.hpp"
#include "kelto_core/result.hpp"

namespace kelto::task_network {

inline constexpr std::string_view kCookieTransferInvalid = "browser_task_cookie_transfer_invalid";

// Exactly 32 characters of 0-9 and a-f.
[[nodiscard]] bool valid_transfer(std::string_view text) noexcept;

// The cookie transfer a task host may install, bound to one host generation.
struct TaskCookieTarget {
  std::string transfer_id;
  std::uint64_t host_generation = 0;

  static constexpr auto keys = json::keys(json::required("transfer_id", &TaskCookieTarget::transfer_id),
                                          json::required("host_generation", &TaskCookieTarget::host_generation));
  static constexpr auto top_level = json::TopLevel::object_or_array;
  friend bool operator==(const TaskCookieTarget&, const TaskCookieTarget&) = default;

  // "browser_task_cookie_transfer_invalid" unless the transfer id follows
  // the rule and the generation is not 0.
  [[nodiscard]] Status validate() const;
};

struct TaskContextMember {
  std::string run_id;
  std::string chat_id;

  static constexpr auto keys = json::keys(json::required("run_id", &TaskContextMember::run_id),
                                          json::required("chat_id", &TaskContextMember::chat_id));
  friend bool operator==(const TaskContextMember&, const TaskContextMember&) = default;
};

struct TaskContextConfig {
  static constexpr std::size_t kMaxMembers = 64;
  static constexpr std::size_t kMaxCompactBytes = 24576;

  std::string profile_id;
  std::string chat_id;
  std::string root_task_id;
  std::uint16_t proxy_port = 0;
  std::vector<std::string> approved_origins;
  std::optional<TaskCookieTarget> cookie_target;
  std::vector<TaskContextMember> authorized_members;

  static constexpr auto keys = json::keys(
      json::required("profile_id", &TaskContextConfig::profile_id),
      json::required("chat_id", &TaskContextConfig::chat_id),
      json::required("root_task_id", &TaskContextConfig::root_task_id),
      json::required("proxy_port", &TaskContextConfig::proxy_port),
      json::required("approved_origins", &TaskContextConfig::approved_origins),
      json::nullable("cookie_target", &TaskContextConfig::cookie_target, json::Emit::omit_when_absent),
      json::defaulted("authorized_members", &TaskContextConfig::authorized_members, json::Emit::omit_when_empty));
  static constexpr auto top_level = json::TopLevel::object_or_array;
  friend bool operator==(const TaskContextConfig&, const TaskContextConfig&) = default;

  // The origins of a context fit to hand to a task host, or
  // "browser_task_policy_invalid" whatever failed.
  [[nodiscard]] Result<TaskOrigins> validate() const;

  // The compact JSON the task host reads from its environment.
  [[nodiscard]] Result<std::string> serialize() const;
};

// A text identifier of the task context: 1 to 256 bytes of UTF-8 without
// white space at either end and without C0 or C1 control characters.
[[nodiscard]] bool text_identifier(std::string_view text);

}  // namespace kelto::task_network
