// Peer attribution against real processes: each client is a forked process
// that leads (or joins) a session of its own and connects to a listener of
// the test on the loopback address.

#include "kelto_platform/socket_owner.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kelto_core/unique_fd.hpp"
#include "kelto_platform/session_membership.hpp"

namespace kelto::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::uint16_t listener_port(int listener) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

UniqueFd listen_loopback() {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(listener.get(), 8), 0);
  return listener;
}

int connect_loopback(std::uint16_t port) {
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
  return client;
}

void put(int fd, char byte) {
  if (::write(fd, &byte, 1) != 1) ::_exit(4);
}
int take(int fd) {
  unsigned char byte = 0;
  return ::read(fd, &byte, 1) == 1 ? byte : -1;
}

void send_descriptor(int channel, int descriptor) {
  char byte = 'd';
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &descriptor, sizeof(int));
  if (::sendmsg(channel, &message, 0) != 1) ::_exit(5);
}
int receive_descriptor(int channel) {
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  if (::recvmsg(channel, &message, 0) != 1) ::_exit(6);
  int descriptor = -1;
  std::memcpy(&descriptor, CMSG_DATA(CMSG_FIRSTHDR(&message)), sizeof(int));
  return descriptor;
}

// A forked process driven through two pipes: the test moves it on with
// `step` and reads its answers with `answer`. Its whole session is killed
// and the process reaped at the end.
class Actor {
 public:
  explicit Actor(const std::function<void(int in, int out)>& body) {
    int down[2];
    int up[2];
    EXPECT_EQ(::pipe2(down, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(up, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(down[1]);
      ::close(up[0]);
      body(down[0], up[1]);
      ::_exit(0);
    }
    ::close(down[0]);
    ::close(up[1]);
    to_ = UniqueFd(down[1]);
    from_ = UniqueFd(up[0]);
  }
  Actor(const Actor&) = delete;
  Actor& operator=(const Actor&) = delete;
  ~Actor() {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  [[nodiscard]] pid_t pid() const { return pid_; }
  void step() { put(to_.get(), '.'); }
  int answer() { return take(from_.get()); }

 private:
  pid_t pid_ = -1;
  UniqueFd to_;
  UniqueFd from_;
};

// A client that leads a session of its own, connects and answers 'c'.
std::function<void(int, int)> connecting_leader(std::uint16_t port) {
  return [port](int in, int out) {
    ::setsid();
    connect_loopback(port);
    put(out, 'c');
    take(in);
  };
}

// The session a leader actor starts, and its snapshot function.
struct Session {
  SessionMembership membership;
  ProcessSnapshot snapshot() const {
    return [membership = membership](Clock::time_point end, const std::atomic<bool>& cancel) {
      return membership.snapshot({}, end, cancel);
    };
  }
};

Session session_of(pid_t leader) { return Session{SessionMembership::anchor(leader).value()}; }

UniqueFd accept_one(int listener) { return UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)); }

const std::atomic<bool> kRunning{false};

TEST(SocketOwner, AClientInTheSessionIsItsSourceAndStaysTheSame) {
  auto listener = listen_loopback();
  const auto port = listener_port(listener.get());
  Actor leader([port](int in, int out) {
    ::setsid();
    int client = connect_loopback(port);
    put(out, static_cast<char>(client));
    take(in);
  });
  const int descriptor = leader.answer();
  auto server = accept_one(listener.get());
  auto session = session_of(leader.pid());

  auto source = capture_socket_source(server.get(), session.snapshot(), kRunning);
  ASSERT_TRUE(source.has_value()) << static_cast<int>(source.error());
  EXPECT_EQ(source->pid, leader.pid());
  EXPECT_EQ(source->descriptor, descriptor);
  EXPECT_TRUE(source->in_session);
  EXPECT_NE(source->socket.inode, 0U);
  EXPECT_NE(source->socket.cookie, 0U);
  EXPECT_EQ(source->local.port, port);
  EXPECT_EQ(revalidate_socket_source(*source, server.get(), session.snapshot(), kRunning), SourceOutcome::same);
  auto watch = SourceWatch::capture(server.get(), session.membership, {}, kRunning);
  ASSERT_TRUE(watch.has_value());
  EXPECT_EQ(watch->source(), *source);
  EXPECT_EQ(watch->recheck(server.get(), kRunning), SourceOutcome::same);

  // A duplicate of the accepted socket names the same connection.
  UniqueFd duplicate(::dup(server.get()));
  EXPECT_EQ(revalidate_socket_source(*source, duplicate.get(), session.snapshot(), kRunning), SourceOutcome::same);

  std::atomic<bool> cancelled{true};
  EXPECT_EQ(capture_socket_source(server.get(), session.snapshot(), cancelled).error(), SourceOutcome::cancelled);
  EXPECT_EQ(watch->recheck(server.get(), cancelled), SourceOutcome::cancelled);
}

TEST(SocketOwner, RefusesHoldersOutsideTheSessionOrMoreThanOne) {
  auto listener = listen_loopback();
  const auto port = listener_port(listener.get());
  struct Case {
    const char* name;
    // The client; `out` answers once the socket is where the case wants it.
    std::function<void(int in, int out)> client;
    SourceOutcome expected;
  };
  const Case cases[] = {
      {"a process of another session", connecting_leader(port), SourceOutcome::outside_session},
      {"a socket a forked child of the session shares",
       [port](int in, int out) {
         ::setsid();
         connect_loopback(port);
         if (::fork() == 0) {
           put(out, 'c');
           take(in);
           ::_exit(0);
         }
         take(in);
       },
       SourceOutcome::ambiguous},
      {"a socket held twice by one process",
       [port](int in, int out) {
         ::setsid();
         int client = connect_loopback(port);
         ::dup2(client, 200);
         put(out, 'c');
         take(in);
       },
       SourceOutcome::same},
      {"a client that closed its end",
       [port](int in, int out) {
         ::setsid();
         ::close(connect_loopback(port));
         put(out, 'c');
         take(in);
       },
       SourceOutcome::not_found},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Actor holder(c.client);
    ASSERT_EQ(holder.answer(), 'c');
    auto server = accept_one(listener.get());
    // The holder leads the command's session, except where the command's
    // session is another one that holds nothing.
    std::optional<Actor> command;
    if (c.expected == SourceOutcome::outside_session) {
      command.emplace([](int in, int out) {
        ::setsid();
        put(out, 'r');
        take(in);
      });
      ASSERT_EQ(command->answer(), 'r');
    }
    auto session = session_of(command ? command->pid() : holder.pid());
    auto source = capture_socket_source(server.get(), session.snapshot(), kRunning);
    if (c.expected == SourceOutcome::same) {
      ASSERT_TRUE(source.has_value()) << static_cast<int>(source.error());
      EXPECT_EQ(source->pid, holder.pid());
      EXPECT_LT(source->descriptor, 200);  // the lower of the two descriptors
    } else {
      ASSERT_FALSE(source.has_value());
      EXPECT_EQ(source.error(), c.expected);
    }
  }
}

TEST(SocketOwner, ASocketHandedToAnotherMemberIsAChangedSource) {
  auto listener = listen_loopback();
  const auto port = listener_port(listener.get());
  // The leader forks a member first, connects, and on the first step hands
  // the socket over and closes its own descriptor.
  Actor leader([port](int in, int out) {
    ::setsid();
    int pair[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
    if (::fork() == 0) {
      ::close(pair[0]);
      int received = receive_descriptor(pair[1]);
      put(out, static_cast<char>(received));
      take(in);
      ::_exit(0);
    }
    ::close(pair[1]);
    int client = connect_loopback(port);
    put(out, 'c');
    take(in);
    send_descriptor(pair[0], client);
    ::close(client);
    take(in);
  });
  ASSERT_EQ(leader.answer(), 'c');
  auto server = accept_one(listener.get());
  auto session = session_of(leader.pid());
  auto watch = SourceWatch::capture(server.get(), session.membership, {}, kRunning);
  ASSERT_TRUE(watch.has_value()) << static_cast<int>(watch.error());
  EXPECT_EQ(watch->source().pid, leader.pid());

  leader.step();
  ASSERT_GE(leader.answer(), 0);  // the member holds it now
  // The leader closes its descriptor right after the hand-over.
  const auto until = Clock::now() + 5s;
  SourceOutcome outcome = SourceOutcome::same;
  while ((outcome = watch->recheck(server.get(), kRunning)) == SourceOutcome::same &&
         Clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(outcome, SourceOutcome::changed);
  EXPECT_EQ(revalidate_socket_source(watch->source(), server.get(), session.snapshot(), kRunning),
            SourceOutcome::changed);
}

TEST(SocketOwner, ACopyPassedToAnOlderProcessOutsideTheSessionIsFoundWithinTheInterval) {
  // The owner keeps its descriptor and passes a copy to a process that
  // existed before the capture: no newcomer, the owner's table unchanged;
  // the periodic look through every table finds it.
  auto listener = listen_loopback();
  const auto port = listener_port(listener.get());
  Actor leader([port](int in, int out) {
    ::setsid();
    int pair[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
    if (::fork() == 0) {
      ::setsid();  // outside the command's session
      ::close(pair[0]);
      int received = receive_descriptor(pair[1]);
      put(out, static_cast<char>(received));
      take(in);
      ::_exit(0);
    }
    ::close(pair[1]);
    int client = connect_loopback(port);
    put(out, 'c');
    take(in);
    send_descriptor(pair[0], client);
    take(in);
  });
  ASSERT_EQ(leader.answer(), 'c');
  auto server = accept_one(listener.get());
  auto watch = SourceWatch::capture(server.get(), session_of(leader.pid()).membership, {}, kRunning);
  ASSERT_TRUE(watch.has_value()) << static_cast<int>(watch.error());
  leader.step();
  ASSERT_GE(leader.answer(), 0);  // the outside process holds a copy now
  const auto until = Clock::now() + 5 * SourceWatch::kFullScanInterval;
  SourceOutcome outcome = SourceOutcome::same;
  while ((outcome = watch->recheck(server.get(), kRunning)) == SourceOutcome::same && Clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(outcome, SourceOutcome::outside_session);
}

TEST(SocketOwner, ACaptureWhileProcessesAreCreatedFindsTheOwnerOrRefusesTheirHolders) {
  // A member keeps forking short-lived children while the capture runs, so
  // processes are created during its scan. Children of a member that never
  // had the socket leave the owner as it is; children that inherit it make
  // every capture a refusal, however they fall against the listing.
  const struct {
    const char* name;
    bool children_hold;
  } cases[] = {{"children holding nothing", false}, {"children holding the socket", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto listener = listen_loopback();
    const auto port = listener_port(listener.get());
    Actor leader([port, hold = c.children_hold](int in, int out) {
      ::setsid();
      auto spawn_forever = [] {
        if (::fork() != 0) return;
        for (;;) {
          pid_t child = ::fork();
          if (child == 0) {
            ::usleep(5000);
            ::_exit(0);
          }
          ::usleep(500);
          while (::waitpid(-1, nullptr, WNOHANG) > 0) {
          }
        }
      };
      if (!hold) spawn_forever();
      connect_loopback(port);
      if (hold) spawn_forever();
      put(out, 'c');
      take(in);
    });
    ASSERT_EQ(leader.answer(), 'c');
    auto server = accept_one(listener.get());
    auto session = session_of(leader.pid());
    for (int i = 0; i < 10; ++i) {
      auto watch = SourceWatch::capture(server.get(), session.membership, {}, kRunning);
      if (c.children_hold) {
        EXPECT_FALSE(watch.has_value());
      } else {
        ASSERT_TRUE(watch.has_value()) << static_cast<int>(watch.error());
        EXPECT_EQ(watch->source().pid, leader.pid());
      }
    }
  }
}

TEST(SocketOwner, AChildForkedAfterTheCaptureMakesTheRecheckAmbiguous) {
  // The re-check looks only at processes created since the last one: alone,
  // among more newcomers than it looks at one by one, and after the pid
  // cursor has moved on past short-lived processes.
  const struct {
    const char* name;
    int others_before;  // short-lived processes forked just before the child
  } cases[] = {{"the child alone", 0}, {"after many other new processes", 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto listener = listen_loopback();
    const auto port = listener_port(listener.get());
    Actor leader([port, others = c.others_before](int in, int out) {
      ::setsid();
      connect_loopback(port);
      put(out, 'c');
      take(in);
      for (int i = 0; i < others; ++i) {
        pid_t other = ::fork();
        if (other == 0) ::_exit(0);
        ::waitpid(other, nullptr, 0);
      }
      if (::fork() == 0) {
        put(out, 'f');
        take(in);
        ::_exit(0);
      }
      take(in);
    });
    ASSERT_EQ(leader.answer(), 'c');
    auto server = accept_one(listener.get());
    auto watch = SourceWatch::capture(server.get(), session_of(leader.pid()).membership, {}, kRunning);
    ASSERT_TRUE(watch.has_value());
    EXPECT_EQ(watch->recheck(server.get(), kRunning), SourceOutcome::same);
    leader.step();
    ASSERT_EQ(leader.answer(), 'f');
    // Well inside the full-scan interval: the new processes alone are
    // looked at.
    EXPECT_EQ(watch->recheck(server.get(), kRunning), SourceOutcome::ambiguous);
  }
}

TEST(SocketOwner, NewThreadsOfTheOwnerAreNoSecondHolder) {
  // A thread shares its process's descriptors: the owner starting threads
  // after the capture is neither a second holder nor a reason to look
  // through every process again.
  auto listener = listen_loopback();
  const auto port = listener_port(listener.get());
  Actor leader([port](int in, int out) {
    ::setsid();
    connect_loopback(port);
    put(out, 'c');
    take(in);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([] { std::this_thread::sleep_for(2s); });
    put(out, 't');
    take(in);
    for (auto& t : threads) t.detach();
    ::_exit(0);
  });
  ASSERT_EQ(leader.answer(), 'c');
  auto server = accept_one(listener.get());
  auto watch = SourceWatch::capture(server.get(), session_of(leader.pid()).membership, {}, kRunning);
  ASSERT_TRUE(watch.has_value());
  leader.step();
  ASSERT_EQ(leader.answer(), 't');
  EXPECT_EQ(watch->recheck(server.get(), kRunning), SourceOutcome::same);
  EXPECT_EQ(watch->full_scans(), 0U);
}

TEST(SocketOwner, ProcfsFieldsOfTheRecheck) {
  const struct {
    std::string_view text;
    std::optional<pid_t> last_pid;
    std::optional<pid_t> thread_group;
  } cases[] = {
      {"4242\n", 4242, std::nullopt},
      {"0\n", 0, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"-1\n", std::nullopt, std::nullopt},
      {"12 \n", std::nullopt, std::nullopt},
      {"99999999999999999999\n", std::nullopt, std::nullopt},
      {"Name:\tcurl\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t731\nNgid:\t0\n", std::nullopt, 731},
      // A name that spells the key is escaped on its own line.
      {"Name:\tx\\nTgid:\t1\nTgid:\t88\n", std::nullopt, 88},
      {"Name:\tcurl\nTgid:\t73", std::nullopt, std::nullopt},  // cut short
      {"Name:\tcurl\nTgid:\t0\n", std::nullopt, std::nullopt},
      {"Name:\tcurl\nTgid:\tabc\n", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(parse_last_pid(c.text), c.last_pid);
    EXPECT_EQ(parse_thread_group(c.text), c.thread_group);
  }
  // The live texts read.
  std::string self = "/proc/" + std::to_string(::getpid()) + "/status";
  UniqueFd status(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
  std::array<char, 512> text{};
  const ssize_t size = ::read(status.get(), text.data(), text.size());
  ASSERT_GT(size, 0);
  EXPECT_EQ(parse_thread_group(std::string_view(text.data(), static_cast<std::size_t>(size))), ::getpid());
}

TEST(SocketOwner, OnlyIpv4LoopbackConnectionsAreAttributed) {
  UniqueFd listener(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  socklen_t size = sizeof address;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size);
  UniqueFd client(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  auto server = accept_one(listener.get());
  ProcessSnapshot nothing = [](Clock::time_point, const std::atomic<bool>&) {
    return Result<std::vector<SessionProcess>>(std::vector<SessionProcess>{});
  };
  EXPECT_EQ(capture_socket_source(server.get(), nothing, kRunning).error(), SourceOutcome::address);
}

// Processes of other users and sessions start and exit all the time; one
// that goes between the listing of /proc and the look at its entry must not
// fail the listing of a session it never belonged to.
TEST(SessionMembership, ListingsHoldWhileOtherProcessesComeAndGo) {
  Actor leader([](int in, int out) {
    ::setsid();
    put(out, 'r');
    take(in);
  });
  ASSERT_EQ(leader.answer(), 'r');
  auto membership = SessionMembership::anchor(leader.pid()).value();

  std::atomic<bool> done{false};
  std::thread churn([&] {
    while (!done.load()) {
      pid_t child = ::fork();
      if (child == 0) ::_exit(0);
      int status = 0;
      if (child > 0) ::waitpid(child, &status, 0);
    }
  });
  int failures = 0;
  for (int i = 0; i < 30; ++i) {
    auto members = membership.live_members();
    if (!members) ++failures;
    auto snapshot = membership.snapshot({}, Clock::now() + 1s, kRunning);
    if (!snapshot) ++failures;
  }
  done.store(true);
  churn.join();
  EXPECT_EQ(failures, 0);
}

// Not a timed test: prints what one check costs on this machine.
TEST(SocketOwner, CostOfOneCheck) {
  auto listener = listen_loopback();
  const auto port = listener_port(listener.get());
  Actor leader(connecting_leader(port));
  ASSERT_EQ(leader.answer(), 'c');
  auto server = accept_one(listener.get());
  auto session = session_of(leader.pid());
  auto snapshot = session.snapshot();
  auto watch = SourceWatch::capture(server.get(), session.membership, {}, kRunning);
  ASSERT_TRUE(watch.has_value());

  constexpr int kChecks = 1000;
  auto started = Clock::now();
  for (int i = 0; i < kChecks; ++i) ASSERT_EQ(watch->recheck(server.get(), kRunning), SourceOutcome::same);
  const auto recheck = (Clock::now() - started) / kChecks;
  started = Clock::now();
  for (int i = 0; i < kChecks / 10; ++i) {
    ASSERT_EQ(revalidate_socket_source(watch->source(), server.get(), snapshot, kRunning), SourceOutcome::same);
  }
  const auto full = (Clock::now() - started) / (kChecks / 10);
  started = Clock::now();
  for (int i = 0; i < kChecks; ++i) (void)snapshot(Clock::now() + 1s, kRunning);
  const auto snapshot_cost = (Clock::now() - started) / kChecks;
  const auto processes = snapshot(Clock::now() + 1s, kRunning).value_or(std::vector<SessionProcess>{}).size();
  std::printf("[ cost ] %zu processes of this user: re-check %lld us (full scans %llu of %d), full capture %lld us, "
              "session snapshot alone %lld us\n",
              processes, static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(recheck).count()),
              static_cast<unsigned long long>(watch->full_scans()), kChecks,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(full).count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(snapshot_cost).count()));
}

}  // namespace
}  // namespace kelto::platform
