// Plan and phase records: row mapping, vocabularies, id allocation, the
// full-text rows kept beside them, and the operations on records.
#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "state/planstore/internal.h"

namespace zv::planstore {

// This order is a contract shared by three places: ScanPlan reads these columns by index 0 to 18,
// PlanArgs binds values in the same sequence, and InsertPlanRow writes one placeholder for each of
// the 19. Adding or moving a column means changing all three together, since a swap of two text
// columns would still run and silently mix up fields.
const char* const kPlanColumns =
    "id, project_slug, repo_url, project_path, branch, worktree, task_title, backend, provenance, "
    "issue_number, root_comment_id, linked_pr, current_phase, status, state, created_at, "
    "updated_at, plan_dir, synced_file_mtime";
// The same contract for phases: ScanPhase reads indexes 0 to 10, and InsertPhaseRow spells out its
// 11 placeholders and values in this order.
const char* const kPhaseColumns =
    "plan_id, n, title, status, comment_id, rev, notes, evidence, acceptance, content, updated_at";
// Stored fractions drop trailing zeros, so text order is not time order
// within a second: order by the parsed time, the text only breaking ties.
const char* const kListOrder =
    " ORDER BY julianday(updated_at) DESC, updated_at DESC, julianday(created_at) DESC, "
    "created_at DESC, rowid DESC";

// The result has exactly n characters from a 36-character lowercase alphabet; n = 0 gives an empty
// string.
std::string RandomToken(size_t n) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  // The two reads of rd() are joined into one 64-bit seed, the first shifted into the upper half,
  // because a random_device value is only an unsigned int.
  std::mt19937_64 gen((static_cast<uint64_t>(rd()) << 32) ^ rd());
  std::string out;
  // The -1 keeps the literal's terminating NUL out of the choice, so indexes run from 0 to 35.
  for (size_t i = 0; i < n; ++i) out += kAlphabet[gen() % (sizeof kAlphabet - 1)];
  return out;
}

std::string FormatTime(TimePoint t) { return timefmt::FormatRFC3339NanoUTC(t); }

// The offending text is quoted in the error, so a malformed stored timestamp can be found in the
// database.
Result<TimePoint> ParseTime(const std::string& text) {
  auto t = timefmt::ParseRFC3339(text);
  if (!t.ok()) return Errorf("planstore: parse time {}: {}", strutil::Quote(text), t.error());
  return *t;
}

// Empty strings go to the database as NULL, so an optional column has one form for "not set"
// instead of two.
sqlitedb::Arg NullableText(const std::string& s) {
  if (s.empty()) return sqlitedb::Arg();
  return sqlitedb::Arg(s);
}

// A default-constructed TimePoint is the marker for "no time" and becomes NULL; ScanPlan turns an
// empty column back into that same default value.
sqlitedb::Arg NullableTime(TimePoint t) {
  if (t == TimePoint{}) return sqlitedb::Arg();
  return sqlitedb::Arg(FormatTime(t));
}

// Returns the text unchanged when it is one of the listed words. Matching is exact, so "Pending"
// and the empty string are both errors; callers that accept an empty status test for it first.
Result<std::string> ParsePlanStatus(const std::string& text) {
  for (const char* s : {"pending", "in-progress", "completed", "cancelled", "unknown"})
    if (text == s) return text;
  return Errorf("planstore: {}: unknown plan status {}", ErrInvalidValue(), strutil::Quote(text));
}

// Phases have their own vocabulary: "done" is valid here but not for a plan, while "completed" is
// valid for a plan but not here.
Result<std::string> ParsePhaseStatus(const std::string& text) {
  for (const char* s : {"todo", "in-progress", "done", "unknown"})
    if (text == s) return text;
  return Errorf("planstore: {}: unknown phase status {}", ErrInvalidValue(), strutil::Quote(text));
}

// Unlike ParsePhaseStatus this cannot fail: a word outside the vocabulary becomes "unknown", so
// one odd status does not stop the caller.
std::string PhaseStatusFromFile(const std::string& status) {
  if (status == "done" || status == "todo" || status == "in-progress") return status;
  return "unknown";
}

// Splits one legacy word into a status and a state. For example, "cancelled" gives {"cancelled",
// "closed"}, "unknown" stays {"unknown", "active"}, and an unrecognised or empty word falls back
// to {"pending", "active"}.
std::pair<std::string, std::string> LegacyStatusToStore(const std::string& parsed) {
  if (parsed == "pending" || parsed == "in-progress" || parsed == "unknown")
    return {parsed, "active"};
  if (parsed == "completed" || parsed == "cancelled") return {parsed, "closed"};
  return {"pending", "active"};
}

// The statement must be standing on a row selected with kPlanColumns, because fields are taken
// purely by position. A created_at or updated_at that does not parse fails the whole plan.
Result<Plan> ScanPlan(const sqlitedb::Stmt& st) {
  Plan p;
  p.ID = st.Text(0);
  p.ProjectSlug = st.Text(1);
  p.RepoURL = st.Text(2);
  p.ProjectPath = st.Text(3);
  p.Branch = st.Text(4);
  p.Worktree = st.Text(5);
  p.TaskTitle = st.Text(6);
  p.Backend = st.Text(7);
  p.Provenance = st.Text(8);
  p.IssueNumber = st.OptInt(9);
  p.RootCommentID = st.OptInt(10);
  p.LinkedPR = st.OptInt(11);
  p.CurrentPhase = st.OptInt(12);
  p.Status = st.Text(13);
  p.State = st.Text(14);
  ZV_ASSIGN_OR_RETURN(p.CreatedAt, ParseTime(st.Text(15)));
  ZV_ASSIGN_OR_RETURN(p.UpdatedAt, ParseTime(st.Text(16)));
  p.PlanDir = st.Text(17);
  std::string synced = st.Text(18);
  // Only this timestamp may be missing, so it is parsed only when there is text; ParseTime would
  // otherwise reject a plan that has no synced file.
  if (!synced.empty()) {
    ZV_ASSIGN_OR_RETURN(p.SyncedFileMtime, ParseTime(synced));
  }
  return p;
}

// Needs a row selected with kPhaseColumns, read by position as in ScanPlan.
Result<Phase> ScanPhase(const sqlitedb::Stmt& st) {
  Phase ph;
  ph.PlanID = st.Text(0);
  ph.N = st.Int(1);
  ph.Title = st.Text(2);
  ph.Status = st.Text(3);
  ph.CommentID = st.OptInt(4);
  ph.Rev = st.Int(5);
  ph.Notes = st.Text(6);
  ph.Evidence = st.Text(7);
  ph.Acceptance = st.Text(8);
  ph.Content = st.Text(9);
  ZV_ASSIGN_OR_RETURN(ph.UpdatedAt, ParseTime(st.Text(10)));
  return ph;
}

// Values line up one for one with kPlanColumns. The columns wrapped in NullableText or
// NullableTime are stored as NULL when unset, while slug, title, backend, provenance, status and
// state are bound as they are, even if empty.
std::vector<sqlitedb::Arg> PlanArgs(const Plan& p) {
  return {p.ID,
          p.ProjectSlug,
          NullableText(p.RepoURL),
          NullableText(p.ProjectPath),
          NullableText(p.Branch),
          NullableText(p.Worktree),
          p.TaskTitle,
          p.Backend,
          p.Provenance,
          p.IssueNumber,
          p.RootCommentID,
          p.LinkedPR,
          p.CurrentPhase,
          p.Status,
          p.State,
          FormatTime(p.CreatedAt),
          FormatTime(p.UpdatedAt),
          NullableText(p.PlanDir),
          NullableTime(p.SyncedFileMtime)};
}

// Empty backend, status and state pass, which leaves defaults to the caller; ImportLegacyPlan
// fills them in before it calls this. Slug and title have no default and must be present.
Error ValidateNewPlan(const Plan& p) {
  if (p.ProjectSlug.empty())
    return Errorf("planstore: {}: project slug is required", ErrInvalidValue());
  if (p.TaskTitle.empty()) return Errorf("planstore: {}: task title is required", ErrInvalidValue());
  if (!p.Backend.empty() && p.Backend != "local" && p.Backend != "github")
    return Errorf("planstore: {}: unknown backend {}", ErrInvalidValue(), strutil::Quote(p.Backend));
  if (!p.Status.empty())
    if (auto s = ParsePlanStatus(p.Status); !s.ok()) return s.error();
  if (!p.State.empty() && p.State != "active" && p.State != "closed" && p.State != "archived")
    return Errorf("planstore: {}: unknown state {}", ErrInvalidValue(), strutil::Quote(p.State));
  return {};
}

// Tries the plain base first, then numbered suffixes starting at 2: with slug "app" and stamp "s",
// the candidates are "app/s", "app/s-2", "app/s-3" and so on up to "app/s-1000". The returned id
// is only unused at the time of the count and nothing reserves it, so the insert has to follow
// before another writer can take it.
Result<std::string> AllocatePlanID(sqlitedb::DB& db, const std::string& slug,
                                   const std::string& stamp) {
  const std::string base = slug + "/" + stamp;
  for (int i = 1; i <= 1000; ++i) {
    std::string cand = i == 1 ? base : fmt::format("{}-{}", base, i);
    auto n = db.QueryInt("SELECT count(*) FROM plans WHERE id = ?", {cand});
    if (!n.ok()) return Errorf("planstore: check id collision: {}", n.error());
    if (*n == 0) return cand;
  }
  return Errorf("planstore: exhausted id suffixes for {}", strutil::Quote(base));
}

// Replaces the plan's own search row by deleting and inserting, so repeated calls leave one row.
// Call it in the same transaction as the change to the plan, or the index and the row can drift
// apart.
Error RebuildPlanFTS(sqlitedb::DB& db, const Plan& p) {
  // Plan rows and phase rows share plan_fts, and a NULL phase_n marks the plan's own. The test
  // must be IS NULL, since "= NULL" matches nothing in SQL and would let old rows pile up.
  if (Error e = db.Exec("DELETE FROM plan_fts WHERE plan_id = ? AND phase_n IS NULL", {p.ID}))
    return Errorf("planstore: clear plan fts: {}", e);
  if (Error e = db.Exec("INSERT INTO plan_fts (plan_id, phase_n, title, task_title, content) "
                        "VALUES (?, NULL, '', ?, '')",
                        {p.ID, p.TaskTitle}))
    return Errorf("planstore: index plan fts: {}", e);
  return {};
}

// Joins the non-empty text fields with newlines, so blank fields add no empty lines. Content "a",
// empty notes, evidence "b" and empty acceptance give "a\nb".
std::string FTSPhaseContent(const Phase& ph) {
  std::vector<std::string> parts;
  for (const std::string* s : {&ph.Content, &ph.Notes, &ph.Evidence, &ph.Acceptance})
    if (!s->empty()) parts.push_back(*s);
  return strutil::Join(parts, "\n");
}

// Works like RebuildPlanFTS, but for the row keyed by plan and phase number. task_title is left
// blank here, so a match on the task title comes from the plan's row and is not repeated for each
// phase.
Error RebuildPhaseFTS(sqlitedb::DB& db, const Phase& ph) {
  if (Error e = db.Exec("DELETE FROM plan_fts WHERE plan_id = ? AND phase_n = ?", {ph.PlanID, ph.N}))
    return Errorf("planstore: clear phase fts: {}", e);
  if (Error e = db.Exec("INSERT INTO plan_fts (plan_id, phase_n, title, task_title, content) "
                        "VALUES (?, ?, ?, '', ?)",
                        {ph.PlanID, ph.N, ph.Title, FTSPhaseContent(ph)}))
    return Errorf("planstore: index phase fts: {}", e);
  return {};
}

// Inserts the plan and then its search row. It opens no transaction itself, so the caller must
// hold one to make both writes land together.
Error InsertPlanRow(sqlitedb::DB& db, const Plan& p) {
  auto st = db.Prepare(fmt::format("INSERT INTO plans ({}) VALUES "
                                   "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                                   kPlanColumns));
  if (!st.ok()) return Errorf("planstore: insert plan: {}", st.error());
  if (Error e = st->BindAll(PlanArgs(p))) return Errorf("planstore: insert plan: {}", e);
  if (Error e = st->Run()) return Errorf("planstore: insert plan: {}", e);
  return RebuildPlanFTS(db, p);
}

// Also leaves the transaction to the caller, because the phase row and its search row are written
// by separate statements.
Error InsertPhaseRow(sqlitedb::DB& db, const Phase& ph) {
  if (Error e = db.Exec(fmt::format("INSERT INTO phases ({}) VALUES (?,?,?,?,?,?,?,?,?,?,?)",
                                    kPhaseColumns),
                        {ph.PlanID, ph.N, ph.Title, ph.Status, ph.CommentID, ph.Rev,
                         NullableText(ph.Notes), NullableText(ph.Evidence),
                         NullableText(ph.Acceptance), NullableText(ph.Content),
                         FormatTime(ph.UpdatedAt)}))
    return Errorf("planstore: insert phase: {}", e);
  return RebuildPhaseFTS(db, ph);
}

// The SQL must select kPlanColumns in order, as every row goes through ScanPlan. A single row that
// cannot be scanned fails the whole query instead of being skipped.
Result<std::vector<Plan>> RunPlanQuery(sqlitedb::DB& db, const std::string& sql,
                                       const std::vector<sqlitedb::Arg>& args) {
  auto st = db.Prepare(sql);
  if (!st.ok()) return Errorf("planstore: query plans: {}", st.error());
  if (Error e = st->BindAll(args)) return Errorf("planstore: query plans: {}", e);
  std::vector<Plan> out;
  Error scan_err;
  Error e = sqlitedb::ForEachRow(*st, [&](sqlitedb::Stmt& row) -> Error {
    auto p = ScanPlan(row);
    if (!p.ok()) {
      // Kept outside the callback so that a bad row can be told apart from a failure of the
      // iteration.
      scan_err = p.error();
      return scan_err;
    }
    out.push_back(std::move(*p));
    return {};
  });
  // Checked before e, so a parse error is returned with its own message and not wrapped as an
  // iteration failure.
  if (scan_err) return scan_err;
  if (e) return Errorf("planstore: iterate plans: {}", e);
  return out;
}

// The condition is pasted into the SQL text, so it must hold only fixed fragments with ? marks,
// while caller-supplied values travel in args in the order of those marks. kListOrder starts with
// a space and so can follow the condition directly.
Result<std::vector<Plan>> Store::QueryPlans(const std::string& condition,
                                            const std::vector<sqlitedb::Arg>& args) {
  return RunPlanQuery(db_,
                      fmt::format("SELECT {} FROM plans WHERE {}{}", kPlanColumns, condition,
                                  kListOrder),
                      args);
}

namespace {

// Takes the database handle so that both plain reads and code inside an open transaction can use
// it. No match becomes ErrPlanNotFound, not an empty result.
Result<Plan> GetPlanOn(sqlitedb::DB& db, const std::string& id) {
  ZV_ASSIGN_OR_RETURN(auto rows,
                      RunPlanQuery(db, fmt::format("SELECT {} FROM plans WHERE id = ?", kPlanColumns),
                                   {id}));
  if (rows.empty()) return ErrPlanNotFound();
  return rows.front();
}

}  // namespace

Result<Plan> Store::GetPlan(const ctx::Context&, const std::string& id) { return GetPlanOn(db_, id); }

Result<std::vector<Plan>> Store::ListPlans(const ctx::Context&, const ListFilter& f) {
  // An always-true start lets each filter append " AND ..." without checking whether it is the
  // first. Each condition and its argument are added as a pair to keep marks and values aligned.
  std::string cond = "1=1";
  std::vector<sqlitedb::Arg> args;
  if (!f.ProjectSlug.empty()) {
    cond += " AND project_slug = ?";
    args.emplace_back(f.ProjectSlug);
  }
  // The repository URL wins: when both are set, the project path is ignored, not combined with it.
  if (!f.RepoURL.empty()) {
    cond += " AND repo_url = ?";
    args.emplace_back(f.RepoURL);
  } else if (!f.ProjectPath.empty()) {
    cond += " AND project_path = ?";
    args.emplace_back(f.ProjectPath);
  }
  // The two flags are independent. With neither set, closed and archived plans are both hidden;
  // setting IncludeClosed alone still hides archived ones.
  if (!f.IncludeClosed) cond += " AND state != 'closed'";
  if (!f.IncludeArchived) cond += " AND state != 'archived'";
  return QueryPlans(cond, args);
}

// Applies a partial change: an absent optional keeps the stored value, while a present but empty
// Branch or Worktree clears it to NULL. Input is checked before the transaction starts, so bad
// values never open one.
Result<Plan> Store::UpdatePlan(const ctx::Context& ctx, const std::string& id, const PlanUpdate& u) {
  if (u.TaskTitle && u.TaskTitle->empty())
    return Errorf("planstore: {}: task title cannot be empty", ErrInvalidValue());
  if (u.Status)
    if (auto s = ParsePlanStatus(*u.Status); !s.ok()) return s.error();
  auto tx = BeginTx(ctx);
  if (!tx.ok()) return Errorf("planstore: begin update plan: {}", tx.error());
  // Read inside the transaction, because the UPDATE below writes back most columns, including
  // those not being changed; values read earlier could overwrite another writer's update.
  ZV_ASSIGN_OR_RETURN(Plan p, GetPlanOn(db_, id));
  if (u.TaskTitle) p.TaskTitle = *u.TaskTitle;
  if (u.Status) p.Status = *u.Status;
  if (u.Branch) p.Branch = *u.Branch;
  if (u.Worktree) p.Worktree = *u.Worktree;
  if (u.CurrentPhase) p.CurrentPhase = u.CurrentPhase;
  if (u.LinkedPR) p.LinkedPR = u.LinkedPR;
  if (u.IssueNumber) p.IssueNumber = u.IssueNumber;
  if (u.RootCommentID) p.RootCommentID = u.RootCommentID;
  p.UpdatedAt = Now();
  if (Error e = db_.Exec(
          "UPDATE plans SET project_slug=?, repo_url=?, project_path=?, branch=?, worktree=?, "
          "task_title=?, backend=?, provenance=?, issue_number=?, root_comment_id=?, linked_pr=?, "
          "current_phase=?, status=?, state=?, updated_at=? WHERE id=?",
          {p.ProjectSlug, NullableText(p.RepoURL), NullableText(p.ProjectPath),
           NullableText(p.Branch), NullableText(p.Worktree), p.TaskTitle, p.Backend, p.Provenance,
           p.IssueNumber, p.RootCommentID, p.LinkedPR, p.CurrentPhase, p.Status, p.State,
           FormatTime(p.UpdatedAt), p.ID}))
    return Errorf("planstore: update plan: {}", e);
  // Runs before the commit, so a changed task title and its search row become visible together.
  ZV_TRY_STATUS(RebuildPlanFTS(db_, p));
  if (Error e = tx->Commit()) return Errorf("planstore: commit update plan: {}", e);
  return p;
}

// Shared by close and archive. The order is existence check, snapshot, then transaction; label
// only names the operation in the snapshot call and in error messages.
Result<Plan> Store::TransitionState(const ctx::Context& ctx, const std::string& id,
                                    const std::string& state, const std::string& label) {
  // An unknown id fails here, before a snapshot is taken for nothing. The plan itself is not kept.
  if (auto seen = GetPlan(ctx, id); !seen.ok()) return seen.error();
  if (auto snap = SnapshotBeforeDestructive(label); !snap.ok()) return snap.error();
  auto tx = BeginTx(ctx);
  if (!tx.ok()) return Errorf("planstore: begin {}: {}", label, tx.error());
  // Read again because the plan may have changed or gone since the first check, and the returned
  // Plan should reflect the row being updated.
  ZV_ASSIGN_OR_RETURN(Plan p, GetPlanOn(db_, id));
  p.State = state;
  p.UpdatedAt = Now();
  if (Error e = db_.Exec("UPDATE plans SET state=?, updated_at=? WHERE id=?",
                         {p.State, FormatTime(p.UpdatedAt), p.ID}))
    return Errorf("planstore: {} plan: {}", label, e);
  if (Error e = tx->Commit()) return Errorf("planstore: commit {}: {}", label, e);
  return p;
}

Result<Plan> Store::ClosePlan(const ctx::Context& ctx, const std::string& id) {
  return TransitionState(ctx, id, "closed", "close");
}

Result<Plan> Store::ArchivePlan(const ctx::Context& ctx, const std::string& id) {
  return TransitionState(ctx, id, "archived", "archive");
}

// The primary outcomes are kept apart: a failed step is an error, while a step that yields no row
// is ErrPhaseNotFound.
Result<Phase> Store::GetPhase(const ctx::Context&, const std::string& plan_id, int64_t n) {
  auto st = db_.Prepare(fmt::format("SELECT {} FROM phases WHERE plan_id = ? AND n = ?", kPhaseColumns));
  if (!st.ok()) return Errorf("planstore: scan phase: {}", st.error());
  if (Error e = st->Bind({plan_id, n})) return Errorf("planstore: scan phase: {}", e);
  auto more = st->Step();
  if (!more.ok()) return Errorf("planstore: scan phase: {}", more.error());
  if (!*more) return ErrPhaseNotFound();
  return ScanPhase(*st);
}

// Returns phases by ascending number. A plan without phases, or an unknown plan id, gives an empty
// list and no error.
Result<std::vector<Phase>> Store::ListPhases(const ctx::Context&, const std::string& plan_id) {
  auto st = db_.Prepare(
      fmt::format("SELECT {} FROM phases WHERE plan_id = ? ORDER BY n ASC", kPhaseColumns));
  if (!st.ok()) return Errorf("planstore: query phases: {}", st.error());
  if (Error e = st->Bind({plan_id})) return Errorf("planstore: query phases: {}", e);
  std::vector<Phase> out;
  Error scan_err;
  Error e = sqlitedb::ForEachRow(*st, [&](sqlitedb::Stmt& row) -> Error {
    auto ph = ScanPhase(row);
    if (!ph.ok()) return scan_err = ph.error();
    out.push_back(std::move(*ph));
    return {};
  });
  if (scan_err) return scan_err;
  if (e) return Errorf("planstore: iterate phases: {}", e);
  return out;
}

// Writes the whole phase, so empty fields in ph replace stored text; callers wanting a partial
// change must load the phase first. The plan id, revision and update time in ph are overwritten
// here.
Result<Phase> Store::UpsertPhase(const ctx::Context& ctx, const std::string& plan_id, Phase ph) {
  if (ph.N <= 0)
    return Errorf("planstore: {}: phase n must be positive, got {}", ErrInvalidValue(), ph.N);
  if (ph.Status.empty()) ph.Status = "todo";
  else if (auto s = ParsePhaseStatus(ph.Status); !s.ok()) return s.error();
  ph.PlanID = plan_id;
  auto tx = BeginTx(ctx);
  if (!tx.ok()) return Errorf("planstore: begin upsert phase: {}", tx.error());
  auto st = db_.Prepare("SELECT rev FROM phases WHERE plan_id = ? AND n = ?");
  if (!st.ok()) return Errorf("planstore: check existing phase: {}", st.error());
  if (Error e = st->Bind({plan_id, ph.N})) return Errorf("planstore: check existing phase: {}", e);
  auto more = st->Step();
  if (!more.ok()) return Errorf("planstore: check existing phase: {}", more.error());
  ph.UpdatedAt = Now();
  if (!*more) {
    st = sqlitedb::Stmt();
    ph.Rev = 0;
    ZV_TRY_STATUS(InsertPhaseRow(db_, ph));
  } else {
    // The revision comes from the stored row, never from the caller: a first write stores 0, the
    // next 1, then 2. It must be read before the statement is reset on the next line, which drops
    // the row.
    ph.Rev = st->Int(0) + 1;
    st = sqlitedb::Stmt();
    if (Error e = db_.Exec("UPDATE phases SET title=?, status=?, comment_id=?, rev=?, notes=?, "
                           "evidence=?, acceptance=?, content=?, updated_at=? WHERE plan_id=? AND n=?",
                           {ph.Title, ph.Status, ph.CommentID, ph.Rev, NullableText(ph.Notes),
                            NullableText(ph.Evidence), NullableText(ph.Acceptance),
                            NullableText(ph.Content), FormatTime(ph.UpdatedAt), plan_id, ph.N}))
      return Errorf("planstore: update phase: {}", e);
    ZV_TRY_STATUS(RebuildPhaseFTS(db_, ph));
  }
  if (Error e = tx->Commit()) return Errorf("planstore: commit upsert phase: {}", e);
  return ph;
}

// The bool tells whether the id already existed. If true, nothing was written and the returned
// Plan is the prepared input, not the stored row. Otherwise the plan and all its phases are
// committed together.
Result<std::pair<Plan, bool>> Store::ImportLegacyPlan(const ctx::Context& ctx, const std::string& id,
                                                      std::vector<Phase> phases, Plan p) {
  if (id.empty()) return Errorf("planstore: {}: import id is required", ErrInvalidValue());
  // Defaults come before ValidateNewPlan so that the final values are the ones checked.
  if (p.Backend.empty()) p.Backend = "local";
  if (p.Provenance.empty()) p.Provenance = "zolvane";
  if (p.Status.empty()) p.Status = "pending";
  if (p.State.empty()) p.State = "active";
  ZV_TRY_STATUS(ValidateNewPlan(p));
  // One clock reading serves the plan and its phases, so all rows of an import carry the same
  // time.
  const TimePoint now = Now();
  p.ID = id;
  p.CreatedAt = now;
  p.UpdatedAt = now;
  auto tx = BeginTx(ctx);
  if (!tx.ok()) return Errorf("planstore: begin import plan: {}", tx.error());
  auto n = db_.QueryInt("SELECT count(*) FROM plans WHERE id = ?", {id});
  if (!n.ok()) return Errorf("planstore: check import id: {}", n.error());
  if (*n > 0) return std::make_pair(p, true);
  ZV_TRY_STATUS(InsertPlanRow(db_, p));
  for (Phase& ph : phases) {
    ph.PlanID = id;
    ph.Rev = 0;
    ph.UpdatedAt = now;
    if (ph.Status.empty()) ph.Status = "todo";
    ZV_TRY_STATUS(InsertPhaseRow(db_, ph));
  }
  if (Error e = tx->Commit()) return Errorf("planstore: commit import plan: {}", e);
  return std::make_pair(p, false);
}

// Stops at the first repeated number: for 1, 2, 2 the third phase triggers the error. The message
// states that the store was not updated, so this must run before any write for the plan.
Error CheckUniquePhaseOrdinals(const std::string& dir, const planfile::Plan& plan) {
  std::vector<int64_t> seen;
  for (const planfile::Phase& ph : plan.Phases) {
    if (std::find(seen.begin(), seen.end(), ph.Number) != seen.end())
      return Errorf(
          "planstore: {} in {}: {}; the plan store was not updated. Rename the files, check with "
          "`zv plan validate '{}'`, then run `zv plan reindex` to sync it",
          ErrDuplicatePhaseOrdinal(), dir, strutil::Join(plan.OrdinalMessages(), "; "), dir);
    seen.push_back(ph.Number);
  }
  return {};
}

}  // namespace zv::planstore
