// Fuzz target: the reading of a system-one engine's HTTP response (status
// line, headers, announced body). The first byte picks the proof limit or
// the answer limit; the rest is what the engine sends before it closes.
// An accepted response has a status from 200 to 599 and a body within the
// limit; the reader never takes more than the head and the announced body.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "runtime/channel/families/managed/system_one/http_read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelto::runtime_control::managed::system_one;
  if (size == 0) return 0;
  const std::size_t limit = (data[0] & 1) != 0 ? kMaxProofBodyBytes : kMaxAnswerBodyBytes;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  std::thread engine([fd = fds[1], bytes]() mutable {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n <= 0) break;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
  {
    BufferedConnection connection(fds[0]);
    auto response = read_http(connection, [] { return true; }, limit);
    if (response && (response->status < 200 || response->status > 599 || response->body.size() > limit ||
                     response->body.size() > size)) {
      std::abort();
    }
  }
  ::close(fds[0]);  // a writer still blocked on a full pair gives up
  engine.join();
  return 0;
}
