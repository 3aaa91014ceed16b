// Item heads, record digests, conflict branches, pending local writes and
// items to rotate.
#include <fmt/format.h>

#include <array>

#include "base/errors/error.h"
#include "secrets/syncstate/errors.h"
#include "secrets/syncstate/internal.h"
#include "secrets/syncstate/store.h"

namespace zv::syncstate {

namespace {

// The stored codes of the quarantine reasons: data on disk, never renumbered.
struct quarantineCode {
  // Empty stands for an item that is not quarantined.
  std::string_view reason;
  int64_t code;
};
// Searched in both directions with the first match winning, so each reason and each code may
// appear only once. A new reason needs a code of its own.
constexpr std::array<quarantineCode, 3> kQuarantine = {{
    {"", 0},
    {"decrypt_failed", 1},
    {"kind_changed", 2},
}};
constexpr std::string_view kKindChanged = "kind_changed";

// None means an unknown reason, while 0 is the valid code of the empty reason, so callers must
// test the optional and not the number.
std::optional<int64_t> QuarantineCodeOf(std::string_view reason) {
  for (const auto& q : kQuarantine)
    if (q.reason == reason) return q.code;
  return std::nullopt;
}

// The view points into the constant table and stays valid for the life of the program.
std::optional<std::string_view> QuarantineReasonOf(int64_t code) {
  for (const auto& q : kQuarantine)
    if (q.code == code) return q.reason;
  return std::nullopt;
}

constexpr std::string_view kUnknownQuarantine =
    "syncstate: stored item has an unknown quarantine code";

// ScanItem reads these columns by position, 0 to 9, so a change of order here must be made there
// as well. PutItem spells out its own list.
constexpr std::string_view kItemColumns =
    "item_id, revision, tombstone, tombstone_revision, head_digest, head_log_seq, key_epoch, "
    "head_record_json, kind, quarantined";

// Checks a head on its own, before it is compared with the stored one. The validators return
// errors, so a true result means malformed.
Error ValidateItem(const ItemRow& r) {
  if (ValidateId(r.ItemID)) return InvalidInput("malformed item id");
  // Revisions start at 1, and 0 is allowed as the tombstone revision. A live head at revision 5
  // may carry tombstone revision 3, but not 6.
  if (r.Revision <= 0 || r.TombstoneRevision < 0 || r.TombstoneRevision > r.Revision)
    return InvalidInput("item revisions out of range");
  // A deletion is itself a revision: a tombstoned head at revision 5 must carry tombstone revision
  // 5, not 3.
  if (r.Tombstone && r.Revision != r.TombstoneRevision)
    return InvalidInput("a tombstoned head must carry its tombstone revision");
  if (ValidateDigest(r.HeadDigest) || r.HeadLogSeq <= 0 || r.KeyEpoch <= 0 ||
      r.HeadRecordJSON.empty())
    return InvalidInput("item head incomplete");
  if (r.Kind != "secret" && r.Kind != "policy") return InvalidInput("unknown item kind");
  // PutItem relies on this check when it dereferences the code of the row's reason.
  if (!QuarantineCodeOf(r.Quarantine)) return InvalidInput("unknown quarantine reason");
  return {};
}

// One items row from the current row of a statement (a single-row result
// or a cursor alike).
Result<ItemRow> ScanItem(const sqlitedb::Stmt& st) {
  ItemRow r;
  r.ItemID = st.Text(0);
  r.Revision = st.Int(1);
  r.Tombstone = st.Int(2) != 0;
  r.TombstoneRevision = st.Int(3);
  r.HeadDigest = st.Text(4);
  r.HeadLogSeq = st.Int(5);
  r.KeyEpoch = st.Int(6);
  r.HeadRecordJSON = st.Text(7);
  r.Kind = st.Text(8);
  // An unknown code fails the read; taking it for 0 would present a quarantined item as a normal
  // one.
  auto reason = QuarantineReasonOf(st.Int(9));
  if (!reason) return Error::New(std::string(kUnknownQuarantine));
  r.Quarantine = std::string(*reason);
  return r;
}

// The quarantine a new head without a reason of its own inherits: a kind
// change sticks until a head names a reason or it is cleared.
std::string CarriedQuarantine(const ItemRow& stored, const ItemRow& next) {
  // A reason named by the new head wins over whatever is stored, including a kind change.
  if (!next.Quarantine.empty()) return next.Quarantine;
  // Holds even when the new head has the stored kind. A stored "decrypt_failed" is not carried: a
  // head without a reason clears it.
  if (stored.Quarantine == kKindChanged) return std::string(kKindChanged);
  // A live, unquarantined "secret" followed by a "policy" head becomes "kind_changed". After a
  // tombstone the item may return with another kind unmarked.
  if (next.Kind != stored.Kind && stored.Quarantine.empty() && !stored.Tombstone)
    return std::string(kKindChanged);
  return {};
}

// Each of the four counters must hold or grow by itself, so a higher revision does not make up for
// an older key epoch: going from revision 5, epoch 3 to revision 6, epoch 2 is refused.
Error CheckHeadForward(const ItemRow& stored, const ItemRow& next) {
  if (next.Revision < stored.Revision || next.TombstoneRevision < stored.TombstoneRevision ||
      next.HeadLogSeq < stored.HeadLogSeq || next.KeyEpoch < stored.KeyEpoch)
    return Errorf("{}: item head is behind the stored head", ErrRollback());
  // At an unchanged revision only the same digest and record pass. Putting the same head twice
  // therefore works, while a second head for one revision counts as a fork.
  if (next.Revision == stored.Revision &&
      (next.HeadDigest != stored.HeadDigest || next.HeadRecordJSON != stored.HeadRecordJSON))
    return Errorf("{}: a different head at the stored revision", ErrRollback());
  return {};
}

}  // namespace

Result<std::optional<ItemRow>> Tx::GetItem(const ctx::Context& ctx, std::string_view item_id) {
  ZV_ASSIGN_OR_RETURN(
      std::optional<sqlitedb::Stmt> row,
      QueryRow(ctx, conn_, fmt::format("SELECT {} FROM items WHERE item_id = ?", kItemColumns),
               {item_id}, "syncstate: read item"));
  if (!row) return std::optional<ItemRow>();
  // An unreadable row is an error and not an empty result, so PutItem cannot mistake it for a new
  // item and skip its checks.
  ZV_ASSIGN_OR_RETURN(ItemRow r, ScanItem(*row));
  return std::optional<ItemRow>(std::move(r));
}

Result<std::vector<ItemRow>> Tx::ListItems(const ctx::Context& ctx) {
  std::vector<ItemRow> out;
  ZV_TRY_STATUS(QueryEach(ctx, conn_,
                          fmt::format("SELECT {} FROM items ORDER BY item_id", kItemColumns), {},
                          "syncstate: read items", [&](const sqlitedb::Stmt& r) -> Error {
                            // The first row that does not scan ends the walk, and the whole list
                            // fails.
                            ZV_ASSIGN_OR_RETURN(ItemRow item, ScanItem(r));
                            out.push_back(std::move(item));
                            return {};
                          }));
  return out;
}

// Gives the input of ComputeStateDigest. It selects only the columns needed, so the head records
// are not loaded, and the order by item id keeps the row order the same for the same items.
Result<std::vector<zvv1::StateRow>> Tx::ItemStates(const ctx::Context& ctx) {
  std::vector<zvv1::StateRow> out;
  ZV_TRY_STATUS(QueryEach(ctx, conn_,
                          "SELECT item_id, revision, head_digest, quarantined FROM items ORDER BY "
                          "item_id",
                          {}, "syncstate: read items", [&](const sqlitedb::Stmt& r) -> Error {
                            // A row ListItems refuses is refused here alike.
                            if (!QuarantineReasonOf(r.Int(3)))
                              return Error::New(std::string(kUnknownQuarantine));
                            out.push_back({r.Text(0), r.Int(1), r.Text(2)});
                            return {};
                          }));
  return out;
}

// Inserts or replaces an item's head. The returned row is the one written, and its quarantine can
// differ from the input's, so callers should go on with the result and not with what they passed
// in.
Result<ItemRow> Tx::PutItem(const ctx::Context& ctx, const ItemRow& in) {
  ZV_TRY_STATUS(WriteCheck());
  ZV_TRY_STATUS(ValidateItem(in));
  ZV_ASSIGN_OR_RETURN(std::optional<ItemRow> stored, GetItem(ctx, in.ItemID));
  ItemRow row = in;
  // A first head has nothing to be compared with and keeps the quarantine it came with.
  if (stored) {
    ZV_TRY_STATUS(CheckHeadForward(*stored, row));
    // Worked out from the stored row before the upsert overwrites the old kind, which is what
    // reveals a kind change.
    row.Quarantine = CarriedQuarantine(*stored, row);
  }
  Error e =
      exec(ctx,
           "INSERT INTO items (item_id, revision, tombstone, tombstone_revision, head_digest, "
           "head_log_seq, key_epoch, head_record_json, kind, quarantined) VALUES (?, ?, ?, ?, "
           "?, ?, ?, ?, ?, ?) ON CONFLICT (item_id) DO UPDATE SET revision = "
           "excluded.revision, tombstone = excluded.tombstone, tombstone_revision = "
           "excluded.tombstone_revision, head_digest = excluded.head_digest, head_log_seq = "
           "excluded.head_log_seq, key_epoch = excluded.key_epoch, head_record_json = "
           "excluded.head_record_json, kind = excluded.kind, quarantined = "
           "excluded.quarantined",
           {row.ItemID, row.Revision, row.Tombstone ? 1 : 0, row.TombstoneRevision, row.HeadDigest,
            row.HeadLogSeq, row.KeyEpoch, row.HeadRecordJSON, row.Kind,
            *QuarantineCodeOf(row.Quarantine)});
  if (e) return Errorf("syncstate: write item: {}", e);
  return row;
}

// Sets the reason directly, without the carrying rule of PutItem, so an empty reason is the way to
// lift a kind change. When a "secret" turned "policy" is cleared, the next "policy" head matches
// the stored kind and stays clear.
Error Tx::SetItemQuarantine(const ctx::Context& ctx, std::string_view item_id,
                            std::string_view reason) {
  ZV_TRY_STATUS(WriteCheck());
  auto code = QuarantineCodeOf(reason);
  if (!code) return InvalidInput("unknown quarantine reason");
  return ExecOne(ctx, "UPDATE items SET quarantined = ? WHERE item_id = ?", {*code, item_id});
}

Error Tx::AddRecordDigest(const ctx::Context& ctx, std::string_view item_id,
                          std::string_view digest) {
  ZV_TRY_STATUS(WriteCheck());
  if (ValidateId(item_id) || ValidateDigest(digest))
    return InvalidInput("record digest needs an item id and a digest");
  // The digests of an item form a set: adding a known one does nothing and succeeds, so a repeated
  // call is harmless.
  if (Error e = exec(ctx,
                     "INSERT INTO record_digests (item_id, digest) VALUES (?, ?) ON CONFLICT DO "
                     "NOTHING",
                     {item_id, digest}))
    return Errorf("syncstate: write record digest: {}", e);
  return {};
}

Result<std::vector<std::string>> Tx::RecordDigests(const ctx::Context& ctx,
                                                   std::string_view item_id) {
  return QueryStrings(
      ctx, conn_, "SELECT digest FROM record_digests WHERE item_id = ? ORDER BY digest", {item_id});
}

Error Tx::AddConflict(const ctx::Context& ctx, const ConflictRow& row) {
  ZV_TRY_STATUS(WriteCheck());
  // A conflict must arrive open, with 0 as its resolution; only ResolveConflict closes it.
  if (ValidateId(row.ConflictID) || ValidateId(row.ItemID) || row.LogSeq < 1 ||
      row.RecordJSON.empty() || row.ResolvedAtLogSeq != 0)
    return InvalidInput("malformed conflict");
  ZV_ASSIGN_OR_RETURN(
      std::optional<sqlitedb::Stmt> stored,
      QueryRow(ctx, conn_,
               "SELECT item_id, log_seq, record_json FROM conflicts WHERE conflict_id = ?",
               {row.ConflictID}, "syncstate: read conflict"));
  // The same branch under the same id succeeds without a write. The resolution is not compared, so
  // adding a resolved conflict again leaves it resolved. Another item, position or record under
  // that id is refused.
  if (stored) {
    bool same = stored->Text(0) == row.ItemID && stored->Int(1) == row.LogSeq &&
                stored->Text(2) == row.RecordJSON;
    if (same) return {};
    return Errorf("{}: conflict id reused for a different branch", ErrRollback());
  }
  if (Error e = exec(ctx,
                     "INSERT INTO conflicts (conflict_id, item_id, log_seq, record_json) VALUES "
                     "(?, ?, ?, ?)",
                     {row.ConflictID, row.ItemID, row.LogSeq, row.RecordJSON}))
    return InsertErr("conflict", e);
  return {};
}

// An empty item id selects the conflicts of all items. The id is bound twice because each
// placeholder takes its own argument.
Result<std::vector<ConflictRow>> Tx::Conflicts(const ctx::Context& ctx, std::string_view item_id,
                                               bool open_only) {
  std::vector<ConflictRow> out;
  ZV_TRY_STATUS(QueryEach(
      ctx, conn_,
      "SELECT conflict_id, item_id, log_seq, record_json, resolved_at_log_seq FROM conflicts WHERE "
      "(? = '' OR item_id = ?) AND (? = 0 OR resolved_at_log_seq IS NULL) ORDER BY log_seq, "
      "conflict_id",
      {item_id, item_id, open_only ? 1 : 0}, "syncstate: read conflicts",
      [&](const sqlitedb::Stmt& r) {
        // An open conflict holds NULL in the database and reads as 0 here, which is why
        // ResolveConflict refuses 0 as a position.
        out.push_back(
            ConflictRow{r.Text(0), r.Text(1), r.Int(2), r.Text(3), r.OptInt(4).value_or(0)});
        return Error();
      }));
  return out;
}

Error Tx::ResolveConflict(const ctx::Context& ctx, std::string_view conflict_id, int64_t log_seq) {
  ZV_TRY_STATUS(WriteCheck());
  if (log_seq <= 0) return InvalidInput("resolution needs a log position");
  // The NULL test keeps the first resolution: once a conflict is resolved at 12, a call with 20
  // matches no row and the 12 stays.
  return ExecOne(ctx,
                 "UPDATE conflicts SET resolved_at_log_seq = ? WHERE conflict_id = ? AND "
                 "resolved_at_log_seq IS NULL",
                 {log_seq, conflict_id});
}

Error Tx::PutApplyPending(const ctx::Context& ctx, const ApplyPendingRow& row) {
  ZV_TRY_STATUS(WriteCheck());
  // -1 is the lowest expected entry sequence accepted; revisions start at 1.
  if (ValidateId(row.ItemID) || row.Revision < 1 || row.ExpectEntrySeq < -1 ||
      (row.Op != "write" && row.Op != "delete"))
    return InvalidInput("malformed apply_pending row");
  // An item has at most one pending write. A later one replaces it whole, with no comparison of
  // revisions, so the order of calls decides which one remains.
  if (Error e = exec(ctx,
                     "INSERT INTO apply_pending (item_id, revision, op, expect_entry_seq) VALUES "
                     "(?, ?, ?, ?) ON CONFLICT (item_id) DO UPDATE SET revision = "
                     "excluded.revision, op = excluded.op, expect_entry_seq = "
                     "excluded.expect_entry_seq",
                     {row.ItemID, row.Revision, row.Op, row.ExpectEntrySeq}))
    return Errorf("syncstate: write apply_pending: {}", e);
  return {};
}

Result<std::vector<ApplyPendingRow>> Tx::ApplyPending(const ctx::Context& ctx) {
  std::vector<ApplyPendingRow> out;
  ZV_TRY_STATUS(QueryEach(
      ctx, conn_,
      "SELECT item_id, revision, op, expect_entry_seq FROM apply_pending ORDER BY item_id", {},
      "syncstate: read apply_pending", [&](const sqlitedb::Stmt& r) {
        out.push_back(ApplyPendingRow{r.Text(0), r.Int(1), r.Text(2), r.Int(3)});
        return Error();
      }));
  return out;
}

Error Tx::DeleteApplyPending(const ctx::Context& ctx, std::string_view item_id) {
  ZV_TRY_STATUS(WriteCheck());
  // Removes whatever is pending for the item, whichever revision it was put for; an item with
  // nothing pending is not an error.
  if (Error e = exec(ctx, "DELETE FROM apply_pending WHERE item_id = ?", {item_id}))
    return Errorf("syncstate: clear apply_pending: {}", e);
  return {};
}

Error Tx::MarkNeedsRotate(const ctx::Context& ctx, std::string_view item_id, int64_t since_epoch) {
  ZV_TRY_STATUS(WriteCheck());
  if (ValidateId(item_id) || since_epoch < 1) return InvalidInput("malformed needs_rotate row");
  // The epoch only grows: with 4 stored, marking 2 leaves 4 and marking 6 stores 6, so marks may
  // come in any order.
  if (Error e = exec(ctx,
                     "INSERT INTO needs_rotate (item_id, since_epoch) VALUES (?, ?) ON CONFLICT "
                     "(item_id) DO UPDATE SET since_epoch = max(since_epoch, excluded.since_epoch)",
                     {item_id, since_epoch}))
    return Errorf("syncstate: write needs_rotate: {}", e);
  return {};
}

Result<std::map<std::string, int64_t>> Tx::NeedsRotate(const ctx::Context& ctx) {
  std::map<std::string, int64_t> out;
  // Needs no ORDER BY, since the map sorts by item id.
  ZV_TRY_STATUS(QueryEach(ctx, conn_, "SELECT item_id, since_epoch FROM needs_rotate", {},
                          "syncstate: read needs_rotate", [&](const sqlitedb::Stmt& r) {
                            out[r.Text(0)] = r.Int(1);
                            return Error();
                          }));
  return out;
}

// Drops the mark together with its epoch, so a later MarkNeedsRotate starts from the epoch it is
// given, even a lower one. Clearing an unmarked item succeeds.
Error Tx::ClearNeedsRotate(const ctx::Context& ctx, std::string_view item_id) {
  ZV_TRY_STATUS(WriteCheck());
  if (Error e = exec(ctx, "DELETE FROM needs_rotate WHERE item_id = ?", {item_id}))
    return Errorf("syncstate: clear needs_rotate: {}", e);
  return {};
}

}  // namespace zv::syncstate
