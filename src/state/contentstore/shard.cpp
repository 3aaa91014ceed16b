/*
 * Opens, builds and judges one shard's SQLite database. A new shard gets its identity stamps,
 * schema and metadata from InitializeShard; FastCompatibility later compares those stamps and the
 * project binding before the content is used. The two must change together, or freshly built
 * shards would be turned away. Failures are mapped to a Health by ClassifyDBError, which the
 * manager uses as well.
 */
#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "state/contentstore/internal.h"

namespace zv::contentstore {

// These words appear in the status JSON. A value outside the enum reads as corrupt, not as ready.
std::string_view HealthText(Health h) {
  switch (h) {
    case Health::kReady: return "ready";
    case Health::kAbsent: return "absent";
    case Health::kDisabled: return "disabled";
    case Health::kPermission: return "permission";
    case Health::kBusy: return "busy";
    case Health::kCorrupt: return "corrupt";
    case Health::kIncompatible: return "incompatible";
    case Health::kForeignDatabase: return "foreign-database";
  }
  return "corrupt";
}

namespace detail {
namespace {

// Every statement is IF NOT EXISTS: a second run over a shard changes
// nothing. The FTS table keeps its own copy of title and body; searches join
// it to the documents on document_id.
constexpr const char kSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS shard_metadata (
  key TEXT PRIMARY KEY NOT NULL,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS content_documents (
  document_id TEXT PRIMARY KEY NOT NULL,
  source_revision TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  body TEXT NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS content_checkpoints (
  source_key TEXT PRIMARY KEY NOT NULL,
  revision TEXT NOT NULL,
  offset_bytes INTEGER NOT NULL DEFAULT 0,
  updated_at_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS content_failures (
  code TEXT NOT NULL,
  count INTEGER NOT NULL DEFAULT 1,
  updated_at_ms INTEGER NOT NULL,
  PRIMARY KEY (code)
);
CREATE VIRTUAL TABLE IF NOT EXISTS content_fts USING fts5(
  document_id UNINDEXED,
  title,
  body,
  tokenize = 'porter'
);
)sql";

// Inserts the key or replaces its value, so metadata can be written again without a duplicate-key
// error.
constexpr const char kUpsertMetadata[] =
    "INSERT INTO shard_metadata(key, value) VALUES(?, ?) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value";

}  // namespace

// secure_delete belongs to the connection, not the file, so it is set on each open; if that fails,
// no connection is handed out.
Result<sqlitedb::DB> OpenDatabase(const std::string& path, bool read_only) {
  sqlitedb::OpenOptions o;
  o.read_only = read_only;
  o.create = false;
  o.no_follow = true;
  o.busy_timeout_ms = 5000;
  o.foreign_keys = true;
  ZV_ASSIGN_OR_RETURN(sqlitedb::DB db, sqlitedb::DB::Open(path, o));
  // Deleted documents are overwritten, not left in free pages.
  ZV_TRY_STATUS(db.Exec("PRAGMA secure_delete = 1"));
  return db;
}

// SQLite does not report an error when it ignores this setting, so the value is read back instead
// of being assumed.
Error ApplyConnectionPragmas(sqlitedb::DB& db) {
  auto fk = db.QueryInt("PRAGMA foreign_keys");
  if (!fk.ok()) return Errorf("contentstore: verify foreign_keys: {}", fk.error());
  if (*fk != 1) return Error::New(fmt::format("contentstore: foreign_keys pragma reported {}, want 1", *fk));
  return {};
}

Error EnableWAL(sqlitedb::DB& db) {
  auto mode = db.QueryText("PRAGMA journal_mode = WAL");
  if (!mode.ok()) return Errorf("contentstore: enable WAL: {}", mode.error());
  if (strutil::ToLower(*mode) != "wal")
    return Error::New(fmt::format("contentstore: journal_mode pragma reported {}, want wal",
                                  strutil::Quote(*mode)));
  return {};
}

// Looks for words in the lower-cased message, and the first group that matches wins. "database is
// locked" gives busy, "database disk image is malformed" gives corrupt, and a message with none of
// the words counts as corrupt too.
Health ClassifyDBError(const Error& err) {
  const std::string t = strutil::ToLower(err.Message());
  auto has = [&](std::string_view w) { return t.find(w) != std::string::npos; };
  if (has("permission") || has("access is denied")) return Health::kPermission;
  if (has("malformed") || has("corrupt") || has("not a database")) return Health::kCorrupt;
  if (has("locked") || has("busy")) return Health::kBusy;
  return Health::kCorrupt;
}

Error InitializeShard(sqlitedb::DB& db, std::string_view project_id) {
  {
    ZV_ASSIGN_OR_RETURN(sqlitedb::Tx tx, sqlitedb::Tx::Begin(db));
    ZV_TRY_STATUS(db.Exec(fmt::format("PRAGMA application_id = {}", kApplicationID)));
    ZV_TRY_STATUS(db.Exec(kSchema));
    ZV_TRY_STATUS(db.Exec(fmt::format("PRAGMA user_version = {}", kSchemaVersion)));
    // The value column is text, so numbers are stored as strings; ReadGeneration parses
    // build_generation back. The project_id row is what FastCompatibility later checks the shard
    // against.
    const std::pair<const char*, std::string> rows[] = {
        {"project_id", std::string(project_id)},
        {"schema_version", std::to_string(kSchemaVersion)},
        {"build_generation", "1"},
        {"lifecycle", "enabled"},
    };
    for (const auto& [key, value] : rows) ZV_TRY_STATUS(db.Exec(kUpsertMetadata, {key, value}));
    ZV_TRY_STATUS(tx.Commit());
  }
  // Runs after the transaction's block has ended, because SQLite cannot change to WAL inside a
  // transaction.
  return EnableWAL(db);
}

// The order matters: the header stamps are read first, since a database of another program need
// not have a shard_metadata table, and the check that reads through the file comes last. Only a
// shard that passes every step is ready.
std::pair<Health, Error> FastCompatibility(sqlitedb::DB& db, std::string_view project_id) {
  auto app = db.QueryInt("PRAGMA application_id");
  if (!app.ok()) return {ClassifyDBError(app.error()), app.error()};
  // SQLite reports 0 when no application_id was ever set, as in an empty file, so this is told
  // apart from another program's stamp.
  if (*app == 0) return {Health::kIncompatible, Error::New("contentstore: missing application_id")};
  if (*app != kApplicationID)
    return {Health::kForeignDatabase,
            Error::New(fmt::format("contentstore: foreign application_id {:#x}",
                                   static_cast<uint32_t>(*app)))};
  auto ver = db.QueryInt("PRAGMA user_version");
  if (!ver.ok()) return {ClassifyDBError(ver.error()), ver.error()};
  // Only version 1 passes at present: 2 is reported as newer, 0 or a negative number as older.
  if (*ver > kSchemaVersion)
    return {Health::kIncompatible, Error::New(fmt::format("contentstore: newer schema {}", *ver))};
  if (*ver <= 0)
    return {Health::kIncompatible, Error::New(fmt::format("contentstore: older schema {}", *ver))};
  auto bound = db.QueryText("SELECT value FROM shard_metadata WHERE key = 'project_id'");
  if (!bound.ok()) return {Health::kCorrupt, bound.error()};
  // Catches a shard file copied or renamed to another project's name, whose stamps would otherwise
  // match.
  if (*bound != project_id)
    return {Health::kCorrupt, Error::New("contentstore: project binding mismatch")};
  auto check = db.QueryText("PRAGMA quick_check");
  if (!check.ok()) return {ClassifyDBError(check.error()), check.error()};
  // quick_check answers with the single word "ok" or with a description of the problems found, so
  // any other text means damage.
  if (*check != "ok") return {Health::kCorrupt, Error::New("contentstore: quick_check failed")};
  return {Health::kReady, {}};
}

}  // namespace detail
}  // namespace zv::contentstore
