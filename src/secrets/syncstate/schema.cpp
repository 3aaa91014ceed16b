// The schema of sync.db, its versions, the migration to the current one and
// the check that a file holds exactly the statements this binary issues.
#include <fmt/format.h>

#include <algorithm>

#include "base/errors/error.h"
#include "secrets/syncstate/errors.h"
#include "secrets/syncstate/internal.h"
#include "secrets/syncstate/store.h"

namespace zv::syncstate {

namespace {

// Each statement exactly as it is issued: SQLite keeps the text, and the
// schema check compares the stored texts byte for byte.
const std::vector<std::string_view> kDDL = {
    // version 1
    "CREATE TABLE meta (k TEXT PRIMARY KEY, v TEXT NOT NULL)",
    "CREATE TABLE membership_events (seq INTEGER PRIMARY KEY, hash TEXT NOT NULL, event_json TEXT "
    "NOT NULL)",
    "CREATE TABLE membership_state (id INTEGER PRIMARY KEY CHECK (id = 1), state_json TEXT NOT "
    "NULL)",
    "CREATE TABLE device_history (device_id TEXT NOT NULL, sign_pub TEXT NOT NULL, added_seq "
    "INTEGER NOT NULL,\n"
    "  added_by_recovery INTEGER NOT NULL, removed_seq INTEGER, fence_log_seq INTEGER, PRIMARY KEY "
    "(device_id, added_seq))",
    "CREATE TABLE witnessed_checkpoint (id INTEGER PRIMARY KEY CHECK (id = 1), checkpoint_json "
    "TEXT NOT NULL)",
    "CREATE TABLE peer_checkpoints (author TEXT PRIMARY KEY, checkpoint_json TEXT NOT NULL, "
    "received_at_ms INTEGER NOT NULL)",
    "CREATE TABLE state_digests (log_seq INTEGER PRIMARY KEY, state_digest TEXT NOT NULL)",
    "CREATE TABLE items (item_id TEXT PRIMARY KEY, revision INTEGER NOT NULL, tombstone INTEGER "
    "NOT NULL,\n"
    "  tombstone_revision INTEGER NOT NULL, head_digest TEXT NOT NULL, head_log_seq INTEGER NOT "
    "NULL,\n"
    "  key_epoch INTEGER NOT NULL, head_record_json TEXT NOT NULL, kind TEXT NOT NULL DEFAULT "
    "'secret',\n"
    "  quarantined INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE record_digests (item_id TEXT NOT NULL, digest TEXT NOT NULL, PRIMARY KEY "
    "(item_id, digest))",
    "CREATE TABLE conflicts (conflict_id TEXT PRIMARY KEY, item_id TEXT NOT NULL, log_seq INTEGER "
    "NOT NULL,\n"
    "  record_json TEXT NOT NULL, resolved_at_log_seq INTEGER)",
    "CREATE TABLE local_map (name_mac TEXT PRIMARY KEY, item_id TEXT NOT NULL UNIQUE, entry_seq "
    "INTEGER NOT NULL,\n"
    "  value_mac TEXT NOT NULL, meta_mac TEXT NOT NULL, synced_revision INTEGER NOT NULL, "
    "local_only_reason TEXT)",
    "CREATE TABLE outbox (id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, item_id TEXT, "
    "method TEXT NOT NULL,\n"
    "  path TEXT NOT NULL, body BLOB NOT NULL, idempotency_key TEXT NOT NULL, record_digest TEXT,\n"
    "  created_at_ms INTEGER NOT NULL, attempts INTEGER NOT NULL DEFAULT 0, last_error TEXT)",
    "CREATE UNIQUE INDEX outbox_idempotency_key ON outbox (idempotency_key)",
    "CREATE TABLE apply_pending (item_id TEXT PRIMARY KEY, revision INTEGER NOT NULL, op TEXT NOT "
    "NULL,\n"
    "  expect_entry_seq INTEGER NOT NULL)",
    "CREATE TABLE pending_enroll (role TEXT PRIMARY KEY, json TEXT NOT NULL, expires_at_ms INTEGER "
    "NOT NULL)",
    "CREATE TABLE needs_rotate (item_id TEXT PRIMARY KEY, since_epoch INTEGER NOT NULL)",
    "CREATE TABLE device_labels (device_id TEXT PRIMARY KEY, label TEXT NOT NULL)",
    // version 2
    "CREATE TABLE log_heads (log_seq INTEGER PRIMARY KEY, log_head TEXT NOT NULL)",
    "CREATE TABLE removal_log_heads (device_id TEXT NOT NULL, removed_seq INTEGER NOT NULL, "
    "log_head TEXT NOT NULL,\n"
    "  PRIMARY KEY (device_id, removed_seq))",
    // version 3
    "CREATE TABLE profile_origins (item_id TEXT PRIMARY KEY, revision INTEGER NOT NULL, "
    "origins_json TEXT NOT NULL)",
    "CREATE TABLE sealed_handled (sealed_id TEXT PRIMARY KEY, ts_ms INTEGER NOT NULL, "
    "handled_at_ms INTEGER NOT NULL,\n"
    "  outcome TEXT NOT NULL, item_id TEXT NOT NULL DEFAULT '', store_seq INTEGER NOT NULL "
    "DEFAULT 0)",
    // version 4
    "CREATE TABLE relay_audit (seq INTEGER PRIMARY KEY AUTOINCREMENT, tool TEXT NOT NULL, "
    "client_id TEXT NOT NULL,\n"
    "  outcome TEXT NOT NULL, ts_ms INTEGER NOT NULL)",
    "CREATE TABLE relay_calls (call_id TEXT PRIMARY KEY, ts_ms INTEGER NOT NULL)",
    "CREATE INDEX relay_calls_ts ON relay_calls (ts_ms)",
};

// Statements of versions 1 to 4, counted from the start.
constexpr size_t kStatementsAt[] = {0, 17, 19, 21, 24};

// What a file of an older version must contain. This relies on kDDL only ever growing at its end:
// version 2 is the first 19 statements, so inserting or editing an earlier one would make existing
// files fail the check.
std::vector<std::string_view> FirstStatements(size_t n) {
  return {kDDL.begin(), kDDL.begin() + static_cast<std::ptrdiff_t>(n)};
}

// What is still to be run on a file that holds the first n statements. For n = 19 these are the
// five statements of versions 3 and 4.
std::vector<std::string_view> StatementsFrom(size_t n) {
  return {kDDL.begin() + static_cast<std::ptrdiff_t>(n), kDDL.end()};
}

// user_version is an integer that SQLite keeps in the database file. It is 0 until set, which is
// how MigrateInTx recognises a new file.
Result<int64_t> UserVersion(const ctx::Context& ctx, sqlitedb::DB& db) {
  ZV_ASSIGN_OR_RETURN(
      std::optional<sqlitedb::Stmt> row,
      QueryRow(ctx, db, "PRAGMA user_version", {}, "syncstate: read schema version"));
  if (!row) return Errorf("syncstate: read schema version: {}", sqlitedb::ErrNoRows());
  return row->Int(0);
}

// Every table of the schema table, the sequence table included.
Result<std::vector<std::string>> UserTables(const ctx::Context& ctx, sqlitedb::DB& db) {
  auto names = QueryStrings(
      ctx, db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", {});
  if (!names.ok()) return Errorf("syncstate: list tables: {}", names.error());
  return names;
}

// The stored CREATE texts of the schema's own objects (SQLite's automatic
// indexes and its sequence table have none or are named "sqlite_..."), in
// byte order.
Result<std::vector<std::string>> StoredDdl(const ctx::Context& ctx, sqlitedb::DB& db) {
  // The NULL test drops the automatic indexes behind PRIMARY KEY and UNIQUE, which have no text.
  // The name prefix is compared with substr because LIKE would treat the underscore as a wildcard.
  auto texts = QueryStrings(
      ctx, db, "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND substr(name, 1, 7) <> ?",
      {"sqlite_"});
  if (!texts.ok()) return Errorf("syncstate: read schema: {}", texts.error());
  // Sorting makes the comparison in RequireStoredDdl independent of the order in which objects
  // were created; the expected list is sorted the same way.
  std::sort(texts->begin(), texts->end());
  return texts;
}

// Runs the statements in the given order, since an index needs its table first, and looks for
// cancellation before each one. It must run inside a transaction, so that a failure leaves neither
// some of the tables nor a wrong version.
Error CreateAndStamp(const ctx::Context& ctx, sqlitedb::DB& db,
                     const std::vector<std::string_view>& statements) {
  for (std::string_view s : statements) {
    ZV_TRY_STATUS(ctx.Err());
    if (Error e = db.Exec(s)) return Errorf("syncstate: create schema: {}", e);
  }
  ZV_TRY_STATUS(ctx.Err());
  if (Error e = db.Exec(fmt::format("PRAGMA user_version = {}", kSchemaVersion)))
    return Errorf("syncstate: set schema version: {}", e);
  return {};
}

// A new file gets the whole schema, a current one is only checked, and an older one is checked and
// then extended.
Error MigrateInTx(const ctx::Context& ctx, sqlitedb::DB& db) {
  ZV_ASSIGN_OR_RETURN(int64_t version, UserVersion(ctx, db));
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> tables, UserTables(ctx, db));
  if (version == 0) {
    // UserTables also lists SQLite's own sequence table, so a file that once had an AUTOINCREMENT
    // table is not taken for new even after its other tables were dropped.
    if (!tables.empty())
      return Errorf("{}: version 0 file already has tables", ErrUnsupportedSchema());
    return CreateAndStamp(ctx, db, kDDL);
  }
  // Must come before the array lookup: kStatementsAt has entries for 0 to 4 only, and raising
  // kSchemaVersion needs a further entry there. A file from a newer binary is refused here,
  // untouched.
  if (version < 0 || version > kSchemaVersion)
    return Errorf("{}: version {}, this binary knows {}", ErrUnsupportedSchema(), version,
                  kSchemaVersion);
  size_t have = kStatementsAt[version];
  // The old schema is verified before anything is added, so a file with a changed, missing or
  // additional object is refused rather than extended and stamped as current.
  ZV_TRY_STATUS(RequireStoredDdl(ctx, db, version, FirstStatements(have)));
  if (version == kSchemaVersion) return {};
  // A version 3 file has 21 statements, so this runs the last three: relay_audit, relay_calls and
  // the index on relay_calls.
  return CreateAndStamp(ctx, db, StatementsFrom(have));
}

}  // namespace

// Hands out the list in creation order, not in the sorted order used for comparing.
const std::vector<std::string_view>& SchemaDdl() { return kDDL; }

// Versions outside 1 to kSchemaVersion give 0, which keeps the index within the array.
size_t SchemaStatementsAt(int64_t version) {
  if (version < 1 || version > kSchemaVersion) return 0;
  return kStatementsAt[version];
}

// Takes the expected list by value because it sorts it; kDDL itself has to stay in creation order.
Error RequireStoredDdl(const ctx::Context& ctx, sqlitedb::DB& db, int64_t version,
                       std::vector<std::string_view> expected) {
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> stored, StoredDdl(ctx, db));
  std::sort(expected.begin(), expected.end());
  // The sizes are compared first, since this form of std::equal reads as many expected entries as
  // there are stored ones and would run past the end of a shorter list.
  bool same = stored.size() == expected.size() &&
              std::equal(stored.begin(), stored.end(), expected.begin());
  if (!same) return Errorf("{}: version {} schema does not match", ErrUnsupportedSchema(), version);
  return {};
}

// BEGIN IMMEDIATE takes the write lock before the version is read. With a plain BEGIN two
// processes could both see version 0 and both try to create the tables.
Error Migrate(const ctx::Context& ctx, sqlitedb::DB& db, bool* broken) {
  return RunTx(ctx, db, "BEGIN IMMEDIATE", broken, [&] { return MigrateInTx(ctx, db); });
}

// The counterpart of Migrate for read-only opens: it changes nothing, so an older file that
// Migrate would extend is an error here.
Error RequireCurrentSchema(const ctx::Context& ctx, sqlitedb::DB& db) {
  ZV_ASSIGN_OR_RETURN(int64_t version, UserVersion(ctx, db));
  if (version != kSchemaVersion)
    return Errorf("{}: version {}, a read-only open needs {}", ErrUnsupportedSchema(), version,
                  kSchemaVersion);
  return RequireStoredDdl(ctx, db, kSchemaVersion, kDDL);
}

}  // namespace zv::syncstate
