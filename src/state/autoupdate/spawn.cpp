/*
 * Starts a program as a detached grandchild and reports whether its exec worked. SpawnDetached
 * prepares the arguments, forks and reaps the intermediate child, while RunGrandchild opens a
 * session, forks again and execs. A close-on-exec pipe links the two: an errno on it means
 * failure, end of file that no error was sent.
 */
#include "state/autoupdate/spawn.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace zv::autoupdate {

namespace {

// After fork in a multithreaded parent only async-signal-safe calls are
// made, so everything exec needs is built beforehand.
[[noreturn]] void RunGrandchild(const char* exe, char* const* argv, char* const* envp,
                                const char* cwd, int report) {
  if (::setsid() < 0) ::_exit(127);
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    (void)!::write(report, &e, sizeof e);
    ::_exit(127);
  }
  // The session leader leaves here. The survivor is not a leader, so opening a terminal cannot
  // give it a controlling one.
  if (pid > 0) ::_exit(0);
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
  }
  // An empty cwd keeps the caller's directory.
  if (cwd[0] != '\0' && ::chdir(cwd) != 0) {
    int e = errno;
    (void)!::write(report, &e, sizeof e);
    ::_exit(127);
  }
  ::execve(exe, argv, envp);
  int e = errno;
  (void)!::write(report, &e, sizeof e);
  ::_exit(127);
}

}  // namespace

const Error& ErrCallerJob() {
  static const Error e =
      Error::Sentinel("the caller's job object does not allow the background update to break away");
  return e;
}

namespace {

Error StartFailure(const std::string& exe, const std::string& why) {
  return Errorf("auto-update: spawn {}: {}", exe, Error::New(why));
}

}  // namespace

Error SpawnDetached(const std::string& exe, const std::vector<std::string>& args,
                    const std::vector<std::string>& environ, const std::string& cwd) {
  if (exe.empty()) return Error::New("auto-update: spawn: empty executable path");
  // execve wants mutable char pointers, hence the copies. vars and words must not change once
  // their pointers are taken.
  std::vector<std::string> vars = environ;
  std::vector<char*> envp;
  for (std::string& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> words{exe};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  // The pipe tells an exec failure apart from a start: it closes on exec.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return StartFailure(exe, fmt::format("pipe: {}", std::strerror(errno)));
  pid_t pid = ::fork();
  if (pid < 0) {
    // errno is saved because close may overwrite it.
    int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return StartFailure(exe, fmt::format("fork: {}", std::strerror(e)));
  }
  if (pid == 0) {
    ::close(fds[0]);
    RunGrandchild(words[0].c_str(), argv.data(), envp.data(), cwd.c_str(), fds[1]);
  }
  ::close(fds[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int child_errno = 0;
  ssize_t n;
  do {
    // Blocks until exec or exit closes the last write end, which is why the parent closed its own
    // copy first.
    n = ::read(fds[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(fds[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno))
    return StartFailure(exe, std::strerror(child_errno));
  // Reached when no errno arrived, for instance after a failed setsid, which writes none.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return StartFailure(exe, "the starter did not finish");
  return {};
}

}  // namespace zv::autoupdate
