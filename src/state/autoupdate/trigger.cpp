/*
 * Decides before a command whether to start a detached update runner, and starts it. MaybeRun asks
 * ShouldTrigger, then RunTriggerSteps loads the schedule and state, prints a pending summary,
 * checks whether a pass is due, claims it and spawns the runner. Several processes share the state
 * file, so the copy loaded first serves as a hint: each change is decided again on the fresh state
 * inside WithStateLock, whose callback returns true just where it changed something. Errors travel
 * up to MaybeRun, which turns them into debug records.
 */
#include "state/autoupdate/trigger.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <mutex>
#include <set>

#include "base/io/writer.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/procx/liveness.h"
#include "state/autoupdate/due.h"
#include "state/autoupdate/idle.h"
#include "state/autoupdate/runlock.h"
#include "state/autoupdate/schedule.h"
#include "state/autoupdate/state.h"
#include "state/autoupdate/summary.h"

namespace zv::autoupdate {
namespace {

// A given lookup function replaces the process environment entirely: a name it does not know is
// not looked up a second time.
std::optional<std::string> Lookup(const Getenv& env, const std::string& name) {
  if (env) return env(name);
  return env::Lookup(name);
}

// " TRUE " and "1" count, while "yes", an empty value and an unset name do not.
bool Truthy(const Getenv& env, const std::string& name) {
  std::optional<std::string> v = Lookup(env, name);
  if (!v) return false;
  const std::string t = strutil::ToLower(strutil::TrimSpace(*v));
  return t == "1" || t == "true";
}

// Both statics are built at first use, so a record logged during static initialization still finds
// them ready. Sink() may be touched only while this mutex is held.
std::mutex& SinkMutex() {
  static std::mutex m;
  return m;
}
DebugSink& Sink() {
  static DebugSink sink;
  return sink;
}

std::string ConfigPath(const Paths& paths) { return pathx::Join({paths.Home, "config.yaml"}); }

// The lock steps are not cancelled with the command that runs them.
const ctx::Context& Background() {
  static const ctx::Context c = ctx::Context::Background();
  return c;
}

// Prints the pending summary once across every process: acknowledged under
// the state lock first, and printed only by the process that acknowledged.
Error PrintAndAcknowledge(io::Writer& sink, const Paths& paths, const State& loaded) {
  bool mine = false;
  Error e = WithStateLock(Background(), paths, [&](State& fresh) -> Result<bool> {
    // Between loading and locking, another process may have acknowledged this summary or a newer
    // pass may have replaced it. In either case nothing is printed here, and a newer summary stays
    // pending for a later command.
    if (fresh.Acknowledged || fresh.Summary != loaded.Summary ||
        fresh.LastAttempt != loaded.LastAttempt)
      return false;
    fresh.Acknowledged = true;
    mine = true;
    return true;
  });
  if (e) return e;
  if (!mine) return {};
  // Written after the lock is released, so a slow terminal does not hold up other processes. If
  // the write fails the summary stays acknowledged: it is shown at most once.
  if (Error w = sink.Write(SingleLine(loaded.Summary) + "\n")) return Errorf("print summary: {}", w);
  return {};
}

// Commands started together read the clock before they queue for the state
// lock, so the one that claims first may have read it later: a claim this
// little ahead of our own time is a fellow start, not a clock set back.
constexpr std::chrono::minutes kConcurrentClaimSlack{1};

// Claims the pass when it is still due under the state lock: of several
// commands started together only the first finds it due.
Result<bool> ClaimSpawn(Time now, const Paths& paths) {
  bool claimed = false;
  Error e = WithStateLock(Background(), paths, [&](State& fresh) -> Result<bool> {
    // Read again under the lock, because the configuration may have changed since the caller
    // looked at it.
    ParsedSchedule schedule = LoadSchedule(ConfigPath(paths));
    if (schedule.Err) return schedule.Err;
    if (!Due(schedule.Value, now, fresh, paths, procx::ProcessAlive).Due) return false;
    // Say A reads the clock at 10:00:00.1 and B at 10:00:00.3, but B gets the lock first. A then
    // finds a claim 0.2 seconds ahead of its own time and steps back. A claim a full minute or
    // more ahead does not stop A here.
    if (fresh.SpawnedAt > now && fresh.SpawnedAt - now < kConcurrentClaimSlack) return false;
    fresh.SpawnedAt = now;
    claimed = true;
    return true;
  });
  // An error wins over the flag, so no runner starts on a claim whose locked step failed.
  if (e) return e;
  return claimed;
}

// Expects paths.Home to be absolute, as RunTriggerSteps makes it, so the runner finds the same
// home whatever its working directory. Environ set to an empty list differs from Environ unset:
// the first inherits nothing, the second takes this process's environment.
Error SpawnRunner(const TriggerOptions& opts, const Paths& paths) {
  const int64_t parent = opts.ParentPID >= 1 ? opts.ParentPID : static_cast<int64_t>(::getpid());
  std::vector<std::string> environ =
      WithoutGitEnv(opts.Environ ? *opts.Environ : env::Environ());
  // Last, so they win over inherited values of the same names.
  environ.push_back("ZV_AUTO_UPDATE_CHILD=1");
  environ.push_back("ZOLVANE_HOME=" + paths.Home);
  const SpawnFunc& spawn = opts.Spawn ? opts.Spawn : SpawnFunc(SpawnDetached);
  return spawn(opts.Input.ProgramPath, {"auto-update-run", "--parent-pid", std::to_string(parent)},
               environ, paths.Home);
}

// A start the caller's job refuses is recorded as a deferred pass, which
// backs off and tells the user once.
Error RecordSpawnDeferral(Time now, const Paths& paths) {
  return WithStateLock(Background(), paths, [&](State& fresh) -> Result<bool> {
    ParsedSchedule schedule = LoadSchedule(ConfigPath(paths));
    if (schedule.Err) return schedule.Err;
    const auto interval = Interval(schedule.Value);
    // The schedule may have been switched off since the claim; then no deferral is recorded.
    if (interval <= std::chrono::nanoseconds::zero()) return false;
    // Both values must be taken before ApplyOutcome below, which is handed the new result and
    // reason for the same state.
    const bool repeated = fresh.Result == "deferred" && fresh.Reason == "spawn_in_job";
    const bool acknowledged = fresh.Acknowledged;
    fresh.Schedule = schedule.Value;
    fresh.LastAttempt = now;
    fresh.Global = "deferred";
    fresh.FromVersion.clear();
    fresh.ToVersion.clear();
    ApplyOutcome(fresh, "deferred", "spawn_in_job", "", interval, now);
    // Summarized from a state that holds nothing but result and reason, so project results left
    // from an earlier pass stay out of the line. With "deferred" and "spawn_in_job" it starts "[!]
    // zv auto-update deferred (spawn_in_job)".
    State only;
    only.Result = fresh.Result;
    only.Reason = fresh.Reason;
    fresh.Summary = Summarize(only);
    // A repeated refusal keeps the earlier acknowledgement, so the user is not told again on each
    // attempt.
    if (repeated) fresh.Acknowledged = acknowledged;
    return true;
  });
}

// A relative home is resolved against the current directory: "data" in /srv becomes /srv/data.
Result<std::string> AbsoluteHome(const std::string& home) {
  if (pathx::IsAbs(home)) return pathx::Clean(home);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr)
    return Error::New("auto-update: resolve Zolvane home: cannot read the working directory");
  return pathx::Join({buf, home});
}

}  // namespace

void LogDebug(const std::string& message, const std::string& key, const std::string& value) {
  // The sink is copied under the lock and called outside it, so a sink may itself call LogDebug or
  // SetDebugSink without deadlock.
  DebugSink sink;
  {
    std::lock_guard<std::mutex> lock(SinkMutex());
    sink = Sink();
  }
  if (sink) sink({message, key, value});
}

// A LogDebug call that has already copied the old sink may still run it after this returns, so
// what the old sink refers to must live long enough.
DebugSink SetDebugSink(DebugSink sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  DebugSink previous = std::move(Sink());
  Sink() = std::move(sink);
  return previous;
}

Error RunTriggerSteps(const TriggerOptions& opts) {
  auto resolved = ResolvePaths(opts.Home);
  if (!resolved.ok()) return resolved.error();
  auto home = AbsoluteHome(resolved->Home);
  if (!home.ok()) return home.error();
  const Paths paths = PathsFor(*home);

  ParsedSchedule schedule = LoadSchedule(ConfigPath(paths));
  if (schedule.Err) return schedule.Err;
  // An interval of zero or less turns the trigger off before the state is read, so a pending
  // summary is not printed either.
  if (Interval(schedule.Value) <= std::chrono::nanoseconds::zero()) return {};

  State state;
  if (auto loaded = LoadState(paths.StateFile); loaded.ok()) {
    state = std::move(*loaded);
  } else if (!errors::Is(loaded.error(), ErrMalformedState())) {
    return loaded.error();
  }
  const Time now = opts.Now != Time{} ? opts.Now : std::chrono::system_clock::now();

  // Comes before the due check, so the summary appears even when no pass is due. A quiet command,
  // or one without a terminal, leaves it pending for a later one.
  if (opts.StderrTTY && !opts.Input.Quiet && opts.Stderr != nullptr && !state.Summary.empty() &&
      !state.Acknowledged) {
    if (Error e = PrintAndAcknowledge(*opts.Stderr, paths, state))
      LogDebug("auto-update: summary not acknowledged", "error", e.Message());
  }

  // A check without the lock that spares commands with nothing due from queueing for it;
  // ClaimSpawn repeats it on the fresh state.
  if (!Due(schedule.Value, now, state, paths, procx::ProcessAlive).Due) return {};
  auto claimed = ClaimSpawn(now, paths);
  if (!claimed.ok()) return claimed.error();
  if (!*claimed) return {};
  // A failed start keeps the claim: no command retries within the grace.
  Error spawned = SpawnRunner(opts, paths);
  // Success and ordinary failures return here; a refusal by the caller's job is the one case
  // recorded as a deferral.
  if (!spawned || !errors::Is(spawned, ErrCallerJob())) return spawned;
  if (Error recorded = RecordSpawnDeferral(now, paths))
    return Error::Wrapping(spawned.Message() + "\n" + recorded.Message(), {spawned, recorded});
  // The refusal is returned even when it was recorded, so MaybeRun still logs it.
  return spawned;
}

void MaybeRun(const TriggerOptions& opts) {
  // Runs ahead of the user's command, so an exception that got out here would keep that command
  // from running.
  try {
    if (!ShouldTrigger(opts.Input)) return;
    if (Error e = RunTriggerSteps(opts)) LogDebug("auto-update: trigger skipped", "error", e.Message());
  } catch (const std::exception& ex) {
    LogDebug("auto-update: trigger recovered from panic", "panic", ex.what());
  } catch (...) {
    LogDebug("auto-update: trigger recovered from panic", "panic", "unknown fault");
  }
}

bool Disabled(const Getenv& env) { return Truthy(env, "ZV_NO_AUTO_UPDATE"); }
bool InCI(const Getenv& env) { return Truthy(env, "CI"); }

bool ShouldTrigger(const TriggerInput& in) {
  if (Disabled(in.Env) || InCI(in.Env)) return false;
  std::optional<std::string> child = Lookup(in.Env, "ZV_AUTO_UPDATE_CHILD");
  // Stricter than the switches above: "true" does not count. SpawnRunner sets exactly "1", which
  // keeps commands run by the runner from starting another one.
  if (child && strutil::TrimSpace(*child) == "1") return false;
  if (in.JSON) return false;
  // Words[0] is the program itself, so a bare zv skips these lists and goes straight to the name
  // check.
  if (in.Words.size() > 1) {
    static const std::set<std::string, std::less<>> kSkipped = {"update",
                                                                "self-update",
                                                                "self-update-handoff",
                                                                "auto-update-run",
                                                                "setup",
                                                                "onboard",
                                                                "kit",
                                                                "init",
                                                                "migrate",
                                                                "backups",
                                                                "recover",
                                                                "rollback",
                                                                "gui",
                                                                "uninstall",
                                                                "completion",
                                                                "__complete",
                                                                "__completeNoDesc",
                                                                "help",
                                                                "describe",
                                                                "secrets",
                                                                "codex-agent-runtime",
                                                                "render"};
    const std::string& first = in.Words[1];
    if (kSkipped.count(first) != 0 || strutil::HasPrefix(first, "bootstrap")) return false;
    // Just these three subcommands are held back; a plain "zv skills" still triggers.
    if (first == "skills" && in.Words.size() > 2) {
      const std::string& second = in.Words[2];
      if (second == "mcp" || second == "improve" || second == "evolution") return false;
    }
  }
  // SpawnRunner launches this same path, so a program that embeds this code under another name
  // must not get through. "/opt/ZV.exe" is compared as "zv.exe".
  const std::string base = strutil::ToLower(pathx::Base(in.ProgramPath));
  return base == "zv" || base == "zv.exe";
}

}  // namespace zv::autoupdate
