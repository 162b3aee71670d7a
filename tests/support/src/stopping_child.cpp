#include "kelto_test_support/stopping_child.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace kelto::testing {

StoppingChild::StoppingChild(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (pid_ < 0) {
    exit_ = 127;
    return;
  }
  reap(WUNTRACED);
}

StoppingChild::~StoppingChild() {
  if (stopped_) kill();
}

void StoppingChild::reap(int options) {
  int status = 0;
  while (::waitpid(pid_, &status, options) < 0) {
    if (errno != EINTR) {
      stopped_ = false;
      exit_ = 127;
      return;
    }
  }
  stopped_ = WIFSTOPPED(status);
  if (stopped_) {
    exit_ = -1;
  } else {
    exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
}

void StoppingChild::kill() {
  if (!stopped_) return;
  ::kill(pid_, SIGKILL);
  reap(0);
}

int StoppingChild::resume() {
  if (stopped_) {
    ::kill(pid_, SIGCONT);
    reap(0);
  }
  return exit_;
}

int StoppingChild::run(const std::string& program, const std::vector<std::string>& args) {
  StoppingChild child(program, args);
  return child.resume();
}

}  // namespace kelto::testing
