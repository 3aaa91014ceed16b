// The plan subcommands that work on plan files: parse, validate and status
// read one plan directory and never touch the index; create, add-phase,
// check and uncheck write files and then bring the index level with them.
// The files are canonical, so a failed index update is told, never fatal.
#include <fmt/format.h>

#include "adapters/framework/homes.h"
#include "base/strutil/strutil.h"
#include "cli/render/diagnostic.h"
#include "commands/plancmd/internal.h"
#include "install/configprefs/prefs.h"
#include "platform/fsutil/file.h"
#include "state/planfile/planfile.h"

namespace zv::plancmd {

const Error& ErrAmbiguousPlanMatch() {
  static const Error e = Error::New("plancmd: ambiguous plan match");
  return e;
}

std::string ProgressBar(int done, int total, int width) {
  if (total <= 0) return "[" + std::string(static_cast<size_t>(width), '.') + "]";
  int filled = static_cast<int>(static_cast<int64_t>(done) * width / total);
  if (filled > width) filled = width;
  if (filled < 0) filled = 0;
  return "[" + std::string(static_cast<size_t>(filled), '#') +
         std::string(static_cast<size_t>(width - filled), '.') + "]";
}

std::string PadRunes(const std::string& text, size_t width) {
  size_t n = strutil::RuneCount(text);
  return n >= width ? text : text + std::string(width - n, ' ');
}

std::string PhaseDisplayTitle(const std::string& title) {
  if (strutil::RuneCount(title) <= 30) return title;
  std::string out;
  std::string_view rest = title;
  for (int i = 0; i < 29 && !rest.empty(); ++i) {
    char32_t cp = 0;
    size_t len = strutil::DecodeRune(rest, &cp);
    if (len == 0) len = 1;  // an invalid byte counts as one, as RuneCount does
    out.append(rest.substr(0, len));
    rest.remove_prefix(len);
  }
  return out + "~";
}

std::string IgnoredPhaseFileError(const std::string& name) {
  std::string msg = name +
                    " is not tracked: phase files must be named phase-NN-<slug>.md (lowercase, a "
                    "whole-number NN and a non-empty slug)";
  // phase-<digits><letter>...: a letter suffix on the number.
  if (strutil::HasPrefix(name, "phase-")) {
    size_t i = 6;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
    if (i > 6 && i < name.size() &&
        ((name[i] >= 'a' && name[i] <= 'z') || (name[i] >= 'A' && name[i] <= 'Z')))
      msg +=
          "; letter suffixes such as 02a are not supported, so give this phase its own number and "
          "renumber the phases after it";
  }
  return msg;
}

std::pair<bool, std::vector<std::string>> ValidatePlan(const std::string& path) {
  auto parsed = planfile::Parse(path);
  if (!parsed.ok()) return {false, {parsed.error().Message()}};
  const planfile::Plan& p = *parsed;
  std::vector<std::string> msgs;
  if (p.Title.empty()) msgs.emplace_back("plan.md is missing a title in front matter");
  if (p.Phases.empty()) msgs.emplace_back("plan directory contains no phase-NN-*.md files");
  for (const std::string& name : p.IgnoredPhaseFiles) msgs.push_back(IgnoredPhaseFileError(name));
  for (const planfile::Phase& ph : p.Phases)
    if (ph.Title.empty()) msgs.push_back(fmt::format("phase-{:02d}: missing title", ph.Number));
  for (std::string& m : p.OrdinalMessages()) msgs.push_back(std::move(m));
  return {msgs.empty(), msgs};
}

namespace {

// A stored plan folder is this folder when it resolves to it from either
// the record's own checkout or the context's.
bool LinkedHere(const planstore::Plan& rec, const std::string& dir, const planstore::PlanIdentity& id) {
  if (rec.PlanDir.empty()) return true;
  const std::string here = planstore::EvalSymlinksBestEffort(dir);
  planstore::PlanIdentity own;
  own.ProjectPath = rec.ProjectPath;
  own.Worktree = rec.Worktree;
  for (const planstore::PlanIdentity* ident : {static_cast<const planstore::PlanIdentity*>(&own), &id}) {
    auto abs = planstore::ResolvePlanDirAbs(rec.PlanDir, *ident);
    if (abs && planstore::EvalSymlinksBestEffort(*abs) == here) return true;
  }
  return false;
}

}  // namespace

Result<std::string> ResolveOwningPlanID(const ctx::Context& ctx, planstore::Store& store,
                                        const std::string& dir, const planstore::PlanIdentity& id,
                                        const planstore::GitContext& git) {
  const std::string stored = planstore::PlanDirRelative(dir, id);
  auto rec = store.GetPlanByDir(ctx, stored, id);
  if (rec.ok()) return rec->ID;
  if (!errors::Is(rec.error(), planstore::ErrPlanNotFound())) return rec.error();
  ZV_ASSIGN_OR_RETURN(planstore::ResolveResult r, store.Resolve(ctx, 0, git));
  if (!r.Best) return std::string();
  size_t tied = 0;
  const std::string reason = r.Candidates.empty() ? std::string() : r.Candidates.front().Reason;
  for (const auto& c : r.Candidates)
    if (c.Reason == reason) ++tied;
  if (tied >= 2)
    return Error::Wrapping(
        fmt::format("{}: {} plans tied at {} precedence for {}; run `zv plan use` on the exact "
                    "directory to disambiguate",
                    ErrAmbiguousPlanMatch().Message(), tied, strutil::Quote(reason), dir),
        {ErrAmbiguousPlanMatch()});
  // Re-syncing a plan from a folder it is not linked to would rewrite its
  // title and folder and drop its phase bookkeeping.
  if (!LinkedHere(*r.Best, dir, id))
    return Errorf("no plan record owns {}; the plan matching this context, {}, is linked to {}",
                  dir, r.Best->ID, r.Best->PlanDir);
  return r.Best->ID;
}

Result<std::string> RecordPlanInStore(const ctx::Context& ctx, const std::string& root,
                                      const std::string& dir) {
  ZV_ASSIGN_OR_RETURN(planstore::Store store, OpenPlanStore());
  auto record = [&]() -> Result<std::string> {
    auto git = planstore::GatherGitContext(root);
    if (!git.ok()) return Errorf("gather git context: {}", git.error());
    auto rec = store.SyncPlanDir(ctx, dir, planstore::IdentityFromGitContext(*git, root));
    if (!rec.ok()) return Errorf("sync plan dir into store: {}", rec.error());
    return rec->ID;
  };
  auto out = record();
  (void)store.Close();
  return out;
}

void SyncPhaseFileToStore(const ctx::Context& ctx, io::Writer& w, const flags::UniversalFlags& flags,
                          const std::string& path) {
  if (!planfile::ParsePhaseFile(path).ok()) return;
  auto abs = pathx::Abs(path);
  if (!abs.ok()) return;
  const std::string dir = pathx::Dir(*abs);
  const std::string name = pathx::Base(*abs);
  auto sync = [&]() -> Error {
    ZV_ASSIGN_OR_RETURN(planstore::Store store, OpenPlanStore());
    auto run = [&]() -> Error {
      ZV_ASSIGN_OR_RETURN(planstore::GitContext git, planstore::GatherGitContext(dir));
      planstore::PlanIdentity id = planstore::IdentityFromGitContext(git, dir);
      ZV_ASSIGN_OR_RETURN(std::string plan_id, ResolveOwningPlanID(ctx, store, dir, id, git));
      if (plan_id.empty()) return {};
      auto rec = store.SyncPlanDirForID(ctx, plan_id, dir);
      if (!rec.ok()) return Errorf("plan {}: {}", strutil::Quote(plan_id), rec.error());
      return {};
    };
    Error e = run();
    (void)store.Close();
    return e;
  };
  if (Error e = sync())
    render::WriteDiagnostic(w, flags, "The phase file changed, but the plan store was not synchronized.",
                            fmt::format("plan store sync skipped for {}: {}", name, e.Message()),
                            "Fix the cause shown above, then run `zv plan reindex` to synchronize the "
                            "plan store.");
}

namespace detail {
namespace {

json::Value ParseJSON(const planfile::Plan& p) {
  json::Object o;
  o.Set("name", p.Name);
  o.Set("dir", p.Dir);
  o.Set("title", p.Title);
  o.Set("description", p.Description);
  o.Set("status", p.Status);
  o.Set("priority", p.Priority);
  o.Set("total_tasks", p.TotalTasks());
  o.Set("done_tasks", p.DoneTasks());
  o.Set("progress_pct", p.ProgressPct());
  o.Set("phases_total", p.PhasesTotal());
  o.Set("phases_done", p.PhasesDone());
  if (p.Phases.empty()) {
    o.Set("phases", json::Value());
  } else {
    json::Array phases;
    for (const planfile::Phase& ph : p.Phases) {
      json::Object j;
      j.Set("number", static_cast<long long>(ph.Number));
      j.Set("slug", ph.Slug);
      j.Set("title", ph.Title);
      j.Set("status", ph.Status);
      j.Set("total_tasks", ph.TotalTasks);
      j.Set("done_tasks", ph.DoneTasks);
      j.Set("progress_pct", ph.ProgressPct());
      j.Set("file_path", ph.FilePath);
      phases.emplace_back(std::move(j));
    }
    o.Set("phases", json::Value(std::move(phases)));
  }
  return json::Value(std::move(o));
}

std::string ParsePlain(const planfile::Plan& p) {
  std::string out = "Plan: " + p.Title + "\n";
  if (!p.Description.empty()) out += "Description: " + p.Description + "\n";
  out += "Status: " + p.Status + "  Priority: " + p.Priority + "\n";
  out += fmt::format("Progress: {}/{} tasks ({}%)\n", p.DoneTasks(), p.TotalTasks(), p.ProgressPct());
  out += fmt::format("Phases: {}/{} done\n\n", p.PhasesDone(), p.PhasesTotal());
  for (const planfile::Phase& ph : p.Phases)
    out += fmt::format("  [{:02d}] {}  {}  {}/{}  ({})\n", ph.Number, PadRunes(PhaseDisplayTitle(ph.Title), 30),
                       ProgressBar(ph.DoneTasks, ph.TotalTasks, 20), ph.DoneTasks, ph.TotalTasks, ph.Status);
  return out;
}

std::string ParsePretty(const planfile::Plan& p, const term::Theme& t) {
  std::string out = "Plan: " + t.Bold.Render(p.Title) + "\n";
  if (!p.Description.empty()) out += "Description: " + t.Faint.Render(p.Description) + "\n";
  out += "Status: " + p.Status + "  Priority: " + p.Priority + "\n";
  out += "Progress: " +
         t.Info.Render(fmt::format("{}/{} tasks ({}%)", p.DoneTasks(), p.TotalTasks(), p.ProgressPct())) + "\n";
  out += t.Faint.Render(fmt::format("Phases: {}/{} done", p.PhasesDone(), p.PhasesTotal())) + "\n\n";
  for (const planfile::Phase& ph : p.Phases) {
    std::string title = PhaseDisplayTitle(ph.Title);
    // The padding is counted on the title, outside its styling.
    std::string pad(30 - std::min<size_t>(30, strutil::RuneCount(title)), ' ');
    const term::Style& style = ph.Status == planfile::kDone ? t.OK : t.Bold;
    out += fmt::format("  [{:02d}] {}{}  {}  {}  {}\n", ph.Number, style.Render(title), pad,
                       ProgressBar(ph.DoneTasks, ph.TotalTasks, 20),
                       t.Faint.Render(fmt::format("{}/{}", ph.DoneTasks, ph.TotalTasks)),
                       t.Faint.Render("(" + ph.Status + ")"));
  }
  return out;
}

}  // namespace

std::unique_ptr<Command> NewParseCmd() {
  auto cmd = Leaf("parse <path>", "Parse and display a structured plan view", cmdtree::ExactArgs(1),
                  Spec("Parse a plan directory and print a structured summary of all phases, task "
                       "counts, and progress. Use --json for machine-readable output.",
                       {"zv plan parse ./plans/my-plan", "zv plan parse ./plans/my-plan --json"},
                       "Read-only.",
                       Codes("plan directory not found or invalid format", "invalid flags or arguments")),
                  [](Command&) {});
  cmd->Run = [](Command& c, const std::vector<std::string>& args) -> Error {
    Frame f = FrameOf(c);
    auto p = planfile::Parse(args[0]);
    if (!p.ok()) return f.Fail(1, Errorf("plan parse: {}", p.error()));
    planfile::Plan plan = *p;
    const planfile::Plan shown = TerminalView(plan);
    VM vm(
        "plan.parse", ParseJSON(plan), [shown](const term::Theme& t) { return ParsePretty(shown, t); },
        [shown] { return ParsePlain(shown); });
    return f.Out->Render(vm);
  };
  return cmd;
}

std::unique_ptr<Command> NewStatusCmd() {
  auto cmd = Leaf("status [path]", "Print plan progress summary", cmdtree::MaximumNArgs(1),
                  Spec("Print a one-line progress summary: N/M phases done and overall task completion "
                       "percentage. Defaults to the current directory when no path given.",
                       {"zv plan status", "zv plan status ./plans/my-plan",
                        "zv plan status ./plans/my-plan --json"},
                       "Read-only.",
                       Codes("plan directory not found or invalid format", "invalid flags or arguments")),
                  [](Command&) {});
  cmd->Run = [](Command& c, const std::vector<std::string>& args) -> Error {
    Frame f = FrameOf(c);
    auto given = detail::GivenOrCwd(args.empty() ? std::nullopt : std::optional(args[0]));
    if (!given.ok()) return f.Fail(1, Errorf("plan status: {}", given.error()));
    const std::string& dir = *given;
    auto p = planfile::Parse(dir);
    if (!p.ok()) return f.Fail(1, Errorf("plan status: {}", p.error()));
    planfile::Plan plan = *p;
    json::Object d;
    d.Set("name", plan.Name);
    d.Set("title", plan.Title);
    d.Set("status", plan.Status);
    d.Set("phases_total", plan.PhasesTotal());
    d.Set("phases_done", plan.PhasesDone());
    d.Set("total_tasks", plan.TotalTasks());
    d.Set("done_tasks", plan.DoneTasks());
    d.Set("progress_pct", plan.ProgressPct());
    VM vm(
        "plan.status", json::Value(std::move(d)),
        [plan = TerminalView(plan)](const term::Theme& t) {
          return t.Bold.Render(plan.Title) + "  " +
                 t.Faint.Render(fmt::format("{}/{} phases done", plan.PhasesDone(), plan.PhasesTotal())) +
                 "  " + t.Info.Render(fmt::format("{}% complete", plan.ProgressPct())) + "  " +
                 t.Faint.Render(fmt::format("({}/{} tasks)", plan.DoneTasks(), plan.TotalTasks())) + "\n";
        },
        [plan = TerminalView(plan)] {
          return fmt::format("{}  {}/{} phases done  {}% complete  ({}/{} tasks)\n", plan.Title,
                             plan.PhasesDone(), plan.PhasesTotal(), plan.ProgressPct(), plan.DoneTasks(),
                             plan.TotalTasks());
        });
    return f.Out->Render(vm);
  };
  return cmd;
}

std::unique_ptr<Command> NewValidateCmd() {
  auto cmd = Leaf(
      "validate <path>", "Check plan directory format; exits 0 (valid) or 3 (invalid)", cmdtree::ExactArgs(1),
      Spec("Validate that a plan directory follows the QM convention: plan.md with front-matter title, "
           "and at least one phase-NN-*.md file. Each phase ordinal must be unique: phase-02-x.md and "
           "phase-2-y.md both claim phase 2 and fail validation. Every phase-*.md file must use a "
           "whole-number ordinal (phase-02-api.md, not phase-02a-api.md); a file that does not is "
           "reported, because status, check and kanban would not track it.",
           {"zv plan validate ./plans/my-plan", "zv plan validate ./plans/my-plan --json"}, "Read-only.",
           {{0, "plan is valid"}, {2, "invalid flags or arguments"}, {3, "plan failed validation"}}),
      [](Command&) {});
  cmd->Run = [](Command& c, const std::vector<std::string>& args) -> Error {
    Frame f = FrameOf(c);
    const std::string dir = args[0];
    auto [valid, errs] = ValidatePlan(dir);
    json::Object d;
    d.Set("valid", valid);
    d.Set("dir", dir);
    if (valid) {
      d.Set("errors", json::Value());
    } else {
      json::Array a;
      for (const std::string& e : errs) a.emplace_back(e);
      d.Set("errors", json::Value(std::move(a)));
    }
    auto text = [valid = valid, errs = errs, dir] {
      if (valid) return "[OK] " + dir + " is a valid plan directory\n";
      std::string out = "[X] " + dir + " failed validation:\n";
      for (const std::string& e : errs) out += "    - " + e + "\n";
      return out;
    };
    VM vm("plan.validate", json::Value(std::move(d)), [text](const term::Theme&) { return text(); }, text);
    if (Error e = f.Out->Render(vm)) return e;
    // The result is already out; in JSON mode it is the only envelope.
    if (!valid) return ExitErr(3, Error::New("plan validation failed"));
    return {};
  };
  return cmd;
}

std::unique_ptr<Command> NewCreateCmd() {
  auto cmd = Leaf(
      "create <name>", "Bootstrap a new plan directory from template", cmdtree::ExactArgs(1),
      Spec("Scaffold a new Zolvane plan directory under --basedir (default: the project's configured "
           "paths.plans directory). Creates plan.md with YAML front matter and a starter "
           "phase-01-start.md.",
           {"zv plan create my-feature", "zv plan create deploy-pipeline --basedir ./work",
            "zv plan create auth --json"},
           "Creates <basedir>/<timestamp>-<slug>/ with plan.md and phase-01-start.md.",
           Codes("I/O error or invalid name", "invalid flags or arguments")),
      [](Command& c) {
        c.Flags().String("basedir", "", "",
                         "Parent directory for the new plan (default: configured paths.plans under the "
                         "project root)");
      });
  cmd->Run = [](Command& c, const std::vector<std::string>& args) -> Error {
    Frame f = FrameOf(c);
    const std::string name = args[0];
    auto cwd = Cwd();
    if (!cwd.ok()) return f.Fail(1, Errorf("plan create: getwd: {}", cwd.error()));
    auto git = planstore::GatherGitContext(*cwd);
    const std::string root = git.ok() && !git->Worktree.empty() ? git->Worktree : *cwd;
    Result<std::string> dir = Error::New("no plan directory");
    if (std::string base = StrFlag(c, "basedir"); !base.empty()) {
      if (!pathx::IsAbs(base)) base = pathx::Join({*cwd, base});
      dir = planfile::CreatePlan(base, name);
    } else {
      auto home = framework::ResolveZolvaneHome("");
      if (!home.ok()) return f.Fail(1, Errorf("plan create: {}", home.error()));
      // "/" separates the configured name's parts; the path layer takes it
      // on every platform.
      std::string rel = configprefs::PlansDirName(*home, root);
      dir = planfile::CreatePlanUnderRoot(root, rel, name);
    }
    if (!dir.ok()) return f.Fail(1, Errorf("plan create: {}", dir.error()));
    std::string store_id;
    std::string warning;
    auto rec = RecordPlanInStore(ctx::Context::Background(), root, *dir);
    if (rec.ok()) {
      store_id = *rec;
    } else {
      warning = fmt::format("plan directory created at {} but the plan store index could not be updated: {}",
                            *dir, rec.error().Message());
    }
    if (Error e = SetCurrentPlanPointer(root, *dir))
      render::WriteDiagnostic(c.ErrOrStderr(), f.Flags, "The current-plan pointer could not be updated.",
                              fmt::format("could not set the current-plan pointer: {}", e.Message()), "");
    json::Object d;
    d.Set("name", name);
    d.Set("dir", *dir);
    d.Set("store_id", store_id);
    if (!warning.empty()) d.Set("warning", warning);
    const std::string shown = warning.empty() || f.Verbose()
                                  ? warning
                                  : "Plan created, but its index needs attention: " +
                                        render::FirstLineDisclosed(warning);
    const std::string path = *dir;
    VM vm(
        "plan.create", json::Value(std::move(d)),
        [name, path, store_id, shown](const term::Theme& t) {
          std::string out = t.Marker("ok") + " plan " + t.Bold.Render(name) + " created at " +
                            t.Path.Render(path) + "\n  " + t.Faint.Render("store id:") + " " + store_id + "\n";
          if (!shown.empty()) out += "  " + t.Marker("warn") + " " + shown + "\n";
          return out;
        },
        [name, path, store_id, shown] {
          std::string out =
              fmt::format("[OK] plan {} created at {} (store id: {})\n", strutil::Quote(name), path, store_id);
          if (!shown.empty()) out += "[WARN] " + shown + "\n";
          return out;
        });
    return f.Out->Render(vm);
  };
  return cmd;
}

std::unique_ptr<Command> NewAddPhaseCmd() {
  auto cmd = Leaf(
      "add-phase <plan-dir> <name>", "Append a new phase-NN-<slug>.md to an existing plan", cmdtree::ExactArgs(2),
      Spec("Create the next sequential phase-NN-<slug>.md file in the given plan directory, "
           "pre-populated with a template header and empty todo checkboxes.",
           {"zv plan add-phase ./plans/my-plan Deploy", "zv plan add-phase ./plans/my-plan Integration-Tests --json"},
           "Creates phase-NN-<slug>.md in the plan directory.",
           Codes("plan directory not found, I/O error, or a phase number leaves no room for the next phase",
                 "invalid arguments")),
      [](Command&) {});
  cmd->Run = [](Command& c, const std::vector<std::string>& args) -> Error {
    Frame f = FrameOf(c);
    const std::string plan_dir = args[0];
    const std::string name = args[1];
    auto file = planfile::AddPhase(plan_dir, name);
    if (!file.ok()) return f.Fail(1, Errorf("plan add-phase: {}", file.error()));
    SyncPhaseFileToStore(ctx::Context::Background(), c.ErrOrStderr(), f.Flags, *file);
    const std::string path = *file;
    json::Object d;  // keys in sorted order
    d.Set("file", path);
    d.Set("phase_name", name);
    d.Set("plan_dir", plan_dir);
    VM vm(
        "plan.add_phase", json::Value(std::move(d)),
        [name, path](const term::Theme& t) {
          return t.Marker("ok") + " phase " + t.Bold.Render(name) + " added at " + t.Path.Render(path) + "\n";
        },
        [name, path] { return fmt::format("[OK] phase {} added at {}\n", strutil::Quote(name), path); });
    return f.Out->Render(vm);
  };
  return cmd;
}

std::unique_ptr<Command> NewCheckCmd(bool check) {
  const char* verb = check ? "check" : "uncheck";
  auto cmd = Leaf(
      std::string(verb) + " <phase-file>",
      check ? "Mark all checkboxes in a phase file as done" : "Mark all checkboxes in a phase file as todo",
      cmdtree::ExactArgs(1),
      Spec(check ? "Toggle every '- [ ]' checkbox in the named phase-NN-*.md file to '- [x]'. Already-checked "
                   "boxes are left unchanged (idempotent)."
                 : "Toggle every '- [x]' checkbox in the named phase-NN-*.md file back to '- [ ]'. "
                   "Already-unchecked boxes are left unchanged (idempotent).",
           {fmt::format("zv plan {} ./plans/my-plan/phase-01-setup.md", verb),
            fmt::format("zv plan {} ./plans/my-plan/phase-01-setup.md --json", verb)},
           "Mutates the phase file in-place (atomic write).",
           Codes("phase file not found or I/O error", "invalid flags or arguments")),
      [](Command&) {});
  cmd->Run = [check, verb](Command& c, const std::vector<std::string>& args) -> Error {
    Frame f = FrameOf(c);
    const std::string phase = args[0];
    Error e = check ? planfile::CheckPhase(phase) : planfile::UncheckPhase(phase);
    if (e) return f.Fail(1, Errorf("plan {}: {}", verb, e));
    SyncPhaseFileToStore(ctx::Context::Background(), c.ErrOrStderr(), f.Flags, phase);
    const char* word = check ? "done" : "todo";
    json::Object d;
    d.Set("action", check ? "checked" : "unchecked");
    d.Set("phase", phase);
    VM vm(
        fmt::format("plan.{}", verb), json::Value(std::move(d)),
        [phase, word](const term::Theme& t) {
          return t.Marker("ok") + " all tasks in " + t.Bold.Render(phase) + " marked " + word + "\n";
        },
        [phase, word] { return fmt::format("[OK] all tasks in {} marked {}\n", phase, word); });
    return f.Out->Render(vm);
  };
  return cmd;
}

}  // namespace detail
}  // namespace zv::plancmd
