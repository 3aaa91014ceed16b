// Supervised runs of an agent program: the child in a process group of its
// own, its standard output and error read line by line by two pumps, and a
// coordinator that forwards their events, waits for the child, ends the
// whole group and drains the pumps within fixed graces, then reports the
// exit code in a last "done" event.
//
// The runners of the different agents differ only in what a SuperviseSpec
// names: the command, the decoder of output lines, the message prefix, the
// drain graces and whether closing hand-overs give way to a cancellation.
//
// Stopping a group: a cancellation sends SIGTERM to the group and SIGKILL
// 2 s later if the child is still there; once the child has exited, the
// group gets SIGKILL before the child is reaped (so the group id cannot
// have been reused), which ends descendants that outlived it.
//
// The agent runners of Cursor, OMP, OpenCode, Grok Build and DSH share one
// supervisor (procx/supervise.h): the child in a process group of its own
// (posix_spawn with POSIX_SPAWN_SETPGROUP), two pumps that read its standard
// output and error as lines of at most 16 MiB, and a coordinator that forwards
// their events, ends the group (SIGTERM on a cancellation, SIGKILL 2 s later,
// and SIGKILL once the child has exited, before it is reaped so the group id
// cannot be reused) and drains the pumps within fixed graces. The pumps wait
// in poll on their pipe and an eventfd: the drain raises the eventfd and each
// pump closes its own read end, so no fd is closed under a blocked reader.
// Each runner names only its command, its line decoder, its message prefix and
// its drain style; program resolution, the environment filters, the private
// prompt file and the bounded event queue (64 events and 64 MiB) are in
// framework/agentrun.h. DSH's runner collects each stream whole (at most 16 MiB)
// and hands it over after the exit (procx::SuperviseCollect).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::procx {

// The longest line a pump accepts, its line end included.
inline constexpr size_t kMaxAgentLine = 16u * 1024 * 1024;
// The first size of a pump's line buffer.
inline constexpr size_t kAgentLineBuffer = 64u * 1024;
// Bound of the queue between the pumps and the coordinator, in events and
// in bytes of event data: 64 lines of 16 MiB would otherwise be 1 GiB.
inline constexpr size_t kAgentQueueEvents = 64;
inline constexpr size_t kAgentQueueBytes = 64u * 1024 * 1024;
// The kill timer after a cancellation, and the first drain grace.
inline constexpr std::chrono::milliseconds kAgentGrace{2000};
// The second drain grace, and the bound on forwarding after the pumps ended.
inline constexpr std::chrono::milliseconds kAgentSecondGrace{1000};

struct AgentEvent {
  std::string kind;  // "stdout", "stderr", "error", "done"
  std::string stream;
  std::string data;
  int exit_code = 0;
  bool operator==(const AgentEvent&) const = default;
};

// Where the events of a run go (the caller's queue).
class AgentEventSink {
 public:
  virtual ~AgentEventSink() = default;
  // Waits for room; false when `until` ends first (the event is dropped) or
  // the queue is gone.
  virtual bool Send(AgentEvent event, const ctx::Context& until) = 0;
  // After the last event.
  virtual void Close() = 0;
};

// What the standard-output pump learnt: the first protocol error, and
// whether the agent reported a provider failure.
struct DecodeState {
  std::string protocol_err;
  bool provider_failure = false;
  // Records msg unless an error is recorded already.
  void Protocol(std::string msg) {
    if (protocol_err.empty()) protocol_err = std::move(msg);
  }
};

// Turns lines of standard output into events. Used by one pump only.
class LineDecoder {
 public:
  virtual ~LineDecoder() = default;
  // One line without its line end ("\r\n" or "\n").
  virtual void Decode(std::string_view line, std::vector<AgentEvent>& out, DecodeState& st) = 0;
  // At the end of output, after a read failure has been recorded.
  virtual void Finish(DecodeState& st) { (void)st; }
};

enum class DrainStyle {
  // 2 s for the pumps, then give up; once both have ended, what waits is
  // forwarded for at most 1 s more.
  kOneGrace,
  // 2 s, then the pumps are told to stop and get 1 s more; once both have
  // ended, what waits is forwarded without a time bound.
  kTwoGraces,
};

struct SuperviseSpec {
  std::string program;  // a path (resolved by the runner)
  std::vector<std::string> args;
  // The child's whole environment; unset means inherit.
  std::optional<std::vector<std::string>> env;
  std::string cwd;  // empty: inherit
  // Written to standard input, which is then closed; unset: /dev/null.
  std::optional<std::string> stdin_text;
  std::string prefix;        // "omp": starts every message of the run
  std::string stdout_label;  // "streaming-json": "read <label> output"
  std::shared_ptr<LineDecoder> decoder;
  DrainStyle drain = DrainStyle::kOneGrace;
  // Every hand-over to the caller, the closing "error" and "done" included,
  // gives way to the caller's cancellation (the event is lost). Otherwise
  // only those of the wait phase do, and the rest wait for room.
  bool closing_sends_yield = false;
  // Turns a start failure into the runner's message. The cause wraps
  // ErrProgramMissing() when the program is not there.
  std::function<Error(const Error& cause)> classify_start;
  // Run after "done" is queued and before the queue is closed.
  std::function<void()> before_close;
};

// Wrapped by a start failure whose cause is that the program (or a folder
// on its path) does not exist.
const Error& ErrProgramMissing();

// Starts the run and returns the coordinator's thread, which ends once the
// queue is closed and every task of the run has ended. Fails before the
// child runs (nothing is left running, the sink is untouched): a context
// already cancelled, the pipes, the start.
Result<std::thread> Supervise(const ctx::Context& ctx, SuperviseSpec spec,
                              std::shared_ptr<AgentEventSink> sink);

// A run whose output is collected whole and handed over after the child
// has exited: at most one "stdout" event, one "stderr" event, then "done".
struct CollectSpec {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::vector<std::string>> env;
  std::string prefix;  // names the cut in the closing stderr line
  // Bytes kept of each stream; the rest is read and dropped, and the stderr
  // event ends with a line naming the cut.
  size_t cap = kMaxAgentLine;
};

// A cancellation kills the group at once ("done" then carries 1).
Result<std::thread> SuperviseCollect(const ctx::Context& ctx, CollectSpec spec,
                                     std::shared_ptr<AgentEventSink> sink);

}  // namespace zv::procx
