// The worker side: one request line in, one lookup, one reply out.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "kelto_core/files.hpp"
#include "kelto_core/secret.hpp"
#include "runtime/terminal/network_proxy/dns_worker.hpp"
#include "runtime/terminal/network_proxy/wiped.hpp"

namespace kelto::network_proxy {

using network_policy::IpAddress;
using Clock = std::chrono::steady_clock;

namespace dns {
namespace {

constexpr int kFailed = 2;

// Reads the request line, one byte at a time so nothing after the line
// feed is consumed.
bool read_request_line(WipedText& line) {
  for (;;) {
    char byte = 0;
    ssize_t got = ::read(STDIN_FILENO, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got != 1) return false;
    if (line.size() >= kLookupRequestLimit) return false;
    line.text().push_back(byte);
    if (byte == '\n') return true;
  }
}

// Nothing may follow the request: no byte, and no end of input.
bool input_quiet() {
  pollfd input{STDIN_FILENO, POLLIN, 0};
  int ready = ::poll(&input, 1, 0);
  return ready == 0;
}

// Ends the process as soon as the desktop writes again or closes the pipe,
// or the budget runs out.
void watch_input(Clock::time_point deadline) {
  ::pthread_setname_np(::pthread_self(), "command-dns-owner");
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) ::_exit(kFailed);
    int slice = static_cast<int>(std::clamp<std::int64_t>(left.count(), 1, 25));
    pollfd input{STDIN_FILENO, POLLIN, 0};
    int ready = ::poll(&input, 1, slice);
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 0) ::_exit(kFailed);
  }
}

IpAddress from_ipv4(const sockaddr_in& address) {
  IpAddress ip;
  ip.family = IpAddress::Family::ipv4;
  ip.ipv4 = ntohl(address.sin_addr.s_addr);
  return ip;
}

IpAddress from_ipv6(const sockaddr_in6& address) {
  IpAddress ip;
  ip.family = IpAddress::Family::ipv6;
  for (std::size_t i = 0; i < 8; ++i) {
    ip.ipv6[i] = static_cast<std::uint16_t>((address.sin6_addr.s6_addr[2 * i] << 8) |
                                            address.sin6_addr.s6_addr[2 * i + 1]);
  }
  return ip;
}

}  // namespace

bool address_less(const IpAddress& a, const IpAddress& b) {
  if (a.family != b.family) return a.family == IpAddress::Family::ipv4;
  if (a.family == IpAddress::Family::ipv4) return a.ipv4 < b.ipv4;
  return a.ipv6 < b.ipv6;
}

std::optional<std::vector<IpAddress>> numeric_addresses(const addrinfo* list) {
  std::vector<const addrinfo*> visited;
  std::vector<IpAddress> addresses;
  for (const addrinfo* record = list; record != nullptr; record = record->ai_next) {
    if (visited.size() >= kLookupRecordLimit || std::ranges::find(visited, record) != visited.end()) {
      return std::nullopt;
    }
    visited.push_back(record);
    if (record->ai_addr == nullptr || record->ai_socktype != SOCK_STREAM || record->ai_protocol != IPPROTO_TCP) {
      return std::nullopt;
    }
    IpAddress address;
    if (record->ai_family == AF_INET6 && record->ai_addrlen == sizeof(sockaddr_in6) &&
        record->ai_addr->sa_family == AF_INET6) {
      sockaddr_in6 in6{};
      std::memcpy(&in6, record->ai_addr, sizeof in6);
      if (in6.sin6_scope_id != 0) return std::nullopt;
      address = from_ipv6(in6);
    } else if (record->ai_family == AF_INET && record->ai_addrlen == sizeof(sockaddr_in) &&
               record->ai_addr->sa_family == AF_INET) {
      sockaddr_in in4{};
      std::memcpy(&in4, record->ai_addr, sizeof in4);
      address = from_ipv4(in4);
    } else {
      return std::nullopt;
    }
    auto at = std::ranges::lower_bound(addresses, address, address_less);
    if (at != addresses.end() && *at == address) continue;
    if (addresses.size() >= kLookupAddressLimit) return std::nullopt;
    addresses.insert(at, address);
  }
  if (addresses.empty()) return std::nullopt;
  return addresses;
}

std::optional<std::vector<IpAddress>> lookup(std::string_view host, std::chrono::milliseconds limit) {
  if (limit.count() <= 0) return std::nullopt;
  if (auto literal = network_policy::parse_address(host)) return std::vector<IpAddress>{*literal};
  if (host.find('\0') != std::string_view::npos) return std::nullopt;
  const auto deadline = Clock::now() + limit;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const std::string name(host);
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return std::nullopt;
  auto addresses = numeric_addresses(list);
  ::freeaddrinfo(list);
  if (Clock::now() > deadline) return std::nullopt;
  return addresses;
}

std::optional<std::filesystem::path> running_executable() {
  std::string target(4096, '\0');
  ssize_t size = ::readlink("/proc/self/exe", target.data(), target.size());
  if (size <= 0 || static_cast<std::size_t>(size) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(size));
  return std::filesystem::path(target);
}

ProxyResult<ExecutableIdentity> executable_identity(const std::filesystem::path& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return refuse(ProxyFailure::resolution_unavailable);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return refuse(ProxyFailure::resolution_unavailable);
  if (!S_ISREG(info.st_mode) || info.st_size <= 0 || (info.st_mode & 0111) == 0 || (info.st_mode & 0022) != 0 ||
      (info.st_uid != 0 && info.st_uid != ::geteuid())) {
    return refuse(ProxyFailure::resolution_unavailable);
  }
  return ExecutableIdentity{
      .device = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(info.st_dev))),
      .inode = static_cast<std::uint64_t>(info.st_ino),
      .bytes = static_cast<std::uint64_t>(info.st_size),
      .modified = static_cast<std::int64_t>(info.st_mtim.tv_sec),
      .nanos = static_cast<std::int64_t>(info.st_mtim.tv_nsec),
      .mode = static_cast<std::uint32_t>(info.st_mode),
      .uid = static_cast<std::uint32_t>(info.st_uid),
  };
}

int worker_entry() {
  WipedText line;
  if (!read_request_line(line)) return kFailed;
  auto request = json::read_text<LookupRequest>(line.view());
  line.clear();
  if (!request || request->protocol != 1 || request->budget_ms < 1 || request->budget_ms > kLookupBudgetLimitMs) {
    return kFailed;
  }
  WipedText host(std::move(request->host));
  auto canonical = network_policy::canonical_host(host.view());
  if (!canonical || *canonical != host.view()) return kFailed;
  const auto budget = std::chrono::milliseconds(request->budget_ms);
  const auto deadline = Clock::now() + budget;
  if (!input_quiet()) return kFailed;
  try {
    std::thread(watch_input, deadline).detach();
  } catch (...) {
    return kFailed;
  }
  auto self = running_executable();
  if (!self) return kFailed;
  auto before = executable_identity(*self);
  if (!before) return kFailed;
  auto addresses = lookup(host.view(), budget);
  if (!addresses) return kFailed;
  auto after = executable_identity(*self);
  if (!after || *after != *before) return kFailed;
  LookupReply reply{.protocol = 1, .executable = *before, .addresses = {}};
  for (const auto& address : *addresses) reply.addresses.push_back(network_policy::canonical_address(address));
  WipedText text(json::write(reply));
  if (text.size() > kLookupReplyLimit) return kFailed;
  if (!files::write_all(STDOUT_FILENO, text.view())) return kFailed;
  ::close(STDOUT_FILENO);
  return 0;
}

}  // namespace dns

std::pair<bool, int> run_worker_if_requested(std::span<const std::string> args) {
  if (args.empty() || args[0] != kDnsWorkerSwitch) return {false, 0};
  if (args.size() > 1) return {true, 2};
  return {true, dns::worker_entry()};
}

}  // namespace kelto::network_proxy
