// The project half of a pass: which opted-in projects may be refreshed
// now, and the loop that refreshes them one by one. Every doubt leaves a
// project pending for the next pass rather than touching a tree someone
// works in; nothing here fails the run.
#include <algorithm>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "state/autoupdate/runner.h"
#include "platform/fsutil/file.h"
#include "platform/projectregistry/projectregistry.h"
#include "state/autoupdate/idle.h"
#include "state/autoupdate/schedule.h"

namespace zv::autoupdate {

namespace {

constexpr auto kSessionMaxAge = std::chrono::hours(6);

using Decision = std::pair<std::string, std::string>;

bool IsDir(const std::string& path) {
  auto info = fsutil::Stat(path);
  return info.ok() && info->IsDir();
}

bool IsRegular(const std::string& path) {
  auto info = fsutil::Stat(path);
  return info.ok() && info->IsRegular();
}

void MarkPending(std::vector<ProjectResult>& projects, const std::vector<size_t>& eligible,
                 size_t from, const std::string& reason) {
  for (size_t i = from; i < eligible.size(); ++i) {
    projects[eligible[i]].Outcome = "pending";
    projects[eligible[i]].Reason = reason;
  }
}

}  // namespace

std::vector<std::string> Runner::OptedInProjects() {
  auto cfg = LoadConfig();
  if (!cfg.ok()) {
    Logf(fmt::format("reload config: {}", cfg.error().Message()));
    return {};
  }
  std::vector<std::string> out;
  for (const std::string& raw : cfg->AutoUpdate.Projects) {
    const std::string entry(strutil::TrimSpace(raw));
    if (entry.empty()) continue;
    // The runner works from the home, so that is where relative entries
    // point; Clean drops a trailing separator, so both spellings are one.
    std::string abs = pathx::IsAbs(entry) ? pathx::Clean(entry)
                                          : pathx::Clean(pathx::Join({opts_.Paths.Home, entry}));
    if (!pathx::IsAbs(abs)) continue;
    out.push_back(std::move(abs));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string Runner::CurrentSchedule() {
  auto cfg = LoadConfig();
  if (!cfg.ok()) {
    Logf(fmt::format("reload config: {}", cfg.error().Message()));
    return "off";
  }
  return ScheduleOf(*cfg);
}

Runner::Screened Runner::ScreenProjects(const ctx::Context& budget,
                                        const std::vector<std::string>& dirs) {
  Screened s;
  for (size_t i = 0; i < dirs.size(); ++i) {
    ProjectResult p{dirs[i], "", ""};
    auto [outcome, reason] = Eligibility(budget, dirs[i]);
    if (!outcome.empty()) {
      p.Outcome = outcome;
      p.Reason = reason;
      Logf(fmt::format("project {}: {} ({})", dirs[i], outcome, reason));
    } else {
      s.Eligible.push_back(i);
    }
    s.Projects.push_back(std::move(p));
  }
  return s;
}

Decision Runner::Eligibility(const ctx::Context& budget, const std::string& dir) {
  if (budget.Done()) return {"pending", "deadline"};
  if (Error e = deps_.LookupProject(budget, opts_.Paths.Home, dir)) {
    if (errors::Is(e, projectregistry::ErrProjectNotFound())) return {"skipped", "unregistered"};
    Logf(fmt::format("project {}: registry lookup: {}", dir, e.Message()));
    return {"pending", "registry_error"};
  }
  if (!IsDir(dir)) return {"skipped", "missing"};
  if (!IsRegular(pathx::Join({dir, ".zolvane", "ownership.json"})))
    return {"skipped", "not_initialized"};
  Decision idle = IdleAndClean(budget, dir);
  if (!idle.first.empty()) return idle;
  if (deps_.LifecycleBusy(budget, opts_.Paths.Home)) return {"pending", "lifecycle_busy"};
  return {};
}

Decision Runner::IdleAndClean(const ctx::Context& budget, const std::string& dir) {
  const Time now = deps_.Now();
  auto live = deps_.LiveSession(opts_.Paths.HeartbeatsDir, dir, now, kSessionMaxAge);
  if (!live.ok()) {
    if (errors::Is(live.error(), ErrHeartbeatScanLimit()))
      return {"pending", "session_scan_limit"};
    Logf(fmt::format("project {}: session check: {}", dir, live.error().Message()));
    return {"pending", "session_error"};
  }
  if (*live) return {"pending", "active_session"};

  auto git = deps_.GitState(budget, dir);
  if (!git.ok() && errors::Is(git.error(), ErrGitStatusTimedOut()))
    return {"pending", "git_timeout"};
  if (budget.Done()) return {"pending", "deadline"};
  if (!git.ok()) {
    Logf(fmt::format("project {}: git status: {}", dir, git.error().Message()));
    return {"pending", "git_error"};
  }
  if (*git == "clean") return {};
  if (*git == "not_git") return {"skipped", "not_git"};
  return {"pending", *git};
}

std::string Runner::RunProjects(const ctx::Context& budget, const ctx::Context& run,
                                std::vector<ProjectResult>& projects,
                                const std::vector<size_t>& eligible) {
  for (size_t i = 0; i < eligible.size(); ++i) {
    ProjectResult& p = projects[eligible[i]];
    std::string stop;
    if (run.Done()) {
      stop = "interrupted";
    } else if (budget.Done()) {
      stop = "deadline";
    } else if (Interval(CurrentSchedule()) <= std::chrono::nanoseconds::zero()) {
      stop = "schedule_off";
    }
    if (!stop.empty()) {
      Logf(fmt::format("stopping before project {}: {}", p.Dir, stop));
      MarkPending(projects, eligible, i, stop);
      return stop == "interrupted" ? stop : "";
    }

    const std::vector<std::string> opted = OptedInProjects();
    if (std::find(opted.begin(), opted.end(), p.Dir) == opted.end()) {
      p.Outcome = "skipped";
      p.Reason = "opted_out";
      Logf(fmt::format("project {}: {} ({})", p.Dir, p.Outcome, p.Reason));
      continue;
    }
    if (auto [outcome, reason] = IdleAndClean(budget, p.Dir); !outcome.empty()) {
      p.Outcome = outcome;
      p.Reason = reason;
      Logf(fmt::format("project {}: {} ({})", p.Dir, p.Outcome, p.Reason));
      continue;
    }

    StepResult step = RunStep(run, {"update", p.Dir, "-y", "--no-interactive", "-q"});
    if (step.StopsRun()) {
      MarkPending(projects, eligible, i, step.Reason);
      return step.Reason;
    }
    if (step.Outcome == "deferred") {
      p.Outcome = "pending";
      p.Reason = "lifecycle_busy";
    } else if (step.Outcome == "nothing_to_refresh") {
      p.Outcome = "skipped";
      p.Reason = "no_kits";
    } else if (step.Outcome == "updated") {
      p.Outcome = "updated";
      p.Reason.clear();
      if (deps_.HasRuntimeInstalls && deps_.HasRuntimeInstalls(p.Dir)) {
        Logf(fmt::format(
            "project {}: runtime installs (.claude, .codex, adapter roots) are not refreshed in "
            "the background; run `zv update {} --yes` or `zv kit refresh <kit>` from the "
            "project to refresh them",
            p.Dir, p.Dir));
      }
    } else {
      p.Outcome = "failed";
      p.Reason = step.Reason;
    }
  }
  return "";
}

std::string CutShort(const ctx::Context& budget, const ctx::Context& run, const std::string& global,
                     std::vector<ProjectResult>& projects) {
  if (run.Done()) {
    for (ProjectResult& p : projects)
      if (p.Outcome == "pending" && p.Reason == "deadline") p.Reason = "interrupted";
    return "interrupted";
  }
  if (!budget.Done()) return "";
  if (global == "failed") return "";
  for (const ProjectResult& p : projects)
    if (p.Outcome == "pending" && p.Reason == "deadline") return "deadline";
  return "";
}

}  // namespace zv::autoupdate
