#pragma once

// One running instance per user: the first launch becomes the primary and
// listens on a Unix socket in a private folder; a later launch hands its
// arguments and working folder to the primary over that socket and ends.
// The folder is owner-only, the socket is owner-only, and the primary
// accepts only peers of its own user.

#include <chrono>
#include <filesystem>
#include <optional>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelto_core/result.hpp"

namespace kelto::single_instance {

struct Launch {
  std::vector<std::string> args;
  std::string cwd;
};

class Primary {
 public:
  virtual ~Primary() = default;
};

struct Forwarded {};

using Outcome = std::variant<std::unique_ptr<Primary>, Forwarded>;

inline constexpr std::size_t kMaxLaunchBytes = 256 * 1024;

// Becomes the primary (later launches reach `on_launch`, called on the
// listener thread) or forwards `self` to the primary. Fails with
// "single_instance_unavailable" when neither can be done.
[[nodiscard]] Result<Outcome> acquire(const std::filesystem::path& directory,
                                      std::string_view name, const Launch& self,
                                      std::function<void(Launch)> on_launch);

// The primary's reader of one hand-off from a connected later launch: a
// 4-byte big-endian length of at most kMaxLaunchBytes, then the launch as a
// JSON record. Nothing when the peer sends anything else or too little
// before the deadline; the socket must be non-blocking.
[[nodiscard]] std::optional<Launch> receive_launch(int fd, std::chrono::steady_clock::time_point deadline);

}  // namespace kelto::single_instance
