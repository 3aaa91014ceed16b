/*
 * Builds the `plan` command tree and implements its store-wide subcommands: resolve, use, search,
 * cleanup, migrate and reindex. Each run checks its flags, opens the plan store through
 * OpenPlanStore when it needs one, makes its store call, and hands one view model with JSON,
 * styled and plain forms to the renderer. Usage mistakes fail with exit code 2 and runtime
 * failures with 1. The helpers ahead of the anonymous namespace cover exit errors, store opening,
 * plan JSON, phase numbers and the current-plan pointer. The folder scans, migrate and reindex,
 * share OpenScanTarget and FolderVM, and leave the store unchanged unless --apply is given.
 */
#include "commands/plancmd/plancmd.h"

#include "commands/plancmd/internal.h"

#include <fmt/format.h>

#include "base/io/writer.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/strutil/terminal.h"
#include "base/timefmt/timefmt.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/diagnostic.h"
#include "cli/render/envelope.h"
#include "cli/render/renderer.h"
#include "cli/term/theme.h"
#include "install/configprefs/prefs.h"
#include "platform/env/env.h"
#include "platform/fsutil/file.h"

namespace zv::plancmd {

// OpenPlanStore puts this below the store's own message, so it starts without a newline and
// indents its later lines to sit under "hint:". The three files are named as a set because
// SQLite's write-ahead log can hold committed rows that are not yet in plans.db; moving the
// database alone could lose them.
const char* const kHintSchemaNewer =
    "hint: this zv is older than the plan index it opened (a newer zv migrated the shared store "
    "forward).\n"
    "      Upgrade zv to a build that understands this schema (e.g. `zv self-update --yes`, or "
    "match the version that wrote it).\n"
    "      Your files under the project's configured plans directory are canonical and untouched; "
    "if you must stay on this zv, move the store aside\n"
    "      as a set (plans.db, plans.db-wal, plans.db-shm) under $ZOLVANE_HOME/plans so a fresh "
    "index is created.";
// Used for a store that cannot be written, where the remedy is access or location rather than an
// upgrade. It ends by pointing at reindex because plan files, not the index, hold the canonical
// text.
const char* const kHintUnavailable =
    "hint: the plan index lives under $ZOLVANE_HOME (default ~/.zolvane/plans) and could not be "
    "written here.\n"
    "      If you are running inside a sandbox (e.g. Codex workspace-write), grant write access to "
    "~/.zolvane\n"
    "      (add it to the sandbox's writable_roots), or set ZOLVANE_HOME to a writable directory.\n"
    "      Your files under the project's configured plans directory are canonical and untouched; "
    "run `zv plan reindex` once the index is writable.";

// Accepts an empty error too: the message then becomes the bare code, so code 3 with no error
// gives "exit 3" and an empty cause list. With an error, its message serves as both the internal
// text and the public summary, and the original is kept as a cause.
Error ExitErr(int code, const Error& err) {
  std::string msg = err ? err.Message() : fmt::format("exit {}", code);
  std::vector<Error> causes;
  if (err) causes.push_back(err);
  return Error::Wrapping(msg, causes).WithExitCode(code).WithPublicSummary(msg);
}

// Callers must come through here rather than call Store::Open directly, or users lose the recovery
// hints. The two known failures are wrapped with the original error as a cause, so code further up
// can still test for them with errors::Is.
Result<planstore::Store> OpenPlanStore() {
  auto s = planstore::Store::Open("");
  if (s.ok()) return s;
  const Error& e = s.error();
  if (errors::Is(e, planstore::ErrSchemaNewer()))
    return Error::Wrapping(e.Message() + "\n" + kHintSchemaNewer, {e});
  if (errors::Is(e, planstore::ErrIndexUnavailable()))
    return Error::Wrapping(e.Message() + "\n" + kHintUnavailable, {e});
  return Errorf("open plan store: {}", e);
}

// Floors before formatting so that no fraction is left to print. Floor rounds towards the past
// even before 1970: 1.9 s becomes 1 s, and -0.5 s becomes -1 s rather than 0.
std::string WholeSecondsUTC(planstore::TimePoint t) {
  return timefmt::FormatRFC3339NanoUTC(std::chrono::floor<std::chrono::seconds>(t));
}

// The one JSON shape for a plan in resolve and cleanup output, so a key changed here changes both.
// Text fields that are empty are left out instead of being written as "", while id, project_slug,
// task_title, backend, status, state and updated_at are present on every plan.
json::Value ToJSONPlanSummary(const planstore::Plan& p) {
  json::Object o;
  o.Set("id", p.ID);
  o.Set("project_slug", p.ProjectSlug);
  if (!p.RepoURL.empty()) o.Set("repo_url", p.RepoURL);
  if (!p.ProjectPath.empty()) o.Set("project_path", p.ProjectPath);
  if (!p.PlanDir.empty()) {
    // plan_dir is the stored value with forward slashes on every platform, so `plans\a` is
    // reported as `plans/a`.
    o.Set("plan_dir", strutil::ReplaceAll(p.PlanDir, "\\", "/"));
    // The absolute path is worked out from the plan's own recorded project path and worktree, not
    // from the caller's folder, so a plan from another repository still resolves to its own
    // location. When it cannot be resolved, dir is absent and plan_dir alone remains.
    planstore::PlanIdentity own;
    own.ProjectPath = p.ProjectPath;
    own.Worktree = p.Worktree;
    if (auto dir = planstore::ResolvePlanDirAbs(p.PlanDir, own)) o.Set("dir", *dir);
  }
  if (!p.Branch.empty()) o.Set("branch", p.Branch);
  if (!p.Worktree.empty()) o.Set("worktree", p.Worktree);
  o.Set("task_title", p.TaskTitle);
  o.Set("backend", p.Backend);
  o.Set("status", p.Status);
  o.Set("state", p.State);
  // Optional numbers are tested for presence, not value, so a stored 0 would still be written.
  if (p.IssueNumber) o.Set("issue_number", static_cast<long long>(*p.IssueNumber));
  if (p.LinkedPR) o.Set("linked_pr", static_cast<long long>(*p.LinkedPR));
  o.Set("updated_at", WholeSecondsUTC(p.UpdatedAt));
  return json::Value(std::move(o));
}

// Accepts ASCII digits only, so a sign, a space or a decimal point is an error. Leading zeros are
// fine: "007" gives 7. "0" and "000" parse but fail the n <= 0 test, because phases count from 1.
Result<int64_t> ParsePhaseNumber(const std::string& text) {
  int64_t n = 0;
  // Eighteen digits is the longest input accepted; the largest such value, 999999999999999999,
  // fits in int64_t, whereas some 19-digit numbers do not.
  bool ok = !text.empty() && text.size() <= 18;
  for (char c : text) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    // Builds the value from left to right: for "42", n goes 0, 4, then 4 * 10 + 2 = 42.
    n = n * 10 + (c - '0');
  }
  if (!ok || n <= 0)
    return Errorf("invalid phase number {}: must be a positive integer", strutil::Quote(text));
  return n;
}

// Writes the pointer only once the directory is known to lie within the worktree that encloses
// cwd. Every failure before the write leaves the existing pointer as it was.
Error SetCurrentPlanPointer(const std::string& cwd, const std::string& plan_dir) {
  auto abs = pathx::Abs(plan_dir);
  if (!abs.ok()) return Errorf("resolve plan dir: {}", abs.error());
  // Links are followed before the containment test, so a directory is judged by its real location.
  // With worktree /repo and /repo/plans linking to /data/plans, pinning plans/x is tested as
  // /data/plans/x and refused.
  std::string dir = planstore::EvalSymlinksBestEffort(*abs);
  auto git = planstore::GatherGitContext(cwd);
  if (!git.ok()) return Errorf("gather git context: {}", git.error());
  // An empty Worktree is how GatherGitContext reports a folder outside any repository; it is not
  // an error there, but the pointer belongs to a worktree, so it is one here.
  if (git->Worktree.empty()) return Error::New("not inside a git repository");
  auto rel = pathx::Rel(git->Worktree, dir);
  // Any route that climbs out of the worktree is refused. The slash in "../" matters: "../other"
  // is outside, while a folder named "..drafts" is inside and passes. "." passes too, which is the
  // worktree root itself. A failed or absolute result means there is no relative route between the
  // two paths.
  if (!rel.ok() || *rel == ".." || strutil::HasPrefix(*rel, "../") || pathx::IsAbs(*rel))
    return Errorf("plan dir {} is outside the worktree {}", dir, git->Worktree);
  // The pointer holds a path relative to the worktree root, with forward slashes: /repo/plans/x in
  // worktree /repo is stored as plans/x.
  if (Error e = planstore::WriteCurrentPlanPointer(git->Worktree, strutil::ReplaceAll(*rel, "\\", "/")))
    return Errorf("write current-plan pointer: {}", e);
  return {};
}

// Turns a plan id into the pair (absolute directory, id). The id returned is the one on the stored
// plan, not the text the user typed.
Result<std::pair<std::string, std::string>> ResolvePlanDirByID(const ctx::Context& ctx,
                                                               const std::string& cwd,
                                                               const std::string& plan_id) {
  ZV_ASSIGN_OR_RETURN(planstore::Store store, OpenPlanStore());
  ZV_ASSIGN_OR_RETURN(planstore::Plan p, store.GetPlan(ctx, plan_id));
  // A plan can exist in the store with no folder, and such a plan has nothing to pin.
  if (p.PlanDir.empty()) return Errorf("plan {} has no linked directory to pin", plan_id);
  ZV_ASSIGN_OR_RETURN(planstore::GitContext git, planstore::GatherGitContext(cwd));
  // Resolves against the caller's git context, unlike ToJSONPlanSummary, which uses the plan's
  // recorded one. The pointer is meant for the worktree the caller stands in, and
  // SetCurrentPlanPointer would refuse a directory in a different one.
  auto dir = planstore::ResolvePlanDirAbs(p.PlanDir, planstore::IdentityFromGitContext(git, cwd));
  if (!dir)
    return Errorf("cannot resolve plan directory {} for {}", strutil::Quote(p.PlanDir), plan_id);
  return std::make_pair(*dir, p.ID);
}

namespace {

using detail::BoolFlag;
using detail::Codes;
using detail::Command;
using detail::Cwd;
using detail::Frame;
using detail::FrameOf;
using detail::IntFlag;
using detail::Leaf;
using detail::Spec;
using detail::StrFlag;
using detail::VM;


// The project a maintenance command works on: the git top level of the
// start folder, else the folder itself; the home's configured plans folder.
struct Project {
  planstore::GitContext Git;
  // Never empty when the start folder is not: it falls back to that folder when Git.Worktree is
  // empty, so scans also work outside a repository.
  std::string Root;
  planstore::PlanIdentity ID;
  std::string PlansDirName;
};

Result<Project> ProjectOf(const std::string& start) {
  Project p;
  ZV_ASSIGN_OR_RETURN(p.Git, planstore::GatherGitContext(start));
  p.Root = p.Git.Worktree.empty() ? start : p.Git.Worktree;
  // The identity is built from Root, not from start, so running a scan in a subfolder gives the
  // same identity as running it at the top of the repository.
  p.ID = planstore::IdentityFromGitContext(p.Git, p.Root);
  std::string home(strutil::TrimSpace(env::ProductHome()));
  // Without a home the configured plans folder name cannot be looked up, so the command stops
  // instead of scanning a guessed folder. A value of only spaces counts as missing because it is
  // trimmed first.
  if (home.empty()) return Error::New("resolve Zolvane home: user home directory is not known");
  p.PlansDirName = configprefs::PlansDirName(home, p.Root);
  return p;
}

// What the folder scans open: the project of --path (else the current
// folder) and the plan store.
struct ScanTarget {
  Project Proj;
  planstore::Store Store;
};

// An empty --path is treated like an absent one and means the current folder. The store is opened
// last, so a bad path or missing home fails before the store is touched.
Result<ScanTarget> OpenScanTarget(Command& c) {
  std::string path = StrFlag(c, "path");
  ZV_ASSIGN_OR_RETURN(std::string start,
                      detail::GivenOrCwd(path.empty() ? std::nullopt : std::optional(path)));
  ZV_ASSIGN_OR_RETURN(Project project, ProjectOf(start));
  ZV_ASSIGN_OR_RETURN(planstore::Store store, OpenPlanStore());
  return ScanTarget{std::move(project), std::move(store)};
}

// Lists every outcome with its text unaltered, including folders FolderVM hides from the text
// forms. The optional keys reason, store_id and phases are dropped when empty or zero, so a reader
// must take a missing phases as 0.
json::Value FolderJSON(const planstore::FolderScanResult& r) {
  json::Array outs;
  for (const planstore::FolderOutcome& o : r.Outcomes) {
    json::Object j;
    j.Set("slug", o.Slug);
    j.Set("status", o.Status);
    if (!o.Reason.empty()) j.Set("reason", o.Reason);
    if (!o.StoreID.empty()) j.Set("store_id", o.StoreID);
    if (o.Phases != 0) j.Set("phases", o.Phases);
    outs.emplace_back(std::move(j));
  }
  json::Object d;
  d.Set("applied", r.Applied);
  d.Set("root", r.Root);
  d.Set("plans_dir", r.PlansDir);
  d.Set("outcomes", json::Value(std::move(outs)));
  return json::Value(std::move(d));
}

// Shared by reindex and migrate: the two differ in their heading noun, the
// dry-run label and which outcomes are shown.
std::unique_ptr<VM> FolderVM(const char* kind, const planstore::FolderScanResult& r,
                             const char* noun, const char* dry_label, const char* applied_label,
                             std::function<bool(const planstore::FolderOutcome&)> visible) {
  // Folder names and the reasons quoting them come from the repository.
  std::vector<planstore::FolderOutcome> shown;
  // Filtering and terminal escaping work on copies, which keeps r intact for FolderJSON. Only the
  // styled and plain forms are built from shown.
  for (const auto& o : r.Outcomes) {
    if (!visible(o)) continue;
    planstore::FolderOutcome safe = o;
    safe.Slug = strutil::TerminalSafe(o.Slug);
    safe.Reason = strutil::TerminalSafe(o.Reason);
    shown.push_back(std::move(safe));
  }
  // These closures run after FolderVM has returned, so r and shown are captured by value. The noun
  // and the two labels are captured as bare pointers; callers must pass string literals or other
  // storage that outlives the view model.
  auto pretty = [r, shown, noun, dry_label, applied_label](const term::Theme& t) {
    // The count is of shown folders, not of all outcomes: with five outcomes and two hidden, a dry
    // run starts "dry run: 3 plan folder(s) under ...".
    std::string out = fmt::format("{}: {} {} under {}\n", r.Applied ? "applied" : "dry run",
                                  shown.size(), noun, t.Path.Render(r.PlansDir));
    for (const auto& o : shown) {
      std::string label = o.Status;
      // Only recognized folders get the friendly wording; any other status is printed as it is. A
      // recognized folder in a reindex reads "would reindex" in a dry run and "reindexed" after
      // --apply.
      if (o.Status == planstore::kRecognized) label = r.Applied ? applied_label : dry_label;
      out += "  " + t.Bold.Render(o.Slug) + "  " + label;
      if (!o.StoreID.empty()) out += " -> " + o.StoreID;
      if (!o.Reason.empty()) out += "  (" + o.Reason + ")";
      out += "\n";
    }
    return out;
  };
  auto plain = [shown] {
    std::string out;
    // Each line has exactly two tabs even when StoreID is empty, so scripts can split by column.
    // The raw status is printed, not the label the styled form uses.
    for (const auto& o : shown) out += fmt::format("{}\t{}\t{}\n", o.Slug, o.Status, o.StoreID);
    return out;
  };
  return std::make_unique<VM>(kind, FolderJSON(r), pretty, plain);
}

// Reindex treats the files as the source and the store as the copy. The flags are read from the
// command inside the run callback, after parsing.
std::unique_ptr<Command> NewReindexCmd() {
  auto cmd = Leaf(
      "reindex", "Rebuild the plan store index from the plan files on disk", cmdtree::NoArgs(),
      Spec("Re-project every Zolvane plan folder under the repo's configured paths.plans directory "
           "into the plan store, so the index reflects hand-edits made directly to plan.md and "
           "phase files. File-owned fields (titles, statuses, bodies) are rebuilt; index-owned "
           "lifecycle and publish state (issue linkage, phase revisions and notes) is preserved. "
           "Unlike migrate, it re-syncs every recognized folder whether or not it was ever "
           "imported. Runs as a dry run unless --apply is given. Symlinks and any path escaping "
           "the repo root are skipped and reported, never read or written; nothing is ever "
           "deleted.",
           {"zv plan reindex", "zv plan reindex --json", "zv plan reindex --apply"},
           "With --apply: updates plan-store rows to match the files. Never writes to or deletes "
           "plan files.",
           Codes("plan store or filesystem error", "invalid flags or arguments")),
      [](Command& c) {
        c.Flags().String("path", "", "",
                         "Repo root whose configured paths.plans directory is scanned (default: "
                         "current project)");
        c.Flags().Bool("apply", "", false, "Execute the reindex (default: dry run)");
      });
  cmd->Run = [](Command& c, const std::vector<std::string>&) -> Error {
    Frame f = FrameOf(c);
    auto t = OpenScanTarget(c);
    if (!t.ok()) return f.Fail(1, Errorf("plan reindex: {}", t.error()));
    // The second field is the reverse of --apply: it is true when the flag is absent. Migrate
    // takes the flag directly, so the two calls must not be copied from one another without
    // flipping it.
    planstore::ReindexOptions o{t->Proj.Root, !BoolFlag(c, "apply"), t->Proj.ID,
                                t->Proj.PlansDirName};
    // The result is held in r by value, so the store is closed next on success and failure alike,
    // before r is checked.
    auto r = t->Store.Reindex(c.Context(), o);
    (void)t->Store.Close();
    if (!r.ok()) return f.Fail(1, Errorf("plan reindex: {}", r.error()));
    bool verbose = f.Verbose();
    auto vm = FolderVM("plan.reindex", *r, "plan folder(s)", "would reindex", "reindexed",
                       [verbose](const planstore::FolderOutcome& o) {
                         // Skipped reserved directories are noise in normal text output and appear
                         // only in verbose mode. The match is on the exact reason text, so
                         // rewording it in the scan would make these rows show up. JSON output
                         // lists them in either mode.
                         return verbose || !(o.Status == planstore::kSkipped &&
                                             o.Reason == "reserved directory");
                       });
    return f.Out->Render(*vm);
  };
  return cmd;
}

std::unique_ptr<Command> NewMigrateCmd() {
  auto cmd = Leaf(
      "migrate", "Import legacy repo-local plan folders into the plan store", cmdtree::NoArgs(),
      Spec("Discover Zolvane-shaped plan folders under the repo's configured paths.plans "
           "directory and import them into the plan store as local-backend plans. Runs as a dry "
           "run (detects and summarizes, mutates nothing) unless --apply is given. Symlinks and "
           "any path escaping the repo root are skipped and reported, never read or written; "
           "unrecognized folders are left untouched; nothing is ever deleted. Requires "
           "--from-project-files to select the migration source.",
           {"zv plan migrate --from-project-files", "zv plan migrate --from-project-files --path ./ --json",
            "zv plan migrate --from-project-files --apply"},
           "With --apply: writes plan-store rows and a .zolvane-migrated tombstone into each "
           "imported folder. Never deletes files.",
           Codes("plan store or filesystem error", "missing --from-project-files")),
      [](Command& c) {
        c.Flags().Bool("from-project-files", "", false,
                       "Migrate legacy repo-local plan folders (required)");
        c.Flags().String("path", "", "",
                         "Repo root whose configured paths.plans directory is scanned (default: "
                         "current project)");
        c.Flags().Bool("apply", "", false, "Execute the import (default: dry run)");
      });
  cmd->Run = [](Command& c, const std::vector<std::string>&) -> Error {
    Frame f = FrameOf(c);
    // Checked before anything is opened, so a missing source flag costs no store access and exits
    // with 2 as a usage error.
    if (!BoolFlag(c, "from-project-files"))
      return f.Fail(2, Error::New("plan migrate: --from-project-files is required to select the "
                                  "migration source"));
    auto t = OpenScanTarget(c);
    if (!t.ok()) return f.Fail(1, Errorf("plan migrate: {}", t.error()));
    // Here --apply is passed as it is; false makes this a dry run.
    auto r = t->Store.Migrate(c.Context(), t->Proj.Root, BoolFlag(c, "apply"), t->Proj.ID,
                              t->Proj.PlansDirName);
    (void)t->Store.Close();
    if (!r.ok()) return f.Fail(1, Errorf("plan migrate: {}", r.error()));
    // Passing kRecognized as the applied label leaves that status word unchanged after --apply.
    // The predicate accepts everything, so the heading counts skipped and unrecognized folders as
    // well.
    auto vm = FolderVM("plan.migrate", *r, "legacy folder(s)", "would import", planstore::kRecognized,
                       [](const planstore::FolderOutcome&) { return true; });
    return f.Out->Render(*vm);
  };
  return cmd;
}

// Finding no plan is a normal result, not a failure: the command renders a "no matching plan"
// message and a null best instead of going through f.Fail.
std::unique_ptr<Command> NewResolveCmd() {
  auto cmd = Leaf(
      "resolve", "Resolve the plan matching the current git/filesystem context", cmdtree::NoArgs(),
      Spec("Match the local plan store against the current context: explicit --issue, then "
           "current git branch, then current git worktree, then the working directory. Prints "
           "the best match plus every candidate that matched.",
           {"zv plan resolve", "zv plan resolve --issue 1065", "zv plan resolve --json"},
           "Read-only.", Codes("plan store I/O error", "invalid flags or arguments")),
      [](Command& c) {
        c.Flags().Int64("issue", "", 0,
                        "Explicit GitHub issue number to resolve against (highest precedence)");
      });
  cmd->Run = [](Command& c, const std::vector<std::string>&) -> Error {
    Frame f = FrameOf(c);
    auto store = OpenPlanStore();
    if (!store.ok()) return f.Fail(1, Errorf("plan resolve: {}", store.error()));
    auto cwd = Cwd();
    if (!cwd.ok()) return f.Fail(1, Errorf("plan resolve: getwd: {}", cwd.error()));
    auto git = planstore::GatherGitContext(*cwd);
    if (!git.ok()) return f.Fail(1, Errorf("plan resolve: {}", git.error()));
    // An omitted --issue is passed as 0.
    auto r = store->Resolve(c.Context(), IntFlag(c, "issue"), *git);
    if (!r.ok()) return f.Fail(1, Errorf("plan resolve: {}", r.error()));
    // Only the best match is refreshed from its files. Candidates keep the values Resolve
    // returned, so the same plan can show newer data under best than in its candidate entry. This
    // must happen before the store is closed, since EnsureFresh uses it.
    if (r->Best) {
      auto fresh = store->EnsureFresh(c.Context(), planstore::IdentityFromGitContext(*git, *cwd), *r->Best);
      r->Best = fresh.Plan;
      // A stale or damaged index is reported on the error stream and the command carries on, so
      // standard output stays valid JSON for scripts.
      if (!fresh.Warning.empty())
        render::WriteDiagnostic(c.ErrOrStderr(), f.Flags, "The plan index needs attention.", fresh.Warning,
                                "Run `zv plan reindex` to rebuild the plan index.");
    }
    (void)store->Close();
    planstore::ResolveResult res = *r;
    json::Object d;
    d.Set("best", res.Best ? ToJSONPlanSummary(*res.Best) : json::Value());
    // An empty candidate list is written as null, not as an empty array, and both keys are present
    // in every result. Readers must handle null for each.
    if (res.Candidates.empty()) {
      d.Set("candidates", json::Value());
    } else {
      json::Array cands;
      for (const auto& cand : res.Candidates)
        cands.emplace_back(json::Object{{"reason", cand.Reason}, {"plan", ToJSONPlanSummary(cand.Plan)}});
      d.Set("candidates", json::Value(std::move(cands)));
    }
    const char* none = "no matching plan found for the current context";
    // Both text forms print the best id first, then each candidate indented with the reason it
    // matched. With no best plan they print only the message and ignore the candidates.
    VM vm(
        "plan.resolve", json::Value(std::move(d)),
        [res, none](const term::Theme& t) {
          if (!res.Best) return t.Faint.Render(none) + "\n";
          std::string out = t.Marker("ok") + "  " + t.Bold.Render(res.Best->ID) + "\n";
          for (const auto& cand : res.Candidates)
            out += "  " + t.Faint.Render(cand.Reason) + "  " + cand.Plan.ID + "\n";
          return out;
        },
        [res, none] {
          if (!res.Best) return std::string(none) + "\n";
          std::string out = res.Best->ID + "\n";
          for (const auto& cand : res.Candidates) out += "  " + cand.Reason + "  " + cand.Plan.ID + "\n";
          return out;
        });
    return f.Out->Render(vm);
  };
  return cmd;
}

// The argument may be a directory or an id, and both paths end in SetCurrentPlanPointer, so the
// worktree check applies to an id as well.
std::unique_ptr<Command> NewUseCmd() {
  auto cmd = Leaf(
      "use <plan-dir|plan-id>", "Pin the current plan for this git worktree", cmdtree::ExactArgs(1),
      Spec("Record a plan as the current plan for the enclosing git worktree, so `zv plan show` "
           "and `zv plan resolve` with no id surface it directly. The argument is either a plan "
           "directory (e.g. ./plans/260730-1000-slug) or a plan id from `zv plan list`; an id is "
           "resolved to its linked directory. The pointer is worktree-private and never "
           "committed.",
           {"zv plan use ./plans/260730-1000-add-auth", "zv plan use proj/260730-1000"},
           "Writes a worktree-private current-plan pointer under the worktree's git directory. "
           "Never modifies plan files.",
           Codes("not in a git repo, plan not found, or the target is outside the worktree",
                 "invalid flags or arguments")),
      [](Command&) {});
  cmd->Run = [](Command& c, const std::vector<std::string>& args) -> Error {
    Frame f = FrameOf(c);
    auto cwd = Cwd();
    if (!cwd.ok()) return f.Fail(1, Errorf("plan use: getwd: {}", cwd.error()));
    std::string dir;
    std::string plan_id;
    // An existing directory wins over a plan id of the same text. Anything else, including a path
    // to a regular file or one that does not exist, is looked up as an id, so a mistyped directory
    // is reported as a failed plan lookup.
    auto fi = fsutil::Stat(args[0]);
    if (fi.ok() && fi->IsDir()) {
      dir = args[0];
    } else {
      auto byid = ResolvePlanDirByID(c.Context(), *cwd, args[0]);
      if (!byid.ok()) return f.Fail(1, Errorf("plan use: {}", byid.error()));
      dir = byid->first;
      // Set only on the id path; after pinning by directory, the JSON carries an empty plan_id.
      plan_id = byid->second;
    }
    if (Error e = SetCurrentPlanPointer(*cwd, dir)) return f.Fail(1, Errorf("plan use: {}", e));
    // The pointer is read back so the output shows what was recorded, not what was typed. From
    // /repo/plans, `zv plan use x` reports plans/x. If it cannot be read, the path is shown as
    // empty.
    std::string rel = planstore::ReadCurrentPlanPointer(*cwd).value_or("");
    json::Object d;
    d.Set("plan_dir", rel);
    d.Set("plan_id", plan_id);
    VM vm(
        "plan.use", json::Value(std::move(d)),
        [rel](const term::Theme& t) { return "current plan set to " + t.Path.Render(rel) + "\n"; },
        [rel] { return rel + "\n"; });
    return f.Out->Render(vm);
  };
  return cmd;
}

// The age is parsed and checked before the store is opened, so bad input exits with 2 and touches
// nothing.
std::unique_ptr<Command> NewCleanupCmd() {
  auto cmd = Leaf(
      "cleanup", "Archive old closed plans (retention sweep)", cmdtree::NoArgs(),
      Spec("Retention sweep: archive closed plans whose last update predates --older-than, moving "
           "them out of active listings while keeping them searchable. Runs as a dry run (reports "
           "what would change, mutates nothing) unless --apply is given. Operates only on "
           "plan-store rows; never deletes plan files or any content on disk.",
           {"zv plan cleanup --older-than 720h", "zv plan cleanup --older-than 2160h --json",
            "zv plan cleanup --older-than 720h --apply"},
           "With --apply: updates plan-store rows (closed -> archived) after a recovery snapshot. "
           "Never deletes files.",
           Codes("plan store I/O error", "missing or invalid --older-than")),
      [](Command& c) {
        c.Flags().String("older-than", "", "",
                         "Minimum age of a closed plan's last update, as a duration (e.g. 720h)");
        c.Flags().Bool("apply", "", false, "Execute the archive sweep (default: dry run)");
      });
  cmd->Run = [](Command& c, const std::vector<std::string>&) -> Error {
    Frame f = FrameOf(c);
    std::string text = StrFlag(c, "older-than");
    if (text.empty()) return f.Fail(2, Error::New("plan cleanup: --older-than is required"));
    auto age = timefmt::ParseDuration(text);
    if (!age.ok())
      return f.Fail(2, Errorf("plan cleanup: invalid --older-than {}: {}", strutil::Quote(text), age.error()));
    // Zero is allowed and sets no minimum age; only values below it are refused.
    if (age->count() < 0) return f.Fail(2, Error::New("plan cleanup: --older-than must not be negative"));
    auto store = OpenPlanStore();
    if (!store.ok()) return f.Fail(1, Errorf("plan cleanup: {}", store.error()));
    auto r = store->Cleanup(c.Context(), *age, BoolFlag(c, "apply"));
    (void)store->Close();
    if (!r.ok()) return f.Fail(1, Errorf("plan cleanup: {}", r.error()));
    planstore::CleanupResult res = *r;
    // Reports the parsed duration, not the user's text, so different spellings of the same age
    // give the same output. The cutoff comes from the store's result, so it is the instant the
    // sweep used, shown to the whole second.
    const std::string older = timefmt::FormatDuration(*age);
    const std::string cutoff = WholeSecondsUTC(res.Cutoff);
    json::Array archived;
    for (const auto& p : res.Archived) archived.push_back(ToJSONPlanSummary(p));
    json::Object d;
    d.Set("applied", res.Applied);
    d.Set("older_than", older);
    d.Set("cutoff", cutoff);
    // Appears only in the JSON; the text forms do not mention plans that were archived earlier.
    d.Set("already_archived", static_cast<long long>(res.AlreadyArchived));
    d.Set("archived", json::Value(std::move(archived)));
    VM vm(
        "plan.cleanup", json::Value(std::move(d)),
        [res, older, cutoff](const term::Theme& t) {
          std::string out = fmt::format("{} {} closed plan(s) older than {} (cutoff {})\n",
                                        res.Applied ? "archived" : "would archive", res.Archived.size(),
                                        older, cutoff);
          for (const auto& p : res.Archived)
            out += "  " + t.Bold.Render(p.ID) + "  " + strutil::TerminalSafe(p.TaskTitle) + "\n";
          // The reminder is shown only when --apply would change something: a dry run that found
          // at least one plan.
          if (!res.Applied && !res.Archived.empty())
            out += t.Faint.Render("re-run with --apply to archive them") + "\n";
          return out;
        },
        [res] {
          std::string out;
          // Plain lines are the same for a dry run and a real sweep, so a script must know which
          // one it asked for or read applied from the JSON. Titles are escaped for the terminal
          // here, while the JSON keeps them as stored.
          for (const auto& p : res.Archived) out += p.ID + "\t" + strutil::TerminalSafe(p.TaskTitle) + "\n";
          return out;
        });
    return f.Out->Render(vm);
  };
  return cmd;
}

// Takes any number of arguments so that an empty query reaches the run callback, which can give a
// more helpful message than an argument count error.
std::unique_ptr<Command> NewSearchCmd() {
  auto cmd = Leaf(
      "search <query>", "Full-text search plans and phases in the local plan store",
      cmdtree::ArbitraryArgs(),
      Spec("Ranked full-text search (SQLite FTS5 BM25) over plan task titles and phase "
           "titles/bodies/notes/evidence/acceptance. The positional argument is free text; "
           "--project/--branch/--issue/--status are structured filters, not search terms. Closed "
           "and archived plans are excluded unless included explicitly.",
           {"zv plan search auth-refactor", "zv plan search database --branch feat/x --json",
            "zv plan search retention --status in-progress --limit 5"},
           "Read-only.", Codes("plan store I/O error", "invalid --status value")),
      [](Command& c) {
        c.Flags().String("project", "", "", "Filter to a project slug");
        c.Flags().String("branch", "", "", "Filter to a git branch");
        c.Flags().String("status", "", "",
                         "Filter to a plan status (pending|in-progress|completed|cancelled|unknown)");
        c.Flags().Int64("issue", "", 0, "Filter to a linked issue number");
        c.Flags().Int("limit", "", 0, "Maximum results (default 50)");
        c.Flags().Bool("include-closed", "", false, "Include closed plans");
        c.Flags().Bool("include-archived", "", false, "Include archived plans");
      });
  cmd->Run = [](Command& c, const std::vector<std::string>& args) -> Error {
    Frame f = FrameOf(c);
    const int64_t issue = IntFlag(c, "issue");
    if (args.empty()) {
      // Someone who passes only --issue most likely wants the plan linked to it, so the message
      // names the command that does that, with the number filled in.
      if (issue > 0)
        return f.Fail(2, Errorf("plan search: a search query is required; to find the plan linked "
                                "to issue {} use `zv plan resolve --issue {}`",
                                issue, issue));
      return f.Fail(2, Error::New("plan search: a search query is required"));
    }
    planstore::SearchOptions req;
    // Unquoted words form one query: `zv plan search auth refactor` searches for "auth refactor".
    req.Query = strutil::Join(args, " ");
    auto limit = c.Flags().GetInt("limit");
    // A missing or unreadable limit is passed on as 0; no default is applied here.
    req.Limit = limit.ok() ? *limit : 0;
    req.ProjectSlug = StrFlag(c, "project");
    req.Branch = StrFlag(c, "branch");
    req.IncludeClosed = BoolFlag(c, "include-closed");
    req.IncludeArchived = BoolFlag(c, "include-archived");
    if (std::string st = StrFlag(c, "status"); !st.empty()) {
      // The parsed value is used only to reject unknown statuses with exit code 2; the filter
      // itself gets the text as typed.
      auto ok = planstore::ParsePlanStatus(st);
      if (!ok.ok()) return f.Fail(2, Errorf("plan search: {}", ok.error()));
      req.Status = st;
    }
    // Zero and negative numbers leave the filter unset, so `--issue 0` behaves as if the flag were
    // absent.
    if (issue > 0) req.IssueNumber = issue;
    auto store = OpenPlanStore();
    if (!store.ok()) return f.Fail(1, Errorf("plan search: {}", store.error()));
    auto hits = store->Search(c.Context(), req);
    (void)store->Close();
    if (!hits.ok()) return f.Fail(1, Errorf("plan search: {}", hits.error()));
    std::vector<planstore::SearchResult> res = *hits;
    json::Array data;
    for (const auto& h : res) {
      json::Object o;
      o.Set("plan_id", h.Plan.ID);
      // A missing phase_n means the hit is on the plan itself, not on one of its phases. One plan
      // can therefore appear in several entries, told apart by this key.
      if (h.PhaseN) o.Set("phase_n", static_cast<long long>(*h.PhaseN));
      o.Set("score", h.Score);
      if (!h.Snippet.empty()) o.Set("snippet", h.Snippet);
      if (!h.MatchedFields.empty()) {
        json::Array fields;
        for (const auto& m : h.MatchedFields) fields.emplace_back(m);
        o.Set("matched_fields", json::Value(std::move(fields)));
      }
      o.Set("task_title", h.Plan.TaskTitle);
      o.Set("status", h.Plan.Status);
      o.Set("state", h.Plan.State);
      o.Set("project_slug", h.Plan.ProjectSlug);
      if (!h.Plan.Branch.empty()) o.Set("branch", h.Plan.Branch);
      if (h.Plan.IssueNumber) o.Set("issue_number", static_cast<long long>(*h.Plan.IssueNumber));
      if (h.Plan.LinkedPR) o.Set("linked_pr", static_cast<long long>(*h.Plan.LinkedPR));
      o.Set("updated_at", WholeSecondsUTC(h.Plan.UpdatedAt));
      data.emplace_back(std::move(o));
    }
    // With no hits the JSON is an empty array, the styled form prints a message and the plain form
    // prints nothing, so a script can test for empty output.
    VM vm(
        "plan.search", json::Value(std::move(data)),
        [res](const term::Theme& t) {
          if (res.empty()) return t.Faint.Render("no matching plans") + "\n";
          std::string out;
          for (const auto& h : res) {
            // A phase hit is labelled with its number, for example proj/260730-1000#phase-2; a
            // plan hit shows the bare id.
            std::string label = h.PhaseN ? fmt::format("{}#phase-{}", h.Plan.ID, *h.PhaseN) : h.Plan.ID;
            out += t.Bold.Render(label) + "  " + t.Faint.Render(strutil::Join(h.MatchedFields, ",")) +
                   "\n    " + strutil::TerminalSafe(h.Snippet) + "\n";
          }
          return out;
        },
        [res] {
          std::string out;
          // The middle column is left empty for plan hits so that the snippet stays in the third
          // column.
          for (const auto& h : res)
            out += fmt::format("{}\t{}\t{}\n", h.Plan.ID, h.PhaseN ? std::to_string(*h.PhaseN) : "",
                               strutil::TerminalSafe(h.Snippet));
          return out;
        });
    return f.Out->Render(vm);
  };
  return cmd;
}

}  // namespace

// Gathers the subcommands built here and those from the detail namespace under one parent. A new
// subcommand becomes reachable only once it is added to this list.
std::unique_ptr<Command> NewCmd() {
  auto cmd = std::make_unique<Command>("plan", "Manage Zolvane plan directories");
  cmd->SilenceErrors = true;
  cmd->SilenceUsage = true;
  cmd->AddCommand(detail::NewParseCmd());
  cmd->AddCommand(detail::NewValidateCmd());
  cmd->AddCommand(detail::NewStatusCmd());
  cmd->AddCommand(detail::NewKanbanCmd());
  cmd->AddCommand(detail::NewCreateCmd());
  // One factory builds two separate subcommands, chosen by its flag, so a change inside it affects
  // both.
  cmd->AddCommand(detail::NewCheckCmd(true));
  cmd->AddCommand(detail::NewCheckCmd(false));
  cmd->AddCommand(detail::NewAddPhaseCmd());
  cmd->AddCommand(detail::NewListCmd());
  cmd->AddCommand(detail::NewShowCmd());
  cmd->AddCommand(NewResolveCmd());
  cmd->AddCommand(NewUseCmd());
  cmd->AddCommand(detail::NewUpdateCmd());
  cmd->AddCommand(detail::NewPhaseCmd());
  cmd->AddCommand(detail::NewCloseCmd());
  cmd->AddCommand(detail::NewArchiveCmd());
  cmd->AddCommand(NewSearchCmd());
  cmd->AddCommand(NewCleanupCmd());
  cmd->AddCommand(NewMigrateCmd());
  cmd->AddCommand(NewReindexCmd());
  // The callback gets the command as an argument and captures nothing, so it does not depend on
  // the local cmd, whose ownership passes to the caller on return.
  cmd->SetPrepare([](Command& self) {
    flags::RegisterUniversal(self);
    help::HelpSpec s;
    s.Details =
        "Parse, validate, inspect, and mutate Zolvane plan directories (plan.md + phase-NN-*.md "
        "files). Supports both interactive TUI and scripted --json output modes.";
    s.Examples = {"zv plan parse ./plans/my-plan", "zv plan validate ./plans/my-plan",
                  "zv plan status ./plans/my-plan", "zv plan kanban ./plans/my-plan"};
    help::ConfigureHelp(&self, s);
  });
  return cmd;
}

}  // namespace zv::plancmd
