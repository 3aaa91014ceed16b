/*
 * Holds a command back while the host is under strain, then runs it and can pause it when the
 * strain returns. WaitForHost does the waiting before the start: it shows a pending notice, then
 * polls the status with growing delays up to a limit. RunChild starts the command and, if a pause
 * limit is set, a thread running PauseWhileHold, which stops and resumes the process tree. Trouble
 * reading the status lets the command run instead of blocking it. GateStatus and TakeOwnInbox
 * supply the report and the notice from the watcher's files, with a live measurement as fallback
 * for the report.
 */
#include "state/hoststatus/gate.h"

#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "platform/env/env.h"
#include "platform/procx/foreground.h"
#include "platform/procx/pause.h"
#include "platform/procx/procx.h"
#include "state/hoststatus/collect.h"
#include "state/hoststatus/inbox.h"
#include "state/hoststatus/watch.h"

namespace zv::hoststatus {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr seconds kPauseCheck{30};
constexpr seconds kPausedPoll{15};

// Both verdicts delay a start, but a running command is paused for hold alone, since
// PauseWhileHold does its own comparison.
bool Blocking(const std::string& v) { return v == hoststatus::kHold || v == hoststatus::kClean; }

std::string Whole(nanoseconds d) {
  return timefmt::FormatDuration(std::chrono::round<seconds>(d));
}

// Write failures are ignored on purpose: a lost message must not change whether the command runs.
void Line(io::Writer& sink, const std::string& text) { (void)sink.Write(text); }

// Characters outside this list, non-ASCII bytes included, make QuoteArgv quote the whole argument.
bool SafeRune(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // A backslash is not safe here: a POSIX shell reads it as an escape.
  return std::string_view("-_./:=@%+,").find(c) != std::string_view::npos;
}

// What ended a pause.
std::string WaitPaused(const ctx::Context& ctx, const PauseDeps& d,
                       std::chrono::system_clock::time_point started, nanoseconds max_pause) {
  for (;;) {
    if (d.Clock() - started >= max_pause) return "max pause reached";
    // Caps the last sleep at the time left: a limit of 20 seconds sleeps 15, then 5.
    const nanoseconds left = max_pause - (d.Clock() - started);
    if (d.Sleep(ctx, std::min<nanoseconds>(kPausedPoll, left))) return "command ending";
    // Tested again before the status call, which may itself take seconds while the command stands
    // still.
    if (d.Clock() - started >= max_pause) return "max pause reached";
    auto st = d.Status(ctx);
    // With no status there is nothing to justify the pause, so the command is let go.
    if (!st.ok()) return "host status unavailable";
    if (st->Verdict != hoststatus::kHold) return "host " + st->Verdict;
  }
}

}  // namespace

// attempt counts from 0: waits of 15, 30, then 60 seconds for each later attempt.
nanoseconds Backoff(int attempt) {
  if (attempt <= 0) return seconds(15);
  if (attempt == 1) return seconds(30);
  return seconds(60);
}

// The write rate is preferred; the read rate appears only when nothing is written and something is
// read. Two zeros print as a write of 0.0.
std::string IORate(double write, double read) {
  if (write > 0 || read <= 0) return fmt::format("I/O write {:.1f} MB/s", write);
  return fmt::format("I/O read {:.1f} MB/s", read);
}

std::string InboxProcs(const InboxEntry& n) {
  if (n.Processes.empty()) return "";
  std::vector<std::string> parts;
  for (const InboxProcess& p : n.Processes) {
    parts.push_back(fmt::format("{} pid {} {}", p.Name, p.PID, IORate(p.WriteMBs, p.ReadMBs)));
  }
  std::string s = " [" + strutil::Join(parts, ", ") + "]";
  if (!n.IOScope.empty()) s += " (" + n.IOScope + ")";
  return s;
}

std::string GateDetail(const Report& r) {
  std::string s;
  if (!r.Reasons.empty()) s += " (" + strutil::Join(r.Reasons, "; ") + ")";
  // TopIO may be absent or empty, so both are tested before the first process is taken.
  if (r.TopIO && !r.TopIO->empty()) {
    const ProcIO& p = r.TopIO->front();
    s += fmt::format("; top I/O {} pid {} {}", p.Name, p.PID, IORate(p.WriteMBs, p.ReadMBs));
    if (!p.Worktree.empty()) s += " in " + p.Worktree;
    if (!p.Runtime.empty() && p.Runtime != "unknown") s += " (" + p.Runtime + ")";
    if (!r.IOScope.empty()) s += " (" + r.IOScope + ")";
  }
  if (r.Verdict == hoststatus::kClean) s += "; free space: see `zv host status --caches`";
  return s;
}

// Renders arguments so they can be pasted into a POSIX shell. An empty argument becomes two single
// quotes, as it would otherwise vanish from the line.
std::string QuoteArgv(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const std::string& a : args) {
    bool safe = !a.empty();
    for (char c : a) safe = safe && SafeRune(c);
    if (safe) {
      out.push_back(a);
      continue;
    }
    std::string q = "'";
    // A single quote cannot be escaped inside single quotes, so the text is closed, an escaped
    // quote added and the text reopened: it's becomes 'it'\''s'.
    for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    out.push_back(q + "'");
  }
  return strutil::Join(out, " ");
}

// Returning means the wait is over, not that the host is free: a spent limit, a failed status and
// an interrupted sleep return in the same way.
void WaitForHost(const ctx::Context& ctx, const StatusFn& status, const NoticeFn& take_notice,
                 const SleepFn& sleep, const SysClock& clock, io::Writer& sink,
                 nanoseconds max_wait) {
  // Comes before the limit is tested, so the notice is shown even when waiting is disabled with a
  // limit of 0.
  if (take_notice) {
    if (auto n = take_notice()) {
      Line(sink, fmt::format("zv host gate: notice for this worktree ({}, {}): {}{}\n", n->Verdict,
                             n->SampledAt, n->Action, InboxProcs(*n)));
    }
  }
  if (max_wait <= nanoseconds(0)) return;
  const auto start = clock();
  for (int attempt = 0;; ++attempt) {
    auto st = status(ctx);
    if (!st.ok()) {
      Line(sink, fmt::format("zv host gate: warning: host status unavailable ({}); running without "
                             "waiting\n",
                             st.error().Message()));
      return;
    }
    if (!Blocking(st->Verdict)) return;
    const nanoseconds elapsed = clock() - start;
    if (elapsed >= max_wait) {
      Line(sink, fmt::format("zv host gate: warning: still {} after waiting {} (--max-wait); "
                             "running anyway{}\n",
                             st->Verdict, Whole(elapsed), GateDetail(*st)));
      return;
    }
    // Never waits past the limit. With 40 seconds allowed and quick status calls, the first wait
    // is 15, the second min(30, 25) = 25, and the next blocking status ends in the warning above.
    const nanoseconds wait = std::min(Backoff(attempt), max_wait - elapsed);
    Line(sink, fmt::format("zv host gate: {}{}; waiting {} ({} of {} used); skip with `zv host "
                           "gate --max-wait 0 -- <cmd>`\n",
                           st->Verdict, GateDetail(*st), timefmt::FormatDuration(wait),
                           Whole(elapsed), timefmt::FormatDuration(max_wait)));
    if (sleep(ctx, wait)) return;
  }
}

// Runs until its context ends or a suspend fails. Whatever it stops it also tries to resume before
// it returns, so the caller must cancel and join it rather than abandon it.
void PauseWhileHold(const ctx::Context& ctx, const PauseDeps& d, io::Writer& sink, int pid,
                    nanoseconds max_pause) {
  int holds = 0;
  // Starts at the epoch, so no cool-down applies before the first pause.
  std::chrono::system_clock::time_point cool_until{};
  for (;;) {
    if (d.Sleep(ctx, kPauseCheck)) return;
    auto st = d.Status(ctx);
    const bool hold = st.ok() && st->Verdict == hoststatus::kHold && d.Clock() >= cool_until;
    if (!hold) {
      // A good reading, a failed one or a running cool-down breaks the streak; pausing takes two
      // hold readings in a row, one check interval apart, so a short spike does not stop the
      // command.
      holds = 0;
      continue;
    }
    if (holds == 0) {
      holds = 1;
      continue;
    }
    procx::PauseResult paused = procx::SuspendTree(pid);
    // The tree may be stopped in part by now, so the processes already paused are resumed before
    // giving up.
    if (paused.Err) {
      Line(sink, fmt::format("zv host gate: warning: could not pause the command ({}); it keeps "
                             "running\n",
                             paused.Err.Message()));
      (void)procx::ResumeTree(paused.Paused);
      return;
    }
    const auto started = d.Clock();
    Line(sink, fmt::format("zv host gate: host on hold{}; paused {} process(es) for up to {}\n",
                           GateDetail(*st), paused.Paused.size(), timefmt::FormatDuration(max_pause)));
    // Blocks while the tree is stopped. Every reason it returns leads to the resume below.
    const std::string reason = WaitPaused(ctx, d, started, max_pause);
    if (Error err = procx::ResumeTree(paused.Paused)) {
      Line(sink, fmt::format("zv host gate: warning: {}; resume it with your OS tools\n", err.Message()));
    }
    Line(sink, fmt::format("zv host gate: resumed after {} ({})\n", Whole(d.Clock() - started), reason));
    // After a pause that used its full limit, the command runs for at least as long before it can
    // be paused again. Without this, a host on lasting hold would keep it stopped nearly all the
    // time.
    if (reason == "max pause reached") cool_until = d.Clock() + max_pause;
    if (ctx.Done()) return;
    holds = 0;
  }
}

Result<int> RunChild(const ChildOptions& o, io::Writer& sink) {
  if (o.Args.empty()) return Error::New("no command");
  auto program = procx::LookPath(o.Args[0]);
  if (!program.ok()) return program.error();
  procx::ForegroundSpec spec;
  spec.program = *program;
  // argv keeps the name as the user typed it, while program is the resolved path.
  spec.argv = o.Args;
  spec.env = env::Environ();
  spec.inherit_output = true;
  spec.low_priority = o.LowPriority;
  spec.parent_death_term = true;

  // The pause task, ended at most once: cancelled, then joined, so a paused
  // tree is resumed before anything else happens to it.
  auto pause_ctx = ctx::WithCancel(ctx::Context::Background());
  std::thread pause_task;
  std::once_flag ended;
  // Cancel comes before join, or the join would wait on a loop that has no reason to end.
  // call_once also makes a second caller wait until the first has finished, so both continue with
  // the tree released.
  auto end_pause = [&] {
    std::call_once(ended, [&] {
      pause_ctx.cancel();
      if (pause_task.joinable()) pause_task.join();
    });
  };
  spec.on_started = [&](int pid, const std::vector<std::string>& warnings) {
    for (const std::string& w : warnings) Line(sink, fmt::format("zv host gate: warning: {}\n", w));
    if (o.MaxPause > nanoseconds(0)) {
      // The thread borrows o, sink and pause_ctx by reference, so it must be joined before this
      // function returns; pid is copied because it is gone once the callback ends.
      pause_task = std::thread(
          [&, pid] { PauseWhileHold(pause_ctx.ctx, o.Pause, sink, pid, o.MaxPause); });
    }
  };
  spec.on_signal = [&](int sig, bool from_terminal) {
    end_pause();
    // A terminal interrupt already reached the command (held while it was
    // stopped, delivered once it was resumed); only one sent to the gate
    // alone is passed on.
    return !(sig == SIGINT && from_terminal);
  };
  auto ran = procx::RunForeground(spec);
  // Needed on the failure path too: destroying a std::thread that is still joinable terminates the
  // program. After a signal has already ended the task, this does nothing.
  end_pause();
  if (!ran.ok()) return ran.error();
  return ran->exit_code;
}

// Prefers the watcher's snapshot if it is recent enough; otherwise it measures here, which takes
// about three seconds of sampling.
Result<Report> GateStatus(const ctx::Context& ctx) {
  if (auto paths = DefaultWatchPaths(); paths.ok()) {
    if (auto snap = ReadSnapshot(paths->StatusFile, hoststatus::kSnapshotMaxAge,
                                             std::chrono::system_clock::now())) {
      return std::move(*snap);
    }
  }
  CollectOptions co;
  co.Samples = 3;
  co.Interval = seconds(1);
  co.MinFreeGB = 25;
  co.TopIO = true;
  return Collect(ctx, co);
}

// Gives nothing when the paths, the working folder or the worktree root cannot be found, so a
// missing notice does not hinder the gate.
std::optional<InboxEntry> TakeOwnInbox() {
  auto paths = DefaultWatchPaths();
  if (!paths.ok()) return std::nullopt;
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return std::nullopt;
  const auto now = std::chrono::system_clock::now();
  (void)PruneInbox(paths->InboxDir, now);
  // Entries are looked up by worktree root, so the gate finds its notice from a subfolder as well.
  std::string root = WorktreeRoot(buf);
  if (root.empty()) return std::nullopt;
  return TakeInbox(paths->InboxDir, root, now);
}

}  // namespace zv::hoststatus
