// The effectiveness records' storage: executions and evaluations as JSON
// bodies keyed by id, the one consent row and the frozen monthly
// contributions.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/parallel/parallel.h"
#include "state/operationalstore/internal.h"

namespace zv::operationalstore {

namespace em = effectivenessmodel;

namespace {

// Applies to executions and evaluations separately, not to their sum.
constexpr size_t kSnapshotRows = 50000;
// An execution may have 64 ancestors; ValidateEffectivenessParent refuses the chain when a 65th is
// named.
constexpr size_t kMaxAncestors = 64;
constexpr size_t kMaxContributionPayload = 512000;
constexpr size_t kDecodeThreads = 4;

// The stored body of an id in a table, or none.
Result<std::optional<std::string>> StoredBody(DBTX& tx, const char* table, const std::string& id) {
  // A table name cannot be a bound parameter, so it is formatted into the SQL. Callers must pass
  // fixed names, as they do here; the id is bound.
  ZV_ASSIGN_OR_RETURN(sqlitedb::Stmt st,
                      tx.Query(fmt::format("SELECT body FROM {} WHERE id = ?", table), {id}));
  ZV_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(st.Text(0));
}

// Folds the skill ids that start with "zv:" and leaves others as they are. It must run before
// encoding, because StoreExecution compares the encoded body with the stored one and two spellings
// of one skill would otherwise look like a change.
em::Execution Normalised(em::Execution e) {
  if (e.Skills)
    for (em::Identity& s : *e.Skills)
      if (s.ID.rfind("zv:", 0) == 0) s.ID = em::FoldSkillID(s.ID);
  return e;
}

// The incoming record may add measurements but never change or drop one.
// Formerly instrumentationAppend.
bool InstrumentationAppend(const std::optional<em::Instrumentation>& stored,
                           const std::optional<em::Instrumentation>& incoming) {
  // With nothing stored, anything may be added; once something is stored, an incoming record
  // without instrumentation would drop it and is refused.
  if (!stored) return true;
  if (!incoming) return false;
  // A measurement that is not stored yet may take any value, and a stored one must come back
  // equal. With only Start stored, an incoming record with the same Start plus a Finish passes,
  // while one carrying Finish alone fails.
  auto keeps = [](const std::optional<em::ResourceMeasurement>& s,
                  const std::optional<em::ResourceMeasurement>& i) { return !s || s == i; };
  return keeps(stored->Start, incoming->Start) && keeps(stored->Finish, incoming->Finish) &&
         keeps(stored->Fingerprint, incoming->Fingerprint);
}

// Formerly nativeReceiptRefinement.
bool NativeReceiptRefinement(const em::Execution& stored, const em::Execution& in) {
  // Covers a finished native record whose token counts arrive late: it must be observed, completed
  // and without an end time, and both sides must have usage.
  if (stored.Source != "native" || stored.Exposure != "observed" || stored.State != "completed" ||
      stored.EndedAt || !stored.Usage || !in.Usage)
    return false;
  const em::Usage &s = *stored.Usage, &u = *in.Usage;
  // Counts may only grow or stay. Input going from 100 to 120 passes if the rest holds, but Output
  // going from 50 to 40 refuses the whole change.
  if (u.Input < s.Input || u.Output < s.Output || u.CacheRead < s.CacheRead ||
      u.CacheWrite < s.CacheWrite || u.Reasoning < s.Reasoning)
    return false;
  // Copying the stored record, taking over the one field allowed to change and comparing the whole
  // shows that nothing else differs. The other checks below use the same method, so a field added
  // to Execution is frozen unless it is copied here, provided its equality covers it.
  em::Execution merged = stored;
  merged.Usage = in.Usage;
  return merged == in;
}

// Formerly instrumentationRefinement.
bool InstrumentationRefinement(const em::Execution& stored, const em::Execution& in) {
  if (stored.Source != "managed" || !InstrumentationAppend(stored.Instrumentation, in.Instrumentation))
    return false;
  // Equal instrumentation means there is nothing to refine, so any difference lies elsewhere and
  // AcceptChange goes on to its transition rules.
  if (stored.Instrumentation == in.Instrumentation) return false;
  em::Execution merged = stored;
  merged.Instrumentation = in.Instrumentation;
  return merged == in;
}

// Whether a stored execution may take the incoming body; the refusal when not.
Error AcceptChange(const em::Execution& stored, const em::Execution& in) {
  // The refinements are tried first because they may apply to a record that is no longer running,
  // which the next test would refuse.
  if (NativeReceiptRefinement(stored, in) || InstrumentationRefinement(stored, in)) return {};
  // Apart from refinements, the one accepted change is from running to another state. A finished
  // record is not reopened or finished a second time.
  if (stored.State != "running" || in.State == "running")
    return Error::New("effectiveness: conflicting execution identity");
  em::Execution merged = stored;
  merged.State = in.State;
  merged.EndedAt = in.EndedAt;
  merged.WaitMS = in.WaitMS;
  merged.Usage = in.Usage;
  merged.Cost = in.Cost;
  if (!InstrumentationAppend(stored.Instrumentation, in.Instrumentation))
    return Error::New("effectiveness: instrumentation measurement changed");
  merged.Instrumentation = in.Instrumentation;
  // Model and provider may be filled in at the end if they were unknown at the start, but a stored
  // name must match the incoming one.
  if (merged.Model.empty()) merged.Model = in.Model;
  if (merged.Provider.empty()) merged.Provider = in.Provider;
  if (!(merged == in)) return Error::New("effectiveness: execution metadata changed while running");
  return {};
}

Error StoreExecution(DBTX& tx, const em::Execution& raw) {
  // From here on only the folded copy is used, for the key, the columns and the body alike.
  const em::Execution e = Normalised(raw);
  const std::string body = em::Encode(e);
  ZV_ASSIGN_OR_RETURN(std::optional<std::string> stored,
                      StoredBody(tx, "effectiveness_executions", e.ID));
  if (!stored) {
    return tx.Exec("INSERT INTO effectiveness_executions (id, task_id, attempt_id, started_at_ms, "
                   "body) VALUES (?, ?, ?, ?, ?)",
                   {e.ID, e.TaskID, e.AttemptID, e.StartedAt, body})
        .error();
  }
  // Sending the same record again succeeds without a write, so a caller can repeat a batch.
  if (*stored == body) return {};
  auto old = em::DecodeExecution(*stored);
  if (!old.ok()) return Error::New("effectiveness: invalid stored execution");
  ZV_TRY_STATUS(AcceptChange(*old, e));
  // Only the body is rewritten. The task, attempt and start time columns can stay because
  // AcceptChange does not take those fields from the incoming record.
  return tx.Exec("UPDATE effectiveness_executions SET body = ? WHERE id = ?", {body, e.ID}).error();
}

// Formerly validateEffectivenessParent.
Error ValidateEffectivenessParent(DBTX& tx, const em::Execution& e) {
  // Starting with the execution's own id catches a record that names itself as parent before
  // anything is loaded.
  std::set<std::string> seen{e.ID};
  std::string parent = e.ParentID;
  for (size_t step = 0; !parent.empty(); ++step) {
    if (seen.count(parent) != 0 || step == kMaxAncestors)
      return Error::New("effectiveness: cyclic or excessive execution ancestry");
    seen.insert(parent);
    auto loaded = StoredBody(tx, "effectiveness_executions", parent);
    if (!loaded.ok() || !*loaded) return Error::New("effectiveness: parent execution missing");
    ZV_ASSIGN_OR_RETURN(em::Execution p, em::DecodeExecution(**loaded));
    // Checked at each ancestor, so the whole chain stays within one task and one attempt.
    if (p.TaskID != e.TaskID || p.AttemptID != e.AttemptID)
      return Error::New("effectiveness: parent belongs to another task or attempt");
    parent = p.ParentID;
  }
  return {};
}

Error StoreEvaluation(DBTX& tx, const em::Evaluation& ev) {
  auto loaded = StoredBody(tx, "effectiveness_executions", ev.ExecutionID);
  if (!loaded.ok() || !*loaded)
    return Error::New("effectiveness: evaluation execution does not exist");
  ZV_ASSIGN_OR_RETURN(em::Execution x, em::DecodeExecution(**loaded));
  // An evaluation may share the millisecond in which the execution ended but not come before it:
  // with EndedAt at 2000, a CreatedAt of 1999 is refused and 2000 is accepted. Without an end
  // time, only the start is compared.
  if (x.State == "running" || ev.CreatedAt < x.StartedAt || (x.EndedAt && ev.CreatedAt < *x.EndedAt))
    return Error::New("effectiveness: evaluation must follow a finished execution");
  const std::string body = em::Encode(ev);
  ZV_ASSIGN_OR_RETURN(std::optional<std::string> stored,
                      StoredBody(tx, "effectiveness_evaluations", ev.ID));
  if (!stored) {
    return tx.Exec("INSERT INTO effectiveness_evaluations (id, execution_id, created_at_ms, body) "
                   "VALUES (?, ?, ?, ?)",
                   {ev.ID, ev.ExecutionID, ev.CreatedAt, body})
        .error();
  }
  // Evaluations have no refinement path: the same body again is accepted and a different one under
  // the same id is an error.
  if (*stored != body) return Error::New("effectiveness: conflicting evaluation identity");
  return {};
}

// YYYY-MM that prints back to itself.
bool ValidMonth(std::string_view m) {
  // The length test must come first, since the lines below index up to m[6]. "2024-13" has the
  // right shape and digits but fails the month range.
  if (m.size() != 7 || m[4] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6})
    if (m[i] < '0' || m[i] > '9') return false;
  int month = (m[5] - '0') * 10 + (m[6] - '0');
  return month >= 1 && month <= 12;
}

}  // namespace

Error Service::RecordEffectiveness(const ctx::Context& ctx, const em::Batch& batch) {
  ZV_TRY_STATUS(batch.Validate());
  return Mutate(ctx, [&](const ctx::Context& c, DBTX& tx) -> Error {
    // All executions are stored before any parent is checked, so a child may stand before its
    // parent in the batch. Evaluations come last because they may refer to executions of the same
    // batch.
    for (const em::Execution& e : batch.Executions) {
      ZV_TRY_STATUS(c.Err());
      ZV_TRY_STATUS(StoreExecution(tx, e));
    }
    for (const em::Execution& e : batch.Executions)
      ZV_TRY_STATUS(ValidateEffectivenessParent(tx, e));
    for (const em::Evaluation& ev : batch.Evaluations) ZV_TRY_STATUS(StoreEvaluation(tx, ev));
    return {};
  });
}

Error Service::SetEffectivenessConsent(const ctx::Context& ctx, const em::Consent& c) {
  // Sharing presupposes collection, so sharing alone is refused.
  if (c.PolicyVersion != "1" || c.UpdatedAt <= 0 || (c.Sharing && !c.Collection))
    return Error::New("effectiveness: invalid consent");
  const std::string body = em::Encode(c);
  return Mutate(ctx, [&](const ctx::Context&, DBTX& tx) -> Error {
    // The fixed id 1 keeps the table at one row; a later consent replaces the earlier one.
    return tx.Exec("INSERT INTO effectiveness_consent (id, body) VALUES (1, ?) ON CONFLICT(id) DO "
                   "UPDATE SET body = excluded.body",
                   {body})
        .error();
  });
}

Error Service::SaveEffectivenessContribution(const ctx::Context& ctx,
                                             const em::ContributionRecord& rec) {
  // The digest is checked for its length only, not against the payload.
  if (!ValidMonth(rec.Month) || rec.Payload.size() > kMaxContributionPayload ||
      rec.Digest.size() != 64 || (rec.Status != "pending" && rec.Status != "submitted"))
    return Error::New("invalid contribution receipt");
  const std::string body = em::Encode(rec);
  return Mutate(ctx, [&](const ctx::Context&, DBTX& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(std::optional<std::string> stored,
                        StoredBody(tx, "effectiveness_contributions", rec.Month));
    if (!stored) {
      // The creation time is set by the first save; the update further down leaves it alone.
      return tx.Exec("INSERT INTO effectiveness_contributions (id, created_at_ms, body) VALUES "
                     "(?, ?, ?)",
                     {rec.Month, NowMillis(), body})
          .error();
    }
    // After the first save, digest and payload are fixed for the month, so a pending record can
    // move to submitted only with the same content. A submitted record takes no further save, not
    // even an identical one.
    auto old = em::DecodeContribution(*stored);
    if (!old.ok() || old->Digest != rec.Digest || old->Payload != rec.Payload ||
        old->Status == "submitted")
      return Error::New("contribution is frozen for this month");
    return tx.Exec("UPDATE effectiveness_contributions SET body = ? WHERE id = ?",
                   {body, rec.Month})
        .error();
  });
}

Result<em::Consent> Readers::EffectivenessConsent(const ctx::Context& ctx) const {
  ZV_TRY_STATUS(ctx.Err());
  // The defaults are the answer while no consent has been saved.
  em::Consent c = em::DefaultConsent();
  auto body = db_->QueryText("SELECT body FROM effectiveness_consent WHERE id = 1");
  if (!body.ok()) {
    if (errors::Is(body.error(), sqlitedb::ErrNoRows())) return c;
    return body.error();
  }
  ZV_TRY_STATUS(em::DecodeConsent(*body, &c));
  return c;
}

Result<std::optional<em::ContributionRecord>> Readers::EffectivenessContribution(
    const ctx::Context& ctx, std::string_view month) const {
  ZV_TRY_STATUS(ctx.Err());
  auto body = db_->QueryText("SELECT body FROM effectiveness_contributions WHERE id = ?", {month});
  if (!body.ok()) {
    if (errors::Is(body.error(), sqlitedb::ErrNoRows()))
      return std::optional<em::ContributionRecord>();
    return body.error();
  }
  ZV_ASSIGN_OR_RETURN(em::ContributionRecord rec, em::DecodeContribution(*body));
  return std::optional<em::ContributionRecord>(std::move(rec));
}

Result<em::Snapshot> Readers::EffectivenessSnapshot(const ctx::Context& ctx) const {
  ZV_TRY_STATUS(ctx.Err());
  // The transaction spans the three queries, so consent, executions and evaluations come from one
  // state of the database even if another process writes in between.
  ZV_ASSIGN_OR_RETURN(sqlitedb::Tx tx, sqlitedb::Tx::Begin(*db_));
  em::Snapshot snap;
  auto consent = db_->QueryText("SELECT body FROM effectiveness_consent WHERE id = 1");
  if (consent.ok()) {
    if (Error e = em::DecodeConsent(*consent, &snap.Consent))
      return Errorf("effectiveness: invalid stored record: {}", e);
  } else if (!errors::Is(consent.error(), sqlitedb::ErrNoRows())) {
    return consent.error();
  }
  // The bodies are read in one pass and decoded on a few threads: decoding
  // is most of a snapshot's time, and each body stands alone.
  auto read = [&](const char* table, auto decode, auto& into) -> Error {
    // One row more than the cap is requested, so that a full table can be told from a cut one:
    // 50,000 rows are complete, while the 50,001st sets Truncated and is not kept.
    ZV_ASSIGN_OR_RETURN(
        sqlitedb::Stmt st,
        db_->Query(fmt::format("SELECT body FROM {} ORDER BY id ASC LIMIT ?", table),
                   {static_cast<int64_t>(kSnapshotRows + 1)}));
    std::vector<std::string> bodies;
    for (;;) {
      ZV_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) break;
      if (bodies.size() == kSnapshotRows) {
        snap.Truncated = true;
        break;
      }
      bodies.push_back(st.Text(0));
    }
    // Both vectors get their full size before the threads start. Each index is then written by one
    // thread only, so no lock is needed; growing them inside the loop would break that.
    into.resize(bodies.size());
    std::vector<Error> failed(bodies.size());
    constexpr size_t kPerPiece = 2048;
    // Rounds up: 5,000 bodies give (5000 + 2047) / 2048 = 3 pieces, the last covering 4096 to
    // 4999, and no bodies give no pieces.
    size_t pieces = (bodies.size() + kPerPiece - 1) / kPerPiece;
    parallel::ForEach(pieces, kDecodeThreads, [&](size_t piece) {
      size_t end = std::min(bodies.size(), (piece + 1) * kPerPiece);
      for (size_t i = piece * kPerPiece; i < end; ++i) {
        auto rec = decode(bodies[i]);
        if (rec.ok()) into[i] = std::move(rec).value();
        else failed[i] = rec.error();
      }
    });
    // Scanning in index order reports the failure with the lowest id, whichever thread finished
    // first.
    for (const Error& e : failed)
      if (e) return Errorf("effectiveness: invalid stored record: {}", e);
    return {};
  };
  ZV_TRY_STATUS(read("effectiveness_executions", em::DecodeExecution, snap.Executions));
  ZV_TRY_STATUS(read("effectiveness_evaluations", em::DecodeEvaluation, snap.Evaluations));
  ZV_TRY_STATUS(tx.Commit());
  return snap;
}

}  // namespace zv::operationalstore
