/*
 * Implements three subcommands around one host verdict: status reads or samples it, watch keeps a
 * snapshot of it fresh, and gate holds a heavy command back while the host is saturated. Status
 * and watch meet in the files named by hoststatus::DefaultWatchPaths: status takes its report from
 * the watcher's snapshot when that is recent enough, and a detached start uses the same snapshot
 * and the pid on record to tell whether the child came up. Each handler checks its flags before it
 * acts and answers bad ones with exit 2. Status and watch report through a Frame and a view model,
 * while gate returns plain errors and passes on the child's status.
 */
#include "commands/hostcmd/hostcmd.h"

#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <thread>

#include "base/errors/error.h"
#include "base/io/writer.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "cli/render/renderer.h"
#include "state/hoststatus/gate.h"
#include "commands/hostcmd/view.h"
#include "platform/env/env.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/file.h"
#include "state/autoupdate/spawn.h"
#include "state/hoststatus/collect.h"
#include "state/hoststatus/inbox.h"
#include "state/hoststatus/notify.h"
#include "state/hoststatus/watch.h"

namespace zv::hostcmd {
namespace {

using cmdtree::Command;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Used for messages and also for the arguments DetachWatcher gives its child, so the text has to
// stay in a form the duration flags can parse.
std::string Dur(nanoseconds d) { return timefmt::FormatDuration(d); }

// Empty when the folder cannot be read or its path does not fit the buffer; CurrentStatus then
// leaves out the parts that depend on the caller's folder.
std::string Cwd() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

// Keeps a reference, not a copy, so the report has to outlive the view. RunStatus keeps to this by
// building the view inside the Render call while the report is still a local.
class StatusVM : public render::ViewModel {
 public:
  explicit StatusVM(const hoststatus::Report& r) : r_(r) {}
  Result<json::Value> ToJSON() const override {
    return render::WrapJSON("host.status", hoststatus::ReportJSON(r_)).ToValue();
  }
  Error ToPlain(io::Writer& out) const override { return out.Write(RenderStatus(r_, PlainMarkers())); }
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override {
    return out.Write(RenderStatus(r_, ThemeMarkers(theme)));
  }

 private:
  const hoststatus::Report& r_;
};

// Refers to the caller's WatchResult in the same way as StatusVM does to its report, and must not
// outlive it.
class WatchVM : public render::ViewModel {
 public:
  explicit WatchVM(const WatchResult& w) : w_(w) {}
  Result<json::Value> ToJSON() const override {
    return render::WrapJSON("host.watch", WatchResultJSON(w_)).ToValue();
  }
  Error ToPlain(io::Writer& out) const override { return out.Write(RenderWatch(w_, PlainMarkers())); }
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override {
    return out.Write(RenderWatch(w_, ThemeMarkers(theme)));
  }

 private:
  const WatchResult& w_;
};

// The normalized flags and the renderer made from them, kept together so that an error is shown in
// the same mode, text or JSON, as a result would be.
struct Frame {
  flags::UniversalFlags UF;
  std::unique_ptr<render::Renderer> R;
  // Sets the exit code on the error before it is emitted, so each caller decides the code by the
  // step that failed.
  Error Fail(int code, const Error& err) const {
    return render::EmitError(R.get(), UF.JSON, err.WithExitCode(code));
  }
};

Frame NewFrame(Command& c) {
  Frame f;
  f.UF = flags::FromCmd(c).Normalize();
  f.R = render::NewFromEnv(c.OutOrStdout(), c.ErrOrStderr(), io::Stdout(), io::Stderr(), f.UF);
  return f;
}

// ---- status ----

Result<hoststatus::Report> CurrentStatus(const ctx::Context& ctx, Command& c) {
  // The report comes from the watcher's snapshot if that will do, else from sampling now. The
  // snapshot path and the inbox notice are then added in both cases, as they depend on the caller
  // and not on the source.
  auto& f = c.Flags();
  const int samples = f.GetInt("samples").value_or(3);
  const nanoseconds interval = f.GetDuration("interval").value_or(seconds(1));
  const bool caches = f.GetBool("caches").value_or(false);
  const bool fresh = f.GetBool("fresh").value_or(false);
  const std::vector<std::string> paths_flag = f.GetStringArray("path").value_or(std::vector<std::string>{});
  const double min_free = f.GetFloat64("min-free-gb").value_or(25);
  auto paths = hoststatus::DefaultWatchPaths();
  const auto now = std::chrono::system_clock::now();
  const std::string cwd = Cwd();
  std::optional<hoststatus::Report> report;
  // The snapshot serves only when no flag asks for something it does not carry. The 25 here has to
  // match the default of --min-free-gb, or a plain call would never use the snapshot. --samples
  // and --interval are not part of the test, so they matter only once sampling takes place.
  if (paths.ok() && !fresh && !caches && paths_flag.empty() && min_free == 25) {
    report = hoststatus::ReadSnapshot(paths->StatusFile, hoststatus::kSnapshotMaxAge, now);
    // The watcher may have been started from another folder, so the space of the caller's own
    // volume is added to its report here.
    if (report && !cwd.empty()) hoststatus::AddCallerSpace(*report, cwd, min_free);
  }
  if (!report) {
    hoststatus::CollectOptions co;
    co.Samples = samples;
    co.Interval = interval;
    co.Paths = paths_flag;
    co.MinFreeGB = min_free;
    co.Caches = caches;
    co.TopIO = true;
    ZV_ASSIGN_OR_RETURN(hoststatus::Report sampled, hoststatus::Collect(ctx, co));
    report = std::move(sampled);
  }
  // Not knowing the watcher's paths does not fail the command: the sampled report stands, with the
  // cause added to its reasons, and the inbox is skipped.
  if (!paths.ok()) {
    report->Reasons.push_back(paths.error().Message());
    return std::move(*report);
  }
  report->SnapshotPath = paths->StatusFile;
  if (!cwd.empty()) {
    (void)hoststatus::PruneInbox(paths->InboxDir, now);
    // The inbox is looked up by worktree, so a folder outside of one gets no notice. Pruning comes
    // first, which keeps outdated notices from being read.
    std::string root = hoststatus::WorktreeRoot(cwd);
    if (!root.empty()) report->Inbox = hoststatus::ReadInbox(paths->InboxDir, root, now);
  }
  return std::move(*report);
}

Error RunStatus(Command& c, const std::vector<std::string>&) {
  Frame fr = NewFrame(c);
  auto& f = c.Flags();
  const int samples = f.GetInt("samples").value_or(3);
  const nanoseconds interval = f.GetDuration("interval").value_or(seconds(1));
  const double min_free = f.GetFloat64("min-free-gb").value_or(25);
  // Checked before any sampling, so a bad value costs no waiting and gives exit 2 rather than 1.
  if (Error bad = ValidateStatus(samples, interval, min_free)) return fr.Fail(2, bad);
  auto report = CurrentStatus(c.Context(), c);
  if (!report.ok()) return fr.Fail(1, report.error());
  // Written before the result is rendered: if the file cannot be written, the command ends with
  // exit 1 and prints no report. The document is wrapped the same way as in StatusVM::ToJSON, so
  // file and --json output carry the same envelope.
  const std::string cache = f.GetString("write-cache").value_or("");
  if (!cache.empty()) {
    json::Value doc = render::WrapJSON("host.status", hoststatus::ReportJSON(*report)).ToValue();
    if (Error err = fsutil::WriteFileAtomic(cache, json::Indented(doc), 0644)) {
      return fr.Fail(1, Errorf("write --write-cache {}: {}", cache, err));
    }
  }
  if (Error err = fr.R->Render(StatusVM(*report))) return err.WithExitCode(1);
  return {};
}

// ---- watch ----

Result<WatchResult> RunWatcher(Command& c, const hoststatus::Paths& paths, nanoseconds interval,
                               nanoseconds idle, bool notify) {
  // Runs the watcher in this process and returns only when Watch ends, so the result describes a
  // watcher that is already gone or one that was running before.
  hoststatus::WatchOptions o;
  o.Paths = paths;
  o.Interval = interval;
  o.IdleExit = idle;
  io::Writer& err = c.ErrOrStderr();
  // Log lines go to standard error, which leaves standard output to the final result. The writer
  // is captured by reference, which holds because Watch finishes within this call.
  o.Out = [&err](const std::string& line) { (void)err.Write(line); };
  // Declared outside the if because the options keep only its address, and it has to live until
  // Watch returns.
  hoststatus::Notifier notifier;
  if (notify) o.Notifier = &notifier;
  WatchResult w;
  w.SnapshotPath = paths.StatusFile;
  auto out = hoststatus::Watch(c.Context(), o);
  if (!out.ok()) {
    // Another watcher holding the place is a normal result, not an error, so the command still
    // exits 0 and names the pid that is running.
    if (errors::Is(out.error(), hoststatus::ErrWatcherRunning())) {
      w.State = "already-running";
      w.PID = hoststatus::RunningPID(paths);
      w.Detail = "stop it with `zv host watch --stop`";
      return w;
    }
    return Errorf("{}; check that {} is writable, then rerun `zv host watch`", out.error(), paths.Dir);
  }
  // The pid is this process's own, and the detail carries the reason Watch gave for stopping.
  w.State = "exited";
  w.PID = ::getpid();
  w.Detail = "reason: " + *out;
  return w;
}

// The snapshot file as a look finds it, none when it is not there.
std::optional<fsutil::FileInfo> SnapshotLook(const hoststatus::Paths& paths) {
  auto look = fsutil::LstatIfPresent(paths.StatusFile);
  // A look that fails counts the same as a missing file, so the caller simply keeps polling.
  return look.ok() ? *look : std::nullopt;
}

// Whether the snapshot was written since the look before: the watcher
// replaces it whole, so a new write is a new file or a new time.
bool SnapshotChanged(const std::optional<fsutil::FileInfo>& before,
                     const std::optional<fsutil::FileInfo>& now) {
  // No file now means nothing was written, and a file where there was none is new. Otherwise one
  // difference in identity, time or size is enough, so a replacement that passes for the same file
  // can still be told by the other two.
  if (!now) return false;
  if (!before) return true;
  return !fsutil::SameFile(*before, *now) || before->mtime != now->mtime || before->size != now->size;
}

Result<WatchResult> DetachWatcher(const hoststatus::Paths& paths, nanoseconds interval,
                                  nanoseconds idle, bool notify) {
  WatchResult w;
  w.SnapshotPath = paths.StatusFile;
  // Answers without starting anything when a watcher is on record, as a second one would only find
  // the first and leave.
  if (int64_t pid = hoststatus::RunningPID(paths); pid != 0) {
    w.State = "already-running";
    w.PID = pid;
    w.Detail = "stop it with `zv host watch --stop`";
    return w;
  }
  std::error_code ec;
  // On Linux this link leads to the running binary itself, so the child is the same program even
  // if zv was found through PATH or called by a relative name.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return Errorf("locate the zv binary: {}; run `zv host watch` in a separate terminal instead",
                  ec.message());
  }
  // The folder has to exist before the start, because SpawnDetached is given it below.
  if (Error err = fsutil::MkdirAll(paths.Dir, 0750)) {
    return Errorf("create {}: {}; set ZOLVANE_HOME to a writable directory", paths.Dir, err);
  }
  // Repeats this call's settings as plain flags. --detach is left out on purpose: with it the
  // child would start another child instead of watching.
  std::vector<std::string> args = {"host", "watch", "--interval", Dur(interval), "--idle-exit", Dur(idle)};
  if (notify) args.push_back("--notify");
  // A watcher stopped a moment ago leaves a snapshot that is still fresh:
  // only one written after this start, by a watcher whose pid is on record,
  // answers for the new child.
  const std::optional<fsutil::FileInfo> before = SnapshotLook(paths);
  if (Error err = autoupdate::SpawnDetached(exe.string(), args, env::Environ(), paths.Dir)) {
    return Errorf("start background watcher: {}; run `zv host watch` in a separate terminal instead", err);
  }
  // The child is never waited for (it is not ours to reap): the lock and
  // the snapshot say how it went.
  const auto deadline = std::chrono::steady_clock::now() + interval + seconds(15);
  bool seen_lock = false;
  while (std::chrono::steady_clock::now() < deadline) {
    const int64_t running = hoststatus::RunningPID(paths);
    // All three must hold: a pid to report, a snapshot written since the start, and one that
    // ReadSnapshot accepts as fresh. The pid alone would say only that a watcher exists, not that
    // it can sample and write.
    if (running > 0 && SnapshotChanged(before, SnapshotLook(paths)) &&
        hoststatus::ReadSnapshot(paths.StatusFile, hoststatus::kSnapshotMaxAge,
                                 std::chrono::system_clock::now())) {
      w.State = "started";
      w.PID = running;
      return w;
    }
    // Remembers that a watcher was on record at some point. Before that, a pid of 0 may only mean
    // that the child has not got that far yet.
    const int64_t pid = hoststatus::RunningPID(paths);
    if (pid != 0) seen_lock = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // A watcher that was seen and is now gone, with no fresh snapshot left behind, has given up,
    // so the wait ends early instead of running to the deadline.
    if (seen_lock && hoststatus::RunningPID(paths) == 0 && !hoststatus::ReadSnapshot(
            paths.StatusFile, hoststatus::kSnapshotMaxAge, std::chrono::system_clock::now())) {
      return Error::New(
          "background watcher exited at once; run `zv host watch` in the foreground to see why");
    }
  }
  // Reaching the deadline is not treated as a failure. The state is "running" instead of
  // "started", and the detail tells the user how to look again.
  w.State = "running";
  w.PID = hoststatus::RunningPID(paths);
  w.Detail = "started; first snapshot not written yet, check `zv host status --json` shortly";
  return w;
}

// The error text takes this value through Dur, but the help text of watch spells out 20 s by hand
// and has to be changed along with it.
constexpr seconds kStopWait{20};

Result<WatchResult> StopWatcher(const hoststatus::Paths& paths) {
  WatchResult w;
  w.SnapshotPath = paths.StatusFile;
  hoststatus::StopResult s = hoststatus::Stop(kStopWait, paths);
  w.PID = s.PID;
  // Having nothing to stop is a success with exit 0, so --stop can be repeated freely. The pid is
  // cleared so that the result names no process.
  if (errors::Is(s.Err, hoststatus::ErrNoWatcher())) {
    w.State = "not-running";
    w.PID = 0;
    return w;
  }
  if (s.Err) {
    // Without a pid there is no process to name, so the advice points to the pid file and the lock
    // file instead; with one, the message below can say exactly which process to end.
    if (s.PID <= 0) {
      return Errorf(
          "{}; rerun `zv host watch --stop` in {} once it has written {}; if it still fails, end "
          "the `zv host watch` process with your OS tools, or delete {} when none is running",
          s.Err, Dur(kStopWait), paths.PIDFile, paths.LockFile);
    }
    return Errorf("{}; end pid {} with your OS tools, then rerun `zv host watch --stop`", s.Err, s.PID);
  }
  w.State = "stopped";
  return w;
}

Error RunWatch(Command& c, const std::vector<std::string>&) {
  Frame fr = NewFrame(c);
  auto& f = c.Flags();
  const bool detach = f.GetBool("detach").value_or(false);
  const bool stop = f.GetBool("stop").value_or(false);
  const bool notify = f.GetBool("notify").value_or(false);
  const nanoseconds interval = f.GetDuration("interval").value_or(seconds(5));
  const nanoseconds idle = f.GetDuration("idle-exit").value_or(std::chrono::minutes(30));
  // Sees both mode flags and both durations at once, before paths are resolved or a process is
  // started or stopped.
  if (Error bad = ValidateWatch(detach, stop, interval, idle)) return fr.Fail(2, bad);
  auto paths = hoststatus::DefaultWatchPaths();
  if (!paths.ok()) {
    return fr.Fail(1, Errorf("{}; set ZOLVANE_HOME to a writable directory and rerun `zv host watch`",
                             paths.error()));
  }
  // Picks one of three modes that share a result type, so rendering and exit codes below are the
  // same for all of them. Stop is tested first and detach second; with neither, the watcher runs
  // in the foreground.
  Result<WatchResult> res = stop     ? StopWatcher(*paths)
                            : detach ? DetachWatcher(*paths, interval, idle, notify)
                                     : RunWatcher(c, *paths, interval, idle, notify);
  if (!res.ok()) return fr.Fail(1, res.error());
  if (Error err = fr.R->Render(WatchVM(*res))) return err.WithExitCode(1);
  return {};
}

// ---- gate ----

Error RunGate(Command& c, const std::vector<std::string>& args) {
  auto& f = c.Flags();
  io::Writer& err = c.ErrOrStderr();
  // Only attaches the exit code. Gate builds no renderer, so its errors are returned for the
  // caller to show.
  auto fail = [&](int code, const Error& e) { return e.WithExitCode(code); };
  const bool pause = f.GetBool("pause-on-hold").value_or(false);
  nanoseconds max_pause = f.GetDuration("max-pause").value_or(std::chrono::minutes(10));
  const nanoseconds max_wait = f.GetDuration("max-wait").value_or(std::chrono::minutes(30));
  const bool low = f.GetBool("low-priority").value_or(true);
  // The command line as quoted text, used to make the suggestions in the error messages complete
  // enough to run.
  const std::string quoted = hoststatus::QuoteArgv(args);
  // Without --pause-on-hold the limit is forced to zero, so a --max-pause given alone has no
  // effect and is not checked. With the flag, zero is refused, because it would ask for pausing
  // and allow no time for it.
  if (!pause) {
    max_pause = nanoseconds(0);
  } else if (max_pause <= nanoseconds(0)) {
    return fail(2, Errorf("--max-pause must be positive, got {}; retry with `zv host gate "
                          "--pause-on-hold --max-pause 10m -- {}`",
                          Dur(max_pause), quoted));
  }
  // Zero is allowed and means not to wait; only negative values are refused.
  if (max_wait < nanoseconds(0)) {
    return fail(2, Errorf("--max-wait must not be negative, got {}; retry with `zv host gate "
                          "--max-wait 30m -- {}`",
                          Dur(max_wait), quoted));
  }
  {
    // The block ends the wait's own context before the child is started; RunChild is given no
    // context at all.
    auto wait_ctx = ctx::WithCancel(c.Context());
    hoststatus::SleepFn sleep = [](const ctx::Context& x, nanoseconds d) { return x.SleepFor(d); };
    hoststatus::WaitForHost(wait_ctx.ctx, hoststatus::GateStatus, hoststatus::TakeOwnInbox, sleep,
                            [] { return std::chrono::system_clock::now(); }, err, max_wait);
    // Cancellation is the only outcome of the wait that is looked at. A wait that ran into
    // --max-wait goes on to the command, while an interrupted one ends with 5 and starts nothing.
    if (wait_ctx.ctx.Done()) {
      return fail(5, Errorf("interrupted while waiting; the command was not started. Rerun `zv host "
                            "gate -- {}`",
                            quoted));
    }
  }
  hoststatus::ChildOptions co;
  co.Args = args;
  co.LowPriority = low;
  co.MaxPause = max_pause;
  // The same status source as in the wait above, so starting and pausing are judged by the same
  // verdict.
  co.Pause.Status = hoststatus::GateStatus;
  co.Pause.Sleep = [](const ctx::Context& x, nanoseconds d) { return x.SleepFor(d); };
  co.Pause.Clock = [] { return std::chrono::system_clock::now(); };
  // An error here means that the command did not start, which gives 5; a command that ran and
  // failed comes back as a nonzero value instead. args[0] exists because the command requires at
  // least one argument.
  auto code = hoststatus::RunChild(co, err);
  if (!code.ok()) {
    return fail(5, Errorf("could not start {}: {}; check the command name and PATH, or run it with "
                          "`zv host gate -- <full path>`",
                          args[0], code.error()));
  }
  // Passes the child's status on unchanged: a test run that ends with 2 makes gate exit with 2 as
  // well. The box is suppressed because the failure is the child's own.
  if (*code != 0) {
    return Error::New(fmt::format("command exited with status {}", *code))
        .WithExitCode(*code)
        .WithSuppressBox();
  }
  return {};
}

// Shared by the three subcommands, which all declare the network as never used. An empty optional
// leaves that property undeclared, which is not the same as false.
help::AgentContract Contract(bool mutates, std::string risk, std::optional<bool> idem,
                             std::optional<bool> long_running, std::string framing,
                             std::vector<std::string> kinds) {
  help::AgentContract a;
  a.Mutates = mutates;
  a.RiskTier = std::move(risk);
  a.Idempotent = idem;
  a.Network = "never";
  a.LongRunning = long_running;
  a.OutputFraming = std::move(framing);
  a.OutputKinds = std::move(kinds);
  return a;
}

// The defaults given to the flags here are repeated as value_or fallbacks in RunStatus and
// CurrentStatus, and the 25 also in the snapshot test there, so a change has to be made in each
// place.
std::unique_ptr<Command> NewStatusCmd() {
  auto cmd = std::make_unique<Command>("status", "Sample CPU, memory, disk activity and free space into one verdict");
  cmd->Args = cmdtree::UsageError(cmdtree::NoArgs());
  cmd->Run = RunStatus;
  flags::RegisterUniversal(*cmd);
  auto& f = cmd->Flags();
  f.Int("samples", "", 3, "Number of sampling intervals (1-60)");
  f.Duration("interval", "", seconds(1), "Length of each sampling interval (100ms-1m)");
  f.Bool("caches", "", false, "Also report the size of known build and package caches");
  f.StringArray("path", "", {}, "Volume to watch for free space (repeatable; replaces the defaults)");
  f.Float64("min-free-gb", "", 25, "Free space in GB below which the verdict is clean");
  f.Bool("fresh", "", false, "Sample now even when the watcher's snapshot is fresh");
  f.String("write-cache", "", "", "Also write the JSON envelope atomically to this file");
  help::HelpSpec spec;
  // The thresholds and ages in this text are plain words, not taken from the constants of
  // hoststatus, so they have to follow when those change.
  spec.Details =
      "Samples the host --samples times, --interval apart, and reports the median CPU busy time, "
      "memory use, the busiest physical disk's active time, latency and throughput, and the free "
      "space of each watched volume, folded into one verdict: hold at disk active 90% or latency "
      "100 ms, CPU 95% or memory 95%; throttle at 70%, 50 ms, 85% and 88%; clean when a watched "
      "volume has less than --min-free-gb free. A metric that cannot be sampled is null with a "
      "reason, never guessed.\n\n"
      "The watched volumes are the working directory's, the home's, the temp directory's and "
      "the root's; --path replaces them. A watcher snapshot (snapshot_path, <Zolvane "
      "home>/host/status.json) under 15 s old is returned at once with source watcher, unless "
      "--fresh, --caches, --path or --min-free-gb asks for something it does not carry; "
      "otherwise the command samples (source sampled).\n\n"
      "top_io lists the five processes moving the most storage I/O, with their worktree and "
      "agent runtime; io_scope says what the rates count. inbox is the watcher's notice for the "
      "current worktree, shown without being consumed. --write-cache also writes the envelope "
      "to a file of your choice.";
  spec.Effects =
      "Read-only. Reads the kernel's counters, the process table, free space, and the watcher "
      "snapshot and inbox when present; never reaches the network. Removes only inbox entries "
      "older than 10 minutes; --caches walks the build and package caches without following "
      "links. Apart from that pruning, the only write is the optional --write-cache file, "
      "replaced atomically.";
  spec.Examples = {"zv host status", "zv host status --json",
                   "zv host status --caches --samples 5 --interval 500ms --min-free-gb 50",
                   "zv host status --json --write-cache /tmp/zolvane-host-status.json"};
  spec.ExitCodes = std::vector<help::ExitCode>{
      {0, "success; read the verdict from the output (every verdict exits 0)"},
      {1, "command failure, including an unwritable --write-cache file"},
      {2, "invalid flags or arguments"}};
  spec.Agent = Contract(false, "read-only", std::nullopt, std::nullopt, "json-envelope", {"host.status"});
  help::ConfigureHelp(cmd.get(), std::move(spec));
  return cmd;
}

// The interval and idle defaults appear again in RunWatch as fallbacks, and the ranges named in
// the help are enforced by ValidateWatch, not by the flags.
std::unique_ptr<Command> NewWatchCmd() {
  auto cmd = std::make_unique<Command>("watch", "Keep one machine-wide watcher writing the host status snapshot");
  cmd->Args = cmdtree::UsageError(cmdtree::NoArgs());
  cmd->Run = RunWatch;
  flags::RegisterUniversal(*cmd);
  auto& f = cmd->Flags();
  f.Duration("interval", "", seconds(5), "Time between snapshots (1s-5m)");
  f.Duration("idle-exit", "", std::chrono::minutes(30),
             "Exit after this long with no agent runtime process alive (at least 1m)");
  f.Bool("detach", "", false, "Start the watcher in the background and return");
  f.Bool("stop", "", false, "Stop the running watcher");
  f.Bool("notify", "", false, "Show a desktop notification when the host enters or leaves hold or clean");
  help::HelpSpec spec;
  spec.Details =
      "One watcher per machine (per Zolvane home). Every --interval it samples the host over "
      "one interval, including the top five I/O processes with their worktree and agent "
      "runtime, and atomically replaces <Zolvane home>/host/status.json with the same envelope "
      "`zv host status --json` prints. For throttle, hold or clean it leaves a notice in <Zolvane "
      "home>/host/inbox/<worktree-hash>.json for each worktree whose processes are in top_io, "
      "rewritten only when severity rises or after 5 minutes; notices older than 10 minutes are "
      "removed. Zolvane home is ZOLVANE_HOME or ~/.zolvane.\n\n"
      "A second watcher is a no-op that reports the running pid. --detach starts the watcher in "
      "the background, detached from the terminal, and returns once its first snapshot is "
      "written. --stop asks the running watcher to exit and waits; only if it does not exit in "
      "20 s is its process ended. The watcher exits by itself after --idle-exit with no agent "
      "runtime process alive (Claude Code, Codex, OpenCode, Pi, Cursor, or node, bun or deno "
      "running one).\n\n"
      "--notify shows a desktop notification (notify-send) when the verdict enters hold or "
      "clean, repeated at most every 5 minutes while it lasts, and when it recovers; a failure "
      "is logged once and never stops the watcher.";
  spec.Effects =
      "Writes only its own files under <Zolvane home>/host: watch.lock, watch.pid, watch.stop, "
      "status.json and inbox/*.json. Reads OS counters and the process table; never reaches the "
      "network. --stop may end the recorded watcher process if it ignores the stop request.";
  spec.Examples = {"zv host watch --detach", "zv host watch --stop", "zv host watch --detach --notify",
                   "zv host watch --interval 10s --idle-exit 1h"};
  spec.ExitCodes = std::vector<help::ExitCode>{
      {0, "the watcher ran, started, was already running, stopped, or was not running"},
      {1, "the watcher could not start, write its files, or stop"},
      {2, "invalid flags or arguments"}};
  // Declared idempotent, in line with the handlers: starting a watcher that runs and stopping one
  // that does not are both successes.
  spec.Agent = Contract(true, "reversible", true, true, "json-envelope", {"host.watch"});
  help::ConfigureHelp(cmd.get(), std::move(spec));
  return cmd;
}

std::unique_ptr<Command> NewGateCmd() {
  auto cmd = std::make_unique<Command>("gate [flags] -- <cmd> [args...]",
                                       "Wait out a saturated host, then run a heavy command at low priority");
  // The minimum of one argument is what lets RunGate use args[0] without a check of its own.
  cmd->Args = cmdtree::UsageError(cmdtree::MinimumNArgs(1));
  cmd->Run = RunGate;
  flags::RegisterUniversal(*cmd);
  auto& f = cmd->Flags();
  // Flag parsing stops at the first argument that is not a flag, so the command's own flags reach
  // it untouched: in `zv host gate go test -v` the -v belongs to go.
  f.SetInterspersed(false);
  f.Duration("max-wait", "", std::chrono::minutes(30),
             "Longest time to wait for the host before running anyway (0 runs at once)");
  f.Bool("pause-on-hold", "", false, "Pause the running command while the host stays on hold");
  f.Duration("max-pause", "", std::chrono::minutes(10), "Longest single pause with --pause-on-hold");
  f.Bool("low-priority", "", true, "Run the command at low CPU and I/O priority");
  help::HelpSpec spec;
  spec.Details =
      "Reads the watcher's snapshot when it is under 15 s old and samples the host for 3 "
      "seconds otherwise. While the verdict is hold or clean it waits 15 s, 30 s, then 60 s at a "
      "time, one standard-error line per wait; throttle, go and unknown never block. --max-wait "
      "0 skips the check; after --max-wait the command runs anyway with a warning. The current "
      "worktree's inbox notice is printed once and deleted.\n\n"
      "The command is started directly, never through a shell, at low priority (nice 10 and the "
      "idle I/O class; disable with --low-priority=false). Ctrl-C, SIGTERM and SIGHUP are "
      "forwarded to it.\n\n"
      "With --pause-on-hold, two checks 30 s apart that both read hold pause the command and "
      "everything it started (SIGSTOP); it resumes when the hold ends, after --max-pause, or "
      "before a signal is forwarded or the gate exits. After a pause that reached --max-pause no "
      "new pause begins for the same length of time. A test with timeouts may count paused "
      "time.";
  spec.Effects =
      "Runs the given command, which may change anything that command changes. Reads host "
      "status and deletes the current worktree's inbox notice; never reaches the network itself.";
  spec.Examples = {"zv host gate -- go test ./...", "zv host gate --max-wait 10m -- pnpm build",
                   "zv host gate --max-wait 0 -- make lint", "zv host gate --pause-on-hold -- pnpm install"};
  spec.ExitCodes = std::vector<help::ExitCode>{
      {0, "the command exited 0; any other status it exits with is passed on (128 plus the signal "
          "number if a signal ended it)"},
      {2, "invalid flags or no command after --"},
      {5, "the command could not be started, or the wait was interrupted before it started"}};
  // The risk tier is left empty, since what changes depends on the command that is given, and no
  // output kinds are listed for the same reason.
  spec.Agent = Contract(true, "", std::nullopt, true, "text", {});
  help::ConfigureHelp(cmd.get(), std::move(spec));
  return cmd;
}

}  // namespace

// The parent has no Run of its own; it groups the subcommands and carries the help that explains
// how they are used together.
std::unique_ptr<Command> NewCmd() {
  auto cmd = std::make_unique<Command>("host", "Inspect host pressure before starting parallel work");
  flags::RegisterUniversal(*cmd);
  cmd->AddCommand(NewStatusCmd());
  cmd->AddCommand(NewWatchCmd());
  cmd->AddCommand(NewGateCmd());
  help::HelpSpec spec;
  spec.Details =
      "Reports CPU, memory, physical disk activity, free space and the processes moving the most "
      "I/O, folded into one verdict: go, throttle, hold, clean or unknown. Check status before "
      "fanning out parallel work, keep one watcher running so every check is instant, and run "
      "heavy commands through gate.";
  spec.Examples = {"zv host status --json", "zv host watch --detach", "zv host gate -- go test ./..."};
  help::ConfigureHelp(cmd.get(), std::move(spec));
  return cmd;
}

}  // namespace zv::hostcmd
