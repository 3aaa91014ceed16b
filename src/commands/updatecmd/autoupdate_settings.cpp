// The settings run of `zv update`: validation of the flag mix, the change
// of the auto_update section under the configuration writer's lock, the
// state document brought in line with the schedule, and the view.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "cli/flags/flags.h"
#include "cli/render/envelope.h"
#include "cli/term/theme.h"
#include "commands/updatecmd/autoupdate.h"
#include "commands/updatecmd/ssot.h"
#include "kits/kitupdate/kitupdate.h"
#include "platform/fsutil/resolve.h"
#include "platform/fsutil/winnames.h"
#include "platform/lockhome/lockhome.h"
#include "platform/projectregistry/projectregistry.h"
#include "state/autoupdate/runlock.h"
#include "state/autoupdate/schedule.h"

namespace zv::updatecmd {

namespace {

// The flags of an actual update, in the order a refusal names them.
constexpr const char* kUpdateFlags[] = {
    "kits",    "kits-dir", "remote",  "local", "registry-url", "channel",   "beta",  "version",
    "runtime", "target",   "force",   "no-backup", "dry-run",  "show-diff", "global"};

// A failure carries the system's own errno text, for example when the working directory has been
// deleted or its path does not fit in PATH_MAX bytes.
Result<std::string> WorkingDir() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return Error::New(std::strerror(errno));
  return std::string(buf);
}

// Works on the path text and does not call Realpath, so symlinks stay as they are. The working
// directory is only asked for when the path is relative: from /w, "a" is cleaned as "/w/a".
// RemovalCandidates relies on this to get an absolute spelling for a directory that Realpath can
// no longer resolve.
Result<std::string> Absolute(const std::string& path) {
  if (pathx::IsAbs(path)) return pathx::Clean(path);
  ZV_ASSIGN_OR_RETURN(std::string wd, WorkingDir());
  return pathx::Clean(wd + "/" + path);
}

// Membership is judged by SameDirSpelling, not by byte equality, so two spellings that clean to
// the same path count as one entry.
bool Contains(const std::vector<std::string>& list, const std::string& dir) {
  for (const std::string& d : list)
    if (SameDirSpelling(d, dir)) return true;
  return false;
}

// An empty list becomes an empty array, which keeps the promise that lists in the JSON form are
// never null.
json::Value Strings(const std::vector<std::string>& list) {
  json::Array a;
  for (const std::string& s : list) a.push_back(json::Value(s));
  return json::Value(std::move(a));
}

// The checked flag values, filled completely before the configuration is touched, so the change
// itself has no user input left to refuse.
struct SettingsInput {
  bool scheduleGiven = false;
  std::string schedule;
  std::vector<std::string> add;
  std::vector<std::vector<std::string>> remove;
  // Runs parallel to `remove`: index i holds what the user typed for the spellings in remove[i],
  // so that a notice can repeat the user's own words.
  std::vector<std::string> removeAsGiven;
};

Error RunSettings(cmdtree::Command& c, render::Renderer& r, const flags::UniversalFlags& uf,
                  const std::string& config_path, const autoupdate::Paths& paths,
                  const AutoUpdateOptions& o) {
  const ctx::Context& ctx = c.Context();
  auto fail = [&](const Error& e) { return render::EmitError(&r, uf.JSON, e); };
  SettingsInput in;
  // Asks whether the flag was given, not whether its value is non-empty, so that a blank
  // --schedule reaches ParseScheduleFlag and is refused instead of being ignored.
  in.scheduleGiven = c.Flags().Changed("schedule");
  if (in.scheduleGiven) {
    auto s = ParseScheduleFlag(o.schedule);
    if (!s.ok()) return fail(kitupdate::CommandError(2, s.error()));
    in.schedule = *s;
  }
  // Errors from here already carry their exit code, 2 for bad input and 1 for a failed registry
  // lookup, so they are passed on unwrapped. RemovalCandidates returns a plain error, which gets
  // its code 2 below.
  auto add = ResolveOptInProjects(ctx, paths.Home, o.projects);
  if (!add.ok()) return fail(add.error());
  in.add = std::move(*add);
  auto remove = RemovalCandidates(o.noProjects);
  if (!remove.ok()) return fail(kitupdate::CommandError(2, remove.error()));
  in.remove = std::move(*remove);
  in.removeAsGiven = o.noProjects;

  AutoUpdateSettingsResult res;
  res.scheduleChanged = in.scheduleGiven;
  // A run that gives both a schedule and projects is reported under the schedule kind.
  res.kind = in.scheduleGiven ? "update.schedule" : "update.projects";
  auto saved = config::MutateConfig(config_path, [&](config::Config& cfg) -> Error {
    // The callback rebuilds its results from nothing, so running it again would not list a
    // directory twice.
    res.Added.clear();
    res.Removed.clear();
    res.Notices.clear();
    config::AutoUpdateConfig& au = cfg.AutoUpdate;
    if (in.scheduleGiven) au.Schedule = in.schedule;
    // The values in `add` are already free of duplicates among themselves, so this notice is about
    // entries that were in the configuration before the run.
    for (const std::string& dir : in.add) {
      if (Contains(au.Projects, dir)) {
        res.Notices.push_back("already opted in: " + dir);
        continue;
      }
      au.Projects.push_back(dir);
      res.Added.push_back(dir);
    }
    // Removals run after additions and each works on the list the previous one left. A directory
    // given to both --project and --no-project therefore ends up opted out and can appear in both
    // Added and Removed. Giving the same directory twice to --no-project removes it once and then
    // yields a "not opted in" notice.
    for (size_t i = 0; i < in.remove.size(); ++i) {
      RemovedDirs rd = RemoveMatchingDirs(au.Projects, in.remove[i]);
      if (rd.removed.empty()) {
        res.Notices.push_back("not opted in: " + in.removeAsGiven[i]);
        continue;
      }
      au.Projects = std::move(rd.kept);
      res.Removed.insert(res.Removed.end(), rd.removed.begin(), rd.removed.end());
    }
    return {};
  });
  if (!saved.ok())
    return fail(
        kitupdate::CommandError(1, Errorf("update: save auto-update settings: {}", saved.error())));
  // Read from the saved configuration rather than from the flag, because a run that only changes
  // projects must still show the schedule in force.
  res.Schedule = autoupdate::ParseSchedule(saved->AutoUpdate.Schedule).Value;
  res.Projects = saved->AutoUpdate.Projects;
  if (in.scheduleGiven) {
    auto notice = ApplyScheduleState(ctx, in.schedule, paths);
    if (!notice.ok()) return fail(kitupdate::CommandError(1, notice.error()));
    if (!notice->empty()) res.Notices.push_back(*notice);
  }
  // An interval of zero means the schedule is off. The hint depends on a directory having really
  // been added, so a run that only repeats existing entries does not get it.
  if (!res.Added.empty() && autoupdate::Interval(res.Schedule).count() == 0)
    res.Notices.push_back(
        "background updates are off; run `zv update --schedule daily` (or weekly) to start them");
  AutoUpdateSettingsVM vm(std::move(res));
  return r.Render(vm);
}

}  // namespace

// The checks run in order and the first that fails is reported, with exit code 2. All offending
// update flags are gathered into one message in the order of kUpdateFlags, not as typed: `--status
// --force --beta` names "--beta, --force". Lookup comes before Changed so that a name the command
// does not define is skipped.
Error ValidateAutoUpdateMode(cmdtree::Command& c, const std::vector<std::string>& args) {
  std::vector<std::string> given;
  for (const char* name : kUpdateFlags)
    if (c.Flags().Lookup(name) != nullptr && c.Flags().Changed(name))
      given.push_back(std::string("--") + name);
  if (!given.empty())
    return kitupdate::CommandError(
        2, fmt::format("update: {} cannot be combined with the auto-update "
                       "settings flags (--schedule, --project, --no-project, "
                       "--status); run them as separate commands",
                       strutil::Join(given, ", ")));
  if (!args.empty())
    return kitupdate::CommandError(
        2,
        "update: the auto-update settings flags take no project-dir argument; "
        "pass the directory to --project or --no-project instead");
  const bool change = c.Flags().Changed("schedule") || c.Flags().Changed("project") ||
                      c.Flags().Changed("no-project");
  // Read by value, unlike the change flags, so `--status=false` counts as no status request and
  // `--ack` beside it is refused.
  const bool status = c.Flags().GetBool("status").value_or(false);
  if (status && change)
    return kitupdate::CommandError(2,
                                   "update: --status is read-only and cannot be combined with "
                                   "--schedule, --project, or --no-project");
  if (c.Flags().GetBool("ack").value_or(false) && !status)
    return kitupdate::CommandError(2, "update: --ack requires --status");
  return {};
}

// The renderer is built before validation because refusals also go through EmitError, which needs
// it and the JSON setting. Validation comes before any path is resolved, so a bad flag mix is
// reported even where the paths could not be found.
Error RunAutoUpdateMode(cmdtree::Command& c, const std::vector<std::string>& args,
                        const AutoUpdateOptions& o) {
  const flags::UniversalFlags uf = flags::FromCmd(c).Normalize();
  auto r = render::NewFromEnv(c.OutOrStdout(), c.ErrOrStderr(), io::Stdout(), io::Stderr(), uf);
  auto fail = [&](const Error& e) { return render::EmitError(r.get(), uf.JSON, e); };
  if (Error e = ValidateAutoUpdateMode(c, args)) return fail(e);
  auto paths = autoupdate::ResolvePaths("");
  if (!paths.ok()) return fail(kitupdate::CommandError(1, Errorf("update: {}", paths.error())));
  auto config_path = config::ConfigPathForZolvaneHome(paths->Home);
  if (!config_path.ok())
    return fail(kitupdate::CommandError(1, Errorf("update: {}", config_path.error())));
  if (o.status) return RunAutoUpdateStatus(c, *r, *config_path, o.ack, uf, *paths);
  // The flag set reads a lone empty value back as no value at all; given
  // once with nothing in it, the flag still names a blank directory.
  AutoUpdateOptions given = o;
  // The blank entry makes ResolveOptInProjects or RemovalCandidates refuse the run with exit code
  // 2; an empty list would pass as a run with nothing to change.
  if (given.projects.empty() && c.Flags().Changed("project")) given.projects = {""};
  if (given.noProjects.empty() && c.Flags().Changed("no-project")) given.noProjects = {""};
  return RunSettings(c, *r, uf, *config_path, *paths, given);
}

// Returns the parser's Value rather than the text given, and that is what gets stored in the
// configuration. A blank value is caught first so that it gets a message listing the choices.
Result<std::string> ParseScheduleFlag(const std::string& value) {
  if (strutil::TrimSpace(value).empty())
    return Error::New("update: --schedule needs a value: daily, weekly, or off");
  autoupdate::ParsedSchedule s = autoupdate::ParseSchedule(value);
  if (s.Err) return Errorf("update: --schedule: {}", s.Err);
  return s.Value;
}

// Expects a schedule that ParseScheduleFlag has accepted. Switching off deletes the state document
// and then looks for a run in progress; switching on records the schedule in the state under its
// lock.
Result<std::string> ApplyScheduleState(const ctx::Context& ctx, const std::string& schedule,
                                       const autoupdate::Paths& paths) {
  if (autoupdate::Interval(schedule).count() == 0) {
    if (Error e = autoupdate::DeleteStateUnderLock(ctx, paths))
      return Errorf("update: clear auto-update state: {}", e);
    // The run lock is only a probe, with a zero wait, and is released at once when obtained.
    // Finding it held is not an error but becomes the notice about a running update, and a system
    // without lock support is passed over silently.
    auto lock = lockhome::AcquirePath(ctx, paths.RunLock, std::chrono::nanoseconds(0));
    if (lock.ok()) {
      (void)lock->Unlock();
      return std::string();
    }
    if (errors::Is(lock.error(), lockhome::ErrLocked()))
      return std::string("a background update is running; it will stop at the next step");
    if (errors::Is(lock.error(), lockhome::ErrUnsupported())) return std::string();
    return Errorf("update: inspect auto-update run lock: {}", lock.error());
  }
  Error e = autoupdate::WithStateLock(ctx, paths, [&](autoupdate::State& s) -> Result<bool> {
    s.Schedule = schedule;
    // With no result recorded there is nothing for the user to see, so the record starts as
    // acknowledged. An existing result keeps its flag, so changing the schedule does not hide an
    // unseen outcome.
    if (s.Result.empty()) s.Acknowledged = true;
    return true;
  });
  if (e) return Errorf("update: initialize auto-update state: {}", e);
  return std::string();
}

// Realpath resolves symlinks and fails when the path does not exist. Opting in treats that failure
// as a refusal, while the removal code just goes on without this spelling.
Result<std::string> CanonicalProjectDir(const std::string& path) {
  ZV_ASSIGN_OR_RETURN(std::string abs, Absolute(path));
  return fsutil::Realpath(abs);
}

// Compares text only and never looks at the disk, so a symlink and its target differ here. Callers
// that want them to match must also offer the canonical form.
bool SameDirSpelling(const std::string& a, const std::string& b) {
  return fsutil::EqualFoldWindowsName(pathx::Clean(a), pathx::Clean(b));
}

// All or nothing: the first bad value ends the run with no partial list.
Result<std::vector<std::string>> ResolveOptInProjects(const ctx::Context& ctx,
                                                      const std::string& home,
                                                      const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& v : values) {
    if (strutil::TrimSpace(v).empty())
      return kitupdate::CommandError(2, "update: --project needs a directory");
    auto dir = CanonicalProjectDir(v);
    if (!dir.ok())
      return kitupdate::CommandError(
          2, Errorf("update: --project {}: directory not found ({})", v, dir.error()));
    // The registry is asked for the canonical directory, so a project registered under its real
    // path is also found when the user names it through a symlink.
    auto entry = projectregistry::GetFrom(ctx, home, *dir);
    if (!entry.ok()) {
      if (errors::Is(entry.error(), projectregistry::ErrProjectNotFound()))
        return kitupdate::CommandError(
            2, fmt::format("update: {} is not a registered project; run `zv "
                           "projects add {}` first",
                           *dir, *dir));
      return kitupdate::CommandError(1,
                                     Errorf("update: look up project {}: {}", *dir, entry.error()));
    }
    // Duplicates are dropped after resolving, so `--project a --project ./a` yields one entry.
    if (!Contains(out, *dir)) out.push_back(*dir);
  }
  return out;
}

// Returns one list of spellings per value, in the order given; RunSettings pairs them with the
// original values by index, so no value may be skipped or merged.
Result<std::vector<std::vector<std::string>>> RemovalCandidates(
    const std::vector<std::string>& values) {
  std::vector<std::vector<std::string>> out;
  for (const std::string& v : values) {
    if (strutil::TrimSpace(v).empty()) return Error::New("update: --no-project needs a directory");
    // From /w, the value "a/" gives "a/", "a" and "/w/a", plus the real path if the directory
    // exists. The last two are left out when they cannot be worked out, so a deleted directory can
    // still be matched by its text.
    std::vector<std::string> c{v, pathx::Clean(v)};
    if (auto abs = Absolute(v); abs.ok()) c.push_back(*abs);
    if (auto canon = CanonicalProjectDir(v); canon.ok()) c.push_back(*canon);
    out.push_back(std::move(c));
  }
  return out;
}

// Splits the configured list and keeps its order on both sides. Several entries may match one
// request, and all of them are removed.
RemovedDirs RemoveMatchingDirs(const std::vector<std::string>& configured,
                               const std::vector<std::string>& spellings) {
  RemovedDirs out;
  for (const std::string& entry : configured) {
    bool match = Contains(spellings, entry);
    if (!match) {
      // Second chance for an entry stored under a symlink: a configured /w/link that resolves to
      // /w/a matches the spelling "/w/a". An entry whose directory is gone fails to resolve and
      // can match by its text alone.
      if (auto canon = CanonicalProjectDir(entry); canon.ok()) match = Contains(spellings, *canon);
    }
    (match ? out.removed : out.kept).push_back(entry);
  }
  return out;
}

Error WriteLines(io::Writer& out, const std::vector<std::string>& lines) {
  for (const std::string& l : lines)
    if (Error e = out.Write(l + "\n")) return e;
  return {};
}

Result<json::Value> AutoUpdateSettingsVM::ToJSON() const {
  json::Object o;
  o.Set("schedule", r_.Schedule);
  o.Set("projects", Strings(r_.Projects));
  o.Set("added", Strings(r_.Added));
  o.Set("removed", Strings(r_.Removed));
  o.Set("notices", Strings(r_.Notices));
  // The kind goes into the envelope, while scheduleChanged only steers the text form and is not
  // part of the JSON.
  return render::WrapJSON(r_.kind, json::Value(std::move(o))).ToValue();
}

// A null theme selects the plain markers. Both text forms share this body, so they differ in
// markers but not in wording or line order.
Error AutoUpdateSettingsVM::Write(io::Writer& out, const term::Theme* theme) const {
  auto marker = [&](const std::string& kind) {
    return theme ? theme->Marker(kind) : PlainMarker(kind);
  };
  std::vector<std::string> lines;
  if (r_.scheduleChanged) {
    std::string l = marker("ok") + " auto-update schedule: " + r_.Schedule;
    if (autoupdate::Interval(r_.Schedule).count() != 0)
      l += " (the first background update starts with the next zv command)";
    lines.push_back(std::move(l));
  }
  if (!r_.Added.empty())
    lines.push_back(marker("ok") + " auto-update projects added: " + strutil::Join(r_.Added, ", "));
  if (!r_.Removed.empty())
    lines.push_back(marker("ok") + " auto-update projects removed: " +
                    strutil::Join(r_.Removed, ", "));
  for (const std::string& n : r_.Notices) lines.push_back(marker("info") + " " + n);
  return WriteLines(out, lines);
}

Error AutoUpdateSettingsVM::ToPlain(io::Writer& out) const { return Write(out, nullptr); }

Error AutoUpdateSettingsVM::ToPretty(io::Writer& out, const term::Theme& theme) const {
  return Write(out, &theme);
}

}  // namespace zv::updatecmd
