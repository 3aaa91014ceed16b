/*
 * Brings a database's schema forward through the built-in migration list and checks the ledger
 * table schema_migrations against that list. Both checks load ledger rows into a map through one
 * reader, then walk the built-in migrations and look each up by version. An upgrade can check the
 * prefix at its old version first, then apply what lies above it, with the transaction, user
 * version and commit left to the caller.
 */
#include "state/operationalstore/migrations.h"

#include <map>
#include <string>

namespace zv::operationalstore {

namespace {

// Runs a query whose first two columns are version and checksum, and keys the result by version.
// `what` only words the errors; no matching rows give an empty map, not an error.
Result<std::map<int64_t, std::string>> ReadLedger(sqlitedb::DB& db, std::string_view sql,
                                                  sqlitedb::Args args, std::string_view what) {
  auto st = db.Query(sql, args);
  if (!st.ok()) return Errorf("operationalstore: read migration {}: {}", what, st.error());
  std::map<int64_t, std::string> out;
  for (;;) {
    auto row = st->Step();
    if (!row.ok()) return Errorf("operationalstore: iterate migration {}: {}", what, row.error());
    // A false step marks the end of the rows, while a failed step has already returned above, so a
    // partly read ledger is never handed back.
    if (!*row) break;
    if (st->IsNull(0) || st->IsNull(1))
      return Errorf("operationalstore: scan migration {}: {}", what,
                    Error::New("NULL version or checksum"));
    out[st->Int(0)] = st->Text(1);
  }
  return out;
}

}  // namespace

// With `from` 5, versions 6 and 7 run in list order. An error returns at once and undoes nothing,
// so the caller must roll back to drop the migrations that had already run.
Error ApplyMigrationsFrom(const ctx::Context& ctx, sqlitedb::DB& tx, int64_t from,
                          int64_t applied_ms) {
  bool any = false;
  for (const Migration& m : Migrations()) {
    if (m.Version <= from) continue;
    ZV_TRY_STATUS(ctx.Err());
    any = true;
    // The SQL has to run before the ledger insert: on an empty database it is migration 1 that
    // creates schema_migrations, the table its own row goes into.
    if (Error e = tx.Exec(m.SQL))
      return Errorf("operationalstore: apply migration {}: {}", m.Version, e);
    if (Error e = tx.Exec(
            "INSERT INTO schema_migrations(version, checksum, applied_at_ms) VALUES (?, ?, ?)",
            {m.Version, std::string(m.Checksum), applied_ms}))
      return Errorf("operationalstore: record migration {}: {}", m.Version, e);
  }
  // Reached when `from` is at or above the last built-in version, for instance 7.
  if (!any) return Error::New("operationalstore: no pending migrations to apply");
  return {};
}

// A missing row or a differing checksum yields false; an error means the context had ended or the
// ledger could not be read.
Result<bool> VerifyMigrationLedger(const ctx::Context& ctx, sqlitedb::DB& db) {
  ZV_TRY_STATUS(ctx.Err());
  ZV_ASSIGN_OR_RETURN(auto ledger,
                      ReadLedger(db, "SELECT version, checksum FROM schema_migrations", {}, "ledger"));
  for (const Migration& m : Migrations()) {
    auto it = ledger.find(m.Version);
    if (it == ledger.end() || it->second != m.Checksum) return false;
  }
  return true;
}

Error VerifyAppliedMigrationPrefix(const ctx::Context& ctx, sqlitedb::DB& db, int64_t version) {
  ZV_TRY_STATUS(ctx.Err());
  ZV_ASSIGN_OR_RETURN(
      auto ledger,
      ReadLedger(db, "SELECT version, checksum FROM schema_migrations WHERE version <= ?",
                 {version}, "prefix"));
  for (const Migration& m : Migrations()) {
    // Stopping here relies on the list being in ascending order. With version 4, migrations 1 to 4
    // are checked and the loop ends at 5.
    if (m.Version > version) break;
    auto it = ledger.find(m.Version);
    if (it == ledger.end())
      return Errorf("operationalstore: missing applied migration {} before upgrade", m.Version);
    if (it->second != m.Checksum)
      return Errorf("operationalstore: checksum mismatch for applied migration {}", m.Version);
  }
  return {};
}

const std::vector<std::string_view>& RequiredTables() {
  // Grouped by the migration that creates them: 6 + 12 + 10 + 5 + 4 + 1 = 38. Migration 7 has no
  // group because it only adds columns to session_metrics. A migration that creates a table needs
  // its names added here.
  static const std::vector<std::string_view> all = {
      // 1
      "schema_migrations", "store_metadata", "tenants", "actors", "devices", "maintenance_runs",
      // 2
      "projects", "memberships", "workflows", "workflow_revisions", "plans", "plan_revisions",
      "tasks", "comments", "evidence_references", "audit_events", "change_log", "outbox",
      // 3
      "runtimes", "runtime_accounts", "runtime_sources", "local_locators", "source_checkpoints",
      "sessions", "session_metrics", "skill_invocations", "ingestion_runs", "ingestion_failures",
      // 4
      "retention_policies", "retention_operations", "session_metric_rollups_daily",
      "session_metric_rollups_monthly", "maintenance_cursors",
      // 5
      "effectiveness_executions", "effectiveness_evaluations", "effectiveness_consent",
      "effectiveness_contributions",
      // 6
      "secrets_audit"};
  return all;
}

}  // namespace zv::operationalstore
