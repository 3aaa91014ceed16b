/*
 * Builds one doctor finding on background updates from the configuration, the project registry,
 * the saved state and the run lock. Run settles the schedule first and stops early when it is
 * unreadable, invalid or "off". After that, CheckProjects, CheckLease and CheckLastResult add to
 * one shared Report, which Into folds into the result at the end. Their call order matters,
 * because the first warning supplies the only fix command shown.
 */
#include "install/checks/autoupdate.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/errors/error.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "platform/procx/liveness.h"
#include "platform/projectregistry/projectregistry.h"
#include "state/autoupdate/schedule.h"
#include "state/autoupdate/state.h"
#include "state/config/config.h"

namespace zv::checks {

namespace {

using autoupdate::Time;

// The findings of one run. The first problem found names the fix.
struct Report {
  std::vector<std::string> Warnings;
  std::vector<std::string> Info;
  std::string Fix;

  // Later warnings still appear in the evidence, but their fix is dropped once one is set.
  void Warn(std::string text, const std::string& fix) {
    Warnings.push_back(std::move(text));
    if (Fix.empty()) Fix = fix;
  }
  void Note(std::string text) { Info.push_back(std::move(text)); }

  // Puts warnings ahead of notes whatever order they came in. A single warning is enough to turn
  // the status to warn; notes alone leave it OK.
  void Into(doctor::CheckResult& out) const {
    std::vector<std::string> all = Warnings;
    all.insert(all.end(), Info.begin(), Info.end());
    out.Status = Warnings.empty() ? doctor::kOK : doctor::kWarn;
    out.Evidence = strutil::Join(all, "; ");
    out.FixCmd = Warnings.empty() ? "" : Fix;
  }
};

std::string LocalTime(Time t) {
  return timefmt::FormatRFC3339Local(std::chrono::system_clock::to_time_t(t));
}

// The age to the nearest minute, printed as "45m0s" or "2h5m0s".
std::chrono::minutes RoundedAge(Time now, Time since) {
  // round() goes to the nearest minute and, at exactly half, to the even one: 2m30s gives 2m and
  // 3m30s gives 4m.
  const auto age = now - since;
  return std::chrono::round<std::chrono::minutes>(age);
}

std::string NoProjectFix(const std::string& dir) {
  // The quotes keep a path with a space or tab one argument in a shell, as in --no-project
  // "/work/my app".
  const bool quote = dir.find(' ') != std::string::npos || dir.find('\t') != std::string::npos;
  return "zv update --no-project " + (quote ? "\"" + dir + "\"" : dir);
}

void CheckProjects(const ctx::Context& ctx, const std::string& home,
                   const std::vector<std::string>& dirs, Report& r) {
  if (!dirs.empty()) r.Note(fmt::format("{} opted-in project(s)", dirs.size()));
  for (const std::string& dir : dirs) {
    // A cancelled run ends the loop without a warning; what was found so far stays in the report.
    if (ctx.Done()) return;
    auto entry = projectregistry::GetFrom(ctx, home, dir);
    if (!entry.ok()) {
      // Only a project known to be unregistered gets the advice to opt out. Any other lookup
      // failure says nothing about the project itself, so its fix is just to look at the status.
      if (errors::Is(entry.error(), projectregistry::ErrProjectNotFound())) {
        r.Warn("opted-in project not registered: " + dir, NoProjectFix(dir));
      } else {
        r.Warn(fmt::format("look up opted-in project {}: {}", dir, entry.error().Message()),
               "zv update --status");
      }
      continue;
    }
    struct stat st;
    // stat follows links, so a link to a directory passes, while a plain file at that path counts
    // as missing. Projects that failed the registry lookup never get here, which keeps it to one
    // warning per project.
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      r.Warn("opted-in project directory missing: " + dir, NoProjectFix(dir));
  }
}

// Whether a background pass is live, saying how it stands.
bool CheckLease(Time now, const autoupdate::AliveFunc& alive, const autoupdate::State& st,
                const autoupdate::Paths& paths, Report& r) {
  // A zero start time means that no run is recorded as under way, so there is nothing to report.
  if (st.RunStartedAt == Time{}) return false;
  struct stat lock;
  // A recorded start without a lock file to look at is taken as a run that ended early, before the
  // lock is probed or the pid is asked about.
  if (::lstat(paths.RunLock.c_str(), &lock) != 0) {
    r.Note("previous run was interrupted; it will retry");
    return false;
  }
  const std::string age = timefmt::FormatDuration(RoundedAge(now, st.RunStartedAt));
  const autoupdate::RunLockProbe probe = autoupdate::ProbeRunLock(paths);
  if (autoupdate::LeaseLiveWith(now, alive, probe, st)) {
    // A live run becomes a warning only when the lock is known to be held and more than two hours
    // have passed: 1h45m gives a note, 2h5m a warning. Both still return true, so "running"
    // includes a stuck run.
    if (probe.Probed && probe.Held && now - st.RunStartedAt > std::chrono::hours(2)) {
      r.Warn(fmt::format("stuck background update: runner pid {} has held the run lock for {} (see {})",
                         st.RunnerPID, age, paths.LogFile),
             "zv update --status");
    } else {
      r.Note(fmt::format("background update running (pid {}, started {} ago)", st.RunnerPID, age));
    }
    return true;
  }
  // The lease is not live here. The pid is consulted only when the lock could not be probed; after
  // a successful probe, a process that still has that number is not taken for the runner.
  if (!probe.Probed && st.RunnerPID > 0 && alive(st.RunnerPID)) {
    r.Warn(fmt::format("stuck background update: runner pid {} still running {} after it started, past "
                       "the {} lease (see {})",
                       st.RunnerPID, age, timefmt::FormatDuration(autoupdate::kLeaseLimit), paths.LogFile),
           "zv update --status");
  } else {
    r.Note("previous run was interrupted; it will retry");
  }
  return false;
}

// "2 pending: busy; 1 failed" over the outcomes that ask for attention.
std::string ProjectOutcomeCounts(const std::vector<autoupdate::ProjectResult>& projects) {
  std::vector<std::string> parts;
  // The fixed list sets the order of the output, and projects with other outcomes are left out.
  // Reasons are listed once each in order of appearance: three skipped projects with reasons a, b
  // and a give "3 skipped: a, b".
  for (const char* outcome : {"pending", "skipped", "failed"}) {
    size_t n = 0;
    std::vector<std::string> reasons;
    for (const autoupdate::ProjectResult& p : projects) {
      if (p.Outcome != outcome) continue;
      ++n;
      if (!p.Reason.empty() && std::find(reasons.begin(), reasons.end(), p.Reason) == reasons.end())
        reasons.push_back(p.Reason);
    }
    if (n == 0) continue;
    std::string part = fmt::format("{} {}", n, outcome);
    if (!reasons.empty()) part += ": " + strutil::Join(reasons, ", ");
    parts.push_back(std::move(part));
  }
  return strutil::Join(parts, "; ");
}

void CheckLastResult(const std::string& schedule, Time now, const autoupdate::State& st,
                     const autoupdate::Paths& paths, Report& r) {
  if (st.Result.empty() && st.LastSuccess == Time{}) {
    r.Note("no background run yet; the next zv command starts one");
    return;
  }
  if (!st.Result.empty())
    r.Note("last result " + (st.Reason.empty() ? st.Result : fmt::format("{} ({})", st.Result, st.Reason)));
  if (st.LastSuccess != Time{}) r.Note("last success " + LocalTime(st.LastSuccess));
  const std::string reason = st.Reason.empty() ? "no reason recorded" : st.Reason;
  // The third deferral in a row is the first to warn. This comes before the test for "failed", so
  // a long row of deferrals is reported in place of a failure, not beside it.
  if (st.ConsecutiveDeferrals > 2) {
    r.Warn(fmt::format("background update deferred {} times in a row ({}); see {}", st.ConsecutiveDeferrals,
                       reason, paths.LogFile),
           "zv update --status");
  } else if (st.Result == "failed") {
    const std::string why = st.Detail.empty() ? reason : reason + ": " + st.Detail;
    r.Warn(fmt::format("last background update failed ({}); see {}", why, paths.LogFile),
           "zv update --status");
  }
  const auto interval = autoupdate::Interval(schedule);
  // Independent of the last result, so it can add a second warning. With an interval of 24 hours
  // it warns once more than 48 have passed since the last success. Without any recorded success,
  // or with an interval of zero, it is skipped.
  if (st.LastSuccess != Time{} && interval.count() > 0 && now - st.LastSuccess > 2 * interval) {
    r.Warn(fmt::format("no successful background update since {}; see {}", LocalTime(st.LastSuccess),
                       paths.LogFile),
           "zv update --status");
  }
  // A backoff that has already run out is not mentioned.
  if (st.BackoffUntil != Time{} && st.BackoffUntil > now)
    r.Note("backoff until " + LocalTime(st.BackoffUntil));
  if (std::string counts = ProjectOutcomeCounts(st.Projects); !counts.empty()) r.Note(std::move(counts));
}

}  // namespace

Error AutoUpdateCheck::Run(const ctx::Context& ctx, doctor::CheckResult& out) const {
  out = doctor::CheckResult{};
  // Read once, so that all ages and limits in one run are measured from the same moment.
  const Time now = Now ? Now() : std::chrono::system_clock::now();
  const autoupdate::AliveFunc alive = Alive ? Alive : autoupdate::AliveFunc(procx::ProcessAlive);
  auto paths = autoupdate::ResolvePaths(Home);
  if (!paths.ok()) {
    out.Status = doctor::kWarn;
    out.Evidence = paths.error().Message();
    return {};
  }
  auto cfgPath = config::ConfigPathForZolvaneHome(paths->Home);
  // A failure to find the config path is carried as if loading had failed, so both end in the same
  // message below.
  Result<config::Config> cfg = cfgPath.ok() ? config::LoadConfig(*cfgPath) : Result<config::Config>(cfgPath.error());
  if (!cfg.ok()) {
    out.Status = doctor::kWarn;
    out.Evidence = "auto-update settings unreadable: " + cfg.error().Message();
    return {};
  }
  const autoupdate::ParsedSchedule sched = autoupdate::ParseSchedule(cfg->AutoUpdate.Schedule);
  if (sched.Err) {
    out.Status = doctor::kWarn;
    out.Evidence = fmt::format(
        "auto_update.schedule {} is not daily, weekly, or off; background updates are off",
        strutil::Quote(std::string(strutil::TrimSpace(cfg->AutoUpdate.Schedule))));
    out.FixCmd = "zv update --schedule daily";
    return {};
  }
  out.Details["schedule"] = json::Value(sched.Value);
  // With updates off, the projects and the saved state are not looked at, so old failures cannot
  // cause a warning.
  if (sched.Value == "off") {
    out.Status = doctor::kOK;
    out.Evidence = "disabled (enable with: zv update --schedule daily)";
    return {};
  }

  Report r;
  r.Note("schedule " + sched.Value);
  // Runs before the state is read, so a project's fix takes precedence over those for the lease
  // and the last result.
  CheckProjects(ctx, paths->Home, cfg->AutoUpdate.Projects, r);
  auto state = autoupdate::LoadState(paths->StateFile);
  if (!state.ok()) {
    if (errors::Is(state.error(), autoupdate::ErrMalformedState())) {
      r.Warn("auto-update state file is malformed: " + paths->StateFile,
             fmt::format("zv update --schedule off && zv update --schedule {}", sched.Value));
    } else {
      r.Warn("auto-update state unreadable: " + state.error().Message(), "zv update --status");
    }
  } else {
    out.Details["result"] = json::Value(state->Result);
    out.Details["reason"] = json::Value(state->Reason);
    out.Details["consecutive_deferrals"] = json::Value(static_cast<long long>(state->ConsecutiveDeferrals));
    // Besides giving the value for "running", this call adds its own finding to the report, so it
    // must stay ahead of CheckLastResult for a stuck run to name the fix first.
    out.Details["running"] = json::Value(CheckLease(now, alive, *state, *paths, r));
    CheckLastResult(sched.Value, now, *state, *paths, r);
  }
  r.Into(out);
  return {};
}

}  // namespace zv::checks
