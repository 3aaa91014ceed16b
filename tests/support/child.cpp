#include "support/child.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace zv::testing {

namespace {

// Each child gets a temporary folder of its own as TMPDIR, removed when the
// parent has waited for it: a child killed at a fault point cannot clean up
// the temporary trees it made, and they must not pile up in the system's.
std::mutex& TmpMu() {
  static std::mutex mu;
  return mu;
}
std::map<pid_t, std::string>& ChildTmp() {
  static std::map<pid_t, std::string> m;
  return m;
}

std::string MakeChildTmp() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zv-child-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return std::string();
  return buf.data();
}

}  // namespace

pid_t ForkChild(const std::function<int()>& body) {
  const std::string tmp = MakeChildTmp();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!tmp.empty()) ::setenv("TMPDIR", tmp.c_str(), 1);
    int code = body();
    ::_exit(code);
  }
  if (!tmp.empty()) {
    if (pid > 0) {
      std::lock_guard<std::mutex> lock(TmpMu());
      ChildTmp()[pid] = tmp;
    } else {
      std::error_code ec;
      std::filesystem::remove_all(tmp, ec);
    }
  }
  return pid;
}

ChildStatus WaitChild(pid_t pid) {
  ChildStatus st;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return st;
  }
  std::string tmp;
  {
    std::lock_guard<std::mutex> lock(TmpMu());
    auto it = ChildTmp().find(pid);
    if (it != ChildTmp().end()) {
      tmp = it->second;
      ChildTmp().erase(it);
    }
  }
  if (!tmp.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(tmp, ec);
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
