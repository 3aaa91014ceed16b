// A program run in the foreground of zv's own terminal session, for a
// command whose output is the program's output (zv secrets run).
//
// Unlike Run, the program stays in zv's process group, so the terminal's
// Ctrl-C reaches it directly; its standard input is zv's own; and it is
// never killed: zv waits for it however long it takes. While it runs, an
// interrupt that reaches zv is absorbed (the program got its own copy from
// the terminal) and a termination or hang-up signal is passed on to it, so
// zv outlives the program and reports how it ended.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "platform/procx/procx.h"

namespace zv::procx {

struct ForegroundSpec {
  std::string program;            // absolute path; names the program in messages
  std::vector<std::string> argv;  // the whole vector, element 0 as the program sees it
  std::vector<std::string> env;   // the whole environment, nothing inherited
  std::string cwd;                // empty: zv's own
  // When not negative, the program starts from this open descriptor
  // (execveat) rather than by its path, so the file checked is the file run.
  int exec_fd = -1;
  // Each chunk as it is read, in order per stream, on the calling thread.
  // Returning false stops relaying that stream: its pipe is closed, so the
  // program's further writes to it fail.
  std::function<bool(OutputStream stream, std::string_view chunk)> on_output;
  // How long reading goes on after the program exited while something it
  // started still holds its output pipes open.
  std::chrono::milliseconds exit_drain{5000};
  // The program keeps zv's own standard output and error (on_output is not
  // called): a command that checks for a terminal still finds one.
  bool inherit_output = false;  // NOLINT(readability-identifier-naming)
  // Started at low priority: nice 10 and the idle I/O class, both set in the
  // child before exec, so the program never runs a single instruction at
  // normal priority. A refused setting is a warning, not a failure.
  bool low_priority = false;  // NOLINT(readability-identifier-naming)
  // The program gets SIGTERM when zv dies, so it never outlives the caller.
  bool parent_death_term = false;  // NOLINT(readability-identifier-naming)
  // Called once the program runs, on the calling thread, with its pid and
  // the warnings of its start ("low I/O priority not applied: ...").
  std::function<void(int pid, const std::vector<std::string>& warnings)>
      on_started;  // NOLINT(readability-identifier-naming)
  // When set, each interrupt, termination or hang-up that reaches zv while
  // the program runs is handed here first, on the calling thread;
  // from_terminal tells an interrupt the terminal gave the whole process
  // group (the program has its own copy) from one sent to zv alone. A true
  // answer passes the signal on to the program.
  std::function<bool(int sig, bool from_terminal)> on_signal;  // NOLINT(readability-identifier-naming)
};

struct ForegroundExit {
  int exit_code = 0;           // the status, or 128 + the signal that ended it
  int signal = 0;              // that signal, or 0
  bool drain_expired = false;  // the pipes were still open when the drain ended
};

// Starts the program and waits for it. Fails only when it cannot start;
// the error then says why ("exec ...: No such file or directory").
Result<ForegroundExit> RunForeground(const ForegroundSpec& spec);

}  // namespace zv::procx
