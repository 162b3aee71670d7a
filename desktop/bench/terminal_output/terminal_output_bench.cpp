// 64 MiB of shell output (by default) through what a session reads it with
// (the reader thread, the 1 MiB shared buffer, the session draining it and
// sanitising what it drained) against the floor: one thread reading the
// same pseudo-terminal in 4 KiB steps and doing nothing with the bytes. The
// writer is the same in both: a thread writing text lines (some of them
// with a colour sequence, a window title and a multi-byte character) into
// the slave side in raw mode.
//
//   kelto_terminal_output_bench [BYTES] [ROUNDS]

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "runtime/terminal/output.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace kelto::terminal;

struct Pty {
  int master = -1;
  int slave = -1;
  Pty() {
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) std::exit(1);
    termios raw{};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
  }
  ~Pty() {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
  }
};

std::string sample_text() {
  std::string text;
  for (int i = 0; text.size() < 64 * 1024; ++i) {
    text += "line " + std::to_string(i) + " of ordinary build output: compiling src/module_" + std::to_string(i % 97) +
            ".cpp\n";
    if (i % 16 == 0) text += "\x1b[32mok\x1b[0m \xE2\x9C\x93 done\n";
    if (i % 64 == 0) text += "\x1b]0;window title\x07";
  }
  return text;
}

std::thread start_writer(int slave, std::size_t total, const std::string& text) {
  return std::thread([slave, total, &text] {
    std::size_t sent = 0;
    while (sent < total) {
      auto piece = std::string_view(text).substr(0, std::min(text.size(), total - sent));
      auto n = ::write(slave, piece.data(), piece.size());
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  });
}

// The floor: the bytes read and dropped.
double raw_seconds(std::size_t total, const std::string& text) {
  Pty pty;
  auto start = Clock::now();
  auto writer = start_writer(pty.slave, total, text);
  std::vector<char> buffer(4096);
  std::size_t got = 0;
  while (got < total) {
    pollfd readable{pty.master, POLLIN, 0};
    ::poll(&readable, 1, 25);
    auto n = ::read(pty.master, buffer.data(), buffer.size());
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  writer.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Measured {
  double seconds = 0;
  std::size_t drained = 0;  // what reached the session; the rest was dropped
};

// The session's way: its reader thread appends, the session drains the
// shared buffer whenever it holds something and sanitises each drain. Ends
// once the writer is done and the reader has nothing more.
Measured session_seconds(std::size_t total, const std::string& text, std::size_t bound) {
  Pty pty;
  auto output = make_shared_output(bound);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto start = Clock::now();
  auto reader = spawn_reader(*PtyOutputReader::create(pty.master, stop), output);
  std::atomic<bool> written{false};
  auto writer = std::thread([&] {
    start_writer(pty.slave, total, text).join();
    written = true;
  });
  OutputSanitizer sanitizer;
  Measured measured;
  std::size_t text_bytes = 0;
  int idle_after_writer = 0;
  for (;;) {
    OutputState::Drained drained;
    if (auto lock = output->lock(kOutputPoisoned)) drained = (*lock)->drain_bytes();
    if (drained.bytes.empty()) {
      if (measured.drained >= total || (written && ++idle_after_writer > 100)) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    measured.drained += drained.bytes.size();
    text_bytes += sanitizer.sanitize(drained.bytes, false).size();
  }
  measured.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  writer.join();
  stop->store(true);
  if (reader) reader->join();
  if (text_bytes == 0) std::exit(1);
  return measured;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : std::size_t{64} << 20;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  auto text = sample_text();
  std::vector<double> raw;
  std::vector<double> session;
  std::size_t dropped = 0;
  for (int round = 0; round < rounds; ++round) {
    raw.push_back(raw_seconds(total, text));
    auto measured = session_seconds(total, text, kShellOutputLimit);
    session.push_back(measured.seconds);
    dropped += total - std::min(total, measured.drained);
  }
  std::sort(raw.begin(), raw.end());
  std::sort(session.begin(), session.end());
  double mib = static_cast<double>(total) / (1 << 20);
  double raw_rate = mib / raw[raw.size() / 2];
  double session_rate = mib / session[session.size() / 2];
  std::printf("terminal output, %.0f MiB, median of %d\n", mib, rounds);
  std::printf("  raw pty read            %8.1f MiB/s\n", raw_rate);
  std::printf("  reader+buffer+sanitiser %8.1f MiB/s  (%.2f of raw), %zu bytes dropped by the 1 MiB bound\n",
              session_rate, session_rate / raw_rate, dropped);
  return 0;
}
