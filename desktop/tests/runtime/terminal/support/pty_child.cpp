#include "pty_child.hpp"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kelto::terminal::testing {

std::unique_ptr<PtyChild> PtyChild::spawn(const std::vector<std::string>& argv,
                                          const std::vector<std::string>& environment, const std::string& directory) {
  std::vector<std::string> args = argv;
  std::vector<std::string> env = environment;
  std::vector<char*> arg_ptrs;
  for (auto& a : args) arg_ptrs.push_back(a.data());
  arg_ptrs.push_back(nullptr);
  std::vector<char*> env_ptrs;
  for (auto& e : env) env_ptrs.push_back(e.data());
  env_ptrs.push_back(nullptr);

  int master = -1;
  int slave = -1;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) return nullptr;
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(master);
    ::close(slave);
    return nullptr;
  }
  if (pid == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    if (slave > 2) ::close(slave);
    if (::chdir(directory.c_str()) != 0) ::_exit(127);
    ::execve(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
    ::_exit(127);
  }
  ::close(slave);
  std::unique_ptr<PtyChild> child(new PtyChild());
  child->pid_ = pid;
  child->master_ = master;
  return child;
}

void PtyChild::kill_and_reap() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

PtyChild::~PtyChild() {
  kill_and_reap();
  if (master_ >= 0) ::close(master_);
}

std::vector<std::string> interactive_shell(std::string_view shell) {
  if (shell == "zsh") return {"/usr/bin/zsh", "-f", "+Z", "-i"};
  if (shell == "sh") return {"/bin/sh", "-i"};
  return {"/bin/bash", "--noprofile", "--norc", "--noediting", "-i"};
}

std::vector<std::string> shell_environment(const std::string& home) {
  return {"PATH=/usr/bin:/bin", "HOME=" + home, "TERM=dumb", "LANG=C"};
}

}  // namespace kelto::terminal::testing
