// Process I/O attribution: which processes move the most bytes, which
// coding agent each belongs to, and in which git worktree it works.
//
// A process table is read from /proc: for every process its parent, its
// start time and its name from `stat` and its storage I/O totals
// (read_bytes, write_bytes) from `io`; the command line and working folder
// are read only when asked (Load), for the few ranked processes and their
// ancestors. Two tables taken around a sampling give the rates; a process
// whose id was reused in between (another name or start time) is not
// compared. The agent is named by the runtime table's rows (their image
// names and command-line hints), never by a list here, so a new runtime row
// is attributed without touching this package.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/errors/result.h"
#include "state/hoststatus/report.h"

namespace zv::hoststatus {

// What the I/O rates of this build count.
inline constexpr std::string_view kIOScope = "storage I/O (read_bytes and write_bytes)";

struct ProcInfo {
  int64_t PID = 0;
  int64_t PPID = 0;
  std::string Name;
  std::string Cmdline;  // arguments joined by spaces; empty until loaded or unreadable
  std::string Cwd;      // empty until loaded or unreadable
  uint64_t ReadB = 0;
  uint64_t WriteB = 0;
  bool IOOK = false;           // the two counters were read
  bool DetailsLoaded = false;  // loading was tried (at most once)
  uint64_t StartTimeTicks = 0; // since boot, in clock ticks; 0 when unknown
};

struct ProcTable {
  std::unordered_map<int64_t, ProcInfo> Procs;
  // Fills Cmdline and Cwd of one entry; may be empty, and then they stay so.
  std::function<void(ProcInfo&)> Load;
};

using ExistsFn = std::function<bool(const std::string&)>;

// The machine's processes; an error only when /proc cannot be listed or
// holds no process.
Result<ProcTable> ReadProcTable();

// The processes ranked by I/O rate between two tables over seconds, the
// busiest n first (equal rates by ascending id), each attributed. No value
// when a table is missing or seconds is not positive; an empty list when no
// process moved a byte.
std::optional<std::vector<ProcIO>> TopIO(const ProcTable* before, ProcTable* after, int n,
                                         const ExistsFn& exists, double seconds);

// The top five between before (or the error of reading it) and a table read
// now; "top_io unavailable: ..." when either table could not be read.
Result<std::vector<ProcIO>> SampleTopIO(const Result<ProcTable>& before,
                                        std::chrono::nanoseconds elapsed);

struct Attribution {
  std::string Cwd;
  std::string Worktree;
  std::string Runtime;  // a runtime id, "terminal" or "unknown"
};
// Walks the process and its ancestors (32 at most) for a worktree and an
// agent runtime; with no runtime, "terminal" when one of them is a shell,
// terminal or multiplexer, else "unknown".
Attribution Attribute(ProcTable& table, int64_t pid, const ExistsFn& exists);

// The runtime of one process by its name, or by its command line when it is
// a script host (node, bun, deno); empty when neither names one.
std::string AgentRuntime(ProcTable& table, ProcInfo& process);

struct NameRuntime {
  std::string Runtime;      // empty when the name is no runtime's program
  bool ScriptHost = false;  // set only when Runtime is empty
};
NameRuntime RuntimeOf(std::string_view name);
// The runtime whose hint the command line holds (backslashes read as
// slashes, any case), the lowest-ranked hint first; empty when none.
std::string RuntimeFromCmdline(std::string_view cmdline);
// The name trimmed, lower case, after its last slash or backslash, without
// a final ".exe".
std::string BaseName(std::string_view name);
// Whether the name is a shell, terminal or multiplexer.
bool IsShellName(std::string_view name);

// The nearest folder at or above path that holds a ".git" entry (a folder
// or a file), trying 64 folders at most; empty when none.
std::string GitRoot(const std::string& path, const ExistsFn& exists);
// The first git root of the working folder or of a path in the command
// line, in that order.
std::string WorktreeFor(const std::string& cwd, const std::string& cmdline, const ExistsFn& exists);
// The absolute paths written in a command line, in order.
std::vector<std::string> CmdlinePaths(std::string_view cmdline);

// Whether any running process is a coding agent's.
Result<bool> AgentRuntimeAlive();

// A path-exists test that remembers each answer for its own lifetime.
ExistsFn CachedExists();

}  // namespace zv::hoststatus
