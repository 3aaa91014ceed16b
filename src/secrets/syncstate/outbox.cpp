// The outbox of requests owed to the vault service, and the change-log head
// at every replayed position.
#include <fmt/format.h>

#include "base/errors/error.h"
#include "secrets/syncstate/errors.h"
#include "secrets/syncstate/internal.h"
#include "secrets/syncstate/store.h"

namespace zv::syncstate {

namespace {

constexpr size_t kOutboxErrorCodeMax = 64;
// ScanOutbox reads these columns by position, so their order and number must change together with
// its indexes 0 to 10.
constexpr std::string_view kOutboxColumns =
    "id, kind, item_id, method, path, body, idempotency_key, record_digest, created_at_ms, "
    "attempts, last_error";

Error CorruptLogHead() { return Error::New("syncstate: stored change-log head is corrupt"); }

// The kinds that carry no item. "item" is left out because ValidateOutboxRow handles it first,
// with the opposite rule for the id and digest.
bool IsOtherKind(std::string_view kind) {
  return kind == "audit" || kind == "recovery" || kind == "checkpoint" || kind == "membership";
}

// "/v1/" is the shortest path that passes. Spaces and line breaks would break an HTTP request
// line, and "?" or "#" would start a query or fragment, so "/v1/items?x=1" is refused.
bool ValidPath(std::string_view path) {
  if (path.size() < 4 || path.substr(0, 4) != "/v1/") return false;
  return path.find_first_of(" \r\n?#") == std::string_view::npos;
}

// Takes 16 to 128 bytes, both ends included, of ASCII letters, digits and the four marks below.
bool ValidIdempotencyKey(std::string_view key) {
  if (key.size() < 16 || key.size() > 128) return false;
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Runs before a row is inserted or rebuilt. It ties the kind to the other fields: an item row must
// have both an item id and a record digest, and the other kinds must have neither.
Error ValidateOutboxRow(const OutboxRow& r) {
  if (r.Kind == "item") {
    // ValidateId and ValidateDigest return an Error that tests true on failure, so this branch is
    // taken when either one is malformed.
    if (ValidateId(r.ItemID) || ValidateDigest(r.RecordDigest))
      return InvalidInput("an item outbox row needs an item id and a record digest");
  } else if (IsOtherKind(r.Kind)) {
    if (!r.ItemID.empty() || !r.RecordDigest.empty())
      return InvalidInput("only item outbox rows carry an item id or record digest");
  } else {
    return InvalidInput("unknown outbox kind");
  }
  if (r.Method != "PUT" && r.Method != "POST" && r.Method != "DELETE")
    return InvalidInput("outbox method must be PUT, POST or DELETE");
  if (!ValidPath(r.Path)) return InvalidInput("outbox path must be a /v1/ API path");
  // The body is always present in this record; only its size can fail.
  if (r.Body.size() > kOutboxBodyMax) return InvalidInput("outbox body missing or too large");
  if (!ValidIdempotencyKey(r.IdempotencyKey)) return InvalidInput("malformed idempotency key");
  if (r.CreatedAtMS <= 0) return InvalidInput("outbox row needs a creation time");
  return {};
}

// item_id and record_digest are the nullable columns this serves; rows of the kinds without an
// item store NULL there rather than empty text.
sqlitedb::Arg NullIfEmpty(const std::string& s) {
  if (s.empty()) return {};
  return s;
}

// The indexes follow kOutboxColumns, so this only fits statements that select exactly that list.
OutboxRow ScanOutbox(const sqlitedb::Stmt& st) {
  return OutboxRow{st.Int(0),  st.Text(1), st.Text(2), st.Text(3), st.Text(4), st.Text(5),
                   st.Text(6), st.Text(7), st.Int(8),  st.Int(9),  st.Text(10)};
}

// Creation time, attempts and last error are left out on purpose of the comparison: a caller that
// enqueues the same request again a minute later still matches the stored row.
bool SameRequest(const OutboxRow& a, const OutboxRow& b) {
  return a.Kind == b.Kind && a.ItemID == b.ItemID && a.Method == b.Method && a.Path == b.Path &&
         a.Body == b.Body && a.RecordDigest == b.RecordDigest;
}

}  // namespace

// The column name is pasted into the SQL text and only the value is bound, so the name must be a
// fixed one from code. The callers pass "id" and "idempotency_key", both unique, so at most one
// row matches.
Result<std::optional<OutboxRow>> Tx::OutboxBy(const ctx::Context& ctx, std::string_view column,
                                              const sqlitedb::Arg& value) {
  ZV_ASSIGN_OR_RETURN(
      std::optional<sqlitedb::Stmt> row,
      QueryRow(ctx, conn_,
               fmt::format("SELECT {} FROM outbox WHERE {} = ?", kOutboxColumns, column), {value},
               "syncstate: read outbox row"));
  if (!row) return std::optional<OutboxRow>();
  return std::optional<OutboxRow>(ScanOutbox(*row));
}

// Enqueueing is repeatable: the same request under the same key returns the id of the row already
// queued and adds nothing.
Result<int64_t> Tx::EnqueueOutbox(const ctx::Context& ctx, const OutboxRow& row) {
  ZV_TRY_STATUS(WriteCheck());
  ZV_TRY_STATUS(ValidateOutboxRow(row));
  ZV_ASSIGN_OR_RETURN(std::optional<OutboxRow> stored,
                      OutboxBy(ctx, "idempotency_key", row.IdempotencyKey));
  // A known key with different content is an error, because returning the old id would make the
  // caller believe that the new request was queued.
  if (stored) {
    if (SameRequest(*stored, row)) return stored->ID;
    return InvalidInput("idempotency key reused for a different request");
  }
  // id, attempts and last_error are not taken from the given row: SQLite assigns the id, and the
  // table defaults give 0 attempts and no error.
  if (Error e =
          exec(ctx,
               "INSERT INTO outbox (kind, item_id, method, path, body, idempotency_key, "
               "record_digest, created_at_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
               {row.Kind, NullIfEmpty(row.ItemID), row.Method, row.Path, sqlitedb::Blob{row.Body},
                row.IdempotencyKey, NullIfEmpty(row.RecordDigest), row.CreatedAtMS}))
    return InsertErr("outbox row", e);
  // Has to follow the insert directly, as a later insert on this connection would replace the
  // value.
  return conn_.LastInsertRowID();
}

// Ordering by id gives the order of enqueueing, because the AUTOINCREMENT id only grows. A rebuilt
// row keeps its id and so its place.
Result<std::vector<OutboxRow>> Tx::PendingOutbox(const ctx::Context& ctx) {
  std::vector<OutboxRow> out;
  ZV_TRY_STATUS(QueryEach(ctx, conn_,
                          fmt::format("SELECT {} FROM outbox ORDER BY id", kOutboxColumns), {},
                          "syncstate: read outbox", [&](const sqlitedb::Stmt& r) {
                            out.push_back(ScanOutbox(r));
                            return Error();
                          }));
  return out;
}

// Only the latest code is kept, while the count is raised inside the statement from the stored
// value. RebuildOutbox resets both.
Error Tx::RecordOutboxAttempt(const ctx::Context& ctx, int64_t id, std::string_view code) {
  ZV_TRY_STATUS(WriteCheck());
  if (!IsShortCode(code, kOutboxErrorCodeMax))
    return InvalidInput("outbox error must be a short code");
  return ExecOne(ctx, "UPDATE outbox SET attempts = attempts + 1, last_error = ? WHERE id = ?",
                 {code, id});
}

// The number of deleted rows is not checked, so completing a row that is already gone succeeds.
Error Tx::CompleteOutbox(const ctx::Context& ctx, int64_t id) {
  ZV_TRY_STATUS(WriteCheck());
  if (Error e = exec(ctx, "DELETE FROM outbox WHERE id = ?", {id}))
    return Errorf("syncstate: complete outbox row: {}", e);
  return {};
}

// Removes item rows whose exact record is already listed in record_digests for the same item, and
// returns how many went. A row with another digest for that item stays queued, and so do rows of
// the other kinds.
Result<int64_t> Tx::CompleteLoggedOutbox(const ctx::Context& ctx) {
  ZV_TRY_STATUS(WriteCheck());
  if (Error e = exec(ctx,
                     "DELETE FROM outbox WHERE kind = 'item' AND EXISTS (SELECT 1 FROM "
                     "record_digests r WHERE r.item_id = outbox.item_id AND r.digest = "
                     "outbox.record_digest)",
                     {}))
    return Errorf("syncstate: complete logged outbox rows: {}", e);
  return conn_.Changes();
}

// Replaces the request in place, under the same id, so it keeps its position in PendingOutbox.
Error Tx::RebuildOutbox(const ctx::Context& ctx, int64_t id, const OutboxRow& row) {
  ZV_TRY_STATUS(WriteCheck());
  ZV_TRY_STATUS(ValidateOutboxRow(row));
  ZV_ASSIGN_OR_RETURN(std::optional<OutboxRow> stored, OutboxBy(ctx, "id", id));
  if (!stored) return InvalidInput("outbox row does not exist");
  // The old key stands for the old request, so changed content must come with a new one. If
  // another row already holds the new key, the unique index makes the update fail.
  if (stored->IdempotencyKey == row.IdempotencyKey)
    return InvalidInput("a rebuilt outbox row needs a new idempotency key");
  if (stored->Kind != row.Kind || stored->ItemID != row.ItemID)
    return InvalidInput("a rebuilt outbox row must keep its kind and item");
  // The rebuilt request starts afresh: the attempts and the error recorded for the old content are
  // dropped.
  return ExecOne(ctx,
                 "UPDATE outbox SET method = ?, path = ?, body = ?, idempotency_key = ?, "
                 "record_digest = ?, created_at_ms = ?, attempts = 0, last_error = NULL WHERE id = "
                 "?",
                 {row.Method, row.Path, sqlitedb::Blob{row.Body}, row.IdempotencyKey,
                  NullIfEmpty(row.RecordDigest), row.CreatedAtMS, id});
}

// Heads are append-only. A recorded position accepts only the same head again, and a new position
// must directly follow the last one.
Error Tx::PutLogHead(const ctx::Context& ctx, int64_t log_seq, std::string_view head) {
  ZV_TRY_STATUS(WriteCheck());
  if (log_seq <= 0 || ValidateDigest(head)) return InvalidInput("malformed change-log head");
  ZV_ASSIGN_OR_RETURN(std::optional<std::string> stored, LogHeadAt(ctx, log_seq));
  if (stored) {
    // Replaying a position that is already recorded changes nothing. A different head for it means
    // that the log's history differs from what was seen before, hence ErrRollback.
    if (*stored == head) return {};
    return Errorf("{}: change-log head at log_seq {} differs from the recorded one", ErrRollback(),
                  log_seq);
  }
  ZV_ASSIGN_OR_RETURN(LogHead last, LastLogHead(ctx));
  // With 7 as the last recorded position, 8 is accepted and 9 is refused, so the table gets no
  // gaps.
  if (log_seq != last.LogSeq + 1)
    return Errorf("{}: change-log head at log_seq {} does not follow the last recorded position",
                  ErrInvalidInput(), log_seq);
  if (Error e =
          exec(ctx, "INSERT INTO log_heads (log_seq, log_head) VALUES (?, ?)", {log_seq, head}))
    return InsertErr("change-log head", e);
  return {};
}

// An unrecorded position gives an empty optional, not an error; callers decide what its absence
// means.
Result<std::optional<std::string>> Tx::LogHeadAt(const ctx::Context& ctx, int64_t log_seq) {
  if (log_seq < 0) return InvalidInput("negative log_seq");
  // Position 0 lies before the first entry. It has no row, as PutLogHead refuses it, and its head
  // is the empty string, which must not reach the digest check below.
  if (log_seq == 0) return std::optional<std::string>(std::string());
  ZV_ASSIGN_OR_RETURN(
      std::optional<std::string> head,
      SingleText(ctx, "SELECT log_head FROM log_heads WHERE log_seq = ?", {log_seq}));
  if (head && ValidateDigest(*head)) return CorruptLogHead();
  return head;
}

Result<LogHead> Tx::LastLogHead(const ctx::Context& ctx) {
  ZV_ASSIGN_OR_RETURN(std::optional<sqlitedb::Stmt> row,
                      QueryRow(ctx, conn_, "SELECT max(log_seq) FROM log_heads", {},
                               "syncstate: read change-log heads"));
  // max() over an empty table still returns one row, holding NULL, so the IsNull test is what
  // detects that no head is recorded.
  if (!row || row->IsNull(0)) return LogHead{};
  int64_t last = row->Int(0);
  ZV_ASSIGN_OR_RETURN(std::optional<std::string> head, LogHeadAt(ctx, last));
  // The position was just read from the same table, so a missing head here is reported as
  // corruption rather than as "none".
  if (!head) return CorruptLogHead();
  return LogHead{last, *head};
}

}  // namespace zv::syncstate
