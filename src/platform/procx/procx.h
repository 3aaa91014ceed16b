// Running external programs with a time limit and a cap on captured output.
// Every probe of an outside program (version checks, status queries,
// handshakes) goes through Run so that a program that hangs or floods its
// output is cut off instead of stalling zv.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::procx {

// A time limit that never passes: the run ends with the program or the
// context.
inline constexpr std::chrono::milliseconds kNoTimeout = std::chrono::milliseconds::max();

// The stream an output chunk came from.
enum class OutputStream { Stdout, Stderr };

struct RunSpec {
  std::string program;  // a path, or a name searched on PATH
  std::vector<std::string> args;
  // The child's whole environment ("K=V" entries); unset means inherit.
  std::optional<std::vector<std::string>> env;
  std::string cwd;
  std::chrono::milliseconds timeout{5000};
  // Bytes kept of each captured stream; the rest is read and dropped.
  size_t output_cap = 64 * 1024;
  // One budget for both captured streams together, spent in the order the
  // bytes arrive (replaces output_cap): a program that floods standard
  // error cannot get more kept than one that floods standard output. A cut
  // marks the stream it fell on as truncated.
  std::optional<size_t> shared_output_cap;
  // Standard error goes into `out` with standard output, in order.
  bool combine_output = false;
  // Standard error is not captured (sent to /dev/null).
  bool discard_stderr = false;
  std::string stdin_data;
  // When set, output is handed over as it is read, in the order read on each
  // stream, instead of being captured (out and err stay empty, output_cap
  // does not apply). Called on the thread that waits for the program.
  std::function<void(OutputStream stream, std::string_view chunk)> on_output;
  // How long reading goes on after the program has exited while a
  // descendant still holds its output pipes open.
  std::chrono::milliseconds exit_drain{200};
  // When set, how long the output pipes are still read after the program
  // has ended or been killed (replaces exit_drain, and the stop right after
  // a kill): a client that relays another process's output (a container
  // engine's attached CLI) still has bytes in flight when it is killed.
  std::optional<std::chrono::milliseconds> wait_grace;
  // Standard input stays open once stdin_data is written, until the run
  // ends: a conversation (a protocol handshake) whose program would take the
  // end of its input as the end of the session.
  bool hold_stdin = false;
  // Asked after each chunk handed to on_output: true ends the run at once,
  // killing the program's process group, and Wait reports it as stopped.
  // For a caller that has read what it waited for.
  std::function<bool()> stop_when;
  // The program's whole process group is killed when the run ends, however
  // it ended: nothing the program started outlives the run (a server that
  // left a daemon behind).
  bool end_group = false;
  // Every kill ends the program's whole tree, also descendants that left
  // its process group (setsid): the program is made a child subreaper, so
  // orphans of its descendants stay below it, and the tree is walked
  // through /proc before the group is killed. Linux only; elsewhere the
  // group kill alone.
  bool kill_tree = false;
  // When set, the time limit or the context ending first sends SIGTERM to
  // the program's process group and gives it this long to finish; only then
  // is the group killed. A program that ends within the grace keeps its own
  // exit status (timed_out is still set). For children that have state of
  // their own to put in order before they go.
  std::optional<std::chrono::milliseconds> term_grace;
};

struct RunOutput {
  int exit_code = -1;       // exit status; -1 when killed by a signal
  int signal = 0;           // the signal that ended it, or 0
  bool timed_out = false;   // the time limit (or the context) ended it
  bool stopped = false;     // stop_when ended it
  std::string out;          // standard output (and error when combined)
  std::string err;          // standard error when captured separately
  bool out_truncated = false;
  bool err_truncated = false;
  bool ok() const { return exit_code == 0 && !timed_out && signal == 0; }
  bool truncated() const { return out_truncated || err_truncated; }
};

// Runs the program to its end or until the time limit or context ends it
// (then its whole process group is killed). Fails only when the program
// cannot be started; a non-zero exit is a RunOutput, not an error.
Result<RunOutput> Run(const ctx::Context& ctx, const RunSpec& spec);

// A started program. Wait feeds its input and reads its output until it
// ends, as Run does; a Child that goes away without Wait has its process
// group killed and reaped.
class Child {
 public:
  struct State;
  Child();
  explicit Child(std::unique_ptr<State> state);
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  // Once only.
  RunOutput Wait();

 private:
  std::unique_ptr<State> s_;
};

// Starts the program as Run does and returns at once; the time limit counts
// from here. The context is kept for Wait.
Result<Child> Start(const ctx::Context& ctx, const RunSpec& spec);

// Like Run, but a program that does not exit 0 (or times out) is an error
// whose text names the program and the failure: "exit status 2",
// "signal: killed", "timed out after 5s".
Result<RunOutput> RunChecked(const ctx::Context& ctx, const RunSpec& spec);

// Searches PATH for an executable regular file. A hit that comes only from
// the current directory (an empty or "." entry) counts as not found. A name
// containing "/" is checked as it is.
Result<std::string> LookPath(const std::string& name);

// The text of an exit for messages: "exit status N", "signal: NAME",
// "timed out after Ns".
std::string DescribeExit(const RunOutput& out, std::chrono::milliseconds timeout);

// Kills pid's descendants (walked through /proc/<pid>/task/*/children,
// deepest known first) and then pid itself. Linux only; elsewhere pid alone.
void KillTree(int pid);

// Hands a web address to the desktop's opener (xdg-open; open on macOS)
// without a shell and returns once the opener exits (10 seconds at most);
// "could not open browser: %w" when it cannot start or fails.
Error OpenBrowser(const std::string& url);

// This process's own command line, word by word (empty when it cannot be
// read), for a program that starts itself again with the same words.
std::vector<std::string> OwnArgs();

}  // namespace zv::procx
