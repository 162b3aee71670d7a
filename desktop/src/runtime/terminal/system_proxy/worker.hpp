#pragma once

// The system proxy worker: the desktop executable started again with
// "--private-system-proxy-resolve" in a session of its own, with an emptied
// environment. The desktop writes one JSON request line, reads one JSON
// reply, then kills the worker's whole session and reaps it, whatever the
// reply said. A second switch, "--private-system-proxy-standalone", reads
// one greeting line and always fails.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "kelto_core/record.hpp"
#include "kelto_core/result.hpp"
#include "kelto_platform/system_proxy_source.hpp"
#include "runtime/terminal/system_proxy/system_proxy.hpp"

namespace kelto::system_proxy {

inline constexpr std::string_view kResolveSwitch = "--private-system-proxy-resolve";
inline constexpr std::string_view kStandaloneSwitch = "--private-system-proxy-standalone";

// Whether the first argument after the program path names a worker switch;
// when it does, the worker ran and the second member is the status the
// process must end with (0 after a reply, 2 on every failure). Later
// arguments are ignored.
[[nodiscard]] std::pair<bool, int> worker_entry_if_requested(std::span<const std::string> args,
                                                             platform::SystemProxySource& source);

namespace worker {

// Desktop to worker, followed by one line feed.
struct Request {
  std::uint8_t version = 1;
  std::string url;
  static constexpr auto keys =
      json::keys(json::required("version", &Request::version), json::required("url", &Request::url));
};

// Worker to desktop, at most 8192 bytes, no line feed after it.
struct Reply {
  std::uint8_t version = 1;
  std::optional<std::string> proxy_url;
  std::string reason_code;
  static constexpr auto keys = json::keys(json::required("version", &Reply::version),
                                          json::nullable("proxy_url", &Reply::proxy_url),
                                          json::required("reason_code", &Reply::reason_code));
};

inline constexpr std::size_t kMaxReply = 8192;
inline constexpr std::size_t kMaxRequestLine = 16383;  // bytes before the line feed

// A reply as the desktop trusts it: only the three passed-through failure
// codes survive, and a proxy URL must pass `proxy_url`.
[[nodiscard]] Resolution decode_reply(std::string_view bytes);

// The worker process: 0 after its reply, 2 on every failure.
[[nodiscard]] int entry(platform::SystemProxySource& source);

// The desktop's side: at most one worker on record, kept until its clean-up
// succeeds. Not thread-safe; `resolve` serialises the process-wide owner.
class Owner {
 public:
  Owner();
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  ~Owner();

  // One question to one worker started from `executable` (the destination's
  // serialisation in `url`); gives up at `deadline` or when `cancel` is set.
  // The worker is always killed with its session and reaped before this
  // returns; a reply from a worker that cannot be is discarded, and so is
  // one from a worker whose executable changed while it ran.
  [[nodiscard]] Resolution run(const std::filesystem::path& executable, std::string_view url,
                               const std::atomic<bool>& cancel, std::chrono::steady_clock::time_point deadline);

  // Kills and reaps a recorded worker; succeeds at once when none is.
  [[nodiscard]] Status cleanup();

  [[nodiscard]] bool holds_worker() const noexcept;
  // The recorded worker's pid, for tests that look after it.
  [[nodiscard]] std::optional<pid_t> worker_pid() const noexcept;

 private:
  struct Worker;
  std::unique_ptr<Worker> worker_;
};

// Serialises the process's questions on one owner: polls its lock every
// 5 ms until `cancel` is set or 3 seconds have passed.
[[nodiscard]] Resolution resolve(const std::filesystem::path& executable, std::string_view url,
                                 const std::atomic<bool>& cancel);

}  // namespace worker

namespace standalone {

struct Hello {
  std::string nonce;
  static constexpr auto keys = json::keys(json::required("nonce", &Hello::nonce));
};

// Reads one greeting line and ends with 2, always.
[[nodiscard]] int entry();

}  // namespace standalone

}  // namespace kelto::system_proxy
