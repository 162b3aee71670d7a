#include "kelto_platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "kelto_core/json.hpp"
#include "kelto_core/record.hpp"
#include "kelto_core/unique_fd.hpp"
#include "kelto_platform/private_folder.hpp"
#include "kelto_platform/process.hpp"
#include "kelto_platform/socket_io.hpp"

namespace kelto::single_instance {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kExchangeDeadline = std::chrono::seconds(2);
constexpr auto kConnectDeadline = std::chrono::seconds(3);

struct LaunchMessage {
  std::vector<std::string> args;
  std::string cwd;
  static constexpr auto keys = json::keys(json::required("args", &LaunchMessage::args),
                                          json::required("cwd", &LaunchMessage::cwd));
};

bool recv_exact(int fd, char* out, std::size_t size, Clock::time_point deadline) {
  return platform::read_exact(fd, std::span<char>(out, size), deadline) == platform::ReadEnd::complete;
}

std::string frame(std::string_view body) {
  std::string out(4, '\0');
  auto n = static_cast<std::uint32_t>(body.size());
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  out.append(body);
  return out;
}

sockaddr_un address_of(const std::filesystem::path& path, bool& fits) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto& text = path.native();
  fits = text.size() < sizeof(address.sun_path);
  if (fits) std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

class Listener final : public Primary {
 public:
  Listener(platform::LockFile lock, UniqueFd socket, std::filesystem::path socket_path,
           std::function<void(Launch)> on_launch)
      : lock_(std::move(lock)),
        socket_(std::move(socket)),
        stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        path_(std::move(socket_path)),
        on_launch_(std::move(on_launch)) {
    thread_ = std::jthread([this] { serve(); });
  }
  ~Listener() override {
    std::uint64_t one = 1;
    if (stop_) (void)!::write(stop_.get(), &one, sizeof one);
    thread_ = {};
    ::unlink(path_.c_str());
  }

 private:
  void serve() {
    pthread_setname_np(pthread_self(), "kelto-instance");
    for (;;) {
      pollfd p[2] = {{socket_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      int n = ::poll(p, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents != 0) return;
      if ((p[0].revents & POLLIN) == 0) continue;
      UniqueFd peer(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!peer) continue;
      handle(peer.get());
    }
  }

  void handle(int fd) {
    auto peer = platform::unix_peer_credentials(fd);
    if (!peer || peer->uid != ::geteuid()) return;
    auto deadline = Clock::now() + kExchangeDeadline;
    auto launch = receive_launch(fd, deadline);
    if (!launch) return;
    if (!platform::send_all(fd, "ok", deadline)) return;
    if (on_launch_) on_launch_(std::move(*launch));
  }

  platform::LockFile lock_;
  UniqueFd socket_;
  UniqueFd stop_;
  std::filesystem::path path_;
  std::function<void(Launch)> on_launch_;
  std::jthread thread_;
};

// Hands the launch to the primary; false when no primary answered.
bool forward(const std::filesystem::path& socket_path, const Launch& self) {
  bool fits = false;
  auto address = address_of(socket_path, fits);
  if (!fits) return false;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
  int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
  LaunchMessage message{self.args, self.cwd};
  auto deadline = Clock::now() + kExchangeDeadline;
  auto body = json::write(message);
  if (body.size() > kMaxLaunchBytes) return false;
  if (!platform::send_all(fd.get(), frame(body), deadline)) return false;
  char ack[2];
  return recv_exact(fd.get(), ack, 2, deadline) && std::string_view(ack, 2) == "ok";
}

}  // namespace

std::optional<Launch> receive_launch(int fd, std::chrono::steady_clock::time_point deadline) {
  char header[4];
  if (!recv_exact(fd, header, 4, deadline)) return std::nullopt;
  std::uint32_t size = (static_cast<std::uint32_t>(static_cast<unsigned char>(header[0])) << 24) |
                       (static_cast<std::uint32_t>(static_cast<unsigned char>(header[1])) << 16) |
                       (static_cast<std::uint32_t>(static_cast<unsigned char>(header[2])) << 8) |
                       static_cast<std::uint32_t>(static_cast<unsigned char>(header[3]));
  if (size > kMaxLaunchBytes) return std::nullopt;
  std::string body(size, '\0');
  if (!recv_exact(fd, body.data(), size, deadline)) return std::nullopt;
  auto message = json::read_text<LaunchMessage>(body);
  if (!message) return std::nullopt;
  return Launch{std::move(message->args), std::move(message->cwd)};
}

Result<Outcome> acquire(const std::filesystem::path& directory, std::string_view name,
                        const Launch& self, std::function<void(Launch)> on_launch) {
  // The folder holds the socket and its lock: owner-only, owner checked.
  auto folder = platform::PrivateFolder::open_or_create(directory);
  if (!folder) return fail("single_instance_unavailable");
  auto lock_name = std::string(name) + ".lock";
  auto socket_path = directory / (std::string(name) + ".sock");
  auto deadline = Clock::now() + kConnectDeadline;
  for (;;) {
    auto lock = folder->try_lock(lock_name);
    if (lock) {
      // The primary: a socket left by an instance that died goes first.
      ::unlink(socket_path.c_str());
      bool fits = false;
      auto address = address_of(socket_path, fits);
      if (!fits) return fail("single_instance_unavailable");
      UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (!socket) return fail("single_instance_unavailable");
      // The folder is owner-only already; the socket is made so as well
      // (no umask change: other threads may be creating files).
      if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          ::chmod(socket_path.c_str(), 0600) != 0 || ::listen(socket.get(), 16) != 0) {
        return fail("single_instance_unavailable");
      }
      return Outcome(std::make_unique<Listener>(std::move(*lock), std::move(socket), socket_path,
                                                std::move(on_launch)));
    }
    if (lock.error() != platform::folder_code::kBusy) return fail("single_instance_unavailable");
    if (forward(socket_path, self)) return Outcome(Forwarded{});
    // The primary holds the lock but is not listening yet (or is just
    // going away): try again until the deadline.
    if (Clock::now() >= deadline) return fail("single_instance_unavailable");
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

}  // namespace kelto::single_instance
