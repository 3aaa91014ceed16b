// Why the store can or cannot be used, and what the user should do.
#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/file.h"
#include "state/operationalstore/internal.h"

namespace zv::operationalstore {

// The order of the tests decides the verdict: the application id comes before the version, because
// another program's user_version means nothing here, and the version comes before the tables,
// because an older schema may lack some. Several verdicts other than kReady carry an empty Error,
// so callers must look at the Health and not at the Error alone.
std::pair<Health, Error> FastCompatibility(const ctx::Context& ctx, sqlitedb::DB& db, bool whole) {
  auto app = db.QueryInt("PRAGMA application_id");
  if (!app.ok()) return {Health::kCorrupt, app.error()};
  if (*app != kApplicationID) return {Health::kForeignDatabase, {}};
  auto version = db.QueryInt("PRAGMA user_version");
  if (!version.ok()) return {Health::kCorrupt, version.error()};
  if (*version > kCurrentSchemaVersion) return {Health::kNewerSchema, {}};
  if (*version < kCurrentSchemaVersion) return {Health::kIncompatible, {}};
  // The quick check reads through the database and grows with its size, so it runs only when the
  // caller asks for it.
  if (whole) {
    auto check = sqlitedb::QuickCheck(db);
    if (!check.ok()) return {Health::kCorrupt, check.error()};
    if (*check != "ok")
      return {Health::kCorrupt,
              Errorf("operationalstore: quick_check reported {}", strutil::Quote(*check))};
  }
  auto st = db.Prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?");
  if (!st.ok()) return {Health::kCorrupt, st.error()};
  for (std::string_view table : RequiredTables()) {
    // One prepared statement serves all the tables, and it must be reset before it can be bound
    // again.
    if (Error e = st->Reset()) return {Health::kCorrupt, e};
    if (Error e = st->Bind({table})) return {Health::kCorrupt, e};
    auto row = st->Step();
    if (!row.ok()) return {Health::kCorrupt, row.error()};
    // The version is already known to be current here, so a missing table gives kIncompatible with
    // equal schema numbers. Remedy relies on this to tell it from an older store.
    if (!*row) return {Health::kIncompatible, {}};
  }
  auto ledger = VerifyMigrationLedger(ctx, db);
  if (!ledger.ok()) return {Health::kCorrupt, ledger.error()};
  if (!*ledger)
    return {Health::kCorrupt, Error::New("operationalstore: migration ledger checksum mismatch")};
  return {Health::kReady, {}};
}

bool EndedUncleanly(const StorePaths& paths) {
  // An absent or empty log counts as a clean end; one with bytes in it was left behind.
  auto wal = fsutil::LstatIfPresent(paths.DatabaseSet()[1]);
  // A log that cannot be looked at is treated as left behind.
  return !wal.ok() || (*wal && (*wal)->size > 0);
}

std::pair<Inspection, Error> Inspect(const ctx::Context& ctx, const std::string& home,
                                     std::chrono::nanoseconds wait) {
  Inspection ins;
  auto paths = ResolvePaths(home);
  if (!paths.ok()) {
    ins.health = Health::kPermission;
    return {ins, paths.error()};
  }
  // Set before opening, so that Remedy can name the folder even when the open fails.
  ins.Path = paths->database;
  OpenResult opened = OpenReadOnly(ctx, *paths, wait, false);
  if (opened.health != Health::kReady) {
    ins.health = opened.health;
    return {ins, opened.err};
  }
  sqlitedb::DB& db = opened.service->Handle();
  auto [health, err] = FastCompatibility(ctx, db);
  ins.health = health;
  // A foreign file's user_version is not a schema of this store, so it is not reported as one.
  if (health != Health::kForeignDatabase) {
    if (auto v = db.QueryInt("PRAGMA user_version"); v.ok()) ins.StoreSchema = *v;
  }
  (void)opened.service->Close(ctx);
  return {ins, err};
}

std::string Inspection::Remedy() const {
  // Path is empty when the paths could not be resolved, and the text then falls back to a general
  // name.
  const std::string folder = Path.empty() ? "the operational directory" : pathx::Dir(Path);
  const std::string corrupt = fmt::format(
      "the operational store failed its schema or integrity check and is left untouched; move {} "
      "aside to let Zolvane create a fresh store, and report the failure",
      folder);
  switch (health) {
    case Health::kReady:
    case Health::kMissing:
      return {};
    case Health::kBusy:
      return "another Zolvane process holds the operational store; retry when it finishes";
    case Health::kPermission:
      return fmt::format(
          "Zolvane cannot safely open the operational store: {} must be a private directory "
          "owned by you, not a symlink",
          folder);
    case Health::kCorrupt:
      return corrupt;
    case Health::kIncompatible:
      // Only an older store can be migrated in place. With StoreSchema 2 and BinarySchema 3 the
      // user is told to carry on; with both at 3 a required table is missing, which a migration
      // would not explain, so the text for a corrupt store is used.
      if (StoreSchema > 0 && StoreSchema < BinarySchema)
        return fmt::format(
            "the operational store uses schema v{} and this zv build reads v{}; the next "
            "Zolvane command that records state (for example `zv data ingest`) migrates it in "
            "place, so nothing needs to be moved",
            StoreSchema, BinarySchema);
      return corrupt;
    case Health::kNewerSchema:
      return fmt::format(
          "the operational store uses {}, newer than the v{} this zv build reads, so a newer "
          "Zolvane build wrote it and this one will not downgrade it. Upgrade with `zv "
          "self-update` (or install the build that wrote it); to start over on this build "
          "instead, move {} aside, which keeps the newer store intact",
          StoreSchema > 0 ? fmt::format("schema v{}", StoreSchema) : std::string("a schema"),
          BinarySchema, folder);
    case Health::kForeignDatabase:
      return fmt::format("the file in {} is not an Zolvane operational database; move it aside",
                         folder);
  }
  // Reached by health values without a case above, so a new value still yields a sentence.
  return fmt::format("the operational store is {}; retry shortly", HealthText(health));
}

}  // namespace zv::operationalstore
