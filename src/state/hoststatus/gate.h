// The parts of `host gate` that tests drive with a clock, a sleep and a
// host status of their own: the wait before the command starts, the pause
// task while it runs, the child run itself and the texts of the progress
// lines. Every progress line goes to the given sink (the gate's standard
// error); the command's own output never passes through here.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/io/writer.h"
#include "state/hoststatus/report.h"

namespace zv::hoststatus {

using SysClock = std::function<std::chrono::system_clock::time_point()>;
using StatusFn = std::function<Result<Report>(const ctx::Context&)>;
using SleepFn = std::function<Error(const ctx::Context&, std::chrono::nanoseconds)>;
using NoticeFn = std::function<std::optional<InboxEntry>()>;

// The waits between status reads: 15 s, 30 s, then 60 s every time.
std::chrono::nanoseconds Backoff(int attempt);

// Prints the worktree's notice, then waits while the verdict is "hold" or
// "clean", at most max_wait; a max_wait of 0 reads no status. An
// interruption is read from the context afterwards.
void WaitForHost(const ctx::Context& ctx, const StatusFn& status, const NoticeFn& take_notice,
                 const SleepFn& sleep, const SysClock& clock, io::Writer& sink,
                 std::chrono::nanoseconds max_wait);

// The pause task: two hold readings 30 s apart stop the child's tree, which
// is resumed when the hold ends, after max_pause, or when ctx ends (the
// command is ending); after a pause that reached max_pause no new pause
// begins for that long.
struct PauseDeps {
  StatusFn Status;
  SleepFn Sleep;
  SysClock Clock;
};
void PauseWhileHold(const ctx::Context& ctx, const PauseDeps& deps, io::Writer& sink, int pid,
                    std::chrono::nanoseconds max_pause);

// Runs the command in the gate's own terminal streams and gives its exit
// status (128 plus the signal that ended it); a start failure is the error.
struct ChildOptions {
  std::vector<std::string> Args;
  bool LowPriority = true;
  std::chrono::nanoseconds MaxPause{};  // 0: no pausing
  PauseDeps Pause;
};
Result<int> RunChild(const ChildOptions& options, io::Writer& sink);

std::string GateDetail(const Report& report);
std::string InboxProcs(const InboxEntry& notice);
std::string IORate(double write, double read);
// The command for retry hints: safe arguments as they are, the rest in
// single quotes.
std::string QuoteArgv(const std::vector<std::string>& args);

// The gate's status: a fresh watcher snapshot, else a 3-second sample.
Result<Report> GateStatus(const ctx::Context& ctx);
// The current worktree's notice, taken (deleted).
std::optional<InboxEntry> TakeOwnInbox();

}  // namespace zv::hoststatus
