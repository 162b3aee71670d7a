#include "kelto_netns/curl.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kelto_netns/run.hpp"
#include "kelto_platform/process.hpp"

namespace kelto::testing::netns {

namespace {
constexpr const char* kCurl = "/usr/bin/curl";
}

SessionCurl::SessionCurl(const std::vector<std::string>& args, bool held) {
  platform::SpawnOptions options;
  std::vector<std::string> curl_args{"-q", "-sS"};
  curl_args.insert(curl_args.end(), args.begin(), args.end());
  if (held) {
    // The leader waits for one line, then becomes curl (same process, same
    // session), so the session exists before curl connects anywhere.
    options.program = "/bin/sh";
    options.args = {"-c", "read -r go || exit 97; exec \"$0\" \"$@\"", kCurl};
  } else {
    options.program = kCurl;
  }
  options.args.insert(options.args.end(), curl_args.begin(), curl_args.end());
  options.environment.set("PATH", "/usr/bin:/bin");
  options.environment.set("HOME", "/nonexistent");
  options.new_session = true;
  options.stdin_mode = held ? platform::Stdio::pipe : platform::Stdio::null;
  options.stdout_mode = platform::Stdio::pipe;
  options.stderr_mode = platform::Stdio::pipe;
  auto child = platform::spawn(options);
  if (!child) return;
  pid_ = child->pid;
  input_ = child->stdin_pipe.release();
  out_ = child->stdout_pipe.release();
  err_ = child->stderr_pipe.release();
}

SessionCurl::~SessionCurl() {
  if (pid_ > 0 && !reaped_) {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  for (int fd : {input_, out_, err_}) {
    if (fd >= 0) ::close(fd);
  }
}

void SessionCurl::go() {
  if (input_ < 0) return;
  (void)!::write(input_, "\n", 1);
  ::close(input_);
  input_ = -1;
}

CurlResult SessionCurl::finish(std::chrono::milliseconds timeout) {
  CurlResult result;
  if (pid_ <= 0 || reaped_) return result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[65536];
  while (out_ >= 0 || err_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? out_ : err_;
      if (fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fd);
        fd = -1;
      }
    }
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  result.status = wait_status(pid_, std::max(left, std::chrono::milliseconds(1))).value_or(-1);
  reaped_ = true;
  return result;
}

CurlResult curl(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  SessionCurl run(args);
  return run.finish(timeout);
}

}  // namespace kelto::testing::netns
