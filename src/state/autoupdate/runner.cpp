#include "state/autoupdate/runner.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "state/autoupdate/due.h"
#include "state/autoupdate/idle.h"
#include "state/autoupdate/runlock.h"
#include "state/autoupdate/schedule.h"

namespace zv::autoupdate {

namespace {

constexpr auto kHeartbeatMaxAge = std::chrono::hours(6);
constexpr int kStateLockAttempts = 8;
constexpr auto kRecordLimit = std::chrono::seconds(10);

const std::vector<std::string> kGlobalArgv = {"update", "--global", "-y", "--no-interactive",
                                              "-q"};
const std::vector<std::string> kSelfUpdateArgv = {"self-update", "--yes", "--no-interactive",
                                                  "-q"};

// The run log as a writer; the file is closed with the runner's run.
class FileLog : public io::Writer {
 public:
  explicit FileLog(fsutil::File f) : f_(std::move(f)) {}
  Error Write(std::string_view s) override { return f_.Write(s); }
  int Fd() const override { return f_.fd(); }

 private:
  fsutil::File f_;
};

Result<std::unique_ptr<FileLog>> OpenRunLog(const std::string& path) {
  if (Error e = fsutil::MkdirAll(pathx::Dir(path), 0700))
    return Errorf("auto-update: create log dir: {}", e);
  auto f = fsutil::OpenWriteTruncate(path, 0600);
  if (!f.ok()) return Errorf("auto-update: open log: {}", f.error());
  return std::make_unique<FileLog>(std::move(*f));
}

Error RemoveStateFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  const int code = errno;
  return Errorf("remove state: {}", fsutil::NewPathError("remove", path, fsutil::Errno(code)));
}

}  // namespace

std::vector<ProjectResult> PendingAll(const std::vector<std::string>& dirs,
                                      const std::string& reason) {
  std::vector<ProjectResult> out;
  out.reserve(dirs.size());
  for (const std::string& d : dirs) out.push_back({d, "pending", reason});
  return out;
}

std::vector<std::string> PendingDirs(const std::vector<ProjectResult>& projects) {
  std::vector<std::string> out;
  for (const ProjectResult& p : projects)
    if (p.Outcome == "pending") out.push_back(p.Dir);
  return out;
}

std::string ScheduleOf(const config::Config& cfg) {
  ParsedSchedule s = ParseSchedule(cfg.AutoUpdate.Schedule);
  return s.Err ? "off" : s.Value;
}

bool WaitForExit(const ctx::Context& ctx, int64_t pid, std::chrono::nanoseconds limit,
                 std::chrono::nanoseconds poll, const std::function<bool(int64_t)>& alive) {
  if (pid <= 0 || !alive(pid)) return true;
  const auto deadline = ctx::Clock::now() + limit;
  while (true) {
    const auto now = ctx::Clock::now();
    if (now >= deadline) return !alive(pid);
    const auto step = std::min<std::chrono::nanoseconds>(poll, deadline - now);
    if (ctx.SleepFor(step)) return false;
    if (ctx::Clock::now() < deadline && !alive(pid)) return true;
  }
}

Runner::Runner(Deps deps, RunnerOptions opts)
    : deps_(std::move(deps)), opts_(std::move(opts)), log_(&io::Discard()) {}

void Runner::Logf(const std::string& line) {
  const Time now = std::chrono::floor<std::chrono::seconds>(deps_.Now());
  (void)log_->Write(fmt::format("{} {}\n", timefmt::FormatRFC3339NanoUTC(now), line));
}

Result<config::Config> Runner::LoadConfig() {
  auto path = config::ConfigPathForZolvaneHome(opts_.Paths.Home);
  if (!path.ok()) return path.error();
  return config::LoadConfig(*path);
}

void Runner::PruneHeartbeats() {
  auto pruned =
      PruneStaleHeartbeats(opts_.Paths.HeartbeatsDir, deps_.Now(), kHeartbeatMaxAge);
  if (!pruned.ok()) Logf(fmt::format("prune stale session heartbeats: {}", pruned.error().Message()));
}

Error Runner::RetryStateLock(const std::function<Error()>& step) {
  Error last;
  for (int i = 0; i < kStateLockAttempts; ++i) {
    last = step();
    if (!errors::Is(last, ErrStateBusy())) return last;
  }
  return last;
}

Runner::Claim Runner::ClaimRun(const ctx::Context& ctx) {
  Claim c;
  Error inner;
  Error e = WithStateLock(
      ctx, opts_.Paths, [&](State& st) -> Result<bool> {
        inner = {};
        c.Claimed = false;
        const Time now = deps_.Now();
        auto cfg = LoadConfig();
        if (!cfg.ok()) {
          ParsedSchedule own = ParseSchedule(st.Schedule);
          c.Schedule = own.Err ? "" : own.Value;
          st.RunStartedAt = {};
          st.RunnerPID = 0;
          st.LastAttempt = now;
          st.FromVersion = opts_.Version;
          st.ToVersion.clear();
          st.Global.clear();
          st.Projects.clear();
          st.PendingProjects.clear();
          ApplyOutcome(st, "failed", "config_invalid", "",
                                   Interval(c.Schedule), now);
          inner = Errorf("read config: {}", cfg.error());
          return true;
        }
        c.Schedule = ScheduleOf(*cfg);
        channel_ = cfg->Updates.Channel;
        if (Interval(c.Schedule) <= std::chrono::nanoseconds::zero()) {
          inner = RemoveStateFile(opts_.Paths.StateFile);
          return false;
        }
        if (!DueForRunner(c.Schedule, now, st).Due) return false;
        st.Schedule = c.Schedule;
        st.RunStartedAt = now;
        st.RunnerPID = static_cast<int64_t>(::getpid());
        st.LastAttempt = now;
        st.FromVersion = opts_.Version;
        c.Claimed = true;
        return true;
      });
  c.Err = e ? e : inner;
  if (c.Err && !inner) c.Claimed = false;
  return c;
}

Error Runner::Run(const ctx::Context& ctx) {
  auto lock = AcquireRunLock(ctx, opts_.Paths);
  if (!lock.ok()) {
    if (errors::Is(lock.error(), ErrRunLockHeld())) return {};
    return lock.error();
  }
  struct Held {
    Release Unlock;
    ~Held() {
      if (Unlock) Unlock();
    }
  } held{*lock};

  probed_ = false;
  probe_ = {};
  probe_err_ = {};
  ctx::Cancellable budget = ctx::WithTimeout(ctx, opts_.RunBudget);
  struct CancelOnExit {
    std::function<void()> cancel;
    ~CancelOnExit() { cancel(); }
  } cancel_budget{budget.cancel};

  Claim claim;
  Error claim_err = RetryStateLock([&] {
    claim = ClaimRun(budget.ctx);
    return claim.Err;
  });
  if (errors::Is(claim_err, ErrStateBusy())) return claim_err;
  if (!claim_err && !claim.Claimed) return {};

  auto log = OpenRunLog(opts_.Paths.LogFile);
  if (!log.ok()) {
    if (!claim_err) return log.error();
    return Error::Wrapping(claim_err.Message() + "\n" + log.error().Message(),
                           {claim_err, log.error()});
  }
  std::unique_ptr<FileLog> file = std::move(*log);
  io::Writer* before = log_;
  log_ = file.get();
  struct RestoreLog {
    Runner* r;
    io::Writer* w;
    ~RestoreLog() { r->SetLog(w); }
  } restore{this, before};

  if (claim_err) {
    Logf(fmt::format("cannot start: {}", claim_err.Message()));
    return claim_err;
  }
  Logf(fmt::format("run started, zv {}", opts_.Version));
  if (opts_.ParentPID > 0 && !deps_.WaitParent(budget.ctx, opts_.ParentPID)) {
    Logf(fmt::format("parent process {} still running after {}; continuing", opts_.ParentPID,
                     timefmt::FormatDuration(kParentWaitLimit)));
  }
  PruneHeartbeats();
  PassResult result = Execute(budget.ctx, ctx);
  result.ToVersion = InstalledVersion(ctx);
  if (Error e = Finalize(ctx, claim.Schedule, result)) {
    Logf(fmt::format("cannot record result: {}", e.Message()));
    return e;
  }
  PruneHeartbeats();
  return {};
}

std::string Runner::PreGate(const ctx::Context& budget) {
  if (deps_.RollbackJournal) {
    auto journal = deps_.RollbackJournal();
    if (!journal.ok()) {
      Logf(fmt::format("read the rollback journal: {}", journal.error().Message()));
      return "rollback_state_unreadable";
    }
    if (*journal) return "rollback_hold";
  }
  auto pending = deps_.ReplacementPending(opts_.Paths.Home, opts_.Executable);
  if (!pending.ok()) {
    Logf(fmt::format("inspect Windows CLI replacement: {}", pending.error().Message()));
  } else if (*pending) {
    return "hard_gate";
  }
  if (deps_.LifecycleBusy(budget, opts_.Paths.Home)) return "lifecycle_busy";
  return "";
}

PassResult Runner::Execute(const ctx::Context& budget, const ctx::Context& run) {
  PassResult r;
  const std::vector<std::string> projects = OptedInProjects();
  const auto deferAll = [&](const std::string& reason) {
    r.Result = "deferred";
    r.Reason = reason;
    r.Detail.clear();
    r.Global = "deferred";
    r.Projects = PendingAll(projects, reason);
    return r;
  };
  if (std::string gate = PreGate(budget); !gate.empty()) {
    Logf(fmt::format("deferred before the global step: {}", gate));
    return deferAll(gate);
  }

  std::string fail_reason, fail_detail;
  StepResult global = RunStep(run, kGlobalArgv);
  if (global.Outcome == "deferred") return deferAll(global.Reason);
  if (global.Outcome == "updated" || global.Outcome == "nothing_to_refresh") {
    r.Global = global.Outcome;
  } else {
    r.Global = "failed";
    fail_reason = global.Reason;
    fail_detail = global.Detail;
    if (global.Reason != "update_failed") {
      Logf(fmt::format("stopping: the global step ended with {}", global.Reason));
      r.Result = "failed";
      r.Reason = fail_reason;
      r.Detail = fail_detail;
      r.Projects = PendingAll(projects, "global_failed");
      return r;
    }
  }

  Screened screened = ScreenProjects(budget, projects);
  r.Projects = std::move(screened.Projects);

  if (r.Global == "nothing_to_refresh" && screened.Eligible.empty() && !budget.Done()) {
    StepResult self = RunStep(run, kSelfUpdateArgv);
    if (self.Outcome == "updated") {
      const std::string installed = InstalledVersion(run);
      if (!installed.empty() && installed != opts_.Version) r.Global = "updated";
    } else if (self.Outcome == "deferred") {
      r.Result = "deferred";
      r.Reason = self.Reason;
      r.Detail.clear();
      r.Global = "deferred";
      return r;
    } else if (self.Outcome == "nothing_to_refresh") {
      r.Global = "failed";
      fail_reason = "unexpected_exit";
      fail_detail.clear();
    } else {
      r.Global = "failed";
      fail_reason = self.Reason;
      fail_detail = self.Detail;
    }
  }

  std::string stop = RunProjects(budget, run, r.Projects, screened.Eligible);
  if (stop.empty()) stop = CutShort(budget, run, r.Global, r.Projects);

  if (!stop.empty()) {
    r.Result = "deferred";
    r.Reason = stop;
    r.Detail.clear();
  } else if (r.Global == "failed") {
    r.Result = "failed";
    r.Reason = fail_reason;
    r.Detail = fail_detail;
  } else {
    bool partial = false;
    for (const ProjectResult& p : r.Projects)
      partial = partial || p.Outcome == "pending" || p.Outcome == "failed";
    r.Result = partial ? "partial" : "success";
    r.Reason.clear();
    r.Detail.clear();
  }
  return r;
}

Error Runner::Finalize(const ctx::Context& ctx, const std::string& claimed_schedule,
                       const PassResult& result) {
  ctx::Cancellable rec = ctx::WithTimeout(ctx::WithoutCancel(ctx), kRecordLimit);
  struct CancelOnExit {
    std::function<void()> cancel;
    ~CancelOnExit() { cancel(); }
  } cancel_rec{rec.cancel};
  std::string summary;
  bool saved = false;
  Error err = RetryStateLock([&]() -> Error {
    Error inner;
    saved = false;
    Error e = WithStateLock(
        rec.ctx, opts_.Paths, [&](State& st) -> Result<bool> {
          inner = {};
          std::string schedule = claimed_schedule;
          auto cfg = LoadConfig();
          if (!cfg.ok()) {
            Logf(fmt::format("reload config: {}", cfg.error().Message()));
          } else {
            schedule = ScheduleOf(*cfg);
          }
          if (Interval(schedule) <= std::chrono::nanoseconds::zero()) {
            Logf("schedule is off; removing the auto-update state");
            inner = RemoveStateFile(opts_.Paths.StateFile);
            return false;
          }
          st.Schedule = schedule;
          st.RunStartedAt = {};
          st.RunnerPID = 0;
          st.FromVersion = opts_.Version;
          st.ToVersion = result.ToVersion;
          st.Global = result.Global;
          st.Projects = result.Projects;
          st.PendingProjects = PendingDirs(result.Projects);
          const Time now = deps_.Now();
          ApplyOutcome(st, result.Result, result.Reason, result.Detail,
                                   Interval(schedule), now);
          summary = st.Summary;
          saved = true;
          return true;
        });
    return e ? e : inner;
  });
  if (!err && saved) Logf(fmt::format("finished: {}", summary));
  return err;
}

}  // namespace zv::autoupdate
