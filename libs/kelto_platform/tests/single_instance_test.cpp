#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "kelto_platform/single_instance.hpp"
#include "kelto_test_support/temp_dir.hpp"

namespace kelto {
namespace {

using single_instance::Launch;

struct Received {
  std::mutex mutex;
  std::condition_variable ready;
  std::vector<Launch> launches;
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return ready.wait_for(lock, std::chrono::seconds(10), [&] { return launches.size() >= n; });
  }
};

TEST(SingleInstance, ASecondLaunchHandsItsArgumentsToThePrimary) {
  testing::TempDir dir;
  Received received;
  auto primary = single_instance::acquire(dir / "instance", "app", Launch{{"first"}, "/"},
                                          [&](Launch launch) {
                                            std::lock_guard lock(received.mutex);
                                            received.launches.push_back(std::move(launch));
                                            received.ready.notify_all();
                                          });
  ASSERT_TRUE(primary);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<single_instance::Primary>>(*primary));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "instance").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto second = single_instance::acquire(dir / "instance", "app",
                                         Launch{{"--kelto-login-launch", "x y"}, "/tmp"}, nullptr);
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::holds_alternative<single_instance::Forwarded>(*second));
  ASSERT_TRUE(received.wait_for(1));
  EXPECT_EQ(received.launches[0].args, (std::vector<std::string>{"--kelto-login-launch", "x y"}));
  EXPECT_EQ(received.launches[0].cwd, "/tmp");
}

TEST(SingleInstance, TheNextLaunchAfterThePrimaryEndsBecomesPrimary) {
  testing::TempDir dir;
  {
    auto first = single_instance::acquire(dir / "i", "app", Launch{}, nullptr);
    ASSERT_TRUE(first);
  }
  auto next = single_instance::acquire(dir / "i", "app", Launch{}, nullptr);
  ASSERT_TRUE(next);
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<single_instance::Primary>>(*next));
}

TEST(SingleInstance, AGarbledFrameIsDroppedAndTheListenerKeepsServing) {
  testing::TempDir dir;
  Received received;
  auto primary = single_instance::acquire(dir / "i", "app", Launch{}, [&](Launch launch) {
    std::lock_guard lock(received.mutex);
    received.launches.push_back(std::move(launch));
    received.ready.notify_all();
  });
  ASSERT_TRUE(primary);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  auto path = (dir / "i" / "app.sock").string();
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const char junk[] = "\xff\xff\xff\xffnot a frame";
  ASSERT_GT(::send(fd, junk, sizeof junk, MSG_NOSIGNAL), 0);
  ::close(fd);
  auto second = single_instance::acquire(dir / "i", "app", Launch{{"ok"}, "/"}, nullptr);
  ASSERT_TRUE(second);
  ASSERT_TRUE(received.wait_for(1));
  EXPECT_EQ(received.launches.size(), 1u);
  EXPECT_EQ(received.launches[0].args, std::vector<std::string>{"ok"});
}

}  // namespace
}  // namespace kelto
