#include "support/child.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace zv::testing {

pid_t ForkChild(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int code = body();
    ::_exit(code);
  }
  return pid;
}

ChildStatus WaitChild(pid_t pid) {
  ChildStatus st;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return st;
  }
  if (WIFEXITED(status)) {
    st.exited = true;
    st.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    st.signaled = true;
    st.signal = WTERMSIG(status);
  }
  return st;
}

ChildStatus RunInChild(const std::function<int()>& body) { return WaitChild(ForkChild(body)); }

ReadyPipe::ReadyPipe() {
  if (::pipe(fds_) != 0) std::abort();
}

ReadyPipe::~ReadyPipe() {
  for (int fd : fds_)
    if (fd >= 0) ::close(fd);
}

void ReadyPipe::Signal() {
  char c = 'r';
  (void)!::write(fds_[1], &c, 1);
}

bool ReadyPipe::Wait(int timeout_ms) {
  struct pollfd p = {fds_[0], POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  char c;
  return ::read(fds_[0], &c, 1) == 1;
}

}  // namespace zv::testing
