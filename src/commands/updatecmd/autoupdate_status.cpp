// The read-only status view of `zv update --status`: the settings, the
// record of the last background pass and when the next one is due; with
// --ack the record is also marked as seen under the state lock.
#include <ctime>

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "cli/render/envelope.h"
#include "commands/updatecmd/autoupdate.h"
#include "kits/kitupdate/kitupdate.h"
#include "platform/procx/liveness.h"
#include "state/autoupdate/runlock.h"
#include "state/autoupdate/schedule.h"
#include "state/binaryupdate/channel.h"

namespace zv::updatecmd {

namespace {

// The state stores a default-built time for an event that never happened. Turning it into no value
// here keeps the views from printing the clock's epoch as if it were a real date.
std::optional<autoupdate::Time> Set(autoupdate::Time t) {
  if (t == autoupdate::Time{}) return std::nullopt;
  return t;
}

// Scripts get UTC with nanoseconds, unlike the text view, which shows local time in whole seconds
// through FormatStatusTime.
json::Value TimeJSON(const std::optional<autoupdate::Time>& t) {
  if (!t) return json::Value();
  return json::Value(timefmt::FormatRFC3339NanoUTC(*t));
}

json::Value Strings(const std::vector<std::string>& list) {
  json::Array a;
  for (const std::string& s : list) a.push_back(json::Value(s));
  return json::Value(std::move(a));
}

// Keeps both sides of the versions line filled when only one version is known.
std::string OrDash(const std::string& s) { return s.empty() ? "-" : s; }
std::string YesNo(bool b) { return b ? "yes" : "no"; }

}  // namespace

// The slot is built on the first call and shared from then on. It is returned by reference, so a
// replaced hook affects every later status run until it is put back.
AutoUpdateHooks& AutoUpdateHooksSlot() {
  static AutoUpdateHooks h{[] { return std::chrono::system_clock::now(); }, procx::ProcessAlive};
  return h;
}

std::string FormatStatusTime(const std::optional<autoupdate::Time>& t,
                             const std::string& fallback) {
  if (!t) return fallback;
  // The time is floored first because the standard leaves it open whether to_time_t rounds or
  // truncates; this way a fraction of a second never moves the shown time forward.
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(*t));
  std::tm local{};
  ::localtime_r(&secs, &local);
  const long off = local.tm_gmtoff;
  std::string zone = "Z";
  if (off != 0) {
    // The sign is split off so that the hours and minutes are computed from a positive number: an
    // offset of -12600 seconds gives 3 hours and 1800 / 60 = 30 minutes, shown as "-03:30".
    const long a = off < 0 ? -off : off;
    zone = fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     zone);
}

// Starts from now, moves to one interval after the last success, then lets a backoff push it
// later, and never returns a time in the past. With now at hour 100, an interval of 24 hours and a
// success at hour 90, the result is hour 114; a backoff until hour 120 makes it 120. A success at
// hour 60 would give 84, which is raised to 100.
std::optional<autoupdate::Time> ComputeNextDue(const std::string& schedule, const Error& parse_err,
                                        autoupdate::Time now, const autoupdate::State& state) {
  if (parse_err) return std::nullopt;
  // Cast to the clock's own duration so that adding the interval to a time gives an
  // autoupdate::Time again.
  const auto interval = std::chrono::duration_cast<autoupdate::Time::duration>(
      autoupdate::Interval(schedule));
  if (interval.count() == 0) return std::nullopt;
  autoupdate::Time due = now;
  // A success dated after now, as when the clock was set back, is ignored; otherwise it would push
  // the next run more than one interval away.
  if (state.LastSuccess != autoupdate::Time{} && state.LastSuccess <= now)
    due = state.LastSuccess + interval;
  // A backoff is believed only up to one interval from now, so a far-off date in the state cannot
  // hold updates back indefinitely.
  if (state.BackoffUntil > due && state.BackoffUntil <= now + interval) due = state.BackoffUntil;
  if (due < now) due = now;
  return due;
}

// Combines settings and the recorded state into one value for both views, reading the clock only
// through `now`. AcknowledgedNow stays false here, since only the caller knows whether this run
// set the flag.
AutoUpdateStatus BuildAutoUpdateStatus(autoupdate::Time now, const config::Config& cfg,
                                       const autoupdate::State& state,
                                       const autoupdate::Paths& paths) {
  AutoUpdateStatus s;
  autoupdate::ParsedSchedule parsed = autoupdate::ParseSchedule(cfg.AutoUpdate.Schedule);
  // A schedule that does not parse is shown as written in the configuration so the user can spot
  // it; the same parse error makes ComputeNextDue return nothing, which the text view prints as
  // "not scheduled".
  s.Schedule = parsed.Err ? std::string(strutil::TrimSpace(cfg.AutoUpdate.Schedule))
                          : parsed.Value;
  s.Channel = binaryupdate::CanonicalCLIChannel(cfg.Updates.Channel);
  if (s.Channel.empty()) s.Channel = "stable";
  s.OptedInProjects = cfg.AutoUpdate.Projects;
  s.LastAttempt = Set(state.LastAttempt);
  s.LastSuccess = Set(state.LastSuccess);
  s.Result = state.Result;
  s.Reason = state.Reason;
  s.Detail = state.Detail;
  s.FromVersion = state.FromVersion;
  s.ToVersion = state.ToVersion;
  s.Global = state.Global;
  s.Projects = state.Projects;
  s.PendingProjects = state.PendingProjects;
  s.BackoffUntil = Set(state.BackoffUntil);
  s.ConsecutiveDeferrals = state.ConsecutiveDeferrals;
  s.NextDue = ComputeNextDue(parsed.Value, parsed.Err, now, state);
  // Liveness is worked out for this moment from the state and the process hook, not copied from a
  // stored flag.
  s.Running = autoupdate::LeaseLive(now, AutoUpdateHooksSlot().processAlive, state, paths);
  s.Summary = state.Summary;
  s.Acknowledged = state.Acknowledged;
  s.StatePath = paths.StateFile;
  s.LogPath = paths.LogFile;
  return s;
}

// Serves both text forms. Lines about the last result appear only when there is something to show,
// while schedule, project count, times, next due, running and the two paths are always printed.
std::vector<std::string> AutoUpdateStatusVM::Lines() const {
  std::vector<std::string> l;
  l.push_back(fmt::format("schedule: {} (channel {})", s_.Schedule.empty() ? "off" : s_.Schedule,
                          s_.Channel));
  l.push_back(fmt::format("opted-in projects: {}", s_.OptedInProjects.size()));
  for (const std::string& p : s_.OptedInProjects) l.push_back("  " + p);
  l.push_back("last attempt: " + FormatStatusTime(s_.LastAttempt, "never"));
  l.push_back("last success: " + FormatStatusTime(s_.LastSuccess, "never"));
  // Reason and cause explain a result, so they are not shown without one.
  if (!s_.Result.empty()) {
    std::string r = "result: " + s_.Result;
    if (!s_.Reason.empty()) r += " (" + s_.Reason + ")";
    l.push_back(std::move(r));
    if (!s_.Detail.empty()) l.push_back("cause: " + s_.Detail);
  }
  if (!s_.FromVersion.empty() || !s_.ToVersion.empty())
    l.push_back(fmt::format("versions: {} -> {}", OrDash(s_.FromVersion), OrDash(s_.ToVersion)));
  if (!s_.Global.empty()) l.push_back("global: " + s_.Global);
  if (!s_.Projects.empty()) {
    l.push_back("projects:");
    for (const autoupdate::ProjectResult& p : s_.Projects) {
      std::string line = "  " + p.Dir + ": " + p.Outcome;
      if (!p.Reason.empty()) line += " (" + p.Reason + ")";
      l.push_back(std::move(line));
    }
  }
  if (!s_.PendingProjects.empty())
    l.push_back("pending projects: " + strutil::Join(s_.PendingProjects, ", "));
  // The empty fallback is never used, because this branch runs only when a backoff time is set.
  if (s_.BackoffUntil)
    l.push_back(fmt::format("backoff until: {} ({} consecutive deferrals)",
                            FormatStatusTime(s_.BackoffUntil, ""), s_.ConsecutiveDeferrals));
  l.push_back("next due: " + FormatStatusTime(s_.NextDue, "not scheduled"));
  l.push_back("running: " + YesNo(s_.Running));
  if (!s_.Summary.empty()) l.push_back("summary: " + s_.Summary);
  l.push_back("log: " + s_.LogPath);
  l.push_back("state: " + s_.StatePath);
  return l;
}

// Unlike the text view, every top-level key is always set, even when its value is empty, so
// scripts can rely on the shape. The one optional key is the reason inside a project entry.
Result<json::Value> AutoUpdateStatusVM::ToJSON() const {
  json::Object o;
  o.Set("schedule", s_.Schedule);
  o.Set("channel", s_.Channel);
  o.Set("opted_in_projects", Strings(s_.OptedInProjects));
  o.Set("last_attempt", TimeJSON(s_.LastAttempt));
  o.Set("last_success", TimeJSON(s_.LastSuccess));
  o.Set("result", s_.Result);
  o.Set("reason", s_.Reason);
  o.Set("detail", s_.Detail);
  o.Set("from_version", s_.FromVersion);
  o.Set("to_version", s_.ToVersion);
  o.Set("global", s_.Global);
  json::Array projects;
  for (const autoupdate::ProjectResult& p : s_.Projects) {
    json::Object po;
    po.Set("dir", p.Dir);
    po.Set("outcome", p.Outcome);
    if (!p.Reason.empty()) po.Set("reason", p.Reason);
    projects.push_back(json::Value(std::move(po)));
  }
  o.Set("projects", json::Value(std::move(projects)));
  o.Set("pending_projects", Strings(s_.PendingProjects));
  o.Set("backoff_until", TimeJSON(s_.BackoffUntil));
  o.Set("consecutive_deferrals", json::Value(static_cast<long long>(s_.ConsecutiveDeferrals)));
  o.Set("next_due", TimeJSON(s_.NextDue));
  o.Set("running", s_.Running);
  o.Set("summary", s_.Summary);
  o.Set("acknowledged", s_.Acknowledged);
  o.Set("acknowledged_now", s_.AcknowledgedNow);
  json::Object paths;
  paths.Set("state", s_.StatePath);
  paths.Set("log", s_.LogPath);
  o.Set("paths", json::Value(std::move(paths)));
  return render::WrapJSON("update.status", json::Value(std::move(o))).ToValue();
}

Error AutoUpdateStatusVM::ToPlain(io::Writer& out) const { return WriteLines(out, Lines()); }

Error AutoUpdateStatusVM::ToPretty(io::Writer& out, const term::Theme&) const {
  return WriteLines(out, Lines());
}

// The configuration is loaded before the state is touched, so a broken config.yaml ends the run
// without marking the result as seen. Only --ack takes the state lock; a plain status run just
// loads the file.
Error RunAutoUpdateStatus(cmdtree::Command& c, render::Renderer& r, const std::string& config_path,
                          bool ack, const flags::UniversalFlags& uf,
                          const autoupdate::Paths& paths) {
  auto fail = [&](const Error& e) { return render::EmitError(&r, uf.JSON, e); };
  auto cfg = config::LoadConfig(config_path);
  if (!cfg.ok()) return fail(kitupdate::CommandError(1, Errorf("update: {}", cfg.error())));
  autoupdate::State state;
  bool acknowledged_now = false;
  if (ack) {
    Error e = autoupdate::WithStateLock(c.Context(), paths,
                                        [&](autoupdate::State& s) -> Result<bool> {
                                          // A schema version of 0 is treated as no record to
                                          // acknowledge, and a record already seen is left alone,
                                          // so acknowledged_now is true only for the run that
                                          // flips the flag.
                                          if (s.SchemaVersion != 0 && !s.Acknowledged) {
                                            s.Acknowledged = true;
                                            acknowledged_now = true;
                                          }
                                          // Copied after the flag is set and while the lock is
                                          // held, so the view shows the same state this run
                                          // acknowledged.
                                          state = s;
                                          return acknowledged_now;
                                        });
    if (e)
      return fail(
          kitupdate::CommandError(1, Errorf("update: acknowledge auto-update result: {}", e)));
  } else {
    auto loaded = autoupdate::LoadState(paths.StateFile);
    if (loaded.ok()) {
      state = std::move(*loaded);
    } else if (errors::Is(loaded.error(), autoupdate::ErrMalformedState())) {
      if (!uf.JSON && !uf.Quiet)
        (void)c.ErrOrStderr().Write(fmt::format(
            "[!] {}; the next background run replaces it\n", loaded.error().Message()));
    } else {
      return fail(kitupdate::CommandError(1, Errorf("update: {}", loaded.error())));
    }
  }
  AutoUpdateStatus s = BuildAutoUpdateStatus(AutoUpdateHooksSlot().now(), *cfg, state, paths);
  s.AcknowledgedNow = acknowledged_now;
  AutoUpdateStatusVM vm(std::move(s));
  return r.Render(vm);
}

}  // namespace zv::updatecmd
