// The folders of a plans directory: their classification (never following
// a link, never leaving the directory), the rebuild that re-syncs every
// plan folder, the legacy import with its tombstones, and the files-only
// scan used when the index cannot be opened.
#include <dirent.h>
#include <algorithm>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"
#include "platform/fsutil/resolve.h"
#include "state/plans/plans.h"
#include "state/planstore/internal.h"

namespace zv::planstore {
namespace {

// A marker file inside a plan folder. Migrate goes by its presence alone, so a folder holding it
// is passed over whatever the file says.
constexpr const char* kTombstone = ".zolvane-migrated";

// Looks at the entry itself rather than through it, so even a dangling link of this name counts as
// a tombstone. A failed lookup reads as none, and the folder then goes through the normal
// classification.
bool TombstoneExists(const std::string& dir) {
  auto fi = fsutil::LstatIfPresent(pathx::Join({dir, kTombstone}));
  return fi.ok() && fi->has_value();
}

// Refuses with EEXIST when a tombstone is there already, so an earlier record of the import is not
// overwritten. The time is cut down to whole seconds before it is formatted.
Error WriteTombstone(const std::string& dir, const std::string& id, TimePoint now) {
  const std::string path = pathx::Join({dir, kTombstone});
  if (TombstoneExists(dir)) return fsutil::NewPathError("open", path, fsutil::Errno(EEXIST));
  std::string when = timefmt::FormatRFC3339NanoUTC(std::chrono::floor<std::chrono::seconds>(now));
  return fsutil::WriteNewFileAtomicNoFollow(
      path, fmt::format("migrated to Zolvane plan store\nstore_id: {}\nmigrated_at: {}\n", id, when),
      0600);
}

bool Missing(const Error& e) { return fsutil::IsNotExist(e); }

}  // namespace

// Links are resolved before the directory test, so the returned path is the real location and the
// paths built on it start from a root without links. An empty path and a path that is no directory
// both carry ErrInvalidValue; the other failures carry the error of the step that failed.
Result<std::string> CanonicalExistingDir(const std::string& path) {
  if (path.empty()) return Errorf("planstore: {}: migrate root path is empty", ErrInvalidValue());
  auto abs = pathx::Abs(path);
  if (!abs.ok())
    return Errorf("planstore: resolve migrate root {}: {}", strutil::Quote(path), abs.error());
  auto real = fsutil::Realpath(*abs);
  if (!real.ok()) return Errorf("planstore: migrate root {}: {}", strutil::Quote(path), real.error());
  auto fi = fsutil::Stat(*real);
  if (!fi.ok()) return Errorf("planstore: stat migrate root {}: {}", strutil::Quote(path), fi.error());
  if (!fi->IsDir())
    return Errorf("planstore: {}: migrate root {} is not a directory", ErrInvalidValue(),
                  strutil::Quote(path));
  return *real;
}

// An empty name means the default folder: root /r with no name gives /r/plans. Nothing is checked
// on disk here; the walks find out whether the folder exists when they list it.
std::string PlansDirOf(const std::string& canonical_root, const std::string& name) {
  return pathx::Join({canonical_root, name.empty() ? std::string("plans") : name});
}

// The checks run from cheap to costly and the first that fails sets the outcome. Links, failed
// lookups and escaping paths are skipped; plain files and names that are no plan slug are
// unrecognized. Dir is filled only for an accepted folder, so callers must test Refused before
// using it.
CandidateCheck ResolveCandidateFolder(const std::string& plans_dir, const std::string& name,
                                      const std::string* resolved_plans_dir) {
  CandidateCheck c;
  c.Outcome.Slug = name;
  const std::string joined = pathx::Join({plans_dir, name});
  auto fi = fsutil::Lstat(joined);
  // Returns a copy of c as it stands at the call, so any other flag has to be set before calling
  // it.
  auto refuse = [&](const char* status, std::string reason) {
    c.Refused = true;
    c.Outcome.Status = status;
    c.Outcome.Reason = std::move(reason);
    return c;
  };
  if (!fi.ok()) return refuse(kSkipped, "stat failed: " + fi.error().Message());
  // Must come before the directory test: the lookup did not follow the link, so a link to a folder
  // would otherwise be reported as "not a directory" and dropped from whole-directory walks.
  if (fi->IsSymlink()) return refuse(kSkipped, "symlink not followed (F9)");
  if (!fi->IsDir()) {
    c.Ignore = true;
    return refuse(kUnrecognized, "not a directory");
  }
  // The validator returns an error, so a true condition here means the name was rejected.
  if (plans::ValidatePlanSlug(name)) return refuse(kUnrecognized, "not a plan-slug directory");
  if (resolved_plans_dir != nullptr) {
    // A direct child that is a folder and no link resolves to itself below
    // the resolved plans folder; resolving it again per folder cost a
    // readlink per path component.
    c.Dir = pathx::Join({*resolved_plans_dir, name});
    c.Outcome.Dir = c.Dir;
    return c;
  }
  auto safe = plans::ResolveSafePath(plans_dir, name);
  if (!safe.ok()) return refuse(kSkipped, "path escapes repo root (F9)");
  c.Dir = *safe;
  c.Outcome.Dir = *safe;
  return c;
}

// Only the files a plan is made of count: plan.md and names such as phase-01-setup.md. A link
// called notes.md does not block the folder. An empty string means that none was found, which
// callers must keep apart from a listing error.
Result<std::string> InnerMarkdownSymlink(const std::string& dir) {
  // The listing's own entry types (a link never followed) spare a look at
  // every file of every folder a scan reads.
  auto entries = fsutil::ListDir(dir, {.by_name = true, .typed = true});
  if (!entries.ok()) return entries.error();
  for (const fsutil::ListedEntry& e : *entries) {
    const std::string& n = e.name;
    if (n != "plan.md" && !(strutil::HasPrefix(n, "phase-") && strutil::HasSuffix(n, ".md"))) continue;
    // An unknown type is treated like a link, because nothing shows that the entry is a plain
    // file.
    if (e.type == DT_UNKNOWN || e.type == DT_LNK) return n;
  }
  return std::string();
}

// The link check has to come before the parse, which reads the files it finds. Parsed holds a plan
// only when Status is kRecognized; for the other statuses Reason says why.
ParsedCandidate ParseCandidateFolder(const std::string& dir) {
  ParsedCandidate pc;
  auto inner = InnerMarkdownSymlink(dir);
  if (!inner.ok()) {
    pc.Status = kSkipped;
    pc.Reason = "cannot inspect plan files: " + inner.error().Message();
    return pc;
  }
  if (!inner->empty()) {
    pc.Status = kSkipped;
    pc.Reason = "inner file is a symlink, not followed (F9): " + *inner;
    return pc;
  }
  if (plans::IsReservedFolder(pathx::Base(dir))) {
    auto has_plan = fsutil::LstatIfPresent(pathx::Join({dir, "plan.md"}));
    // A reserved folder is turned away only when plan.md is known to be absent. If it is there, or
    // the lookup fails, the parse below decides.
    if (has_plan.ok() && !has_plan->has_value()) {
      pc.Status = kSkipped;
      pc.Reason = "reserved directory";
      return pc;
    }
  }
  auto parsed = planfile::Parse(dir);
  if (!parsed.ok()) {
    pc.Status = kUnrecognized;
    pc.Reason = "not an Zolvane plan (no parseable plan.md)";
    return pc;
  }
  pc.Status = kRecognized;
  pc.Parsed = std::move(*parsed);
  return pc;
}

// Takes one folder through classification, parse and sync, and turns each failure into an outcome,
// so one bad folder does not end a rebuild. *reported becomes false only for an entry that is no
// folder while report_files is false.
FolderOutcome Store::ReindexEntry(const ctx::Context& ctx, const std::string& plans_dir,
                                  const std::string& name, const ReindexOptions& opts,
                                  bool report_files, bool* reported) {
  *reported = true;
  CandidateCheck c = ResolveCandidateFolder(plans_dir, name);
  if (c.Refused) {
    if (c.Ignore && !report_files) *reported = false;
    return c.Outcome;
  }
  FolderOutcome out = c.Outcome;
  ParsedCandidate pc = ParseCandidateFolder(c.Dir);
  out.Status = pc.Status;
  out.Reason = pc.Reason;
  if (pc.Status != kRecognized) return out;
  out.Phases = static_cast<int>(pc.Parsed.Phases.size());
  // A dry run ends here: the outcome has its phase count but no StoreID, and the index has not
  // been touched.
  if (opts.DryRun) return out;
  auto synced = SyncPlanDir(ctx, c.Dir, opts.Identity);
  if (!synced.ok()) {
    out.Status = kSkipped;
    out.Reason = "sync failed: " + synced.error().Message();
    return out;
  }
  out.StoreID = synced->ID;
  return out;
}

// Outcomes follow the name order of the listing. Only a bad root or an unreadable plans folder
// fails the whole call; trouble in a single folder shows up in that folder's outcome.
Result<ReindexResult> Store::Reindex(const ctx::Context& ctx, const ReindexOptions& opts) {
  ZV_ASSIGN_OR_RETURN(std::string root, CanonicalExistingDir(opts.Root));
  ReindexResult r;
  r.Root = root;
  r.PlansDir = PlansDirOf(root, opts.PlansDirName);
  // Tells which mode was asked for, not that each folder was synced; the outcomes tell that.
  r.Applied = !opts.DryRun;
  auto names = fsutil::ListDirNames(r.PlansDir, {.by_name = true});
  if (!names.ok()) {
    // A project without a plans folder is an empty result, not an error.
    if (Missing(names.error())) return r;
    return Errorf("planstore: read plans dir: {}", names.error());
  }
  for (const std::string& n : *names) {
    bool reported = false;
    FolderOutcome o = ReindexEntry(ctx, r.PlansDir, n, opts, false, &reported);
    if (reported) r.Outcomes.push_back(std::move(o));
  }
  return r;
}

// The single-folder form of Reindex. It passes report_files as true, so a caller who names a plain
// file gets the "not a directory" outcome, which the whole walk leaves out.
Result<ReindexOutcome> Store::ReindexFolder(const ctx::Context& ctx, const std::string& name,
                                            const ReindexOptions& opts) {
  // The name must be a single path element. Either kind of separator, or a dot name, could point
  // at something other than a direct child of the plans folder.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos)
    return Errorf("planstore: invalid plan folder name {}", strutil::Quote(name));
  ZV_ASSIGN_OR_RETURN(std::string root, CanonicalExistingDir(opts.Root));
  bool reported = false;
  return ReindexEntry(ctx, PlansDirOf(root, opts.PlansDirName), name, opts, true, &reported);
}

// Repeats the path, link and parse checks that Migrate has just made, because the folder can
// change between the two passes, and imports what this second parse read. The result is written
// into out, whose Slug must already be set. The index record is written before the tombstone: in
// the other order, a failed import would leave a folder that reads as migrated with no record
// behind it.
void Store::ApplyLegacyImport(const ctx::Context& ctx, const std::string& plans_dir,
                              FolderOutcome& out, const PlanIdentity& id) {
  auto safe = plans::ResolveSafePath(plans_dir, out.Slug);
  if (!safe.ok()) {
    out.Status = kSkipped;
    out.Reason = "path escaped repo root at apply time (F9 TOCTOU)";
    return;
  }
  auto fi = fsutil::Lstat(*safe);
  if (!fi.ok() || fi->IsSymlink() || !fi->IsDir()) {
    out.Status = kSkipped;
    out.Reason = "became a symlink at apply time (F9 TOCTOU)";
    return;
  }
  auto inner = InnerMarkdownSymlink(*safe);
  if (!inner.ok()) {
    out.Status = kSkipped;
    out.Reason = "cannot inspect plan files at apply time: " + inner.error().Message();
    return;
  }
  if (!inner->empty()) {
    out.Status = kSkipped;
    out.Reason = "inner file became a symlink at apply time, not followed (F9): " + *inner;
    return;
  }
  auto parsed = planfile::Parse(*safe);
  if (!parsed.ok()) {
    out.Status = kUnrecognized;
    out.Reason = "no longer parseable at apply time";
    return;
  }
  Plan p;
  p.ProjectSlug = id.ProjectSlug;
  p.RepoURL = id.RepoURL;
  p.ProjectPath = id.ProjectPath;
  p.Branch = id.Branch;
  p.Worktree = id.Worktree;
  // A plan without a title falls back to its parsed name, so that the record still has something
  // to show.
  p.TaskTitle = parsed->Title.empty() ? parsed->Name : parsed->Title;
  p.Backend = "local";
  std::tie(p.Status, p.State) = LegacyStatusToStore(parsed->Status);
  std::vector<Phase> phases;
  for (const planfile::Phase& fp : parsed->Phases) {
    Phase ph;
    ph.N = fp.Number;
    ph.Title = fp.Title;
    ph.Status = PhaseStatusFromFile(fp.Status);
    ph.Content = ReadPhaseBodySafe(*safe, fp);
    phases.push_back(std::move(ph));
  }
  // Built from the project slug and folder name alone, so a repeated import arrives at the same id
  // and finds its earlier record. Project "shop" and folder "login" give "shop/login".
  const std::string store_id = id.ProjectSlug + "/" + out.Slug;
  // A record of another project under the same id must never be claimed
  // by this folder's tombstone: the folder would read as imported while
  // nothing of it is in the index.
  if (auto held = GetPlan(ctx, store_id); held.ok()) {
    // Two records conflict only where both sides know the value. Paths /a/shop and /b/shop
    // conflict, but an empty path on either side proves nothing and leaves the decision to the
    // repository URL.
    bool other_path = !held->ProjectPath.empty() && !id.ProjectPath.empty() &&
                      held->ProjectPath != id.ProjectPath;
    bool other_repo = !held->RepoURL.empty() && !id.RepoURL.empty() && held->RepoURL != id.RepoURL;
    if (other_path || other_repo) {
      out.Status = kSkipped;
      out.Reason = "store id " + store_id + " belongs to another project";
      return;
    }
  }
  auto imported = ImportLegacyPlan(ctx, store_id, std::move(phases), std::move(p));
  if (!imported.ok()) {
    out.Status = kSkipped;
    out.Reason = "import failed: " + imported.error().Message();
    return;
  }
  out.StoreID = imported->first.ID;
  // True means the record existed and nothing was written, as after a run that imported the plan
  // but could not leave its tombstone. The code below then writes the missing one.
  if (imported->second) {
    out.Status = kAlreadyMigrated;
    out.Reason = "store row already present; tombstone rewritten";
  } else {
    out.Status = kRecognized;
    out.Reason.clear();
  }
  // Only the reason changes when this fails, since the record is already in the index. With no
  // tombstone, the next run comes back here, finds the record and tries the write again.
  if (Error e = WriteTombstone(*safe, out.StoreID, Now()))
    out.Reason = "imported but tombstone not written (re-run is safe): " + e.Message();
}

// Without apply this only reads, and the outcomes show what an import would take. With apply, each
// recognized folder is imported before the next one is looked at, so a failure later in the walk
// leaves the earlier imports in place.
Result<MigrateResult> Store::Migrate(const ctx::Context& ctx, const std::string& root_in, bool apply,
                                     const PlanIdentity& id, const std::string& plans_dir_name) {
  ZV_ASSIGN_OR_RETURN(std::string root, CanonicalExistingDir(root_in));
  MigrateResult r;
  r.Root = root;
  r.PlansDir = PlansDirOf(root, plans_dir_name);
  r.Applied = apply;
  auto names = fsutil::ListDirNames(r.PlansDir, {.by_name = true});
  if (!names.ok()) {
    if (Missing(names.error())) return r;
    return Errorf("planstore: read plans dir: {}", names.error());
  }
  for (const std::string& n : *names) {
    CandidateCheck c = ResolveCandidateFolder(r.PlansDir, n);
    if (c.Refused) {
      // Plain files lying in the plans folder are left out; refused links and badly named folders
      // are still reported.
      if (!c.Ignore) r.Outcomes.push_back(c.Outcome);
      continue;
    }
    FolderOutcome out = c.Outcome;
    // Tested before the parse, so a folder already imported is reported as such even if its plan
    // files no longer parse.
    if (TombstoneExists(c.Dir)) {
      out.Status = kAlreadyMigrated;
      out.Reason = "tombstone present";
      r.Outcomes.push_back(out);
      continue;
    }
    ParsedCandidate pc = ParseCandidateFolder(c.Dir);
    out.Status = pc.Status;
    out.Reason = pc.Reason;
    if (pc.Status == kRecognized) {
      out.Phases = static_cast<int>(pc.Parsed.Phases.size());
      if (apply) ApplyLegacyImport(ctx, r.PlansDir, out, id);
    }
    r.Outcomes.push_back(std::move(out));
  }
  return r;
}

namespace {

// Builds a plan record from files alone, for use without the index. Skipped and unrecognized
// folders both give nothing, and the reason is dropped.
std::optional<ScannedPlan> ScanPlanFolder(const std::string& dir, const std::string& name,
                                          const std::string& plans_dir_name,
                                          const PlanIdentity& id) {
  ParsedCandidate pc = ParseCandidateFolder(dir);
  if (pc.Status != kRecognized) return std::nullopt;
  ScannedPlan s;
  Plan& p = s.Plan;
  // The bare folder name stands in for the index id, so it lacks the project prefix that imported
  // ids have.
  p.ID = name;
  p.ProjectSlug = id.ProjectSlug;
  p.RepoURL = id.RepoURL;
  p.ProjectPath = id.ProjectPath;
  p.Branch = id.Branch;
  p.Worktree = id.Worktree;
  p.TaskTitle = pc.Parsed.Title.empty() ? name : pc.Parsed.Title;
  p.Backend = "local";
  std::tie(p.Status, p.State) = LegacyStatusToStore(pc.Parsed.Status);
  // Kept relative to the project root: the default folder and "login" give "plans/login", a form
  // ScanPlanFileByDir accepts.
  p.PlanDir = pathx::Clean((plans_dir_name.empty() ? std::string("plans") : plans_dir_name) + "/" + name);
  // Files hold no record times, so the newest file time serves as both. ScanPlanFiles sorts by it.
  p.CreatedAt = p.UpdatedAt = NewestPlanMtime(pc.Parsed);
  for (const planfile::Phase& fp : pc.Parsed.Phases) {
    Phase ph;
    ph.PlanID = name;
    ph.N = fp.Number;
    ph.Title = fp.Title;
    ph.Status = PhaseStatusFromFile(fp.Status);
    // The text the parse read: the folder's files were checked to be no
    // links before it, so reading them again would add nothing.
    ph.Content = fp.Text;
    s.Phases.push_back(std::move(ph));
  }
  return s;
}

}  // namespace

// Folders that are refused or do not parse are left out without a word, so the list holds usable
// plans only. The phases are read along with each plan but not returned.
Result<std::vector<Plan>> ScanPlanFiles(const std::string& root_in, const std::string& plans_dir_name,
                                        const PlanIdentity& id) {
  ZV_ASSIGN_OR_RETURN(std::string root, CanonicalExistingDir(root_in));
  const std::string plans_dir = PlansDirOf(root, plans_dir_name);
  std::vector<Plan> out;
  auto names = fsutil::ListDirNames(plans_dir, {.by_name = true});
  if (!names.ok()) {
    if (Missing(names.error())) return out;
    return Errorf("planstore: read plans dir: {}", names.error());
  }
  // Resolved once for the whole walk. If that fails, the null pointer passed below makes each
  // folder go through the full safe-path check instead.
  auto resolved = fsutil::Realpath(plans_dir);
  for (const std::string& n : *names) {
    CandidateCheck c = ResolveCandidateFolder(plans_dir, n, resolved.ok() ? &*resolved : nullptr);
    if (c.Refused) continue;
    if (auto s = ScanPlanFolder(c.Dir, n, plans_dir_name, id)) out.push_back(std::move(s->Plan));
  }
  // Newest first. The sort is stable, so plans with equal times keep the name order of the
  // listing.
  std::stable_sort(out.begin(), out.end(),
                   [](const Plan& a, const Plan& b) { return a.UpdatedAt > b.UpdatedAt; });
  return out;
}

// Finds one plan by its project-relative folder, with nothing returned for any failure. Under the
// default name, "plans/login" is accepted, while "docs/login", "plans/a/login" and an absolute
// path are not, because the parent must be exactly the plans folder.
std::optional<ScannedPlan> ScanPlanFileByDir(const std::string& root_in, const std::string& dir,
                                             const std::string& plans_dir_name,
                                             const PlanIdentity& id) {
  std::string clean = pathx::Clean(dir);
  if (pathx::IsAbs(clean)) return std::nullopt;
  std::string name = pathx::Base(clean);
  std::string parent = pathx::Dir(clean);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::string want = pathx::Clean(plans_dir_name.empty() ? std::string("plans") : plans_dir_name);
  // Backslashes in the parent are read as slashes, so a parent written docs\plans matches a plans
  // folder named docs/plans.
  if (pathx::Clean(strutil::ReplaceAll(parent, "\\", "/")) != want) return std::nullopt;
  auto root = CanonicalExistingDir(root_in);
  if (!root.ok()) return std::nullopt;
  const std::string plans_dir = PlansDirOf(*root, plans_dir_name);
  CandidateCheck c = ResolveCandidateFolder(plans_dir, name);
  if (c.Refused) return std::nullopt;
  return ScanPlanFolder(c.Dir, name, plans_dir_name, id);
}

}  // namespace zv::planstore
