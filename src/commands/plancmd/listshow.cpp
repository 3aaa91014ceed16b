// Reading plans files-first: `plan list` and `plan show` answer from the
// current project's plan directories and overlay what the index knows, and
// still answer when the index cannot be opened at all. The helpers here
// also map a plan argument to a plan folder for the update commands.
#include <fmt/format.h>

#include <map>

#include "adapters/framework/homes.h"
#include "base/strutil/strutil.h"
#include "base/strutil/terminal.h"
#include "cli/render/diagnostic.h"
#include "commands/plancmd/internal.h"
#include "install/configprefs/prefs.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/regular.h"
#include "platform/fsutil/listing.h"
#include "state/plans/plans.h"

namespace zv::plancmd {

// Finds a project's plans in its plan folders and lays the index's records over them. Listing
// scans the folders, overlays index fields matched by plan directory, then drops closed and
// archived plans, which works only in that order because the overlay sets the state. Showing one
// plan looks for its folder first and turns to the index when no folder is found. An index that
// cannot be used leaves the file data standing, while other errors on opening it fail the command.
// JSON output gets the texts as read, and the text views get copies escaped for a terminal.
ScanRoot FallbackScanRoot(const std::string& dir) {
  ScanRoot s;
  auto git = planstore::GatherGitContext(dir);
  // Without a git context the directory itself stands in for the project: /work/demo gets the slug
  // "demo" and itself as project path, and the other identity fields keep their defaults.
  if (!git.ok()) {
    s.Root = dir;
    s.Identity.ProjectSlug = pathx::Base(dir);
    s.Identity.ProjectPath = dir;
    return s;
  }
  s.Root = git->Worktree.empty() ? dir : git->Worktree;
  s.Identity = planstore::IdentityFromGitContext(*git, s.Root);
  return s;
}

// Falls back to "plans" when the identity has no project path or the home folder cannot be
// resolved, so a missing configuration never stops a file scan.
std::string FallbackPlansDirName(const planstore::PlanIdentity& id) {
  if (id.ProjectPath.empty()) return "plans";
  auto home = framework::ResolveZolvaneHome("");
  if (!home.ok()) return "plans";
  return configprefs::PlansDirName(*home, id.ProjectPath);
}

// Serves callers that need just the plans. NewListCmd runs the same steps itself because it also
// needs the identity for the overlay.
Result<std::vector<planstore::Plan>> ListPlansFromFiles(const std::string& dir) {
  ScanRoot s = FallbackScanRoot(dir);
  return planstore::ScanPlanFiles(s.Root, FallbackPlansDirName(s.Identity), s.Identity);
}

// Plans without a record of the same PlanDir keep their file values. The query finishes before the
// first plan is changed, so an error leaves the list as it was.
Error EnrichPlansFromIndex(const ctx::Context& ctx, planstore::Store& store, std::vector<planstore::Plan>& plans,
                           const planstore::PlanIdentity& id) {
  if (plans.empty()) return {};
  planstore::ListFilter filter;
  filter.RepoURL = id.RepoURL;
  filter.ProjectPath = id.ProjectPath;
  // Closed and archived records are asked for even though the list may hide them: without its
  // record a closed plan would keep the state from its files, and DropHidden could miss it.
  filter.IncludeClosed = true;
  filter.IncludeArchived = true;
  ZV_ASSIGN_OR_RETURN(std::vector<planstore::Plan> rows, store.ListPlans(ctx, filter));
  // The least recently updated of several records on one folder wins: it
  // comes last in the listing.
  std::map<std::string, const planstore::Plan*> by_dir;
  // The map points into rows, so rows must stay alive and unchanged until the overlay below is
  // done.
  for (const planstore::Plan& r : rows)
    if (!r.PlanDir.empty()) by_dir[r.PlanDir] = &r;
  for (planstore::Plan& p : plans) {
    auto it = by_dir.find(p.PlanDir);
    if (it == by_dir.end()) continue;
    const planstore::Plan& r = *it->second;
    // Just the fields the index owns are copied; title and status stay as the files give them.
    p.ID = r.ID;
    p.ProjectSlug = r.ProjectSlug;
    p.Provenance = r.Provenance;
    p.IssueNumber = r.IssueNumber;
    p.LinkedPR = r.LinkedPR;
    p.CurrentPhase = r.CurrentPhase;
    p.State = r.State;
  }
  return {};
}

namespace {

// Tests the shape alone, six digits, a hyphen and four digits: 260722-1200 passes, and so does
// 999999-9999. A full folder name such as 260722-1200-my-plan fails on its length. The size test
// comes first so that s[6] is in range.
bool IsStamp(std::string_view s) {
  if (s.size() != 11 || s[6] != '-') return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (i != 6 && (s[i] < '0' || s[i] > '9')) return false;
  return true;
}

}  // namespace

// Reduces a plan argument to one folder name under the plans directory. Apart from the stamp
// lookup it does not check that the folder exists; the caller finds that out when it scans.
Result<std::string> ResolveFilesFirstArg(const std::string& root, const std::string& plans_dir,
                                         const std::string& arg) {
  if (arg.empty()) return Error::New("empty plan id");
  // The whole argument is tested before it is split, so a bad part ahead of the last slash is
  // refused too. The search is for two dots anywhere, which also rejects a name like a..b.
  if (pathx::IsAbs(arg) || arg.find("..") != std::string::npos)
    return Errorf("invalid plan id {}: absolute paths and ..-segments are not allowed", strutil::Quote(arg));
  const size_t slash = arg.rfind('/');
  // A name without a slash is returned unchanged, so a bare stamp is not expanded to a folder;
  // that happens just for the slug/stamp form.
  if (slash == std::string::npos) return arg;
  // For my-project/260722-1200 this leaves 260722-1200. The part before the slash is dropped
  // without being compared to the project's slug. A trailing slash leaves nothing and is refused
  // below.
  const std::string last = arg.substr(slash + 1);
  if (last.empty() || last.find("..") != std::string::npos || pathx::IsAbs(last))
    return Errorf("invalid plan id {}: last segment must be a plan folder basename", strutil::Quote(arg));
  if (IsStamp(last)) {
    auto names = fsutil::ListDirNames(pathx::Join({root, plans_dir}), {.by_name = true});
    if (names.ok()) {
      std::vector<std::string> hits;
      for (const std::string& n : *names) {
        // The added hyphen makes the stamp end where the folder's own begins: 260722-1200 matches
        // 260722-1200-my-plan but not 260722-12005.
        if (!strutil::HasPrefix(n, last + "-")) continue;
        // A plain file can carry a matching name, so only directories count as hits.
        auto fi = fsutil::Stat(pathx::Join({root, plans_dir, n}));
        if (fi.ok() && fi->IsDir()) hits.push_back(n);
      }
      if (hits.size() == 1) return hits[0];
      // Two folders can share a stamp, and picking one could show or change the wrong plan, so the
      // error lists the candidates instead.
      if (hits.size() > 1)
        return Errorf("plan id {} matches {} plan directories under {}/: {} (retype with an unambiguous suffix)",
                      strutil::Quote(arg), hits.size(), plans_dir, strutil::Join(hits, ", "));
    }
  }
  // Reached when the segment is no stamp, the directory cannot be listed or nothing matched; the
  // segment itself is then taken as the folder name.
  return last;
}

// An unsafe path and a failed read both give an empty string, so callers cannot tell them from an
// empty plan.md and simply show no body.
std::string ReadPlanMDBody(const std::string& dir) {
  auto path = plans::ResolveSafePath(dir, "plan.md");
  if (!path.ok()) return "";
  auto text = fsutil::ReadRegularNoFollow(*path, static_cast<size_t>(plans::kReadCap));
  return text.ok() ? *text : "";
}

// An error comes back only for an argument that ResolveFilesFirstArg refuses. A missing pointer or
// folder returns Found unset with the identity filled in, which sends NewShowCmd on to the index.
Result<FilesPlan> ShowPlanFromFiles(const std::string& dir, const std::vector<std::string>& args) {
  ScanRoot s = FallbackScanRoot(dir);
  const std::string plans_dir = FallbackPlansDirName(s.Identity);
  FilesPlan out;
  out.Identity = s.Identity;
  std::string rel;
  if (!args.empty()) {
    ZV_ASSIGN_OR_RETURN(std::string folder, ResolveFilesFirstArg(s.Root, plans_dir, args[0]));
    rel = pathx::Join({plans_dir, folder});
  } else {
    const std::string where = s.Identity.Worktree.empty() ? s.Root : s.Identity.Worktree;
    if (auto ptr = planstore::ReadCurrentPlanPointer(where)) rel = *ptr;
  }
  if (rel.empty()) return out;
  auto scanned = planstore::ScanPlanFileByDir(s.Root, rel, plans_dir, s.Identity);
  if (!scanned) return out;
  out.Found = true;
  out.Plan = scanned->Plan;
  out.Phases = scanned->Phases;
  // The body is optional: when the folder cannot be resolved, the plan still counts as found and
  // Body stays empty.
  if (auto abs = planstore::ResolvePlanDirAbs(out.Plan.PlanDir, s.Identity)) out.Body = ReadPlanMDBody(*abs);
  return out;
}

// Overlays the index's fields on one plan. Errors return before the first assignment, so p is then
// unchanged.
Error EnrichPlanFromIndex(const ctx::Context& ctx, planstore::Store& store, const planstore::PlanIdentity& id,
                          planstore::Plan& p) {
  if (p.PlanDir.empty()) return {};
  auto r = store.GetPlanByDir(ctx, p.PlanDir, id);
  // A plan the index has never recorded is no error; it keeps the ID it came with, and NewShowCmd
  // skips the freshness check when that is empty.
  if (!r.ok()) return errors::Is(r.error(), planstore::ErrPlanNotFound()) ? Error() : r.error();
  p.ID = r->ID;
  p.ProjectSlug = r->ProjectSlug;
  p.Provenance = r->Provenance;
  p.IssueNumber = r->IssueNumber;
  p.RootCommentID = r->RootCommentID;
  p.LinkedPR = r->LinkedPR;
  p.CurrentPhase = r->CurrentPhase;
  p.State = r->State;
  return {};
}

// Pairs phases by their number N. A phase the index does not have keeps its file values, and
// title, status and content come from the files in either case.
Error EnrichPhasesFromIndex(const ctx::Context& ctx, planstore::Store& store, const std::string& plan_id,
                            std::vector<planstore::Phase>& phases) {
  // An empty plan_id means the plan has no index record, so there are no rows to ask for.
  if (plan_id.empty() || phases.empty()) return {};
  ZV_ASSIGN_OR_RETURN(std::vector<planstore::Phase> rows, store.ListPhases(ctx, plan_id));
  std::map<int64_t, const planstore::Phase*> by_n;
  for (const planstore::Phase& r : rows) by_n[r.N] = &r;
  for (planstore::Phase& ph : phases) {
    auto it = by_n.find(ph.N);
    if (it == by_n.end()) continue;
    ph.Rev = it->second->Rev;
    ph.Notes = it->second->Notes;
    ph.Evidence = it->second->Evidence;
    ph.Acceptance = it->second->Acceptance;
    ph.CommentID = it->second->CommentID;
  }
  return {};
}

// Explains on the given writer why index fields are missing. The scope is put into the sentence,
// so "this plan" reads as "listing this plan from configured plan files".
void FilesFallbackWarn(io::Writer& w, const flags::UniversalFlags& flags, const Error& open_err,
                       const std::string& scope) {
  // A newer schema has its own advice because rebuilding or granting write access would not let
  // this build read it; upgrading does.
  if (errors::Is(open_err, planstore::ErrSchemaNewer())) {
    render::WriteDiagnostic(w, flags, "Plan files are shown without index-only fields because this zv build is outdated.",
                            fmt::format("plan index is a newer schema than this zv build; listing {} from "
                                        "configured plan files",
                                        scope),
                            "Upgrade zv with `zv update`.");
    return;
  }
  render::WriteDiagnostic(w, flags,
                          "Plan files are shown without index-only fields because the plan index is unavailable.",
                          fmt::format("plan index unavailable; listing {} from configured plan files", scope),
                          "Grant write to ~/.zolvane or set ZOLVANE_HOME, then run `zv plan reindex`.");
}

json::Value ToJSONStorePhaseSummary(const planstore::Phase& ph) {
  json::Object o;
  o.Set("plan_id", ph.PlanID);
  o.Set("n", static_cast<long long>(ph.N));
  o.Set("title", ph.Title);
  o.Set("status", ph.Status);
  o.Set("rev", static_cast<long long>(ph.Rev));
  return json::Value(std::move(o));
}

// Tries the worktree's current-plan pointer first and the store's own matching second. Success can
// still carry an empty optional, meaning that nothing matched, so callers have to test both the
// result and its value.
Result<std::optional<planstore::Plan>> ResolveContextPlan(const ctx::Context& ctx, planstore::Store& store,
                                                          const planstore::GitContext& git) {
  if (!git.Worktree.empty()) {
    if (auto ptr = planstore::ReadCurrentPlanPointer(git.Worktree)) {
      auto rec = store.GetPlanByDir(ctx, *ptr, planstore::IdentityFromGitContext(git, git.Worktree));
      if (rec.ok()) return std::optional<planstore::Plan>(*rec);
      // A pointer to a folder the index does not know falls through to the matching below; other
      // lookup errors end the search.
      if (!errors::Is(rec.error(), planstore::ErrPlanNotFound())) return rec.error();
    }
  }
  ZV_ASSIGN_OR_RETURN(planstore::ResolveResult r, store.Resolve(ctx, 0, git));
  return r.Best;
}

namespace detail {
namespace {

constexpr const char* kReindexHint = "Run `zv plan reindex` to rebuild the plan index.";

std::unique_ptr<VM> ListVM(std::vector<planstore::Plan> listed) {
  json::Array data;
  // The JSON must be built before the next loop, which moves each plan out of listed into its
  // escaped copy.
  for (const planstore::Plan& p : listed) data.push_back(ToJSONPlanSummary(p));
  std::vector<planstore::Plan> plans;
  for (planstore::Plan& p : listed) plans.push_back(TerminalView(std::move(p)));
  return std::make_unique<VM>(
      "plan.list", json::Value(std::move(data)),
      [plans](const term::Theme& t) {
        // Only the pretty view announces an empty list. The plain view prints nothing then, so a
        // script reading it line by line gets no false row.
        if (plans.empty()) return t.Faint.Render("no plans found") + "\n";
        std::string out;
        for (const planstore::Plan& p : plans)
          out += t.Bold.Render(p.ID) + "  " + t.Info.Render(p.Status) + "  " + t.Faint.Render(p.State) + "  " +
                 p.TaskTitle + "\n";
        return out;
      },
      [plans] {
        std::string out;
        for (const planstore::Plan& p : plans)
          out += p.ID + "\t" + p.Status + "\t" + p.State + "\t" + p.TaskTitle + "\n";
        return out;
      });
}

// Keeps plans in any other state, including an empty one. Both flags mean "show these", so false
// removes them.
void DropHidden(std::vector<planstore::Plan>& plans, bool closed, bool archived) {
  std::erase_if(plans, [&](const planstore::Plan& p) {
    return (!closed && p.State == "closed") || (!archived && p.State == "archived");
  });
}

// Lists every project from the index, with the state filter applied by the query. An unusable
// index narrows the answer to the current project's files, and the warning says so.
Error RunListAllProjects(Command& c, Frame& f, bool closed, bool archived) {
  auto store = OpenPlanStore();
  if (store.ok()) {
    planstore::ListFilter filter;
    filter.IncludeClosed = closed;
    filter.IncludeArchived = archived;
    auto rows = store->ListPlans(c.Context(), filter);
    if (!rows.ok()) {
      (void)store->Close();
      return f.Fail(1, Errorf("plan list: {}", rows.error()));
    }
    // The result is held so that the store is closed before returning, whether or not rendering
    // worked.
    Error e = f.Out->Render(*ListVM(*rows));
    (void)store->Close();
    return e;
  }
  if (!planstore::IsIndexUnusable(store.error())) return f.Fail(1, Errorf("plan list: {}", store.error()));
  auto cwd = Cwd();
  if (!cwd.ok()) return f.Fail(1, Errorf("plan list: getwd: {}", cwd.error()));
  auto plans = ListPlansFromFiles(*cwd);
  if (!plans.ok()) return f.Fail(1, Errorf("plan list: {}", plans.error()));
  DropHidden(*plans, false, false);
  FilesFallbackWarn(c.ErrOrStderr(), f.Flags, store.error(),
                    "this project's plans (cross-project --all needs the index)");
  return f.Out->Render(*ListVM(*plans));
}

// Writes the texts as given between the theme's styles, so callers must pass copies already
// escaped for a terminal. An empty body or phase content leaves out its block.
std::string ShowPretty(const planstore::Plan& p, const std::vector<planstore::Phase>& phases,
                       const std::string& body, const term::Theme& t) {
  std::string out = t.Bold.Render(p.ID) + "  " + p.TaskTitle + "\n";
  out += "  " + t.Faint.Render("status:") + " " + t.Info.Render(p.Status) + "   " + t.Faint.Render("state:") + " " +
         p.State + "\n";
  if (!body.empty()) out += "\n" + body + "\n";
  for (const planstore::Phase& ph : phases) {
    out += fmt::format("\n{} [{:02d}] {}  {}\n", t.Marker("ok"), ph.N, PadRunes(ph.Title, 30), ph.Status);
    if (!ph.Content.empty()) out += ph.Content + "\n";
  }
  return out;
}

std::string ShowPlain(const planstore::Plan& p, const std::vector<planstore::Phase>& phases,
                      const std::string& body) {
  std::string out = fmt::format("{}  {}  status={}  state={}\n", p.ID, p.TaskTitle, p.Status, p.State);
  if (!body.empty()) out += "\n" + body + "\n";
  for (const planstore::Phase& ph : phases) {
    // Numbers get two digits and titles are padded to 30, so phase 3 starts with "[03]" and the
    // statuses line up while titles fit that width.
    out += fmt::format("\n[{:02d}] {}  {}\n", ph.N, PadRunes(ph.Title, 30), ph.Status);
    if (!ph.Content.empty()) out += ph.Content + "\n";
  }
  return out;
}

// A warning goes to the error stream and leaves the result alone, so JSON on standard output stays
// parseable.
void WriteFreshWarning(Command& c, const Frame& f, const std::string& warning) {
  if (!warning.empty())
    render::WriteDiagnostic(c.ErrOrStderr(), f.Flags, "The plan index needs attention.", warning, kReindexHint);
}

}  // namespace

std::unique_ptr<Command> NewListCmd() {
  auto cmd = Leaf(
      "list", "List plans tracked in the local plan store", cmdtree::NoArgs(),
      Spec("List the current project's plans. Reads canonical files under the project's plans directory "
           "first, then best-effort-overlays index-owned fields (state, issue_number, linked_pr, "
           "current_phase) from the local SQLite plan store when it opens. Closed and archived plans are "
           "excluded by default. Use --all for every tracked project (requires the store, since files are "
           "single-project by design).",
           {"zv plan list", "zv plan list --all", "zv plan list --all --include-closed --json"}, "Read-only.",
           Codes("plan store I/O error", "invalid flags or arguments")),
      [](Command& c) {
        c.Flags().Bool("all", "", false, "List plans across all projects, not just the current one");
        c.Flags().Bool("include-closed", "", false, "Include closed plans");
        c.Flags().Bool("include-archived", "", false, "Include archived plans");
      });
  cmd->Run = [](Command& c, const std::vector<std::string>&) -> Error {
    Frame f = FrameOf(c);
    const bool closed = BoolFlag(c, "include-closed");
    const bool archived = BoolFlag(c, "include-archived");
    if (BoolFlag(c, "all")) return RunListAllProjects(c, f, closed, archived);
    auto cwd = Cwd();
    if (!cwd.ok()) return f.Fail(1, Errorf("plan list: getwd: {}", cwd.error()));
    // One look at git serves the file listing and the overlay.
    const ScanRoot s = FallbackScanRoot(*cwd);
    // The files are the main source, so a failed scan ends the command even if the index could
    // have answered.
    auto files = planstore::ScanPlanFiles(s.Root, FallbackPlansDirName(s.Identity), s.Identity);
    if (!files.ok()) return f.Fail(1, Errorf("plan list: {}", files.error()));
    std::vector<planstore::Plan> plans = *files;
    auto store = OpenPlanStore();
    if (!store.ok()) {
      // Just an unusable index may be passed over, and among those causes only a newer schema is
      // reported here; the rest list the files without a message.
      if (!planstore::IsIndexUnusable(store.error())) return f.Fail(1, Errorf("plan list: {}", store.error()));
      if (errors::Is(store.error(), planstore::ErrSchemaNewer()))
        FilesFallbackWarn(c.ErrOrStderr(), f.Flags, store.error(), "this project's plans");
    } else {
      if (Error e = EnrichPlansFromIndex(c.Context(), *store, plans, s.Identity)) {
        // Goes back to the scanned plans so that the output matches the message and holds no
        // partly applied overlay.
        plans = *files;
        render::WriteDiagnostic(c.ErrOrStderr(), f.Flags, "Plan details are shown from files only.",
                                fmt::format("plan list enrichment failed: {}", e.Message()), kReindexHint);
      }
    }
    // Has to follow the overlay: a folder whose record says "closed" can be hidden only once that
    // state has been copied in.
    DropHidden(plans, closed, archived);
    Error e = f.Out->Render(*ListVM(std::move(plans)));
    if (store.ok()) (void)store->Close();
    return e;
  };
  return cmd;
}

std::unique_ptr<Command> NewShowCmd() {
  auto cmd = Leaf(
      "show [id]", "Show a single plan and its phases from the local plan store", cmdtree::MaximumNArgs(1),
      Spec("Print full detail for one plan: plan.md's full body, every phase, and each phase file's body. "
           "Files-first \xe2\x80\x94 reads the folder directly, then best-effort-overlays index-owned fields "
           "(state, issue_number, linked_pr, current_phase, per-phase rev/notes/evidence/acceptance/comment_id) "
           "from the local plan store when it opens. Accepts either the plan folder basename (e.g. "
           "260722-1200-my-plan) or the indexed <slug>/<timestamp> form. With no id, resolves the current-plan "
           "pointer (set by `zv plan create`/`zv plan use`), which lives in .git and is readable even under a "
           "sandboxed $HOME.",
           {"zv plan show", "zv plan show 260722-1200-my-plan", "zv plan show my-project/260722-1200 --json"},
           "Read-only on the repo; refreshes the index if stale.",
           Codes("plan not found, no plan matches the current context, or plan store I/O error",
                 "invalid flags or arguments")),
      [](Command&) {});
  cmd->Run = [](Command& c, const std::vector<std::string>& args) -> Error {
    Frame f = FrameOf(c);
    auto cwd = Cwd();
    if (!cwd.ok()) return f.Fail(1, Errorf("plan show: getwd: {}", cwd.error()));
    auto files = ShowPlanFromFiles(*cwd, args);
    if (!files.ok()) return f.Fail(1, Errorf("plan show: {}", files.error()));
    planstore::Plan plan = files->Plan;
    std::vector<planstore::Phase> phases = files->Phases;
    std::string body = files->Body;
    auto store = OpenPlanStore();
    // Closes the store if it was opened and then builds the error. Returns after this point should
    // use it, or close the store themselves as the no-match case does.
    auto fail = [&](const Error& e) {
      if (store.ok()) (void)store->Close();
      return f.Fail(1, Errorf("plan show: {}", e));
    };
    if (files->Found) {
      if (!store.ok()) {
        if (!planstore::IsIndexUnusable(store.error())) return fail(store.error());
        if (errors::Is(store.error(), planstore::ErrSchemaNewer()))
          FilesFallbackWarn(c.ErrOrStderr(), f.Flags, store.error(), "this plan");
      } else {
        if (Error e = EnrichPlanFromIndex(c.Context(), *store, files->Identity, plan)) {
          plan = files->Plan;
          render::WriteDiagnostic(c.ErrOrStderr(), f.Flags, "Plan details are shown from files only.",
                                  fmt::format("plan show enrichment failed: {}", e.Message()), kReindexHint);
        }
        // The overlay above supplies the ID, so it must run first; without one there is no record
        // to bring up to date.
        if (!plan.ID.empty()) {
          planstore::FreshResult fresh = store->EnsureFresh(c.Context(), files->Identity, plan);
          plan = fresh.Plan;
          WriteFreshWarning(c, f, fresh.Warning);
        }
        // Runs after the freshness check so that the rows read are those it may have refreshed,
        // under the ID it returned.
        if (Error e = EnrichPhasesFromIndex(c.Context(), *store, plan.ID, phases)) {
          phases = files->Phases;
          render::WriteDiagnostic(c.ErrOrStderr(), f.Flags, "Plan phase details are shown from files only.",
                                  fmt::format("plan show phase enrichment failed: {}", e.Message()), kReindexHint);
        }
      }
    } else {
      if (!store.ok()) {
        // With no folder found and no index to ask, nothing is left to search. The store never
        // opened, so there is nothing to close.
        if (planstore::IsIndexUnusable(store.error()))
          return f.Fail(1, Error::New("plan show: no plan matches (index unavailable); pass a plan directory "
                                      "name under ./plans/, or run `zv plan use <id>` once the index is writable"));
        return fail(store.error());
      }
      if (!args.empty()) {
        // The index gets the argument as typed, not the folder name cut from it, because the
        // slug/stamp form is an index id.
        auto rec = store->GetPlan(c.Context(), args[0]);
        if (!rec.ok()) return fail(rec.error());
        plan = *rec;
      } else {
        auto git = planstore::GatherGitContext(*cwd);
        if (!git.ok()) return fail(git.error());
        auto rec = ResolveContextPlan(c.Context(), *store, *git);
        if (!rec.ok()) return fail(rec.error());
        if (!*rec) {
          (void)store->Close();
          return f.Fail(1, Error::New("plan show: no plan matches the current context; pass an id or run `zv plan use`"));
        }
        plan = **rec;
      }
      // The identity comes from the record rather than the current folder, since an id can name a
      // plan of another project and its paths must resolve there.
      planstore::PlanIdentity own;
      own.ProjectSlug = plan.ProjectSlug;
      own.RepoURL = plan.RepoURL;
      own.ProjectPath = plan.ProjectPath;
      own.Branch = plan.Branch;
      own.Worktree = plan.Worktree;
      planstore::FreshResult fresh = store->EnsureFresh(c.Context(), own, plan);
      plan = fresh.Plan;
      WriteFreshWarning(c, f, fresh.Warning);
      auto rows = store->ListPhases(c.Context(), plan.ID);
      if (!rows.ok()) return fail(rows.error());
      phases = *rows;
      // The index supplied the plan and phases, but the body is still read from disk and stays
      // empty when the folder cannot be resolved.
      if (auto abs = planstore::ResolvePlanDirAbs(plan.PlanDir, own)) body = ReadPlanMDBody(*abs);
    }
    json::Object d;
    d.Set("plan", ToJSONPlanSummary(plan));
    d.Set("plan_body", body);
    // No phases gives null here, whereas an empty plan list in ListVM stays an array.
    if (phases.empty()) {
      d.Set("phases", json::Value());
    } else {
      json::Array a;
      for (const planstore::Phase& ph : phases) {
        json::Value j = ToJSONStorePhaseSummary(ph);
        // Adds the body to a copy of the summary object, which keeps the shared summary free of
        // long texts.
        json::Object o = j.as_object();
        o.Set("body", ph.Content);
        a.emplace_back(std::move(o));
      }
      d.Set("phases", json::Value(std::move(a)));
    }
    std::vector<planstore::Phase> shown_phases;
    // Escaping works on copies made after the JSON was filled, so the JSON keeps the texts as
    // read.
    for (const planstore::Phase& ph : phases) shown_phases.push_back(TerminalView(ph));
    VM vm(
        "plan.show", json::Value(std::move(d)),
        [plan = TerminalView(plan), phases = shown_phases, body = strutil::TerminalSafe(body)](const term::Theme& t) {
          return ShowPretty(plan, phases, body, t);
        },
        [plan = TerminalView(plan), phases = shown_phases, body = strutil::TerminalSafe(body)] {
          return ShowPlain(plan, phases, body);
        });
    Error e = f.Out->Render(vm);
    if (store.ok()) (void)store->Close();
    return e;
  };
  return cmd;
}

}  // namespace detail
}  // namespace zv::plancmd
