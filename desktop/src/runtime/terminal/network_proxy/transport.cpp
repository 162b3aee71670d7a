#include "runtime/terminal/network_proxy/transport.hpp"

namespace kelto::network_proxy {

SessionSourceCheck::SessionSourceCheck(platform::SourceWatch watch, UniqueFd check_copy,
                                       const std::atomic<bool>& retired,
                                       std::optional<ProxyClock::time_point> command_deadline,
                                       std::function<bool()> helper_current)
    : watch_(std::move(watch)),
      check_copy_(std::move(check_copy)),
      retired_(&retired),
      command_deadline_(command_deadline),
      helper_current_(std::move(helper_current)) {}

ProxyFailure SessionSourceCheck::operator()() { return ProxyFailure::source_unavailable; }

namespace transport {

ProxyResult<ReadRequest> read_request(int, ProxyClock::time_point, const std::atomic<bool>&, const SourceCheck&) {
  return refuse(ProxyFailure::transport_unavailable);
}

}  // namespace transport
}  // namespace kelto::network_proxy
