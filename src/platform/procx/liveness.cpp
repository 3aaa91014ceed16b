/*
 * Asks the system about a pid and counts a refused query as alive, since refusal shows that the
 * process exists. POSIX also needs the state from /proc, because a zombie still answers the probe
 * signal.
 */
#include "platform/procx/liveness.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#endif

namespace zv::procx {

#ifdef _WIN32

bool ProcessAlive(int64_t pid) {
  if (pid <= 0) return false;
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  const bool alive = ::GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  ::CloseHandle(h);
  return alive;
}

#else

namespace {

// The state letter of /proc/<pid>/stat ('Z' for a zombie), or 0 when it
// cannot be read (no /proc: the probe signal alone decides).
char StateLetter(int64_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return 0;
  const std::string text(buf, static_cast<size_t>(n));
  // The command name may itself contain ')', so the last one ends it: in "42 (a) b) S 1" the state
  // is S, two characters on.
  const size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return 0;
  return text[close + 2];
}

}  // namespace

bool ProcessAlive(int64_t pid) {
  // kill would take zero or a negative id as a process group.
  if (pid <= 0 || pid > INT32_MAX) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  return StateLetter(pid) != 'Z';
}

#endif

}  // namespace zv::procx
