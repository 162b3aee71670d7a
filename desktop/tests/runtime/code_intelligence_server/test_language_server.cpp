// A language server for the tests: it reads messages framed as
// "Content-Length: N\r\n\r\n" + N bytes on standard input and answers each
// with a framed echo on standard output. A message body decides what it does
// next:
//   "stderr:TEXT"  writes TEXT to standard error instead of answering;
//   "flood:N"      writes N bytes of 'x' to standard output (no framing);
//   "stop-reading" never reads its input again (it sleeps);
//   "exit:N"       exits with N;
//   "exists:PATH"  answers "1" when PATH can be looked at, else "0";
//   anything else  is echoed back.
// Arguments: "--ignore-term" ignores SIGTERM; "--hello" announces itself on
// standard error once it runs; "--pwd" writes its working directory and its
// HOME on standard output first.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool read_exact(std::string& out, std::size_t n) {
  out.resize(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(0, out.data() + got, n - got);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// The header block up to the blank line; false at end of input.
bool read_length(std::size_t& length) {
  std::string header;
  char c = 0;
  while (!header.ends_with("\r\n\r\n")) {
    if (::read(0, &c, 1) != 1) return false;
    header.push_back(c);
    if (header.size() > 4096) return false;
  }
  const auto at = header.find("Content-Length: ");
  if (at == std::string::npos) return false;
  length = std::strtoull(header.c_str() + at + 16, nullptr, 10);
  return length <= (std::size_t{16} << 20);
}

void frame(std::string_view body) {
  write_all(1, "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  write_all(1, body);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--ignore-term") ::signal(SIGTERM, SIG_IGN);
    if (arg == "--hello") write_all(2, "ready\n");
    if (arg == "--pwd") {
      char buffer[4096];
      const char* home = std::getenv("HOME");
      const char* path = std::getenv("PATH");
      frame(std::string(::getcwd(buffer, sizeof buffer) ? buffer : "?") + "|" + (home ? home : "-") + "|" +
            (path ? path : "-"));
    }
  }
  std::size_t length = 0;
  std::string body;
  while (read_length(length) && read_exact(body, length)) {
    const std::string_view text = body;
    if (text.starts_with("stderr:")) {
      write_all(2, text.substr(7));
    } else if (text.starts_with("flood:")) {
      std::string block(1 << 16, 'x');
      for (auto left = std::strtoull(body.c_str() + 6, nullptr, 10); left > 0;) {
        const auto n = left < block.size() ? left : block.size();
        if (!write_all(1, std::string_view(block).substr(0, n))) return 1;
        left -= n;
      }
    } else if (text == "stop-reading") {
      for (;;) ::pause();
    } else if (text.starts_with("exists:")) {
      frame(::access(body.c_str() + 7, F_OK) == 0 ? "1" : "0");
    } else if (text.starts_with("exit:")) {
      return std::atoi(body.c_str() + 5);
    } else {
      frame(text);
    }
  }
  return 0;
}
