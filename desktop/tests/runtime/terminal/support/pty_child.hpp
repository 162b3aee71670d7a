#pragma once

// A real child on a pseudo-terminal of its own: it leads a new session whose
// controlling terminal is the pair's slave side, and the test holds the
// master. Dropping it kills the child's whole group and reaps it.

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelto::terminal::testing {

class PtyChild {
 public:
  // Runs argv[0] with exactly `environment`, in `directory`; nothing when
  // the pair or the child cannot be made.
  static std::unique_ptr<PtyChild> spawn(const std::vector<std::string>& argv,
                                         const std::vector<std::string>& environment,
                                         const std::string& directory);
  ~PtyChild();
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] int master() const { return master_; }
  // Kills the group now and reaps the child; the master stays open.
  void kill_and_reap();

 private:
  PtyChild() = default;
  pid_t pid_ = -1;
  int master_ = -1;
};

// The path and arguments of an interactive shell without start-up files or
// line editor: "bash", "sh" (the system's POSIX shell) or "zsh".
[[nodiscard]] std::vector<std::string> interactive_shell(std::string_view shell);

// The minimal environment of a test shell.
[[nodiscard]] std::vector<std::string> shell_environment(const std::string& home);

}  // namespace kelto::terminal::testing
