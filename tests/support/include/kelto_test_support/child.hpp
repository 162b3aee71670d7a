#pragma once

// A child process for tests: started with explicit arguments and
// environment, its standard output and error captured to files, waited for
// with a deadline, and killed (with its group) if a test leaves it running.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelto::testing {

class Child {
 public:
  // Starts `program` with `args` (after the program) and exactly `env`
  // ("NAME=value" entries), in its own process group, with its working
  // folder at `cwd` when given. Output goes to files in `capture_dir`;
  // standard input reads `stdin_file` when given, else /dev/null.
  Child(const std::filesystem::path& program, const std::vector<std::string>& args,
        const std::vector<std::string>& env, const std::filesystem::path& capture_dir,
        const std::optional<std::filesystem::path>& cwd = std::nullopt,
        const std::optional<std::filesystem::path>& stdin_file = std::nullopt);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  [[nodiscard]] pid_t pid() const { return pid_; }
  // The exit status (or 128 + signal), or nothing when the deadline passed.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void signal(int signo) const;
  [[nodiscard]] bool running();

  [[nodiscard]] std::string out() const;
  [[nodiscard]] std::string err() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_;
  std::filesystem::path err_;
};

// Polls until `done` holds or the time is up.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Reads a whole file ("" when missing).
std::string read_file(const std::filesystem::path& path);

}  // namespace kelto::testing
