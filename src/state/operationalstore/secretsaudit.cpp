// The secrets audit ledger and the retention of prunable tables.
#include <algorithm>

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "state/operationalstore/internal.h"
#include "state/operationalstore/secretsauditchain.h"

namespace zv::operationalstore {

namespace {

// Used both to vet events being written and to vet filters, so a misspelled filter value is an
// error and not an empty result.
constexpr std::string_view kDecisions[] = {"allow", "block", "deny"};
constexpr std::string_view kSources[] = {"cli", "adapter", "desktop"};

template <size_t N>
bool OneOf(std::string_view v, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), v) != std::end(list);
}

// Lets RecordSecretsAudit store an empty label, session id, error code or context as SQL NULL
// instead of an empty text.
std::optional<std::string> NullIfEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

struct PruneSQL {
  // Both use the same age condition. del binds the cutoff and then a limit; count binds the cutoff
  // alone.
  std::string del, count;
};

// The age column of each prunable table.
const std::vector<std::pair<std::string_view, std::string_view>>& PruneColumns() {
  // PruneQuery formats these names straight into SQL, so they must stay literals from this list.
  // TablePolicies also builds its prunable group from here, so adding a pair makes that table
  // prunable.
  static const std::vector<std::pair<std::string_view, std::string_view>> all = {
      {"maintenance_runs", "created_at_ms"},
      {"change_log", "created_at_ms"},
      {"outbox", "created_at_ms"},
      {"ingestion_runs", "created_at_ms"},
      {"ingestion_failures", "created_at_ms"},
      {"retention_operations", "created_at_ms"},
      {"session_metric_rollups_daily", "day_ms"},
      {"session_metric_rollups_monthly", "month_ms"},
      {"secrets_audit", "created_at_ms"},
  };
  return all;
}

std::optional<PruneSQL> PruneQuery(std::string_view table) {
  for (const auto& [t, col] : PruneColumns()) {
    if (t != table) continue;
    // The rowid subquery bounds the batch because DELETE with its own LIMIT is a build option in
    // SQLite. Oldest rows go first and rowid breaks ties, so repeated batches work forward through
    // the table. The text uses the listed name t, not the caller's string.
    return PruneSQL{
        fmt::format("DELETE FROM {0} WHERE rowid IN (SELECT rowid FROM {0} WHERE {1} < ? ORDER "
                    "BY {1} ASC, rowid ASC LIMIT ?)",
                    t, col),
        fmt::format("SELECT COUNT(*) FROM {} WHERE {} < ?", t, col)};
  }
  return std::nullopt;
}

// The statements of a table the store lets retention prune, or the refusal.
Result<PruneSQL> PrunableQuery(std::string_view table) {
  // The policy is asked before any SQL is built, and an unlisted table gets the same refusal as
  // one whose policy forbids pruning.
  const auto& policies = TablePolicies();
  auto it = std::find_if(policies.begin(), policies.end(),
                         [&](const auto& p) { return p.first == table; });
  if (it == policies.end() || !it->second.Prunable || it->second.Syncable)
    return Errorf("operationalstore: table {} is not retention-prunable", strutil::Quote(table));
  // TablePolicies takes its prunable tables from PruneColumns, so this lookup finds them; the
  // check guards against the two lists drifting apart.
  auto q = PruneQuery(table);
  if (!q) return Errorf("operationalstore: no prune query for {}", strutil::Quote(table));
  return *q;
}

// Formerly mintSecretsAuditID.
Result<std::string> MintSecretsAuditID(DBTX& tx, int64_t created_ms) {
  // Ids must rise within one millisecond because SecretsAudit sorts by time and then id, and fresh
  // ids from the same millisecond can fall in either order. The fresh id is kept if it is greater
  // than the newest stored one for that time; otherwise the successor of the newest is used. It
  // has to run in the inserting transaction so that it sees the rows added just before.
  auto fresh = NewID(std::chrono::system_clock::time_point(std::chrono::milliseconds(created_ms)),
                     CryptoEntropy);
  if (!fresh.ok()) return Errorf("operationalstore: mint secrets audit id: {}", fresh.error());
  auto st = tx.Query("SELECT MAX(id) FROM secrets_audit WHERE created_at_ms = ?", {created_ms});
  if (!st.ok()) return Errorf("operationalstore: read newest secrets audit id: {}", st.error());
  auto row = st->Step();
  if (!row.ok()) return Errorf("operationalstore: read newest secrets audit id: {}", row.error());
  // MAX over no rows still returns one row, holding NULL. That is the ordinary case of the first
  // event in a millisecond.
  if (!*row || st->IsNull(0)) return fresh;
  std::string newest = st->Text(0);
  if (*fresh > newest) return fresh;
  auto next = NextIDAfter(newest);
  if (!next.ok()) return Errorf("operationalstore: mint secrets audit id: {}", next.error());
  return next;
}

}  // namespace

// Built once and searched from the front by PrunableQuery, so a table named twice would take its
// first policy.
const std::vector<std::pair<std::string_view, Policy>>& TablePolicies() {
  static const std::vector<std::pair<std::string_view, Policy>> all = [] {
    std::vector<std::pair<std::string_view, Policy>> out;
    for (std::string_view t :
         {"tenants", "actors", "devices", "projects", "memberships", "workflows",
          "workflow_revisions", "plans", "plan_revisions", "tasks", "comments",
          "evidence_references"})
      out.push_back({t, {true, false}});
    for (const auto& [t, col] : PruneColumns()) out.push_back({t, {false, true}});
    for (std::string_view t :
         {"schema_migrations", "store_metadata", "audit_events", "runtimes", "runtime_accounts",
          "runtime_sources", "local_locators", "source_checkpoints", "sessions",
          "session_metrics", "skill_invocations", "retention_policies", "maintenance_cursors",
          "effectiveness_executions", "effectiveness_evaluations", "effectiveness_consent",
          "effectiveness_contributions"})
      out.push_back({t, {false, false}});
    return out;
  }();
  return all;
}

// Passing no floor skips the comparison with an earlier ledger state; the new floor is dropped and
// only the error is returned.
Error Service::RecordSecretsAudit(const ctx::Context& ctx, SecretsAuditEvent ev) {
  return RecordSecretsAudit(ctx, std::move(ev), std::nullopt).error();
}

Result<SecretsAuditFloor> Service::RecordSecretsAudit(const ctx::Context& ctx, SecretsAuditEvent ev,
                                                      const std::optional<SecretsAuditFloor>& floor) {
  std::vector<SecretsAuditEvent> one;
  one.push_back(std::move(ev));
  return RecordSecretsAudit(ctx, std::move(one), floor);
}

// Appends a batch to the hash chain: check the events, verify the existing chain, insert and fold
// each row, verify the tail, publish the proposed head, commit, then settle the head file. The
// returned store id and count can be passed as the floor of a later call.
Result<SecretsAuditFloor> Service::RecordSecretsAudit(const ctx::Context& ctx, std::vector<SecretsAuditEvent> events,
                                                      const std::optional<SecretsAuditFloor>& floor) {
  if (events.empty()) return Error::New("operationalstore: no secrets audit events to write");
  // The whole batch is checked before the transaction starts, so one bad event means none is
  // written.
  for (SecretsAuditEvent& ev : events) {
    if (strutil::TrimSpace(ev.Ref).empty()) return Error::New("operationalstore: secrets audit event has no ref");
    if (!OneOf(ev.Decision, kDecisions))
      return Errorf("operationalstore: unknown secrets audit decision {}", strutil::Quote(ev.Decision));
    if (!OneOf(ev.Source, kSources))
      return Errorf("operationalstore: unknown secrets audit source {}", strutil::Quote(ev.Source));
    // Zero stands for "now"; it must be filled in before the loop below, which mints the id from
    // this time and folds the event into the digest.
    if (ev.CreatedAtMS == 0) ev.CreatedAtMS = NowMillis();
  }
  const std::string head_path = chain::HeadPath(paths_);
  // Set inside the transaction but used after it, to write the settled head.
  std::optional<chain::Head> written;
  std::optional<chain::Checkpoint> checkpoint;
  Error err = Mutate(ctx, [&](const ctx::Context&, DBTX& tx) -> Error {
    chain::QueryFn query = [&tx](std::string_view sql) { return tx.Query(sql); };
    // Comes before the chain is read, because a trigger could change rows behind the inserts.
    ZV_TRY_STATUS(chain::RefuseTriggers(query));
    // Read inside Mutate and not before it, so the head is compared with the rows this transaction
    // sees.
    ZV_ASSIGN_OR_RETURN(chain::HeadFile file, chain::ReadHead(head_path));
    // The key lets verification resume from a sealed checkpoint instead of folding the whole
    // ledger.
    ZV_ASSIGN_OR_RETURN(chain::Verified before, chain::VerifyFrom(query, file, audit_checkpoint_key_));
    // Counted before the result is judged, so a chain found broken also adds the rows it folded.
    audit_rows_folded_ += before.rows_folded;
    if (!before.problem.empty()) return chain::BrokenError(before.problem, head_path);
    // Database and head file can agree with each other and still both be older than what the
    // caller last saw. The floor is the check for that.
    if (floor)
      if (std::string short_of = SecretsAuditFloorProblem(before.head.store_id, before.head.count, *floor);
          !short_of.empty())
        return chain::BrokenError(short_of, head_path);
    // The rows go in one after another (each id minted after the one before
    // it is in), all in this transaction: none is seen before the commit.
    chain::Head next = before.head;
    // Ends up as the digest just before the last row, which TailProblem and SealCheckpoint both
    // need. From digest D0 with events A and B, the loop leaves prev = Fold(D0, A), next.digest =
    // Fold(prev, B), and a count two higher.
    std::string prev;
    for (SecretsAuditEvent& ev : events) {
      // The id is settled before the fold, since Fold takes the whole event and the stored row
      // must match what was folded.
      if (ev.ID.empty()) {
        ZV_ASSIGN_OR_RETURN(ev.ID, MintSecretsAuditID(tx, ev.CreatedAtMS));
      }
      prev = next.digest;
      next.count += 1;
      next.digest = chain::Fold(prev, ev);
      auto done = tx.Exec(
          "INSERT INTO secrets_audit\n"
          "  (id, created_at_ms, ref, project, agent_fingerprint, agent_label, purpose, decision, "
          "source, session_id, error_code, context)\n"
          "  VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {ev.ID, ev.CreatedAtMS, ev.Ref, ev.Project, ev.AgentFingerprint, NullIfEmpty(ev.AgentLabel),
           ev.Purpose, ev.Decision, ev.Source, NullIfEmpty(ev.SessionID), NullIfEmpty(ev.ErrorCode),
           NullIfEmpty(ev.Context)});
      if (!done.ok()) return Errorf("operationalstore: insert secrets audit event: {}", done.error());
    }
    ZV_TRY_STATUS(tx.Exec(chain::MarkerSQL()).error());
    // Checked again inside the same transaction: whatever the inserts set
    // off must have left exactly the chain they propose, the last of them
    // newest and no other row gone or added (triggers were refused above).
    ZV_ASSIGN_OR_RETURN(int64_t last_rowid, chain::LastRowid(query));
    ZV_ASSIGN_OR_RETURN(std::string problem, chain::TailProblem(query, next, last_rowid, prev));
    if (!problem.empty()) return chain::BrokenError("the row just written " + problem, head_path);
    // The proposed head goes out before the commit: a write killed after
    // it leaves a database that matches the proposal. The checkpoint stays
    // out of the file until the commit, so such a ledger is folded whole on
    // the next write.
    ZV_TRY_STATUS(chain::WriteHead(head_path, {true, before.head, next, std::nullopt}));
    written = next;
    // Without a key no checkpoint is sealed, and the next write has no shortcut.
    if (!audit_checkpoint_key_.empty())
      checkpoint = chain::SealCheckpoint(audit_checkpoint_key_, next, last_rowid, prev);
    return {};
  });
  // Returns before the settled head is written; written is only relied on once Mutate has
  // succeeded.
  if (err) return err;
  // The commit made the proposal the chain; a failure here leaves the
  // proposal, which the database matches.
  (void)chain::WriteHead(head_path, {true, *written, std::nullopt, checkpoint});
  return SecretsAuditFloor{written->store_id, written->count};
}

// Empty strings and non-positive times in the filter mean no restriction. Results run newest
// first, and the time range includes SinceMS but excludes UntilMS.
Result<std::vector<SecretsAuditEvent>> Readers::SecretsAudit(
    const ctx::Context& ctx, const SecretsAuditFilter& f) const {
  if (!f.Decision.empty() && !OneOf(f.Decision, kDecisions))
    return Errorf("operationalstore: unknown secrets audit decision {}",
                  strutil::Quote(f.Decision));
  if (!f.Source.empty() && !OneOf(f.Source, kSources))
    return Errorf("operationalstore: unknown secrets audit source {}", strutil::Quote(f.Source));
  // Equal bounds are refused too, as a range from 100 up to but excluding 100 can hold nothing.
  // With only one bound set there is nothing to compare.
  if (f.SinceMS > 0 && f.UntilMS > 0 && f.SinceMS >= f.UntilMS)
    return Errorf("operationalstore: secrets audit range ends at {}, at or before its start {}",
                  f.UntilMS, f.SinceMS);
  // True when exactly one half of the cursor is set: a time of 5 with no id is refused, while both
  // or neither pass.
  if ((f.BeforeCreatedAtMS > 0) != !f.BeforeID.empty())
    return Error::New("operationalstore: a secrets audit cursor needs both a timestamp and an id");
  ZV_TRY_STATUS(ctx.Err());

  std::vector<std::string> conds;
  std::vector<sqlitedb::Arg> args;
  // Adds a condition and its values together, which keeps the placeholders and args in the same
  // order. Filter values are bound, not written into the SQL.
  auto add = [&](const char* cond, std::initializer_list<sqlitedb::Arg> a) {
    conds.emplace_back(cond);
    args.insert(args.end(), a.begin(), a.end());
  };
  if (!f.Ref.empty()) add("ref = ?", {f.Ref});
  if (!f.AgentFingerprint.empty()) add("agent_fingerprint = ?", {f.AgentFingerprint});
  if (!f.Decision.empty()) add("decision = ?", {f.Decision});
  if (!f.Source.empty()) add("source = ?", {f.Source});
  if (f.SinceMS > 0) add("created_at_ms >= ?", {f.SinceMS});
  if (f.UntilMS > 0) add("created_at_ms < ?", {f.UntilMS});
  // Drops only compare rows with an empty fingerprint; a compare made under a fingerprint stays
  // listed.
  if (f.ExcludeCompareChecks) add("NOT (purpose = ? AND agent_fingerprint = '')", {"compare"});
  // Continues strictly after the cursor in the descending order below. A cursor of 500 and "b"
  // keeps (500, "a") and (499, "z") but drops (500, "b") and (501, "a").
  if (!f.BeforeID.empty())
    add("(created_at_ms < ? OR (created_at_ms = ? AND id < ?))",
        {f.BeforeCreatedAtMS, f.BeforeCreatedAtMS, f.BeforeID});
  std::string sql =
      "SELECT id, created_at_ms, ref, project, agent_fingerprint, agent_label, purpose, decision, "
      "source, session_id, error_code, context FROM secrets_audit";
  if (!conds.empty()) sql += " WHERE " + strutil::Join(conds, " AND ");
  // The id settles ties within a millisecond, which is why MintSecretsAuditID keeps minted ids
  // rising there.
  sql += " ORDER BY created_at_ms DESC, id DESC LIMIT ?";
  args.emplace_back(f.Limit < 1 ? int64_t{100} : f.Limit);

  auto st = db_->Prepare(sql);
  if (!st.ok()) return Errorf("operationalstore: list secrets audit: {}", st.error());
  if (Error e = st->BindAll(args)) return Errorf("operationalstore: list secrets audit: {}", e);
  std::vector<SecretsAuditEvent> out;
  for (;;) {
    auto row = st->Step();
    if (!row.ok()) return Errorf("operationalstore: iterate secrets audit: {}", row.error());
    if (!*row) break;
    SecretsAuditEvent ev;
    ev.ID = st->Text(0);
    ev.CreatedAtMS = st->Int(1);
    ev.Ref = st->Text(2);
    ev.Project = st->Text(3);
    ev.AgentFingerprint = st->Text(4);
    ev.AgentLabel = st->Text(5);
    ev.Purpose = st->Text(6);
    ev.Decision = st->Text(7);
    ev.Source = st->Text(8);
    ev.SessionID = st->Text(9);
    ev.ErrorCode = st->Text(10);
    ev.Context = st->Text(11);
    out.push_back(std::move(ev));
  }
  return out;
}

// Counts all rows strictly older than the cutoff, with no limit, so the number can exceed what one
// PruneEligible call deletes. A row created exactly at the cutoff is not counted.
Result<int64_t> Service::CountEligible(const ctx::Context& ctx, std::string_view table,
                                       int64_t cutoff) {
  ZV_ASSIGN_OR_RETURN(PruneSQL q, PrunableQuery(table));
  if (!db_.open()) return ErrStoreClosed();
  ZV_TRY_STATUS(ctx.Err());
  return db_.QueryInt(q.count, {cutoff});
}

Result<int64_t> Service::PruneEligible(const ctx::Context& ctx, std::string_view table,
                                       int64_t cutoff, int64_t limit) {
  ZV_ASSIGN_OR_RETURN(PruneSQL q, PrunableQuery(table));
  if (cutoff <= 0) return Error::New("operationalstore: cutoff required");
  // A limit of 0 becomes 500 and 9000 becomes 5000, so one call holds the write transaction for a
  // bounded number of rows of the named table.
  if (limit <= 0) limit = 500;
  if (limit > 5000) limit = 5000;
  int64_t deleted = 0;
  // Diverted after the limit is clamped, so the ledger obeys the same bounds. The plain delete
  // below would remove rows without folding them into the chain's base.
  if (table == "secrets_audit") return PruneSecretsAudit(ctx, cutoff, limit);
  ZV_TRY_STATUS(Mutate(ctx, [&](const ctx::Context&, DBTX& tx) -> Error {
    // A run's failure rows point at it: they go with the runs this prune
    // takes, in the same transaction, or the foreign key refuses it for good.
    if (table == "ingestion_runs") {
      // Uses the same condition, order and limit as q.del, so it picks the failures of exactly the
      // runs deleted next. It must run first, while those runs can still be selected. The failure
      // rows are not included in the returned count.
      ZV_TRY_STATUS(tx.Exec("DELETE FROM ingestion_failures WHERE run_id IN (SELECT id FROM "
                            "ingestion_runs WHERE created_at_ms < ? ORDER BY created_at_ms ASC, "
                            "rowid ASC LIMIT ?)",
                            {cutoff, limit})
                        .error());
    }
    ZV_ASSIGN_OR_RETURN(deleted, tx.Exec(q.del, {cutoff, limit}));
    return {};
  }));
  return deleted;
}

// The ledger gives up its oldest rows by insertion order only, folded into
// the chain's base first, so what stays still proves itself against the head.
Result<int64_t> Service::PruneSecretsAudit(const ctx::Context& ctx, int64_t cutoff, int64_t limit) {
  // Moves the chain's base forward over the rows it deletes. The head's own count and digest stay
  // unchanged, so a floor handed out before the prune is compared with the same count.
  const std::string head_path = chain::HeadPath(paths_);
  int64_t deleted = 0;
  std::optional<chain::Head> written;
  Error err = Mutate(ctx, [&](const ctx::Context&, DBTX& tx) -> Error {
    chain::QueryFn query = [&tx](std::string_view sql) { return tx.Query(sql); };
    ZV_TRY_STATUS(chain::RefuseTriggers(query));
    ZV_ASSIGN_OR_RETURN(chain::HeadFile file, chain::ReadHead(head_path));
    // A full Verify, not VerifyFrom, because the loop below needs the rows themselves, starting at
    // the base.
    ZV_ASSIGN_OR_RETURN(chain::Verified before, chain::Verify(query, file));
    if (!before.problem.empty()) return chain::BrokenError(before.problem, head_path);
    chain::Head next = before.head;
    std::vector<std::string> ids;
    for (const SecretsAuditEvent& row : before.rows) {
      // Stops at the first row that must stay, since only an unbroken run from the oldest can be
      // folded into the base. With times 10, 50, 20 and a cutoff of 30, only the first row goes;
      // the 20 waits behind the 50.
      if (row.CreatedAtMS >= cutoff || static_cast<int64_t>(ids.size()) >= limit) break;
      // Folding continues from the old base in ledger order, so folding the remaining rows onto
      // the new base arrives at the same head digest.
      next.base_digest = chain::Fold(next.base_digest, row);
      next.base_count += 1;
      ids.push_back(row.ID);
    }
    // Nothing to prune: the head file is left alone, written stays empty and the call returns 0.
    if (ids.empty()) return {};
    // Both heads go into the file before any delete, so a stop on either side of the commit leaves
    // a database that matches one of them.
    ZV_TRY_STATUS(chain::WriteHead(head_path, {true, before.head, next, std::nullopt}));
    for (const std::string& id : ids) {
      ZV_ASSIGN_OR_RETURN(int64_t n, tx.Exec("DELETE FROM secrets_audit WHERE id = ?", {id}));
      deleted += n;
    }
    ZV_TRY_STATUS(tx.Exec(chain::MarkerSQL()).error());
    // Checks the remaining rows against the new head alone, as if it were already settled. A
    // problem here returns an error before the commit.
    ZV_ASSIGN_OR_RETURN(chain::Verified after, chain::Verify(query, {true, std::nullopt, next, std::nullopt}));
    if (!after.problem.empty()) return chain::BrokenError("after pruning, " + after.problem, head_path);
    written = next;
    return {};
  });
  if (err) return err;
  // Settles on the new head without a checkpoint, so the next write verifies from the new base. A
  // failed write is ignored because the proposal already in the file matches the committed rows.
  if (written) (void)chain::WriteHead(head_path, {true, *written, std::nullopt, std::nullopt});
  return deleted;
}

}  // namespace zv::operationalstore
