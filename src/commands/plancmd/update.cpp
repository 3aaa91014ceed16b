// The plan subcommands that change index records: update, close and
// archive of a plan, and the phase group's update and close. The files own
// titles, statuses and phase text, so a file-owned value is either refused
// or written to its file first and re-synced from there; what the index
// alone owns is written to the index.
#include <fmt/format.h>

#include "adapters/framework/homes.h"
#include "base/strutil/strutil.h"
#include "base/strutil/terminal.h"
#include "cli/render/diagnostic.h"
#include "commands/plancmd/internal.h"
#include "install/configprefs/prefs.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"
#include "state/planfile/planfile.h"

namespace zv::plancmd {

// Only an unreadable working directory is an error here. Outside a git worktree an empty
// GitContext stands in, and the root becomes the working directory itself: from /w/app/src the
// root is /w/app when git reports that worktree, and /w/app/src when it reports none.
Result<PlanTargetScope> CurrentPlanTargetScope() {
  ZV_ASSIGN_OR_RETURN(std::string cwd, detail::Cwd());
  PlanTargetScope s;
  auto git = planstore::GatherGitContext(cwd);
  planstore::GitContext g = git.ok() ? *git : planstore::GitContext{};
  s.Root = g.Worktree.empty() ? cwd : g.Worktree;
  auto home = framework::ResolveZolvaneHome("");
  // An unresolved home is passed on as an empty string, so the folder name is still looked up for
  // this root.
  s.PlansDir = configprefs::PlansDirName(home.ok() ? *home : std::string(), s.Root);
  s.Identity = planstore::IdentityFromGitContext(g, s.Root);
  return s;
}

namespace {

// The sentinel stays in the chain beneath the longer text. ResolveOrIndexPlanTarget tests for it
// with errors::Is before it tries to index a folder, so a plain error with the same words would
// switch that off.
Error HintedNotFound() {
  return Error::Wrapping(planstore::ErrPlanNotFound().Message() +
                             " (run 'zv plan reindex --apply' to index on-disk plans)",
                         {planstore::ErrPlanNotFound()});
}

}  // namespace

// The argument is tried as a store id first and as a folder name second, and the second try is
// made only for arguments shaped like a folder. With the plans folder "plans",
// "plans/260722-1200-x" gets both lookups, while "my-project/260722-1200" has a slash and another
// prefix, so the id lookup alone decides.
Result<planstore::Plan> ResolvePlanTarget(const ctx::Context& ctx, planstore::Store& store, const std::string& arg) {
  auto scope = CurrentPlanTargetScope();
  if (!scope.ok()) return HintedNotFound();
  const std::string norm = strutil::ReplaceAll(arg, "\\", "/");
  const bool folder_form = arg.find('/') == std::string::npos || strutil::HasPrefix(norm, scope->PlansDir + "/") ||
                           strutil::HasPrefix(norm, "./" + scope->PlansDir + "/");
  auto byid = store.GetPlan(ctx, arg);
  if (!folder_form || byid.ok()) return byid;
  // Any index failure other than "not found" ends the search here; going on to the folder lookup
  // could report a broken index as a missing plan.
  if (!errors::Is(byid.error(), planstore::ErrPlanNotFound())) return byid.error();
  auto folder = ResolveFilesFirstArg(scope->Root, scope->PlansDir, arg);
  // A folder argument that cannot be resolved, or resolves to no name, becomes the hinted
  // not-found error, and the resolver's own message is dropped.
  if (!folder.ok() || folder->empty()) return HintedNotFound();
  // Records are looked up by the folder path relative to the root, joined with a forward slash,
  // together with the project identity.
  auto rec = store.GetPlanByDir(ctx, scope->PlansDir + "/" + *folder, scope->Identity);
  if (rec.ok()) return rec;
  if (errors::Is(rec.error(), planstore::ErrPlanNotFound())) return HintedNotFound();
  return rec.error();
}

// Works on the text alone and does not touch the disk. With plans folder "plans" and slug
// "my-project", both "plans\260722-1200-x" and "my-project/260722-1200-x" give "260722-1200-x";
// "other/260722-1200-x" matches no prefix and gives nothing.
std::optional<std::string> PlanFolderName(const std::string& arg, const PlanTargetScope& scope) {
  std::string rest = strutil::ReplaceAll(arg, "\\", "/");
  if (rest.find('/') != std::string::npos) {
    bool cut = false;
    for (const std::string& prefix :
         {scope.PlansDir + "/", "./" + scope.PlansDir + "/", scope.Identity.ProjectSlug + "/"}) {
      // An empty plans folder name or slug makes the prefix a lone "/", which would turn the
      // absolute path "/x" into the folder name "x".
      if (prefix == "/" || !strutil::HasPrefix(rest, prefix)) continue;
      rest = rest.substr(prefix.size());
      // At most one prefix is cut: "plans/my-project/x" becomes "my-project/x", which still holds
      // a slash and is refused below.
      cut = true;
      break;
    }
    if (!cut) return std::nullopt;
  }
  // The result is later joined below the plans folder, so "." would name the plans folder itself
  // and ".." its parent. A remaining slash means a path deeper than one folder.
  if (rest.empty() || rest == "." || rest == ".." || rest.find('/') != std::string::npos) return std::nullopt;
  return rest;
}

Result<planstore::Plan> ResolveOrIndexPlanTarget(const ctx::Context& ctx, io::Writer& w,
                                                 const flags::UniversalFlags& flags, planstore::Store& store,
                                                 const std::string& arg) {
  auto found = ResolvePlanTarget(ctx, store, arg);
  // Indexing is a fallback for "not found" alone. A found plan and every other error go straight
  // back, and the early returns below hand back this first result too, so the caller keeps its
  // hint.
  if (found.ok() || !errors::Is(found.error(), planstore::ErrPlanNotFound())) return found;
  auto scope = CurrentPlanTargetScope();
  if (!scope.ok()) return found;
  auto folder = PlanFolderName(arg, *scope);
  if (!folder) return found;
  // Lstat checks the exact folder name, so a stamp that is only the start of a folder name is not
  // expanded here. It also looks at the entry itself and does not follow a symbolic link.
  if (!fsutil::Lstat(pathx::Join({scope->Root, scope->PlansDir, *folder})).ok()) return found;
  planstore::ReindexOptions opts;
  opts.Root = scope->Root;
  // The record has to be written, not merely previewed, because it is read back by its id below.
  opts.DryRun = false;
  opts.Identity = scope->Identity;
  opts.PlansDirName = scope->PlansDir;
  ZV_ASSIGN_OR_RETURN(planstore::ReindexOutcome out, store.ReindexFolder(ctx, *folder, opts));
  // An outcome without an id has two meanings. A reason that begins with "sync failed" is a
  // failure of the work and must not look like a missing plan; any other reason means the folder
  // was not taken up, and is wrapped as "not found" at the end.
  if (out.StoreID.empty() && strutil::HasPrefix(out.Reason, "sync failed"))
    return Errorf("index {}/{}: {}", scope->PlansDir, *folder, out.Reason);
  if (!out.StoreID.empty()) {
    render::WriteDiagnostic(w, flags,
                            fmt::format("Indexed {}/{} as plan {} before updating it.", scope->PlansDir, *folder,
                                        out.StoreID),
                            "", "Later commands accept either the folder name or that id.");
    // The outcome supplies only the id used here, so the full record is fetched from the store for
    // the caller to change.
    return store.GetPlan(ctx, out.StoreID);
  }
  return Error::Wrapping(fmt::format("{}: {}/{} was not indexed: {}", planstore::ErrPlanNotFound().Message(),
                                     scope->PlansDir, *folder, out.Reason),
                         {planstore::ErrPlanNotFound()});
}

Result<planstore::Plan> ApplyStatusUpdate(const ctx::Context& ctx, io::Writer& w, const flags::UniversalFlags& flags,
                                          planstore::Store& store, const planstore::Plan& rec,
                                          const std::string& status) {
  // The identity comes from the record's own project path and worktree, not from the current
  // directory, so the plan's folder is also looked for in the right place when the command runs
  // from another checkout.
  planstore::PlanIdentity own;
  own.ProjectPath = rec.ProjectPath;
  own.Worktree = rec.Worktree;
  if (auto dir = planstore::ResolvePlanDirAbs(rec.PlanDir, own)) {
    // The file is written before the index. If the write fails, the index is not touched; if the
    // sync fails afterwards, plan.md already holds the new status and a later reindex can pick it
    // up.
    if (Error e = planfile::SetFrontMatterStatus(pathx::Join({*dir, "plan.md"}), status))
      return Errorf("write plan.md status: {}", e);
    return store.SyncPlanDirForID(ctx, rec.ID, *dir);
  }
  render::WriteDiagnostic(w, flags, "The plan status was recorded in the index only.",
                          fmt::format("plan {} has no linked directory; `zv plan reindex` will not preserve the status",
                                      rec.ID),
                          "Link the plan directory.");
  // Only Status is set, which makes this a partial update of the record.
  planstore::PlanUpdate u;
  u.Status = status;
  return store.UpdatePlan(ctx, rec.ID, u);
}

// The number reported by ParsePhaseFile decides the match; the file name is only filtered for
// "phase-" and ".md". A candidate that does not parse is skipped, so one broken phase file does
// not block access to the others.
Result<std::string> ResolvePhaseFileByNumber(const std::string& dir, int64_t n) {
  // Listing by name keeps the order of the two files in the ambiguity message the same from run to
  // run.
  auto names = fsutil::ListDirNames(dir, {.by_name = true});
  if (!names.ok()) return Errorf("scan plan directory {}: {}", strutil::Quote(dir), names.error());
  std::string first;
  for (const std::string& name : *names) {
    if (!strutil::HasPrefix(name, "phase-") || !strutil::HasSuffix(name, ".md")) continue;
    const std::string path = pathx::Join({dir, name});
    auto ph = planfile::ParsePhaseFile(path);
    if (!ph.ok() || ph->Number != n) continue;
    // The scan goes on after the first match just to find a second one: picking either of two
    // files with the same number could change the wrong phase.
    if (!first.empty())
      return Errorf("phase {} is ambiguous in {}: {} and {}", n, strutil::Quote(dir), pathx::Base(first), name);
    first = path;
  }
  // The pattern pads the number to two digits, so 3 is shown as phase-03-*.md and 120 as
  // phase-120-*.md.
  if (first.empty()) return Errorf("no phase {} file (phase-{:02d}-*.md) in {}", n, n, strutil::Quote(dir));
  return first;
}

namespace detail {
namespace {

// The JSON summary is built from the raw record, while the text forms use the cleaned id. The
// lambdas capture their strings by value because they run at render time, when p may no longer
// exist.
std::unique_ptr<VM> RecordVM(const char* kind, const char* verb, const planstore::Plan& p) {
  const std::string id = strutil::TerminalSafe(p.ID);
  const std::string word = verb;
  return std::make_unique<VM>(
      kind, ToJSONPlanSummary(p),
      [id, word](const term::Theme& t) { return t.Marker("ok") + "  " + t.Bold.Render(id) + " " + word + "\n"; },
      [id, word] { return id + " " + word + "\n"; });
}

// Takes the raw phase for JSON and a TerminalView copy for text. Phase 3 titled "Setup", done, at
// revision 2 prints in plain form as "[03] Setup  done  rev=2".
std::unique_ptr<VM> PhaseVM(const char* kind, const planstore::Phase& stored) {
  const planstore::Phase ph = TerminalView(stored);
  return std::make_unique<VM>(
      kind, ToJSONStorePhaseSummary(stored),
      [ph](const term::Theme& t) {
        return fmt::format("{}  [{:02d}] {}  {}  rev={}\n", t.Marker("ok"), ph.N, t.Bold.Render(ph.Title),
                           t.Info.Render(ph.Status), ph.Rev);
      },
      [ph] { return fmt::format("[{:02d}] {}  {}  rev={}\n", ph.N, ph.Title, ph.Status, ph.Rev); });
}

// A phase record whose linked folder has no file for it lives only until
// the next sync of the plan, which drops it with its notes.
void WarnPhaseWithoutFile(const ctx::Context& ctx, io::Writer& w, const flags::UniversalFlags& flags,
                          planstore::Store& store, const std::string& plan_id, int64_t n) {
  // The phase has already been stored when this runs, so a failed lookup just ends the check in
  // silence and does not turn a successful update into an error.
  auto rec = store.GetPlan(ctx, plan_id);
  if (!rec.ok()) return;
  planstore::PlanIdentity own;
  own.ProjectPath = rec->ProjectPath;
  own.Worktree = rec->Worktree;
  auto dir = planstore::ResolvePlanDirAbs(rec->PlanDir, own);
  if (!dir) return;
  auto fi = fsutil::Stat(*dir);
  // Without an existing linked folder there is no place where a phase file could be expected, so
  // the notice is left out.
  if (!fi.ok() || !fi->IsDir()) return;
  if (ResolvePhaseFileByNumber(*dir, n).ok()) return;
  render::WriteDiagnostic(w, flags, "The phase record has no phase file.",
                          fmt::format("plan {} has no phase-{:02d}-*.md file in {}; the next sync of the plan "
                                      "removes this phase record with its notes, evidence and acceptance",
                                      plan_id, n, *dir),
                          "Add the phase file (`zv plan add-phase`), then run `zv plan reindex`.");
}

// Fills in the caller's spec and returns a reference to that same object, which lets NewStateCmd
// pass it straight into Leaf. The spec must therefore outlive the call.
const help::HelpSpec& CloseArchiveCodes(help::HelpSpec& s) {
  s.ExitCodes = Codes("plan not found or plan store I/O error", "invalid flags or arguments");
  return s;
}

// `plan close` and `plan archive`: a state change after a snapshot.
std::unique_ptr<Command> NewStateCmd(bool close) {
  // Close and archive share one body, and the flag picks the texts, the way the target is found
  // and the store call. The literal's address stays valid after this function returns, so Run can
  // capture the bare pointer.
  const char* verb = close ? "close" : "archive";
  help::HelpSpec s =
      close ? Spec("Mark a plan as closed in the local plan store. The target is a store id or a plan folder name "
                   "(`<folder>`, `plans/<folder>`, `<project>/<folder>`); a hand-authored folder that was never "
                   "indexed is indexed on demand. A VACUUM INTO recovery snapshot is taken before the state "
                   "change. Closed plans are excluded from `zv plan list` by default.",
                   {"zv plan close my-project/260722-1200", "zv plan close my-project/260722-1200 --json",
                    "zv plan close 260722-1200-my-hand-authored-plan"},
                   "Writes the plans table and a recovery snapshot in the local plan store.", {})
            : Spec("Mark a plan as archived in the local plan store. A VACUUM INTO recovery snapshot is taken "
                   "before the state change. Archived plans are excluded from `zv plan list` by default.",
                   {"zv plan archive my-project/260722-1200", "zv plan archive my-project/260722-1200 --json"},
                   "Writes the plans table and a recovery snapshot in the local plan store.", {});
  auto cmd = Leaf(close ? "close <id-or-folder>" : "archive <id>",
                  close ? "Close a plan in the local plan store" : "Archive a plan in the local plan store",
                  cmdtree::ExactArgs(1), CloseArchiveCodes(s), [](Command&) {});
  cmd->Run = [close, verb](Command& c, const std::vector<std::string>& args) -> Error {
    Frame f = FrameOf(c);
    auto store = OpenPlanStore();
    if (!store.ok()) return f.Fail(1, Errorf("plan {}: {}", verb, store.error()));
    const ctx::Context bg = ctx::Context::Background();
    // Only close may index a folder on demand. Archive uses the plain lookup and reports a
    // never-indexed folder as not found.
    auto target = close ? ResolveOrIndexPlanTarget(bg, c.ErrOrStderr(), f.Flags, *store, args[0])
                        : ResolvePlanTarget(bg, *store, args[0]);
    // A failed lookup is carried in the same Result as a failed state change, so one close of the
    // store and one error path serve both.
    Result<planstore::Plan> done = target.ok() ? (close ? store->ClosePlan(bg, target->ID)
                                                        : store->ArchivePlan(bg, target->ID))
                                               : Result<planstore::Plan>(target.error());
    (void)store->Close();
    // The state change alone decides the exit code; the result of closing the store is dropped
    // above.
    if (!done.ok()) return f.Fail(1, Errorf("plan {}: {}", verb, done.error()));
    return f.Out->Render(*RecordVM(close ? "plan.close" : "plan.archive", close ? "closed" : "archived", *done));
  };
  return cmd;
}

}  // namespace

// Run checks every flag value it refuses before it opens the index, so a refused command exits
// with 2 and writes nothing. After that it applies the index-only fields in one UpdatePlan call
// and the status in a separate step through plan.md.
std::unique_ptr<Command> NewUpdateCmd() {
  auto cmd = Leaf(
      "update <id-or-folder>", "Update fields of a plan in the local plan store", cmdtree::ExactArgs(1),
      Spec("Apply a partial update to a plan tracked in the local SQLite plan store. Only flags explicitly "
           "passed are changed; every other field is left as-is. The target is a store id or a plan folder name; "
           "a hand-authored folder that was never indexed is indexed first, as `zv plan reindex --apply` would, "
           "with a notice naming its id. --status is file-owned, so it rewrites the plan.md front matter (the "
           "canonical source) and re-syncs the index; the remaining flags set index-only bookkeeping. --title is "
           "owned by the plan.md heading: edit the file and run `zv plan reindex`.",
           {"zv plan update my-project/260722-1200 --status in-progress",
            "zv plan update my-project/260722-1200 --linked-pr 1120 --json"},
           "With --status: rewrites the plan.md front matter, then updates the plan store. Other flags write only "
           "the plan store.",
           Codes("plan not found or plan store / file I/O error",
                 "invalid flag value, or a file-owned flag (--title) that must be edited in the file")),
      [](Command& c) {
        // Registered only so that Run can refuse it with advice on where the title lives, in place
        // of a bare unknown-flag error.
        c.Flags().String("title", "", "", "File-owned: edit the plan.md heading, then `zv plan reindex` (rejected here)");
        c.Flags().String("status", "", "",
                         "New status (pending|in-progress|completed|cancelled|unknown); rewrites plan.md front matter");
        c.Flags().String("branch", "", "", "New branch name");
        c.Flags().String("worktree", "", "", "New worktree path");
        c.Flags().Int("current-phase", "", 0, "New current phase number");
        c.Flags().Int64("linked-pr", "", 0, "Linked pull request number");
        c.Flags().Int64("issue", "", 0, "Linked GitHub issue number");
        c.Flags().Int64("root-comment-id", "", 0, "Root tracking comment id");
      });
  cmd->Run = [](Command& c, const std::vector<std::string>& args) -> Error {
    Frame f = FrameOf(c);
    const cmdtree::FlagSet& fl = c.Flags();
    if (fl.Changed("title"))
      return f.Fail(2, Error::New("plan update: --title is owned by the plan.md heading; edit the file, then run "
                                  "`zv plan reindex`"));
    // Fields are filled by whether the flag was given, not by its value: "--linked-pr 0" sets the
    // field to 0, while leaving the flag out keeps u.LinkedPR unset and the stored number as it
    // is. index_only records that at least one such field was given.
    planstore::PlanUpdate u;
    bool index_only = false;
    if (fl.Changed("branch")) u.Branch = StrFlag(c, "branch"), index_only = true;
    if (fl.Changed("worktree")) u.Worktree = StrFlag(c, "worktree"), index_only = true;
    if (fl.Changed("current-phase")) {
      auto v = fl.GetInt("current-phase");
      u.CurrentPhase = v.ok() ? *v : 0;
      index_only = true;
    }
    if (fl.Changed("linked-pr")) u.LinkedPR = IntFlag(c, "linked-pr"), index_only = true;
    if (fl.Changed("issue")) u.IssueNumber = IntFlag(c, "issue"), index_only = true;
    if (fl.Changed("root-comment-id")) u.RootCommentID = IntFlag(c, "root-comment-id"), index_only = true;
    std::optional<std::string> status;
    if (fl.Changed("status")) {
      // Parsed before any write, so "--branch x" combined with a bad status changes neither.
      auto ok = planstore::ParsePlanStatus(StrFlag(c, "status"));
      if (!ok.ok()) return f.Fail(2, Errorf("plan update: {}", ok.error()));
      status = *ok;
    }
    auto store = OpenPlanStore();
    if (!store.ok()) return f.Fail(1, Errorf("plan update: {}", store.error()));
    const ctx::Context bg = ctx::Context::Background();
    // The assign-or-return macro returns from the enclosing function. Inside this lambda that
    // leaves only the lambda, so every failure still passes the store's Close below; moved into
    // Run directly, these steps would skip it.
    auto work = [&]() -> Result<planstore::Plan> {
      ZV_ASSIGN_OR_RETURN(planstore::Plan rec, ResolveOrIndexPlanTarget(bg, c.ErrOrStderr(), f.Flags, *store, args[0]));
      // Without this test a command that gives only --status would send an empty update to the
      // index first.
      if (index_only) {
        ZV_ASSIGN_OR_RETURN(rec, store->UpdatePlan(bg, rec.ID, u));
      }
      if (status) {
        // The record passed on is the one UpdatePlan returned, and ApplyStatusUpdate finds plan.md
        // through its project path and worktree. The order of the two steps therefore matters when
        // --worktree and --status are given together.
        ZV_ASSIGN_OR_RETURN(rec, ApplyStatusUpdate(bg, c.ErrOrStderr(), f.Flags, *store, rec, *status));
      }
      return rec;
    };
    auto rec = work();
    (void)store->Close();
    if (!rec.ok()) return f.Fail(1, Errorf("plan update: {}", rec.error()));
    return f.Out->Render(*RecordVM("plan.update", "updated", *rec));
  };
  return cmd;
}

std::unique_ptr<Command> NewCloseCmd() { return NewStateCmd(true); }
std::unique_ptr<Command> NewArchiveCmd() { return NewStateCmd(false); }

// The two subcommands work in opposite directions: update writes index-owned fields to the store
// and leaves phase files alone, while close changes the phase file and lets the store follow from
// it.
std::unique_ptr<Command> NewPhaseCmd() {
  auto group = std::make_unique<Command>("phase", "Manage phases of a plan tracked in the local plan store");
  group->SilenceErrors = true;
  group->SilenceUsage = true;
  group->SetPrepare([](Command& self) {
    flags::RegisterUniversal(self);
    help::HelpSpec s;
    s.Details =
        "Namespace for phase-level mutations on a plan tracked in the local SQLite plan store: `phase update` "
        "upserts a phase's fields, `phase close` marks a phase done.";
    s.Examples = {"zv plan phase update my-project/260722-1200 1 --notes blocked",
                  "zv plan phase close my-project/260722-1200 1"};
    help::ConfigureHelp(&self, s);
  });

  auto update = Leaf(
      "update <plan-id> <n>", "Create or update a phase record for a plan", cmdtree::ExactArgs(2),
      Spec("Update the index-owned bookkeeping of phase <n> of plan <plan-id>: notes, evidence, acceptance, and "
           "the GitHub comment id. Title, status, and content are owned by the phase file \xe2\x80\x94 status via "
           "its checkboxes \xe2\x80\x94 so they are edited in the file (or via `zv plan check`/`uncheck`) and "
           "picked up by `zv plan reindex`, not set here.",
           {"zv plan phase update my-project/260722-1200 1 --notes blocked",
            "zv plan phase update my-project/260722-1200 1 --evidence see-1120"},
           "Writes the index-owned phase columns (and FTS index) in the local plan store. Never writes phase files.",
           Codes("plan not found or plan store I/O error",
                 "invalid arguments, or a file-owned flag (--title/--status/--content)")),
      [](Command& c) {
        // Like --status and --content, accepted by the parser only so that
        // ChangedFileOwnedPhaseFlags can name it in the refusal.
        c.Flags().String("title", "", "", "File-owned: edit the phase file heading, then `zv plan reindex` (rejected here)");
        c.Flags().String("status", "", "",
                         "File-owned: use `zv plan check`/`uncheck`, then `zv plan reindex` (rejected here)");
        c.Flags().String("notes", "", "", "Free-form notes");
        c.Flags().String("evidence", "", "", "Evidence / links backing completion");
        c.Flags().String("acceptance", "", "", "Acceptance criteria text");
        c.Flags().String("content", "", "", "File-owned: edit the phase file body, then `zv plan reindex` (rejected here)");
        c.Flags().Int64("comment-id", "", 0, "GitHub tracking comment id for this phase");
      });
  update->Run = [](Command& c, const std::vector<std::string>& args) -> Error {
    Frame f = FrameOf(c);
    auto n = ParsePhaseNumber(args[1]);
    if (!n.ok()) return f.Fail(2, Errorf("plan phase update: {}", n.error()));
    // All refused flags are gathered before failing, so one message names them together and the
    // user need not remove them one run at a time.
    std::vector<std::string> owned = ChangedFileOwnedPhaseFlags(c);
    if (!owned.empty())
      return f.Fail(2, Errorf("plan phase update: {}: file-owned (rebuilt from the phase file on reindex); use "
                              "`zv plan check`/`uncheck` for status, edit the file for title/content, then run "
                              "`zv plan reindex`",
                              strutil::Join(owned, ", ")));
    auto store = OpenPlanStore();
    if (!store.ok()) return f.Fail(1, Errorf("plan phase update: {}", store.error()));
    const ctx::Context bg = ctx::Context::Background();
    const cmdtree::FlagSet& fl = c.Flags();
    auto work = [&]() -> Result<planstore::Phase> {
      planstore::Phase ph;
      // The upsert takes a whole phase, so the stored one is read first; fields without a flag
      // then go back with the values they had. The plan argument is used as an id exactly as
      // typed, with no folder lookup.
      auto seen = store->GetPhase(bg, args[0], *n);
      if (seen.ok()) {
        ph = *seen;
      } else if (!errors::Is(seen.error(), planstore::ErrPhaseNotFound())) {
        // Only "phase not found" may go on with a blank phase. After any other read error a blank
        // one could overwrite notes and evidence that do exist.
        return seen.error();
      }
      // A blank phase has neither key yet; for one that was read, this sets the values it was
      // looked up by.
      ph.PlanID = args[0];
      ph.N = *n;
      // An explicit empty value, as in --notes "", clears the field, because Changed looks at
      // whether the flag was given.
      if (fl.Changed("notes")) ph.Notes = StrFlag(c, "notes");
      if (fl.Changed("evidence")) ph.Evidence = StrFlag(c, "evidence");
      if (fl.Changed("acceptance")) ph.Acceptance = StrFlag(c, "acceptance");
      if (fl.Changed("comment-id")) ph.CommentID = IntFlag(c, "comment-id");
      ZV_ASSIGN_OR_RETURN(planstore::Phase stored, store->UpsertPhase(bg, args[0], ph));
      // Runs after the upsert, so the notice speaks of a record that really was stored, and while
      // the store is still open for its lookup.
      WarnPhaseWithoutFile(bg, c.ErrOrStderr(), f.Flags, *store, args[0], *n);
      return stored;
    };
    auto ph = work();
    (void)store->Close();
    if (!ph.ok()) return f.Fail(1, Errorf("plan phase update: {}", ph.error()));
    return f.Out->Render(*PhaseVM("plan.phase-update", *ph));
  };

  auto close = Leaf(
      "close <plan-id> <n>", "Mark a phase as done", cmdtree::ExactArgs(2),
      Spec("Complete phase <n> of plan <plan-id> in its canonical phase file \xe2\x80\x94 the files-first path `zv "
           "plan check` takes: a phase with checkboxes has them all marked done, a checkbox-less phase gets its "
           "front-matter status set to done. The plan store is then re-synced from the file, so the change "
           "survives `zv plan reindex`.",
           {"zv plan phase close my-project/260722-1200 1", "zv plan phase close my-project/260722-1200 1 --json"},
           "Mutates the phase file in-place (atomic write), then re-syncs the local plan store from it.",
           Codes("plan/phase not found, no linked plan directory, or file / plan store I/O error",
                 "invalid arguments")),
      [](Command&) {});
  // The order is find the file, parse it, change it, sync the store, read the record back. A
  // failure before the change leaves the file as it was; a failure after it exits with 1 although
  // the file is already changed.
  close->Run = [](Command& c, const std::vector<std::string>& args) -> Error {
    Frame f = FrameOf(c);
    auto n = ParsePhaseNumber(args[1]);
    if (!n.ok()) return f.Fail(2, Errorf("plan phase close: {}", n.error()));
    auto fail = [&](const Error& e) { return f.Fail(1, Errorf("plan phase close: {}", e)); };
    auto cwd = Cwd();
    if (!cwd.ok()) return fail(cwd.error());
    const ctx::Context bg = ctx::Context::Background();
    // The pair holds the directory first and the id second. Closing needs that directory: unlike
    // ApplyStatusUpdate there is no index-only way for an unlinked plan.
    auto dir = ResolvePlanDirByID(bg, *cwd, args[0]);
    if (!dir.ok()) return fail(dir.error());
    auto file = ResolvePhaseFileByNumber(dir->first, *n);
    if (!file.ok()) return fail(file.error());
    // Parsed before the file is changed, because the note below needs the old counts; read
    // afterwards, no box would be left open.
    auto parsed = planfile::ParsePhaseFile(*file);
    if (!parsed.ok()) return fail(parsed.error());
    // Without checkboxes there is nothing to tick, so the front matter has to carry the status.
    // With them the status follows from the boxes, and these are what gets changed.
    if (parsed->TotalTasks <= 0) {
      if (Error e = planfile::SetFrontMatterStatus(*file, std::string(planfile::kDone))) return fail(e);
    } else {
      if (Error e = planfile::CheckPhase(*file)) return fail(e);
      // With 5 tasks of which 3 are done, the note reports 2 boxes checked. With all 5 done
      // nothing is reported.
      const int open = parsed->TotalTasks - parsed->DoneTasks;
      if (!f.Flags.Quiet && open > 0)
        (void)c.ErrOrStderr().Write(
            fmt::format("note: checked {} remaining task box(es) in {}\n", open, pathx::Base(*file)));
    }
    // Returns nothing to test: a failed sync shows up as a diagnostic only, and the command goes
    // on to read the record.
    SyncPhaseFileToStore(bg, c.ErrOrStderr(), f.Flags, *file);
    // Opened only for reading back. The result shown is the store's record after the sync attempt,
    // not the parsed file, since the revision comes from the store.
    auto store = OpenPlanStore();
    if (!store.ok()) return fail(store.error());
    auto ph = store->GetPhase(bg, args[0], *n);
    (void)store->Close();
    if (!ph.ok()) return fail(ph.error());
    return f.Out->Render(*PhaseVM("plan.phase-close", *ph));
  };
  group->AddCommand(std::move(update));
  group->AddCommand(std::move(close));
  return group;
}

}  // namespace detail

// The order follows this list and not the command line, so "--content x --title y" gives "--title,
// --content".
std::vector<std::string> ChangedFileOwnedPhaseFlags(cmdtree::Command& c) {
  std::vector<std::string> out;
  for (const char* name : {"title", "status", "content"})
    if (c.Flags().Changed(name)) out.push_back(std::string("--") + name);
  return out;
}

}  // namespace zv::plancmd
