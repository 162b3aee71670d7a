// The headless session's standard-input reader: one line from whoever
// started the desktop, read from a pipe, that may only ask it to stop.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "launch/native_cli.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kelto::native_cli::session::Input;
  if (size > 60'000) return 0;  // within one pipe buffer
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return 0;
  const bool whole = size == 0 || ::write(fds[1], data, size) == static_cast<ssize_t>(size);
  ::close(fds[1]);
  const Input input = kelto::native_cli::session::read_control_input(fds[0]);
  ::close(fds[0]);
  if (!whole) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (size == 0 && input != Input::closed) __builtin_trap();
  // Only a line that says stop or quit stops the session.
  if (input == Input::stop && text.find("stop") == std::string_view::npos &&
      text.find("quit") == std::string_view::npos) {
    __builtin_trap();
  }
  return 0;
}
