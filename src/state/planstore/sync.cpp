// Projecting a plan directory into the index: finding the record that owns
// it, repairing an incomplete identity after a snapshot, rewriting the
// file-owned fields and keeping the index-owned ones.
#include <map>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/regular.h"
#include "state/plans/plans.h"
#include "state/planstore/internal.h"

namespace zv::planstore {
namespace {

// The worktree wins over the project path. Stored relative plan folders are measured from this
// base, so writing and resolving them must agree on it.
std::string BaseDir(const PlanIdentity& id) {
  return !id.Worktree.empty() ? id.Worktree : id.ProjectPath;
}

std::string Resolved(const std::string& p) { return EvalSymlinksBestEffort(p); }

// The root itself counts as inside. For root "/a/b", "/a/b/c" is inside, while "/a/bc" gives
// "../bc" and is not. The test works on path text, so callers resolve links first.
bool InsideProject(const std::string& root, const std::string& path) {
  auto rel = pathx::Rel(root, path);
  if (!rel.ok() || pathx::IsAbs(*rel) || *rel == "..") return false;
  return !strutil::HasPrefix(*rel, "../");
}

// True when the caller can fill an empty slug or URL, or when the project paths differ after
// resolving links. A slug or URL that is set but different does not count here; ExactDirectoryPlan
// deals with that.
bool NeedsProjectIdentityRepair(const Plan* p, const PlanIdentity& id) {
  if (p == nullptr) return false;
  if (p->ProjectSlug.empty() && !id.ProjectSlug.empty()) return true;
  if (p->RepoURL.empty() && !id.RepoURL.empty()) return true;
  return Resolved(p->ProjectPath) != Resolved(id.ProjectPath);
}

// Adds branch and worktree, but just when the row has none: a plan recorded on one branch is not
// rewritten because it is synced from another.
bool NeedsIdentityRepair(const Plan* p, const PlanIdentity& id) {
  if (p == nullptr) return false;
  return NeedsProjectIdentityRepair(p, id) || (p->Branch.empty() && !id.Branch.empty()) ||
         (p->Worktree.empty() && !id.Worktree.empty());
}

// Resolves the stored folder against the row's own worktree or project path, not the caller's,
// because that is the base it was written for.
std::optional<std::string> CanonicalPlanDir(const Plan& p) {
  PlanIdentity own;
  own.Worktree = p.Worktree;
  own.ProjectPath = p.ProjectPath;
  auto abs = ResolvePlanDirAbs(p.PlanDir, own);
  if (!abs) return std::nullopt;
  return Resolved(*abs);
}

// Finds the row whose folder is really dir, in two stages: the SQL collects rows whose stored text
// could mean dir, then the loop resolves each one and compares. dir must already be resolved,
// since it is compared with resolved paths. Without a project path there is no root to check
// against and nothing is found.
Result<std::optional<Plan>> ExactDirectoryPlan(sqlitedb::DB& db, const std::string& dir,
                                               const PlanIdentity& id) {
  if (id.ProjectPath.empty()) return std::optional<Plan>();
  const std::string root = Resolved(id.ProjectPath);
  std::string sql = fmt::format("SELECT {} FROM plans WHERE plan_dir = ? OR plan_dir = ?", kPlanColumns);
  std::vector<sqlitedb::Arg> args{PlanDirRelative(dir, id), dir};
  // Also finds rows recorded from a project path nested below root. With root "/r" and dir
  // "/r/sub/plans/x" it adds ("/r/sub/plans", "x") and ("/r/sub", "plans/x"), then stops at "/r".
  // The comparison of anc with its own parent ends the walk at the top of the file system.
  for (std::string anc = pathx::Dir(dir); anc != pathx::Dir(anc) && anc != root && InsideProject(root, anc);
       anc = pathx::Dir(anc)) {
    auto rel = pathx::Rel(anc, dir);
    if (!rel.ok()) break;
    sql += " OR (project_path = ? AND plan_dir = ?)";
    args.emplace_back(anc);
    args.emplace_back(*rel);
  }
  ZV_ASSIGN_OR_RETURN(std::vector<Plan> rows, RunPlanQuery(db, sql, args));
  std::optional<Plan> found;
  for (const Plan& p : rows) {
    if (p.ProjectPath.empty() || !InsideProject(root, Resolved(p.ProjectPath))) continue;
    auto canon = CanonicalPlanDir(p);
    if (!canon || *canon != dir) continue;
    // Two owners are an error and not a choice, because updating either one could overwrite the
    // wrong plan's data.
    if (found)
      return Error::New(
          "planstore: multiple index rows own this plan directory; preserve the rows and inspect "
          "their metadata before repairing the index");
    found = p;
  }
  if (found) {
    const Plan& p = *found;
    // A repair may fill gaps but must not replace one known identity with another. So a slug or
    // URL that is set on both sides and differs stops the sync, provided the row needs a repair; a
    // row that needs none is returned despite the difference.
    bool conflict =
        (NeedsProjectIdentityRepair(&p, id) && !p.ProjectSlug.empty() && !id.ProjectSlug.empty() &&
         p.ProjectSlug != id.ProjectSlug) ||
        (NeedsIdentityRepair(&p, id) && !p.RepoURL.empty() && !id.RepoURL.empty() &&
         p.RepoURL != id.RepoURL);
    if (conflict)
      return Errorf(
          "planstore: conflicting project identity for plan {}; inspect the index identity before "
          "retrying sync",
          strutil::Quote(p.ID));
  }
  return found;
}

// Returns a condition and appends its argument in the same call, so it must be called at the point
// where its placeholder falls in the statement. With neither URL nor project path the result is
// empty and the query is not narrowed.
std::string ProjectScope(const PlanIdentity& id, std::vector<sqlitedb::Arg>& args) {
  std::string s;
  if (!id.RepoURL.empty()) {
    s = " AND repo_url = ?";
    args.emplace_back(id.RepoURL);
  } else if (!id.ProjectPath.empty()) {
    s = " AND project_path = ?";
    args.emplace_back(id.ProjectPath);
  }
  return s;
}

// "240131-0915-login" gives "240131-0915". Only the digit pattern is checked, so the result may
// not be a real date.
std::string LeadingTimestamp(const std::string& name) {
  static const std::regex re("^(\\d{6}-\\d{4})");
  std::smatch m;
  if (std::regex_search(name, m, re)) return m[1].str();
  return "";
}

// The looser search, used when no row's folder resolves to the synced one. It tries the stored
// folder text first and then the ids the folder name suggests; no match is an empty result, not an
// error.
Result<std::optional<std::string>> FindPlanRowForDir(sqlitedb::DB& db, const std::string& stored,
                                                     const std::string& folder,
                                                     const PlanIdentity& id) {
  if (!stored.empty()) {
    std::vector<sqlitedb::Arg> args{stored};
    std::string sql = "SELECT id FROM plans WHERE plan_dir = ?" + ProjectScope(id, args);
    // Rows without a project path are accepted as well, so that records lacking one can still be
    // found.
    if (!id.ProjectPath.empty()) {
      sql += " AND (project_path IS NULL OR project_path = '' OR project_path = ?)";
      args.emplace_back(id.ProjectPath);
    }
    auto st = db.Prepare(sql + " LIMIT 1");
    if (!st.ok()) return Errorf("planstore: match plan by dir: {}", st.error());
    if (Error e = st->BindAll(args)) return Errorf("planstore: match plan by dir: {}", e);
    auto more = st->Step();
    if (!more.ok()) return Errorf("planstore: match plan by dir: {}", more.error());
    if (*more) return std::optional<std::string>(st->Text(0));
  }
  // Slug "web" and folder "240131-0915-login" give "web/240131-0915-login" and then
  // "web/240131-0915". The longer id is tried first because it is the more specific.
  std::vector<std::string> cands{id.ProjectSlug + "/" + folder};
  if (std::string ts = LeadingTimestamp(folder); !ts.empty()) cands.push_back(id.ProjectSlug + "/" + ts);
  for (const std::string& c : cands) {
    // A row that already belongs to a different folder is not taken over, even if its id fits. The
    // project path is bound twice: the first use switches the path test off when the caller has
    // none.
    auto st = db.Prepare(
        "SELECT id FROM plans WHERE id = ? AND (plan_dir IS NULL OR plan_dir = '' OR plan_dir = ?) "
        "AND (? = '' OR project_path IS NULL OR project_path = '' OR project_path = ?)");
    if (!st.ok()) return Errorf("planstore: match plan by id: {}", st.error());
    if (Error e = st->Bind({c, stored, id.ProjectPath, id.ProjectPath}))
      return Errorf("planstore: match plan by id: {}", e);
    auto more = st->Step();
    if (!more.ok()) return Errorf("planstore: match plan by id: {}", more.error());
    if (*more) return std::optional<std::string>(st->Text(0));
  }
  return std::optional<std::string>();
}

// Brings the phase rows in line with the parsed files. Title, status and content come from the
// files; comment id, revision, notes, evidence and acceptance exist only in the index and must
// survive. It makes several dependent writes, so callers run it inside their transaction.
Error ReconcilePhaseRows(sqlitedb::DB& db, const std::string& plan_id, const std::string& dir,
                         const planfile::Plan& parsed, TimePoint now) {
  struct Kept {
    std::optional<int64_t> Comment;
    int64_t Rev = 0;
    std::string Notes, Evidence, Acceptance;
  };
  std::map<int64_t, Kept> kept;
  {
    auto st = db.Prepare("SELECT n, comment_id, rev, notes, evidence, acceptance FROM phases WHERE plan_id = ?");
    if (!st.ok()) return Errorf("planstore: list phases on sync: {}", st.error());
    if (Error e = st->Bind({plan_id})) return Errorf("planstore: list phases on sync: {}", e);
    Error e = sqlitedb::ForEachRow(*st, [&](sqlitedb::Stmt& r) -> Error {
      kept[r.Int(0)] = Kept{r.OptInt(1), r.Int(2), r.Text(3), r.Text(4), r.Text(5)};
      return {};
    });
    if (e) return Errorf("planstore: iterate phases on sync: {}", e);
  }
  std::set<int64_t> seen;
  for (const planfile::Phase& fp : parsed.Phases) {
    Phase ph;
    ph.PlanID = plan_id;
    ph.N = fp.Number;
    ph.Title = fp.Title;
    ph.Status = PhaseStatusFromFile(fp.Status);
    ph.Content = ReadPhaseBodySafe(dir, fp);
    ph.UpdatedAt = now;
    seen.insert(ph.N);
    auto it = kept.find(ph.N);
    if (it != kept.end()) {
      // The UPDATE below does not touch these columns. They are copied so that RebuildPhaseFTS
      // receives the complete phase and not one with blank notes.
      ph.CommentID = it->second.Comment;
      ph.Rev = it->second.Rev;
      ph.Notes = it->second.Notes;
      ph.Evidence = it->second.Evidence;
      ph.Acceptance = it->second.Acceptance;
      if (Error e = db.Exec("UPDATE phases SET title=?, status=?, content=?, updated_at=? WHERE plan_id=? AND n=?",
                            {ph.Title, ph.Status, NullableText(ph.Content), FormatTime(now), plan_id, ph.N}))
        return Errorf("planstore: update phase on sync: {}", e);
      ZV_TRY_STATUS(RebuildPhaseFTS(db, ph));
    } else {
      ZV_TRY_STATUS(InsertPhaseRow(db, ph));
    }
  }
  // Phases that were in the index but are no longer in the files. The search row needs its own
  // delete because foreign keys do not reach a virtual table. The plan's own search row has a NULL
  // phase_n, which the comparison cannot match.
  for (const auto& [n, unused] : kept) {
    (void)unused;
    if (seen.count(n)) continue;
    if (Error e = db.Exec("DELETE FROM phases WHERE plan_id = ? AND n = ?", {plan_id, n}))
      return Errorf("planstore: delete vanished phase on sync: {}", e);
    if (Error e = db.Exec("DELETE FROM plan_fts WHERE plan_id = ? AND phase_n = ?", {plan_id, n}))
      return Errorf("planstore: delete vanished phase fts on sync: {}", e);
  }
  return {};
}

// Writes the file-owned fields of an existing plan and then its phases. Must run inside a
// transaction, or a failure halfway would leave the plan and its search rows out of step.
Error ProjectParsedPlan(sqlitedb::DB& db, const std::string& plan_id, const std::string& stored,
                        const std::string& dir, const planfile::Plan& parsed, TimePoint now) {
  Plan p;
  p.ID = plan_id;
  p.TaskTitle = parsed.Title.empty() ? parsed.Name : parsed.Title;
  // Just the status is taken. The state half of the pair is used for new plans, so a sync does not
  // change the state of an existing one.
  p.Status = LegacyStatusToStore(parsed.Status).first;
  if (Error e = db.Exec(
          "UPDATE plans SET task_title=?, status=?, plan_dir=?, synced_file_mtime=?, updated_at=? WHERE id=?",
          {p.TaskTitle, p.Status, NullableText(stored), NullableTime(NewestPlanMtime(parsed)),
           FormatTime(now), plan_id}))
    return Errorf("planstore: update plan on sync: {}", e);
  ZV_TRY_STATUS(RebuildPlanFTS(db, p));
  return ReconcilePhaseRows(db, plan_id, dir, parsed, now);
}

// Tells whether a row still has the identity seen before the backup. It covers the columns the
// repair rewrites plus the id and folder; titles and status may change in between without harm.
bool SameIdentity(const Plan& a, const Plan& b) {
  return a.ID == b.ID && a.ProjectSlug == b.ProjectSlug && a.RepoURL == b.RepoURL &&
         a.ProjectPath == b.ProjectPath && a.Branch == b.Branch && a.Worktree == b.Worktree &&
         a.PlanDir == b.PlanDir;
}

// Rejects folders where two phase files share a number, because (plan_id, n) is the primary key
// and the second phase would overwrite the first.
Result<planfile::Plan> ParseForSync(const std::string& dir) {
  auto parsed = planfile::Parse(dir);
  if (!parsed.ok()) return Errorf("planstore: parse plan dir: {}", parsed.error());
  ZV_TRY_STATUS(CheckUniquePhaseOrdinals(dir, *parsed));
  return parsed;
}

}  // namespace

// Returns an empty body for an unfit name or a failed read, so one bad phase file does not stop
// the sync. Callers cannot tell this from a file that is empty.
std::string ReadPhaseBodySafe(const std::string& dir, const planfile::Phase& ph) {
  // A direct child name opened without following a final link cannot
  // lead out of dir, so no path resolution is needed (it cost a readlink
  // per path component of every phase file of a listing).
  const std::string name = pathx::Base(ph.FilePath);
  if (name.empty() || !pathx::IsLocal(name) || name.find('/') != std::string::npos) return "";
  auto text = fsutil::ReadRegularNoFollow(pathx::Join({dir, name}), static_cast<size_t>(plans::kReadCap));
  return text.ok() ? *text : "";
}

// Expects dir with its links resolved; PlanDirRelative is the variant that resolves first. With
// base "/r", "/r/plans/x" becomes "plans/x". A folder outside the base, or the base itself, stays
// in its full form.
std::string PlanDirRelativeOf(const std::string& dir, const PlanIdentity& id) {
  std::string base = BaseDir(id);
  if (base.empty()) return dir;
  auto rel = pathx::Rel(base, dir);
  if (!rel.ok() || rel->empty() || *rel == ".") return dir;
  if (strutil::HasPrefix(*rel, "..")) return dir;
  return strutil::ReplaceAll(*rel, "\\", "/");
}

std::string PlanDirRelative(const std::string& dir, const PlanIdentity& id) {
  return PlanDirRelativeOf(Resolved(dir), id);
}

// The reverse of PlanDirRelativeOf, and it needs the same base to give the same folder back. Full
// paths are returned unchanged; an empty path, or a relative one without a base, has no answer.
std::optional<std::string> ResolvePlanDirAbs(const std::string& stored, const PlanIdentity& id) {
  if (stored.empty()) return std::nullopt;
  if (pathx::IsAbs(stored)) return stored;
  std::string base = BaseDir(id);
  if (base.empty()) return std::nullopt;
  return pathx::Clean(pathx::Join({base, stored}));
}

// Takes the stamp from the folder name if it is a real date and time, otherwise from now in UTC.
// "240131-0915-login" is checked as 2024-01-31T09:15:00Z and gives "240131-0915"; "241331-0915"
// has month 13 and falls back to now.
std::string PlanIDStamp(const std::string& folder, TimePoint now) {
  std::string ts = LeadingTimestamp(folder);
  if (!ts.empty()) {
    int yy = std::stoi(ts.substr(0, 2)), mo = std::stoi(ts.substr(2, 2)),
        dd = std::stoi(ts.substr(4, 2)), hh = std::stoi(ts.substr(7, 2)),
        mi = std::stoi(ts.substr(9, 2));
    std::string text = fmt::format("20{:02d}-{:02d}-{:02d}T{:02d}:{:02d}:00Z", yy, mo, dd, hh, mi);
    if (timefmt::ParseRFC3339(text).ok()) return ts;
  }
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm = timefmt::CalendarUTC(t);
  // tm_year counts from 1900 and tm_mon from zero, so January 2024 arrives as 124 and 0 and is
  // printed as "2401".
  return fmt::format("{:02d}{:02d}{:02d}-{:02d}{:02d}", tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min);
}

// The result serves as a change mark for the whole plan. Files that cannot be looked at are passed
// over, and if none can be, the result is the zero time.
TimePoint NewestPlanMtime(const planfile::Plan& plan) {
  TimePoint newest{};
  auto look = [&](const std::string& path, TimePoint seen) {
    // The parse took the time of each file it read; only what it did not
    // read is looked at here.
    if (seen == TimePoint{}) {
      auto fi = fsutil::Lstat(path);
      if (!fi.ok()) return;
      seen = fi->mtime;
    }
    if (seen > newest) newest = seen;
  };
  // The folder's own time is included because adding or removing a file changes it, even when no
  // remaining file is newer.
  look(plan.Dir, TimePoint{});
  look(pathx::Join({plan.Dir, "plan.md"}), plan.PlanMDMtime);
  for (const planfile::Phase& ph : plan.Phases) look(ph.FilePath, ph.Mtime);
  return newest;
}

// Parses the files before taking the write lock, so reading them does not hold up other writers.
// The owner is looked up twice: once without the lock to decide on a backup, and again inside the
// transaction, where the answer can be relied on. The result is read back after the commit.
Result<Plan> Store::SyncPlanDir(const ctx::Context& ctx, const std::string& dir_in,
                                const PlanIdentity& id) {
  const std::string dir = Resolved(dir_in);
  ZV_ASSIGN_OR_RETURN(planfile::Plan parsed, ParseForSync(dir));
  const std::string stored = PlanDirRelativeOf(dir, id);
  ZV_ASSIGN_OR_RETURN(std::optional<Plan> before, ExactDirectoryPlan(db_, dir, id));
  bool snapped = false;
  if (NeedsIdentityRepair(before ? &*before : nullptr, id)) {
    // The backup must come before BeginTx because VACUUM cannot run in a transaction. If it fails,
    // the sync stops and the identity stays as it was.
    if (auto snap = SnapshotBeforeDestructive("identity-repair"); !snap.ok())
      return Errorf("planstore: identity repair skipped because backup failed: {}", snap.error());
    snapped = true;
  }
  const TimePoint now = Now();
  auto tx = BeginTx(ctx);
  if (!tx.ok()) return Errorf("planstore: begin sync plan dir: {}", tx.error());
  ZV_ASSIGN_OR_RETURN(std::optional<Plan> exact, ExactDirectoryPlan(db_, dir, id));
  std::string plan_id;
  if (exact) {
    if (NeedsIdentityRepair(&*exact, id)) {
      // The row may have changed between the first look and the lock. Then the backup may not hold
      // the identity about to be overwritten, so the caller has to start again.
      if (!snapped || !before || !SameIdentity(*before, *exact))
        return Error::New("planstore: identity changed during backup; retry the plan sync");
      const Plan& r = *exact;
      // A worktree recorded for another project path is out of date once the path moves. With row
      // path "/old" and caller path "/new", the caller's worktree replaces the row's, even if it
      // is empty.
      bool move_worktree = r.Worktree.empty() || (!r.ProjectPath.empty() && r.ProjectPath != id.ProjectPath);
      // Slug, URL and branch are filled only where the row has none, while the project path is
      // replaced outright. It cannot be blanked here, since ExactDirectoryPlan finds no row
      // without a project path.
      if (Error e = db_.Exec(
              "UPDATE plans SET project_slug=?, repo_url=?, branch=?, worktree=?, project_path=? WHERE id=?",
              {r.ProjectSlug.empty() ? id.ProjectSlug : r.ProjectSlug,
               r.RepoURL.empty() ? NullableText(id.RepoURL) : sqlitedb::Arg(r.RepoURL),
               r.Branch.empty() ? NullableText(id.Branch) : sqlitedb::Arg(r.Branch),
               move_worktree ? NullableText(id.Worktree) : NullableText(r.Worktree),
               NullableText(id.ProjectPath), r.ID}))
        return e;
    }
    plan_id = exact->ID;
    ZV_TRY_STATUS(ProjectParsedPlan(db_, plan_id, stored, dir, parsed, now));
  } else {
    ZV_ASSIGN_OR_RETURN(std::optional<std::string> found,
                        FindPlanRowForDir(db_, stored, parsed.Name, id));
    if (found) {
      plan_id = *found;
      ZV_TRY_STATUS(ProjectParsedPlan(db_, plan_id, stored, dir, parsed, now));
    } else {
      // The id is chosen under the write lock, so two syncs running at once cannot pick the same
      // free one.
      ZV_ASSIGN_OR_RETURN(plan_id, AllocatePlanID(db_, id.ProjectSlug, PlanIDStamp(parsed.Name, now)));
      Plan p;
      p.ID = plan_id;
      p.ProjectSlug = id.ProjectSlug;
      p.RepoURL = id.RepoURL;
      p.ProjectPath = id.ProjectPath;
      p.Branch = id.Branch;
      p.Worktree = id.Worktree;
      p.TaskTitle = parsed.Title.empty() ? parsed.Name : parsed.Title;
      p.Backend = "local";
      p.Provenance = "zolvane";
      std::tie(p.Status, p.State) = LegacyStatusToStore(parsed.Status);
      p.CreatedAt = now;
      p.UpdatedAt = now;
      p.PlanDir = stored;
      p.SyncedFileMtime = NewestPlanMtime(parsed);
      ZV_TRY_STATUS(ValidateNewPlan(p));
      ZV_TRY_STATUS(InsertPlanRow(db_, p));
      // Comes after InsertPlanRow because each phase row refers to its plan and foreign keys are
      // enforced.
      ZV_TRY_STATUS(ReconcilePhaseRows(db_, plan_id, dir, parsed, now));
    }
  }
  if (Error e = tx->Commit()) return Errorf("planstore: commit sync plan dir: {}", e);
  return GetPlan(ctx, plan_id);
}

// Syncs a folder into a plan the caller already knows, with no search for an owner and no identity
// repair.
Result<Plan> Store::SyncPlanDirForID(const ctx::Context& ctx, const std::string& plan_id,
                                     const std::string& dir_in) {
  const std::string dir = Resolved(dir_in);
  ZV_ASSIGN_OR_RETURN(Plan rec, GetPlan(ctx, plan_id));
  ZV_ASSIGN_OR_RETURN(planfile::Plan parsed, ParseForSync(dir));
  // The folder is stored relative to the record's own base, so that CanonicalPlanDir can later
  // resolve it from the same row.
  PlanIdentity own;
  own.ProjectPath = rec.ProjectPath;
  own.Worktree = rec.Worktree;
  const std::string stored = PlanDirRelativeOf(dir, own);
  const TimePoint now = Now();
  auto tx = BeginTx(ctx);
  if (!tx.ok()) return Errorf("planstore: begin sync plan dir for id: {}", tx.error());
  ZV_TRY_STATUS(ProjectParsedPlan(db_, plan_id, stored, dir, parsed, now));
  if (Error e = tx->Commit()) return Errorf("planstore: commit sync plan dir for id: {}", e);
  return GetPlan(ctx, plan_id);
}

// Compares real locations first, which finds a plan whatever form its folder was stored in, and
// then falls back to matching the stored text as given.
Result<Plan> Store::GetPlanByDir(const ctx::Context&, const std::string& dir, const PlanIdentity& id) {
  if (dir.empty()) return ErrPlanNotFound();
  if (auto abs = ResolvePlanDirAbs(dir, id)) {
    ZV_ASSIGN_OR_RETURN(std::optional<Plan> exact, ExactDirectoryPlan(db_, Resolved(*abs), id));
    if (exact) return *exact;
  }
  std::vector<sqlitedb::Arg> args{dir};
  std::string cond = "plan_dir = ?";
  // A full path identifies the place by itself. A relative one such as "plans/x" can occur in many
  // projects and needs the project scope.
  if (!pathx::IsAbs(dir)) cond += ProjectScope(id, args);
  if (!id.ProjectPath.empty()) {
    cond += " AND (project_path IS NULL OR project_path = '' OR project_path = ?)";
    args.emplace_back(id.ProjectPath);
  }
  ZV_ASSIGN_OR_RETURN(std::vector<Plan> rows, QueryPlans(cond, args));
  if (rows.empty()) return ErrPlanNotFound();
  return rows.front();
}

// Reports no error of its own: when the folder cannot be parsed or synced, the caller gets the
// plan it passed in together with a warning text. An empty text means there is nothing to report.
FreshResult Store::EnsureFresh(const ctx::Context& ctx, const PlanIdentity& id, const Plan& plan) {
  auto abs = ResolvePlanDirAbs(plan.PlanDir, id);
  if (!abs) return {plan, ""};
  auto parsed = planfile::Parse(*abs);
  if (!parsed.ok())
    return {plan, fmt::format("plan directory {} could not be read to check for changes: {}", *abs,
                              parsed.error().Message())};
  // Tests for a difference and not for a newer time, so files restored with older times also lead
  // to a sync. A plan without a recorded time is synced regardless.
  if (plan.SyncedFileMtime != TimePoint{} && NewestPlanMtime(*parsed) == plan.SyncedFileMtime)
    return {plan, ""};
  auto synced = SyncPlanDirForID(ctx, plan.ID, *abs);
  if (!synced.ok())
    return {plan, fmt::format("plan {} changed on disk but could not be re-synced: {}", plan.ID,
                              synced.error().Message())};
  return {*synced, ""};
}

}  // namespace zv::planstore
