// The state letter of a process from /proc/<pid>/stat.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace zv::testing {

// The one-letter state of pid ('R', 'S', 'Z', ...), or none when it is gone.
// Read with plain calls: a process reaped between the open and the read
// fails the read with ESRCH, which a file stream throws as an exception.
inline std::optional<char> ProcState(long pid) {
  int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string text(buf, static_cast<size_t>(n));
  size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  return text[close + 2];
}

// True while pid runs (it exists and is not a zombie or dead).
inline bool ProcRunning(long pid) {
  std::optional<char> s = ProcState(pid);
  return s && *s != 'Z' && *s != 'X';
}

}  // namespace zv::testing
