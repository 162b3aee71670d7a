#pragma once

// The approved origins of an agent browser task: the desktop's task network
// proxy admits connections by their hosts and ports, the browser host admits
// page requests by the origins. Both sides build them with the same rules.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/result.hpp"
#include "kelto_platform/url.hpp"

namespace kelto::task_network {

inline constexpr std::string_view kTaskPolicyInvalid = "browser_task_policy_invalid";

// A canonical host text and a port.
struct Authority {
  std::string host;
  std::uint16_t port = 0;

  friend bool operator==(const Authority&, const Authority&) = default;
};

// The canonical host and port of a parsed URL: a domain must pass
// canonical_host, an address is written canonically (IPv6 without
// brackets); the port is the explicit one (0 refused) or the default of
// ws/wss/ftp/http/https. Nothing otherwise.
[[nodiscard]] std::optional<Authority> canonical_authority(const url::Url& url);

class TaskOrigins {
 public:
  // 1 to 64 texts, each at most 2,048 bytes, each exactly the serialised
  // origin of an "https" URL whose authority is canonical, none repeated;
  // "browser_task_policy_invalid" otherwise.
  [[nodiscard]] static Result<TaskOrigins> make(const std::vector<std::string>& origins);

  // The origins in ascending byte order.
  [[nodiscard]] const std::vector<std::string>& origins() const { return origins_; }
  // Each origin's authority, in the order given.
  [[nodiscard]] const std::vector<Authority>& authorities() const { return authorities_; }

  friend bool operator==(const TaskOrigins&, const TaskOrigins&) = default;

 private:
  std::vector<std::string> origins_;
  std::vector<Authority> authorities_;
};

}  // namespace kelto::task_network
