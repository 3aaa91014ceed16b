// The relay audit queue with the claimed relay call ids, the records of
// sealed remote writes, and the origins of each item's profile fields.
#include <fmt/format.h>

#include "base/errors/error.h"
#include "base/json/json.h"
#include "secrets/syncstate/errors.h"
#include "secrets/syncstate/internal.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/profile.h"

namespace zv::syncstate {

namespace {

// Cap on queued rows, applied by InsertRelayAudit only; FinishRelayAudit may go past it.
constexpr int64_t kRelayAuditMax = 256;
constexpr size_t kRelayTextMax = 256;
// A claimed relay call id lasts 30 days.
constexpr int64_t kRelayCallTTLMS = 2592000000;

// Both ends are allowed. SealedHandledRow::Check also uses this range for StoreSeq, which is a
// sequence number and not a time.
bool InTimeRange(int64_t ms) { return ms >= 0 && ms <= zvv1::kMaxSafeInt; }

// Space counts as printable. Bytes of 0x80 and above fail either way: where char is signed they
// are negative and below 0x20, otherwise they are above 0x7E.
bool PrintableASCII(std::string_view s, size_t max) {
  if (s.empty() || s.size() > max) return false;
  for (char c : s)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

bool KnownOrigin(std::string_view o) { return o == "local" || o == "import" || o == "sync"; }

// Used for writing and for reading back, so taking a profile key or origin out of the known set
// makes stored rows that still name it read as corrupt.
Error ValidateProfileOrigins(const std::map<std::string, std::string>& origins) {
  for (const auto& [key, origin] : origins) {
    if (zvv1::FindProfileKey(key) == nullptr) return InvalidInput("unknown profile key");
    if (!KnownOrigin(origin)) return InvalidInput("unknown profile origin");
  }
  return {};
}

Error CorruptOrigins() { return Error::New("syncstate: stored profile origins are corrupt"); }

// Bad JSON, a value that is not a string and an unknown key or origin all end in the same
// corruption error, so a caller gets either a fully valid map or none.
Result<std::map<std::string, std::string>> DecodeOrigins(std::string_view text) {
  auto doc = json::Decode(text);
  if (!doc.ok() || !doc->is_object()) return CorruptOrigins();
  std::map<std::string, std::string> out;
  for (const auto& [key, v] : doc->as_object()) {
    if (!v.is_string()) return CorruptOrigins();
    out[key] = v.as_string();
  }
  if (ValidateProfileOrigins(out)) return CorruptOrigins();
  return out;
}

}  // namespace

// Seq is not checked, since the database assigns it. Outcome may be any printable text; "started"
// has a special meaning only in RelayAuditRows.
Error RelayAuditRow::Check() const {
  if (!PrintableASCII(Tool, kRelayTextMax) || !PrintableASCII(ClientID, kRelayTextMax) ||
      !PrintableASCII(Outcome, kRelayTextMax))
    return InvalidInput("malformed relay audit row");
  if (!InTimeRange(TSMS)) return InvalidInput("malformed relay audit time");
  return {};
}

// Outcome is left to the callers: MarkSealedPending writes a fixed one and MarkSealedHandled tests
// it itself. An empty ItemID is allowed, but a present one must be well formed.
Error SealedHandledRow::Check() const {
  ZV_TRY_STATUS(ValidateId(SealedID));
  if (!ItemID.empty()) ZV_TRY_STATUS(ValidateId(ItemID));
  if (!InTimeRange(TSMS) || !InTimeRange(HandledAtMS) || !InTimeRange(StoreSeq))
    return InvalidInput("malformed sealed operation time");
  return {};
}

// Checks neither write access, nor the row, nor the cap; both callers do the first two before they
// get here.
Result<int64_t> Tx::WriteRelayAuditRow(const ctx::Context& ctx, const RelayAuditRow& row) {
  if (Error e =
          exec(ctx, "INSERT INTO relay_audit (tool, client_id, outcome, ts_ms) VALUES (?, ?, ?, ?)",
               {row.Tool, row.ClientID, row.Outcome, row.TSMS}))
    return InsertErr("relay audit row", e);
  return conn_.LastInsertRowID();
}

Result<int64_t> Tx::InsertRelayAudit(const ctx::Context& ctx, const RelayAuditRow& row) {
  ZV_TRY_STATUS(WriteCheck());
  ZV_TRY_STATUS(row.Check());
  ZV_ASSIGN_OR_RETURN(int64_t queued, RelayAuditCount(ctx));
  // The insert that brings the queue to 256 rows still succeeds, and the next one gets
  // ErrRelayAuditFull until rows are deleted.
  if (queued >= kRelayAuditMax) return ErrRelayAuditFull();
  return WriteRelayAuditRow(ctx, row);
}

// Completes the row that InsertRelayAudit returned as seq. Normally only the outcome changes;
// tool, client and time stay as first queued.
Error Tx::FinishRelayAudit(const ctx::Context& ctx, int64_t seq, const RelayAuditRow& row) {
  ZV_TRY_STATUS(WriteCheck());
  ZV_TRY_STATUS(row.Check());
  if (Error e = exec(ctx, "UPDATE relay_audit SET outcome = ? WHERE seq = ?", {row.Outcome, seq}))
    return Errorf("syncstate: finish relay audit row: {}", e);
  // Zero changes means that no row has this seq. The fallback below then writes the whole row
  // under a new seq and skips the cap, so a full queue cannot lose a final outcome.
  if (conn_.Changes() != 0) return {};
  // The queued row is gone (uploaded already): the final outcome still has
  // to reach the audit.
  return WriteRelayAuditRow(ctx, row).error();
}

// Returns up to limit rows, oldest first. Calls still in progress are passed over and do not use
// up the limit: with limit 2 and row 1 still running, rows 2 and 3 come back.
Result<std::vector<RelayAuditRow>> Tx::RelayAuditRows(const ctx::Context& ctx, int64_t limit,
                                                      const std::function<bool(int64_t)>& running) {
  std::vector<RelayAuditRow> out;
  if (limit <= 0) return out;
  ZV_TRY_STATUS(QueryEach(
      ctx, conn_, "SELECT seq, tool, client_id, outcome, ts_ms FROM relay_audit ORDER BY seq", {},
      "syncstate: read relay audit rows", [&](const sqlitedb::Stmt& r) {
        // Returning an empty Error does not end the scan, so the remaining rows are still visited
        // and passed over.
        if (static_cast<int64_t>(out.size()) >= limit) return Error();
        RelayAuditRow row{r.Int(0), r.Text(1), r.Text(2), r.Text(3), r.Int(4)};
        // A "started" row is held back only while its call is running. One whose call is no longer
        // running is returned as it stands, and without a running callback no row is held back.
        if (row.Outcome == "started" && running && running(row.Seq)) return Error();
        out.push_back(std::move(row));
        return Error();
      }));
  return out;
}

// A seq with no row is ignored. The loop stops at the first failure, with the earlier deletions
// already made in this transaction.
Error Tx::DeleteRelayAudit(const ctx::Context& ctx, const std::vector<int64_t>& seqs) {
  ZV_TRY_STATUS(WriteCheck());
  for (int64_t seq : seqs) {
    if (Error e = exec(ctx, "DELETE FROM relay_audit WHERE seq = ?", {seq}))
      return Errorf("syncstate: delete relay audit row: {}", e);
  }
  return {};
}

// Returns true to the first caller for an id and false to later ones, until the id expires and can
// be claimed again.
Result<bool> Tx::ClaimRelayCall(const ctx::Context& ctx, std::string_view call_id, int64_t now_ms) {
  ZV_TRY_STATUS(WriteCheck());
  if (!PrintableASCII(call_id, kRelayTextMax)) return InvalidInput("malformed relay call id");
  if (!InTimeRange(now_ms)) return InvalidInput("malformed relay call time");
  // Expired ids must go before the insert, or an old id would still conflict and be refused. The
  // lifetime is 30 × 86,400,000 = 2,592,000,000 ms, and an id exactly that old is kept because the
  // comparison is strict.
  if (Error e = exec(ctx, "DELETE FROM relay_calls WHERE ts_ms < ?", {now_ms - kRelayCallTTLMS}))
    return Errorf("syncstate: prune relay call ids: {}", e);
  if (Error e = exec(ctx,
                     "INSERT INTO relay_calls (call_id, ts_ms) VALUES (?, ?) ON CONFLICT (call_id) "
                     "DO NOTHING",
                     {call_id, now_ms}))
    return InsertErr("relay call id", e);
  // DO NOTHING makes a repeated id a success with zero changed rows, so this count is the only
  // sign of a duplicate. It must be read before another write runs on the connection.
  return conn_.Changes() == 1;
}

Result<int64_t> Tx::RelayAuditCount(const ctx::Context& ctx) {
  ZV_ASSIGN_OR_RETURN(std::optional<sqlitedb::Stmt> row,
                      QueryRow(ctx, conn_, "SELECT count(*) FROM relay_audit", {},
                               "syncstate: count relay audit rows"));
  return row ? row->Int(0) : 0;
}

// Plain insert: a sealed id that already has a row, pending or finished, fails on the primary key.
// The row's own Outcome is ignored in favour of 'pending'.
Error Tx::MarkSealedPending(const ctx::Context& ctx, const SealedHandledRow& row) {
  ZV_TRY_STATUS(WriteCheck());
  ZV_TRY_STATUS(row.Check());
  if (Error e = exec(ctx,
                     "INSERT INTO sealed_handled (sealed_id, ts_ms, handled_at_ms, outcome, "
                     "item_id, store_seq) VALUES (?, ?, ?, 'pending', ?, ?)",
                     {row.SealedID, row.TSMS, row.HandledAtMS, row.ItemID, row.StoreSeq}))
    return InsertErr("pending sealed operation", e);
  return {};
}

// Settles an operation once. Without a row it inserts the result directly, a pending row is
// updated, and a finished row is left alone and reported as an error.
Error Tx::MarkSealedHandled(const ctx::Context& ctx, const SealedHandledRow& row) {
  ZV_TRY_STATUS(WriteCheck());
  ZV_TRY_STATUS(row.Check());
  if (row.Outcome != "applied" && row.Outcome != "refused")
    return InvalidInput("unknown sealed operation outcome");
  // On update, ts_ms and store_seq keep the values of the pending row. On a direct insert
  // store_seq takes the table's default of 0; the value in the given row is not written.
  if (Error e = exec(ctx,
                     "INSERT INTO sealed_handled (sealed_id, ts_ms, handled_at_ms, outcome, "
                     "item_id) VALUES (?, ?, ?, ?, ?) ON CONFLICT (sealed_id) DO UPDATE SET "
                     "handled_at_ms = excluded.handled_at_ms, outcome = excluded.outcome, item_id "
                     "= excluded.item_id WHERE sealed_handled.outcome = 'pending'",
                     {row.SealedID, row.TSMS, row.HandledAtMS, row.Outcome, row.ItemID}))
    return InsertErr("handled sealed operation", e);
  // The WHERE of the upsert skips a finished row without an error, so zero changes is how a second
  // result is noticed.
  if (conn_.Changes() == 0) return InvalidInput("sealed operation already handled");
  return {};
}

// Pending rows are returned as well, so finding a row does not mean the operation is finished; the
// outcome has to be looked at.
Result<std::optional<SealedHandledRow>> Tx::SealedHandled(const ctx::Context& ctx,
                                                          std::string_view sealed_id) {
  ZV_ASSIGN_OR_RETURN(
      std::optional<sqlitedb::Stmt> row,
      QueryRow(ctx, conn_,
               "SELECT sealed_id, ts_ms, handled_at_ms, outcome, item_id, store_seq "
               "FROM sealed_handled WHERE sealed_id = ?",
               {sealed_id}, "syncstate: read handled sealed operation"));
  if (!row) return std::optional<SealedHandledRow>();
  const sqlitedb::Stmt& r = *row;
  return std::optional<SealedHandledRow>(
      SealedHandledRow{r.Text(0), r.Int(1), r.Int(2), r.Text(3), r.Text(4), r.Int(5)});
}

// Returns the number of removed rows. Pending rows age out by the same rule as finished ones.
Result<int64_t> Tx::PruneSealedHandled(const ctx::Context& ctx, int64_t now_ms,
                                       int64_t retention_ms) {
  ZV_TRY_STATUS(WriteCheck());
  if (retention_ms <= 0 || now_ms < 0) return InvalidInput("malformed sealed retention");
  // With two arguments max() is SQLite's per-row function, so the later of the two times counts.
  // For now 1000 and retention 600 the cutoff is 400: a row with times 100 and 500 stays, one with
  // 100 and 300 goes.
  if (Error e = exec(ctx, "DELETE FROM sealed_handled WHERE max(ts_ms, handled_at_ms) < ?",
                     {now_ms - retention_ms}))
    return Errorf("syncstate: prune handled sealed operations: {}", e);
  return conn_.Changes();
}

// Keeps one row per item and replaces revision and map together, without merging or comparing with
// the stored revision. An empty map is stored as an empty object, which differs from having no
// row.
Error Tx::PutProfileOrigins(const ctx::Context& ctx, std::string_view item_id, int64_t revision,
                            const std::map<std::string, std::string>& origins) {
  ZV_TRY_STATUS(WriteCheck());
  ZV_TRY_STATUS(ValidateId(item_id));
  if (revision < 1 || revision > zvv1::kMaxSafeInt)
    return InvalidInput("profile origins need a revision");
  ZV_TRY_STATUS(ValidateProfileOrigins(origins));
  zvv1::Object o;
  for (const auto& [key, origin] : origins) o.emplace(key, origin);
  auto text = zvv1::CJSONString(zvv1::Value(std::move(o)));
  if (!text.ok()) return Errorf("syncstate: encode profile origins: {}", text.error());
  if (Error e =
          exec(ctx,
               "INSERT INTO profile_origins (item_id, revision, origins_json) VALUES (?, ?, ?) "
               "ON CONFLICT (item_id) DO UPDATE SET revision = excluded.revision, "
               "origins_json = excluded.origins_json",
               {item_id, revision, *text}))
    return Errorf("syncstate: write profile origins: {}", e);
  return {};
}

Result<std::optional<ProfileOriginsRow>> Tx::ProfileOrigins(const ctx::Context& ctx,
                                                            std::string_view item_id) {
  ZV_ASSIGN_OR_RETURN(
      std::optional<sqlitedb::Stmt> row,
      QueryRow(ctx, conn_, "SELECT revision, origins_json FROM profile_origins WHERE item_id = ?",
               {item_id}, "syncstate: read profile origins"));
  if (!row) return std::optional<ProfileOriginsRow>();
  int64_t revision = row->Int(0);
  // PutProfileOrigins refuses revisions below 1, so such a value cannot come from a normal write.
  if (revision <= 0) return CorruptOrigins();
  ZV_ASSIGN_OR_RETURN(auto origins, DecodeOrigins(row->Text(1)));
  return std::optional<ProfileOriginsRow>(
      ProfileOriginsRow{std::string(item_id), revision, std::move(origins)});
}

// An item without stored origins is not an error; nothing is deleted.
Error Tx::DeleteProfileOrigins(const ctx::Context& ctx, std::string_view item_id) {
  ZV_TRY_STATUS(WriteCheck());
  if (Error e = exec(ctx, "DELETE FROM profile_origins WHERE item_id = ?", {item_id}))
    return Errorf("syncstate: delete profile origins: {}", e);
  return {};
}

}  // namespace zv::syncstate
