// What /proc/<pid>/stat tells of a process: its state and when it started.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace zv::testing {

// The fields of /proc/<pid>/stat after the command name, from the state
// on, or none when it is gone. Read with plain calls: a process reaped
// between the open and the read fails the read with ESRCH, which a file
// stream throws as an exception.
inline std::optional<std::vector<std::string>> ProcStatFields(long pid) {
  int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string text(buf, static_cast<size_t>(n));
  size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

// The one-letter state of pid ('R', 'S', 'Z', ...), or none when it is gone.
inline std::optional<char> ProcState(long pid) {
  auto f = ProcStatFields(pid);
  if (!f || f->empty() || (*f)[0].empty()) return std::nullopt;
  return (*f)[0][0];
}

// When pid started, in clock ticks since boot (the stat file's 22nd field),
// or empty when it is gone: with the pid it names one process, where the
// pid alone may, once that process is gone, name a later one.
inline std::string ProcStartTicks(long pid) {
  auto f = ProcStatFields(pid);
  return f && f->size() > 19 ? (*f)[19] : std::string();
}

// True while pid runs (it exists and is not a zombie or dead).
inline bool ProcRunning(long pid) {
  std::optional<char> s = ProcState(pid);
  return s && *s != 'Z' && *s != 'X';
}

// True while the process that started at start_ticks under pid runs.
inline bool ProcRunningSince(long pid, const std::string& start_ticks) {
  return ProcRunning(pid) && ProcStartTicks(pid) == start_ticks;
}

}  // namespace zv::testing
