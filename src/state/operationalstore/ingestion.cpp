// The ingestion repository: batches, checkpoints, runs and failures.
#include "state/operationalstore/ingestion.h"

#include <set>

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "state/operationalstore/internal.h"

namespace zv::operationalstore {

namespace {

// Formerly `newID`.
Result<std::string> NewIDNow() {
  return NewID(std::chrono::system_clock::now(), CryptoEntropy);
}

// The first row of a query, or nothing.
template <typename Scan>
Result<bool> FirstRow(Result<sqlitedb::Stmt> st, Scan scan) {
  // A prepare or bind error held in st is passed on as it is, so callers can hand a query straight
  // in and check a single result.
  if (!st.ok()) return st.error();
  auto row = st->Step();
  if (!row.ok()) return row.error();
  // With no row, scan is not called, so the variables it captures keep the values the caller gave
  // them.
  if (!*row) return false;
  scan(*st);
  return true;
}

// The same over a kept statement, reset once read so it holds no snapshot.
template <typename Scan>
Result<bool> FirstRow(Result<sqlitedb::Stmt*> st, Scan scan) {
  if (!st.ok()) return st.error();
  auto row = (*st)->Step();
  // The order matters here: the outcome of the step is noted first, scan reads the columns while
  // the row is still current, and only then is the statement reset. A step error is returned after
  // the reset, so a failed read also leaves the kept statement ready for its next use.
  bool found = row.ok() && *row;
  if (found) scan(**st);
  (void)(*st)->Reset();
  if (!row.ok()) return row.error();
  return found;
}

// A batch runs the same few statements for every transcript: they are
// prepared once per connection and kept.
struct Cached {
  Service& svc;
  // Runs a write through the kept statement and returns the number of rows it changed.
  Result<int64_t> Exec(const char* sql, sqlitedb::Args args) {
    ZV_ASSIGN_OR_RETURN(sqlitedb::Stmt * st, svc.CachedStatement(sql));
    // A bind error skips the run, but both paths reach the reset below. Without it the next caller
    // with the same SQL would get a statement still in the middle of its last execution.
    Error e = st->Bind(args);
    if (!e) e = st->Run();
    (void)st->Reset();
    if (e) return e;
    return svc.Handle().Changes();
  }
  // Hands back the kept statement bound but not yet stepped. The caller has to step and reset it,
  // which the pointer form of FirstRow does. The same SQL must not be queried again before that,
  // since both calls would share one statement.
  Result<sqlitedb::Stmt*> Query(const char* sql, sqlitedb::Args args) {
    ZV_ASSIGN_OR_RETURN(sqlitedb::Stmt * st, svc.CachedStatement(sql));
    ZV_TRY_STATUS(st->Bind(args));
    return st;
  }
};

// Formerly validateBatch.
Error ValidateBatch(const IngestBatch& b) {
  // The views point into b.Sessions, which outlives this function. The check guarantees that the
  // key lookup in ApplyIn finds a session id for each metric and skill. A session with no metrics
  // or skills passes, and so does an empty batch.
  std::set<std::string_view> keys;
  for (const SessionRecord& s : b.Sessions) keys.insert(s.SessionKey);
  for (const SessionMetricRecord& m : b.Metrics)
    if (!keys.count(m.SessionKey))
      return Errorf("{}: metric session key {}", ErrUnknownSessionKey(),
                    strutil::Quote(m.SessionKey));
  for (const SkillInvocationRecord& s : b.Skills)
    if (!keys.count(s.SessionKey))
      return Errorf("{}: skill session key {}", ErrUnknownSessionKey(),
                    strutil::Quote(s.SessionKey));
  return {};
}

// Formerly upsertRuntimeSource.
Result<std::string> UpsertRuntimeSource(Cached& tx, const std::string& tenant, int64_t now,
                                        bool replace, const RuntimeSourceIdentity& src) {
  // A source is recognised by its runtime and logical key, so its id survives a change of physical
  // id, and sessions, checkpoint and locator rows that refer to the id stay attached.
  std::string id;
  int64_t revision = 0;
  auto found = FirstRow(
      tx.Query("SELECT id, revision FROM runtime_sources WHERE runtime_id = ? AND logical_key = ?",
               {src.RuntimeID, src.LogicalKey}),
      [&](const sqlitedb::Stmt& r) {
        id = r.Text(0);
        revision = r.Int(1);
      });
  if (!found.ok()) return Errorf("operationalstore: load runtime source: {}", found.error());
  // A new source starts at revision 1 whether or not this is a replace, because there is no
  // earlier revision to supersede.
  if (!*found) {
    auto fresh = NewIDNow();
    if (!fresh.ok()) return Errorf("operationalstore: generate source id: {}", fresh.error());
    id = *fresh;
    auto ins = tx.Exec(
        "INSERT INTO runtime_sources (id, tenant_id, runtime_id, logical_key, physical_id, state, "
        "revision, created_at_ms, updated_at_ms) VALUES (?, ?, ?, ?, ?, 'active', 1, ?, ?)",
        {id, tenant, src.RuntimeID, src.LogicalKey, src.PhysicalID, now, now});
    if (!ins.ok()) return Errorf("operationalstore: insert runtime source: {}", ins.error());
    return id;
  }
  // Only a replace moves the revision: a stored 3 becomes 4 on a replace and stays 3 on an
  // ordinary batch. The state is set back to 'active' either way, and LoadCheckpoint reads only
  // active sources.
  auto up = tx.Exec(
      "UPDATE runtime_sources SET physical_id = ?, state = 'active', revision = ?, "
      "updated_at_ms = ? WHERE id = ?",
      {src.PhysicalID, replace ? revision + 1 : revision, now, id});
  if (!up.ok()) return Errorf("operationalstore: update runtime source: {}", up.error());
  return id;
}

// Formerly deleteDerivedRowsForSource.
Error DeleteDerivedRowsForSource(Cached& tx, const std::string& source) {
  // Children go before parents: the first two deletes find their rows through the source's
  // sessions, so with the sessions gone first they would match nothing and leave orphans. The
  // source row itself stays, which keeps its id and revision.
  const std::pair<const char*, const char*> steps[] = {
      {"DELETE FROM skill_invocations WHERE session_id IN (SELECT id FROM sessions WHERE "
       "source_id = ?)",
       "operationalstore: delete skill invocations for revision replace: {}"},
      {"DELETE FROM session_metrics WHERE session_id IN (SELECT id FROM sessions WHERE "
       "source_id = ?)",
       "operationalstore: delete session metrics for revision replace: {}"},
      {"DELETE FROM sessions WHERE source_id = ?",
       "operationalstore: delete sessions for revision replace: {}"},
  };
  for (const auto& [sql, msg] : steps) {
    auto r = tx.Exec(sql, {source});
    // The message is picked from the table at run time, so fmt needs it marked as a runtime format
    // string; the compile-time check accepts only constants.
    if (!r.ok()) return Errorf(fmt::runtime(msg), r.error());
  }
  return {};
}

// Formerly upsertSession.
Result<std::string> UpsertSession(Cached& tx, const std::string& tenant, const std::string& source,
                                  int64_t now, const SessionRecord& rec) {
  // A session is looked up by runtime and session key. The id found or created here is what metric
  // and skill rows are attached to.
  std::string id;
  auto found = FirstRow(tx.Query("SELECT id FROM sessions WHERE runtime_id = ? AND session_key = ?",
                                 {rec.RuntimeID, rec.SessionKey}),
                        [&](const sqlitedb::Stmt& r) { id = r.Text(0); });
  if (!found.ok()) return Errorf("operationalstore: load session: {}", found.error());
  // On first sight the record is stored as given, with empty start or end times kept as NULL for a
  // later batch to fill in.
  if (!*found) {
    auto fresh = NewIDNow();
    if (!fresh.ok()) return Errorf("operationalstore: generate session id: {}", fresh.error());
    id = *fresh;
    auto ins = tx.Exec(
        "INSERT INTO sessions (id, tenant_id, source_id, session_key, runtime_id, started_at_ms, "
        "ended_at_ms, message_count, parser_version, created_at_ms, updated_at_ms) VALUES (?, ?, "
        "?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {id, tenant, source, rec.SessionKey, rec.RuntimeID, rec.StartedAtMS, rec.EndedAtMS,
         rec.MessageCount, rec.ParserVersion, now, now});
    if (!ins.ok()) return Errorf("operationalstore: insert session: {}", ins.error());
    return id;
  }
  // The start time keeps the first value known, the end time takes the newest one given, and an
  // absent time changes neither. The message count is an increment: a stored 10 and a record of 5
  // give 15, so applying the same record twice counts its messages twice.
  auto up = tx.Exec(
      "UPDATE sessions SET started_at_ms = COALESCE(started_at_ms, ?), ended_at_ms = "
      "COALESCE(?, ended_at_ms), message_count = message_count + ?, parser_version = ?, "
      "updated_at_ms = ? WHERE id = ?",
      {rec.StartedAtMS, rec.EndedAtMS, rec.MessageCount, rec.ParserVersion, now, id});
  if (!up.ok()) return Errorf("operationalstore: update session: {}", up.error());
  return id;
}

// Formerly upsertSessionMetric.
Error UpsertSessionMetric(Cached& tx, const std::string& session, int64_t now,
                          const SessionMetricRecord& rec) {
  // stored holds the session's tokens over its runs, and run holds the share of them that belongs
  // to the latest run. Both are needed to merge a totals record.
  TokenLanes stored, run;
  auto found = FirstRow(
      tx.Query("SELECT input_tokens, output_tokens, cache_creation_tokens, cache_read_tokens, "
               "reasoning_output_tokens, run_input_tokens, run_output_tokens, "
               "run_cache_creation_tokens, run_cache_read_tokens, run_reasoning_output_tokens "
               "FROM session_metrics WHERE session_id = ?",
               {session}),
      [&](const sqlitedb::Stmt& r) {
        stored = {r.Int(0), r.Int(1), r.Int(2), r.Int(3), r.Int(4)};
        run = {r.Int(5), r.Int(6), r.Int(7), r.Int(8), r.Int(9)};
      });
  if (!found.ok()) return Errorf("operationalstore: load session metrics: {}", found.error());
  // With nothing stored there is nothing to merge, so totals and increments are written alike,
  // together with the run the record reports.
  if (!*found) {
    auto ins = tx.Exec(
        "INSERT INTO session_metrics (session_id, input_tokens, output_tokens, "
        "cache_creation_tokens, cache_read_tokens, reasoning_output_tokens, run_input_tokens, "
        "run_output_tokens, run_cache_creation_tokens, run_cache_read_tokens, "
        "run_reasoning_output_tokens, tool_calls, skills_used, subagent_spawns, updated_at_ms) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {session, rec.InputTokens, rec.OutputTokens, rec.CacheCreationTokens, rec.CacheReadTokens,
         rec.ReasoningOutputTokens, rec.Run.Input, rec.Run.Output, rec.Run.CacheCreation,
         rec.Run.CacheRead, rec.Run.ReasoningOutput, rec.ToolCalls, rec.SkillsUsed,
         rec.SubagentSpawns, now});
    if (!ins.ok()) return Errorf("operationalstore: insert session metrics: {}", ins.error());
    return {};
  }
  // new_run starts as the stored run so that an increments record, which does not touch it, writes
  // the same run columns back.
  TokenLanes lanes, new_run = run;
  if (!rec.TokenLanesAreTotals) {
    // Increments are added lane by lane: a stored input of 100 and a record of 20 give 120.
    lanes = stored.Plus(rec.AsTokenLanes());
  } else {
    // Totals cannot simply be added, since they already include earlier reports of the same run.
    std::tie(lanes, new_run) = CarriedTokenTotals(stored, run, rec);
  }
  // The token lanes were merged above and are overwritten here, while tool calls, skills and
  // subagent spawns are added in SQL. Those three are increments even when TokenLanesAreTotals is
  // set.
  auto up = tx.Exec(
      "UPDATE session_metrics SET input_tokens = ?, output_tokens = ?, cache_creation_tokens = ?, "
      "cache_read_tokens = ?, reasoning_output_tokens = ?, run_input_tokens = ?, "
      "run_output_tokens = ?, run_cache_creation_tokens = ?, run_cache_read_tokens = ?, "
      "run_reasoning_output_tokens = ?, tool_calls = tool_calls + ?, skills_used = skills_used + "
      "?, subagent_spawns = subagent_spawns + ?, updated_at_ms = ? WHERE session_id = ?",
      {lanes.Input, lanes.Output, lanes.CacheCreation, lanes.CacheRead, lanes.ReasoningOutput,
       new_run.Input, new_run.Output, new_run.CacheCreation, new_run.CacheRead,
       new_run.ReasoningOutput, rec.ToolCalls, rec.SkillsUsed, rec.SubagentSpawns, now, session});
  if (!up.ok()) return Errorf("operationalstore: update session metrics: {}", up.error());
  return {};
}

// Formerly insertSkillInvocation.
Error InsertSkillInvocation(Cached& tx, const std::string& tenant, const std::string& session,
                            const SkillInvocationRecord& rec) {
  auto id = NewIDNow();
  if (!id.ok()) return Errorf("operationalstore: generate skill invocation id: {}", id.error());
  // A skill event seen again for the same session is dropped without an error and the first row
  // stands, so reading the same records twice does not inflate the count. The new id then goes
  // unused. The ON CONFLICT clause relies on a unique index over session_id and event_key.
  auto ins = tx.Exec(
      "INSERT INTO skill_invocations (id, tenant_id, session_id, event_key, skill, kit, status, "
      "occurred_at_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(session_id, event_key) DO "
      "NOTHING",
      {*id, tenant, session, rec.EventKey, rec.Skill, rec.Kit, rec.Status, rec.OccurredAtMS});
  if (!ins.ok()) return Errorf("operationalstore: insert skill invocation: {}", ins.error());
  return {};
}

// Formerly upsertCheckpoint.
Error UpsertCheckpoint(Cached& tx, const std::string& source, int64_t now,
                       const CheckpointState& c) {
  // There is one checkpoint per source, and a conflict overwrites its position, sizes and
  // sentinels together, so fields of two different reads are not mixed in one row.
  auto r = tx.Exec(
      "INSERT INTO source_checkpoints (source_id, parser_version, byte_offset, record_offset, "
      "size_bytes, mod_time_ms, head_sentinel, tail_sentinel, updated_at_ms) VALUES (?, ?, ?, ?, "
      "?, ?, ?, ?, ?) ON CONFLICT(source_id) DO UPDATE SET parser_version = "
      "excluded.parser_version, byte_offset = excluded.byte_offset, record_offset = "
      "excluded.record_offset, size_bytes = excluded.size_bytes, mod_time_ms = "
      "excluded.mod_time_ms, head_sentinel = excluded.head_sentinel, tail_sentinel = "
      "excluded.tail_sentinel, updated_at_ms = excluded.updated_at_ms",
      {source, c.ParserVersion, c.ByteOffset, c.RecordOffset, c.SizeBytes, c.ModTimeMS,
       c.HeadSentinel, c.TailSentinel, now});
  if (!r.ok()) return Errorf("operationalstore: upsert checkpoint: {}", r.error());
  return {};
}

// Formerly upsertLocalLocator.
Error UpsertLocalLocator(Cached& tx, const std::string& source, const std::string& path,
                         int64_t now) {
  // A source has one path, and the latest one wins, so a moved file keeps its source id and only
  // the locator changes.
  auto r = tx.Exec(
      "INSERT INTO local_locators (source_id, absolute_path, updated_at_ms) VALUES (?, ?, ?) ON "
      "CONFLICT(source_id) DO UPDATE SET absolute_path = excluded.absolute_path, updated_at_ms = "
      "excluded.updated_at_ms",
      {source, path, now});
  if (!r.ok()) return Errorf("operationalstore: upsert local locator: {}", r.error());
  return {};
}

// The latest run per runtime: greatest start, then the row inserted last.
constexpr const char* kLatestRunSQL =
    "SELECT runtime_id, status FROM ingestion_runs r WHERE rowid = (SELECT rowid FROM "
    "ingestion_runs x WHERE x.runtime_id = r.runtime_id ORDER BY started_at_ms DESC, rowid DESC "
    "LIMIT 1)";

}  // namespace

TokenLanes TokenLanes::Plus(const TokenLanes& o) const {
  return {Input + o.Input, Output + o.Output, CacheCreation + o.CacheCreation,
          CacheRead + o.CacheRead, ReasoningOutput + o.ReasoningOutput};
}

// Lanes are subtracted one by one with no floor at zero, so a lane goes negative when o holds more
// than this does.
TokenLanes TokenLanes::Minus(const TokenLanes& o) const {
  return {Input - o.Input, Output - o.Output, CacheCreation - o.CacheCreation,
          CacheRead - o.CacheRead, ReasoningOutput - o.ReasoningOutput};
}

// Merges a cumulative report into the stored totals. Say stored is 150 tokens, of which the latest
// run holds 50: the finished runs make up 100. A report of 70 for the same run, whose first report
// was 50, gives 100 + 70 = 170 with a run of 70. Repeating a report of 50 gives 150 again.
std::pair<TokenLanes, TokenLanes> CarriedTokenTotals(const TokenLanes& stored,
                                                     const TokenLanes& stored_run,
                                                     const SessionMetricRecord& rec) {
  TokenLanes carried = stored.Minus(stored_run);
  const int64_t run_total = stored_run.Total();
  // Decides whether the record opens a new run. With a stored run of 50, a first run sum of 50
  // carries on from it. A first run sum of 8 with a first turn of 8 is a new run, as the sum holds
  // nothing but that turn; 60 with a turn of 10 continues the old one. Without a first turn sum, a
  // first run sum below the stored run counts as a new run. With a stored run of zero there is
  // nothing to close.
  const bool starts_run =
      run_total != 0 && rec.FirstRunTokens != run_total &&
      (rec.FirstTurnTokens != 0 ? rec.FirstRunTokens == rec.FirstTurnTokens
                                : rec.FirstRunTokens < run_total);
  if (starts_run) {
    // The stored run is finished, so it joins the carried part: 100 + 50 = 150, and a new run
    // reporting 8 then gives 158 with a run of 8.
    carried = carried.Plus(stored_run);
  } else if (rec.Run.Total() < run_total && rec.AsTokenLanes() == rec.Run) {
    // A report for the same run that is behind what is stored, such as 40 against 50, would lower
    // the totals, so both values are kept. The condition also wants the lanes to equal the run: a
    // record whose totals exceed its run spans more than one run, and its smaller run is then no
    // sign of lag.
    return {stored, stored_run};
  }
  // The run is stored next to the totals so the next call can split off the finished part again. A
  // record with totals of 80 and a run of 20 over a carried 100 gives 180 with a run of 20,
  // leaving 160 to carry.
  return {carried.Plus(rec.AsTokenLanes()), rec.Run};
}

const Error& ErrUnknownSessionKey() {
  // Built on first use and kept for the life of the program, so the returned reference stays
  // valid.
  static const Error e = Error::Sentinel(
      "operationalstore: metric or skill record references a session key not present in this "
      "batch");
  return e;
}

IngestionRepository::IngestionRepository(Service& svc) : svc_(&svc) {
  // The setting belongs to the connection, so it also covers other writes made through this
  // service. It is skipped for a read-only or closed store, and a failure is ignored because the
  // constructor has no way to report it.
  if (!svc.ReadOnly() && svc.Handle().open()) (void)svc.Handle().Exec("PRAGMA synchronous = NORMAL");
}

namespace {
// One batch inside the caller's transaction.
Error ApplyIn(Cached& tx, const std::string& tenant, const IngestBatch& b,
               bool replace, int64_t now) {
  {
    // The source comes first because the session, checkpoint and locator rows below are written
    // with its id.
    ZV_ASSIGN_OR_RETURN(std::string source, UpsertRuntimeSource(tx, tenant, now, replace, b.Source));
    // This has to run before the sessions are written, or it would delete the new rows along with
    // the old. Afterwards each session of this source takes the insert path, so its counts start
    // from the batch alone.
    if (replace) ZV_TRY_STATUS(DeleteDerivedRowsForSource(tx, source));
    // Maps the batch's session keys to database ids. The keys are views into b.Sessions, and the
    // vector stops growing before idOf is first called, so the references idOf returns stay valid.
    std::vector<std::pair<std::string_view, std::string>> ids;
    auto idOf = [&](std::string_view key) -> const std::string& {
      // The first match wins if a key occurs twice in the batch.
      for (const auto& [k, v] : ids)
        if (k == key) return v;
      // ValidateBatch has already refused keys that are not in the batch, so this empty id is only
      // there to give the function a return value.
      static const std::string none;
      return none;
    };
    // Sessions are written before metrics and skills because those need the session ids.
    for (const SessionRecord& s : b.Sessions) {
      ZV_ASSIGN_OR_RETURN(std::string id, UpsertSession(tx, tenant, source, now, s));
      ids.emplace_back(s.SessionKey, std::move(id));
    }
    for (const SessionMetricRecord& m : b.Metrics)
      ZV_TRY_STATUS(UpsertSessionMetric(tx, idOf(m.SessionKey), now, m));
    for (const SkillInvocationRecord& s : b.Skills)
      ZV_TRY_STATUS(InsertSkillInvocation(tx, tenant, idOf(s.SessionKey), s));
    // The checkpoint is reached only when the rows before it went in. Since the counts are
    // increments, a checkpoint stored apart from its rows would lead to records being skipped or
    // counted twice.
    ZV_TRY_STATUS(UpsertCheckpoint(tx, source, now, b.Checkpoint));
    return UpsertLocalLocator(tx, source, b.Source.AbsolutePath, now);
  }
}
}  // namespace

Error IngestionRepository::Apply(const ctx::Context& ctx, const std::string& tenant,
                                 const IngestBatch& b, bool replace) {
  // A single batch takes the same path as a group, so validation and the transaction exist in one
  // place. The pointer to b is used only during this call.
  return ApplyBatches(ctx, tenant, {&b}, {replace});
}

Error IngestionRepository::ApplyBatches(const ctx::Context& ctx, const std::string& tenant,
                                        const std::vector<const IngestBatch*>& batches,
                                        const std::vector<bool>& replace) {
  // The whole group is checked before the transaction begins, so an unknown key in the last batch
  // stops the first one from being written too.
  for (const IngestBatch* b : batches) ZV_TRY_STATUS(ValidateBatch(*b));
  return svc_->Mutate(ctx, [&](const ctx::Context&, DBTX&) -> Error {
    Cached tx{*svc_};
    // One time is taken for the whole group, so the rows it writes carry the same created and
    // updated stamps.
    const int64_t now = NowMillis();
    // Batches go in the given order, and a later one sees the rows of an earlier one, which
    // matters when two concern the same source. replace is read at the same index as batches, so
    // it must be at least as long.
    for (size_t i = 0; i < batches.size(); ++i)
      ZV_TRY_STATUS(ApplyIn(tx, tenant, *batches[i], replace[i], now));
    return {};
  });
}


// Adds to what is stored, so the batch should hold only what lies beyond the source's last
// checkpoint; message and tool counts of records sent twice would be added twice.
Error IngestionRepository::ApplyBatch(const ctx::Context& ctx, const std::string& tenant,
                                      const IngestBatch& batch) {
  return Apply(ctx, tenant, batch, false);
}

// Deletes the source's sessions with their metrics and skills before writing, so the batch has to
// carry the source's full content and not just what is new.
Error IngestionRepository::ReplaceSourceRevision(const ctx::Context& ctx,
                                                 const std::string& tenant,
                                                 const IngestBatch& batch) {
  return Apply(ctx, tenant, batch, true);
}

Error IngestionRepository::EnsureRuntime(const ctx::Context& ctx, const std::string& runtime,
                                         uint32_t parser_version) {
  Error e = svc_->Mutate(ctx, [&](const ctx::Context&, DBTX& tx) -> Error {
    const int64_t now = NowMillis();
    // A runtime already known keeps its created_at_ms; only the parser version and the update time
    // are replaced.
    return tx
        .Exec(
            "INSERT INTO runtimes (id, parser_version, created_at_ms, updated_at_ms) VALUES (?, "
            "?, ?, ?) ON CONFLICT(id) DO UPDATE SET parser_version = excluded.parser_version, "
            "updated_at_ms = excluded.updated_at_ms",
            {runtime, parser_version, now, now})
        .error();
  });
  if (e) return Errorf("operationalstore: ensure runtime {}: {}", strutil::Quote(runtime), e);
  return {};
}

Result<std::string> IngestionRepository::StartRun(const ctx::Context& ctx,
                                                  const std::string& runtime) {
  // The id is made before the transaction opens, because it is also the return value and a failure
  // here then leaves nothing to undo.
  auto id = NewIDNow();
  if (!id.ok()) return Errorf("operationalstore: generate run id: {}", id.error());
  Error e = svc_->Mutate(ctx, [&](const ctx::Context&, DBTX& tx) -> Error {
    const int64_t now = NowMillis();
    // The run stays 'running' until FinishRun changes it. A sweep that dies in between therefore
    // leaves its runtime in the list from IncompleteRuntimeIDs, for as long as that run is the
    // latest.
    return tx
        .Exec(
            "INSERT INTO ingestion_runs (id, runtime_id, status, started_at_ms, created_at_ms) "
            "VALUES (?, ?, 'running', ?, ?)",
            {*id, runtime, now, now})
        .error();
  });
  if (e) return Errorf("operationalstore: start ingestion run: {}", e);
  return *id;
}

Error IngestionRepository::FinishRun(const ctx::Context& ctx, const std::string& run,
                                     const IngestionRunStatus& status, int discovered,
                                     int processed, int records) {
  Error e = svc_->Mutate(ctx, [&](const ctx::Context&, DBTX& tx) -> Error {
    // The counts replace what the row holds and are not added to it, so pass the sums for the
    // whole run. The status is stored as given, and only the exact text 'completed' takes the
    // runtime off the incomplete list.
    return tx
        .Exec(
            "UPDATE ingestion_runs SET status = ?, sources_discovered = ?, sources_processed = ?, "
            "records_applied = ?, finished_at_ms = ? WHERE id = ?",
            {status, discovered, processed, records, NowMillis(), run})
        .error();
  });
  if (e) return Errorf("operationalstore: finish ingestion run {}: {}", strutil::Quote(run), e);
  return {};
}

Error IngestionRepository::RecordFailure(const ctx::Context& ctx, const std::string& run,
                                         const std::string& code) {
  // Failures are kept as one row per run and code with a counter: the first report inserts a row
  // with 1, the second sets it to 2. The lookup and the write share one transaction, so the new
  // count builds on the value just read.
  Error e = svc_->Mutate(ctx, [&](const ctx::Context&, DBTX& tx) -> Error {
    const int64_t now = NowMillis();
    std::string id;
    int64_t count = 0;
    ZV_ASSIGN_OR_RETURN(
        bool found,
        FirstRow(tx.Query("SELECT id, occurrence_count FROM ingestion_failures WHERE run_id = ? "
                          "AND failure_code = ?",
                          {run, code}),
                 [&](const sqlitedb::Stmt& r) {
                   id = r.Text(0);
                   count = r.Int(1);
                 }));
    if (found)
      return tx.Exec("UPDATE ingestion_failures SET occurrence_count = ? WHERE id = ?",
                     {count + 1, id})
          .error();
    // No row matched, so id is still empty and gets a new value here.
    ZV_ASSIGN_OR_RETURN(id, NewIDNow());
    return tx
        .Exec(
            "INSERT INTO ingestion_failures (id, run_id, failure_code, occurrence_count, "
            "created_at_ms) VALUES (?, ?, ?, 1, ?)",
            {id, run, code, now})
        .error();
  });
  if (e) return Errorf("operationalstore: record ingestion failure: {}", e);
  return {};
}

Result<std::vector<std::string>> IngestionRepository::IncompleteRuntimeIDs(
    const ctx::Context& ctx) {
  // This read does not go through Mutate, so it checks for a closed store and a cancelled context
  // itself before it touches the database. The other reads below do the same.
  if (!svc_->Handle().open()) return ErrStoreClosed();
  ZV_TRY_STATUS(ctx.Err());
  // The shared SQL ends inside its WHERE clause, so the added text must begin with a space and
  // AND. The status is tested after the latest run has been picked: a failed run followed by a
  // completed one is not listed, while a completed one followed by a failed one is. A runtime
  // without runs does not appear.
  auto st = svc_->Handle().Prepare(std::string(kLatestRunSQL) +
                                   " AND status <> 'completed' ORDER BY runtime_id ASC");
  if (!st.ok())
    return Errorf("operationalstore: list incomplete ingestion runtimes: {}", st.error());
  std::vector<std::string> out;
  Error e = sqlitedb::ForEachRow(*st, [&](const sqlitedb::Stmt& r) -> Error {
    out.push_back(r.Text(0));
    return {};
  });
  if (e) return Errorf("operationalstore: iterate incomplete ingestion runtimes: {}", e);
  return out;
}

Result<LoadedCheckpoint> IngestionRepository::LoadCheckpoint(const ctx::Context& ctx,
                                                             const std::string& runtime,
                                                             const std::string& logical) {
  if (!svc_->Handle().open()) return ErrStoreClosed();
  ZV_TRY_STATUS(ctx.Err());
  LoadedCheckpoint out;
  // Uses the kept statement, so loading checkpoints for many sources prepares this query once per
  // connection.
  Cached kept{*svc_};
  auto found = FirstRow(
      kept.Query(
          "SELECT rs.id, rs.physical_id, c.parser_version, c.byte_offset, c.record_offset, "
          "c.size_bytes, c.mod_time_ms, c.head_sentinel, c.tail_sentinel FROM runtime_sources rs "
          "JOIN source_checkpoints c ON c.source_id = rs.id WHERE rs.runtime_id = ? AND "
          "rs.logical_key = ? AND rs.state = 'active'",
          {runtime, logical}),
      [&](const sqlitedb::Stmt& r) {
        out.SourceID = r.Text(0);
        out.State.PhysicalID = r.Text(1);
        // The column is read as 64 bits and narrowed to the 32-bit type it was written from.
        out.State.ParserVersion = static_cast<uint32_t>(r.Int(2));
        out.State.ByteOffset = r.Int(3);
        out.State.RecordOffset = r.Int(4);
        out.State.SizeBytes = r.Int(5);
        out.State.ModTimeMS = r.Int(6);
        out.State.HeadSentinel = r.Text(7);
        out.State.TailSentinel = r.Text(8);
      });
  if (!found.ok())
    return Errorf("operationalstore: load checkpoint for {}/{}: {}", strutil::Quote(runtime),
                  strutil::Quote(logical), found.error());
  out.Found = *found;
  // A missing checkpoint is not an error: the caller gets an empty record with Found false and has
  // to test that flag.
  if (!out.Found) return LoadedCheckpoint{};
  return out;
}

Result<std::optional<StoredSession>> IngestionRepository::SessionByKey(const ctx::Context& ctx,
                                                                       const std::string& runtime,
                                                                       const std::string& key) {
  if (!svc_->Handle().open()) return ErrStoreClosed();
  ZV_TRY_STATUS(ctx.Err());
  StoredSession s;
  auto found = FirstRow(
      svc_->Handle().Query("SELECT id, started_at_ms, ended_at_ms, message_count, parser_version "
                           "FROM sessions WHERE runtime_id = ? AND session_key = ?",
                           {runtime, key}),
      [&](const sqlitedb::Stmt& r) {
        s.ID = r.Text(0);
        // The runtime and key are filled in from the arguments, since the query matches on them
        // and does not select them.
        s.Record.RuntimeID = runtime;
        s.Record.SessionKey = key;
        // The times are read as optional, so a NULL stays distinct from a stored time of 0.
        s.Record.StartedAtMS = r.OptInt(1);
        s.Record.EndedAtMS = r.OptInt(2);
        s.Record.MessageCount = r.Int(3);
        s.Record.ParserVersion = static_cast<uint32_t>(r.Int(4));
      });
  if (!found.ok()) return Errorf("operationalstore: load session by key: {}", found.error());
  // An unknown session gives an empty optional; an error means that the query itself failed.
  if (!*found) return std::optional<StoredSession>{};
  return std::optional<StoredSession>(std::move(s));
}

Result<std::optional<SessionMetricRecord>> IngestionRepository::SessionMetricByID(
    const ctx::Context& ctx, const std::string& session_id) {
  if (!svc_->Handle().open()) return ErrStoreClosed();
  ZV_TRY_STATUS(ctx.Err());
  // Only the token, tool, skill and subagent counts are read. SessionKey, the totals flag and the
  // run fields keep their defaults, so the result is for inspection and will not equal the record
  // that was applied.
  SessionMetricRecord m;
  auto found = FirstRow(
      svc_->Handle().Query(
          "SELECT input_tokens, output_tokens, cache_creation_tokens, cache_read_tokens, "
          "reasoning_output_tokens, tool_calls, skills_used, subagent_spawns FROM session_metrics "
          "WHERE session_id = ?",
          {session_id}),
      [&](const sqlitedb::Stmt& r) {
        m.InputTokens = r.Int(0);
        m.OutputTokens = r.Int(1);
        m.CacheCreationTokens = r.Int(2);
        m.CacheReadTokens = r.Int(3);
        m.ReasoningOutputTokens = r.Int(4);
        m.ToolCalls = r.Int(5);
        m.SkillsUsed = r.Int(6);
        m.SubagentSpawns = r.Int(7);
      });
  if (!found.ok()) return Errorf("operationalstore: load session metrics by id: {}", found.error());
  if (!*found) return std::optional<SessionMetricRecord>{};
  return std::optional<SessionMetricRecord>(std::move(m));
}

Result<int64_t> IngestionRepository::SkillInvocationCount(const ctx::Context& ctx,
                                                          const std::string& session_id) {
  if (!svc_->Handle().open()) return ErrStoreClosed();
  ZV_TRY_STATUS(ctx.Err());
  // COUNT yields a row even when nothing matches, so an unknown session gives 0 and not an error.
  auto n = svc_->Handle().QueryInt("SELECT COUNT(*) FROM skill_invocations WHERE session_id = ?",
                                   {session_id});
  if (!n.ok()) return Errorf("operationalstore: count skill invocations: {}", n.error());
  return *n;
}

Result<std::optional<std::string>> IngestionRepository::LatestRunStatus(
    const ctx::Context& ctx, const std::string& runtime) {
  if (!svc_->Handle().open()) return ErrStoreClosed();
  ZV_TRY_STATUS(ctx.Err());
  std::string status;
  // Picks the run by the same order as kLatestRunSQL, so that this status and the incomplete list
  // agree on which run is the latest. Change both together. For two runs started in the same
  // millisecond, the higher rowid wins.
  auto found = FirstRow(
      svc_->Handle().Query("SELECT status FROM ingestion_runs WHERE runtime_id = ? ORDER BY "
                           "started_at_ms DESC, rowid DESC LIMIT 1",
                           {runtime}),
      [&](const sqlitedb::Stmt& r) { status = r.Text(0); });
  if (!found.ok()) return Errorf("operationalstore: load latest run status: {}", found.error());
  // A runtime with no runs gives an empty optional, which keeps it apart from one whose run has a
  // status.
  if (!*found) return std::optional<std::string>{};
  return std::optional<std::string>(status);
}

}  // namespace zv::operationalstore
