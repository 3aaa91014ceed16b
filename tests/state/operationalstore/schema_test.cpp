/*
 * Pins the store's migration texts, the ledger of applied migrations and the identifier functions.
 * The schema tests first check the texts in memory, then run them on scratch SQLite files, and
 * last damage the ledger rows that Applied wrote to see what the two verify functions notice. The
 * identifier test passes a fixed clock and fixed entropy to NewID, so whole ids can be compared as
 * text. An Error here tests true when it holds a failure, so EXPECT_FALSE around a call means that
 * it succeeded.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "base/strutil/strutil.h"
#include "platform/digest/sha256.h"
#include "support/operational_fixture.h"

namespace zv::operationalstore {
namespace {

using namespace zv::operationalstore::testing;

TEST(OperationalSchema, EachChecksumIsTheHashOfItsTextLaidOutByTheRules) {
  // Byte lengths in version order. Changing a migration text means changing its checksum and its
  // entry here, and a ledger that recorded the old checksum no longer verifies.
  const size_t lengths[] = {2138, 6641, 4173, 2317, 866, 648, 701};
  // Stops the test on a mismatch, since the loop indexes the seven lengths by migration position.
  ASSERT_EQ(Migrations().size(), 7u);
  for (size_t i = 0; i < Migrations().size(); ++i) {
    const Migration& m = Migrations()[i];
    SCOPED_TRACE(m.Version);
    // Versions start at 1 and have no gaps: index 0 holds version 1, index 6 holds version 7.
    EXPECT_EQ(m.Version, static_cast<int64_t>(i + 1));
    digest::Sha256 h;
    h.Update(m.SQL);
    EXPECT_EQ(h.HexDigest(), m.Checksum);
    EXPECT_EQ(m.SQL.size(), lengths[i]);
    EXPECT_EQ(m.SQL.front(), '\n');
    // The layout rules: no carriage returns, no tabs, no space before a line end and no blank
    // lines.
    for (std::string_view bad : {"\r", "\t", " \n", "\n\n"})
      EXPECT_EQ(m.SQL.find(bad), std::string_view::npos) << strutil::Quote(bad);
  }
}

// A scratch database with migrations applied from `from` by the store's own
// step, inside one transaction.
sqlitedb::DB Applied(const std::string& path, int64_t upto) {
  sqlitedb::DB db = Raw(path);
  // Executes each text and writes its ledger row directly, so the tests can start from a chosen
  // version. The break relies on the list being in ascending order.
  for (const Migration& m : Migrations()) {
    if (m.Version > upto) break;
    EXPECT_FALSE(db.Exec(m.SQL));
    EXPECT_FALSE(db.Exec("INSERT INTO schema_migrations VALUES (?, ?, 1)",
                         {m.Version, std::string(m.Checksum)}));
  }
  return db;
}

TEST(OperationalSchema, ApplyingMigrations) {
  zv::testing::TempDir dir;
  {
    sqlitedb::DB db = Raw(dir.Join("fresh.db"));
    // The caller owns the transaction: ApplyMigrationsFrom runs between this BEGIN and the COMMIT
    // below.
    ASSERT_FALSE(db.Exec("BEGIN"));
    // 0 is the version already applied, so all seven run, and 4242 is the time stamped on each
    // ledger row.
    ASSERT_FALSE(ApplyMigrationsFrom(Bg(), db, 0, 4242));
    ASSERT_FALSE(db.Exec("COMMIT"));
    EXPECT_EQ(*db.QueryInt("SELECT count(*) FROM sqlite_master WHERE type = 'table'"), 38);
    EXPECT_EQ(*db.QueryInt("SELECT count(*) FROM schema_migrations WHERE applied_at_ms = 4242"),
              7);
    for (std::string_view t : RequiredTables())
      EXPECT_EQ(*db.QueryInt("SELECT count(*) FROM sqlite_master WHERE name = ?", {t}), 1) << t;
    // Starting from the newest version is an error, not a silent success, so callers must check
    // for pending work first.
    EXPECT_EQ(ApplyMigrationsFrom(Bg(), db, 7, 1).Message(),
              "operationalstore: no pending migrations to apply");
  }
  {
    // From 6, the run lanes copy the totals of every row.
    sqlitedb::DB db = Applied(dir.Join("six.db"), 6);
    // The five token totals are all different, so a copy into the wrong column shows up in the
    // joined text below.
    ASSERT_FALSE(db.Exec(
        "INSERT INTO tenants (id, kind, name, created_at_ms, updated_at_ms) VALUES ('t', "
        "'personal', 'P', 1, 1); INSERT INTO runtimes VALUES ('claude-code', 1, 1, 1); INSERT "
        "INTO runtime_sources (id, tenant_id, runtime_id, logical_key, created_at_ms, "
        "updated_at_ms) VALUES ('src', 't', 'claude-code', 'k', 1, 1); INSERT INTO sessions (id, "
        "tenant_id, source_id, session_key, runtime_id, parser_version, created_at_ms, "
        "updated_at_ms) VALUES ('s', 't', 'src', 'k', 'claude-code', 1, 1, 1); INSERT INTO "
        "session_metrics (session_id, input_tokens, output_tokens, cache_creation_tokens, "
        "cache_read_tokens, reasoning_output_tokens, updated_at_ms) VALUES ('s', 1, 2, 3, 4, 5, "
        "1);"));
    ASSERT_FALSE(ApplyMigrationsFrom(Bg(), db, 6, 9));
    // Joins the copied columns in order. Swapping the first two, for example, would give 21345.
    EXPECT_EQ(*db.QueryText("SELECT run_input_tokens || run_output_tokens || "
                            "run_cache_creation_tokens || run_cache_read_tokens || "
                            "run_reasoning_output_tokens FROM session_metrics"),
              "12345");
  }
}

TEST(OperationalSchema, LedgerChecks) {
  zv::testing::TempDir dir;
  sqlitedb::DB db = Applied(dir.Join("l.db"), 7);
  EXPECT_TRUE(*VerifyMigrationLedger(Bg(), db));
  // A row for a version beyond the known seven does not fail the ledger check.
  ASSERT_FALSE(db.Exec("INSERT INTO schema_migrations VALUES (8, 'unknown', 1)"));
  EXPECT_TRUE(*VerifyMigrationLedger(Bg(), db));

  ASSERT_FALSE(db.Exec("UPDATE schema_migrations SET checksum = 'changed' WHERE version = 3"));
  EXPECT_FALSE(*VerifyMigrationLedger(Bg(), db));
  // The prefix up to 4 includes the altered row 3. The prefix up to 2, checked below, ends before
  // it and passes.
  EXPECT_EQ(VerifyAppliedMigrationPrefix(Bg(), db, 4).Message(),
            "operationalstore: checksum mismatch for applied migration 3");
  EXPECT_FALSE(VerifyAppliedMigrationPrefix(Bg(), db, 2));

  ASSERT_FALSE(db.Exec("DELETE FROM schema_migrations WHERE version = 2"));
  // Row 3 still has its altered checksum, but the gap at 2 comes earlier and is the one reported.
  EXPECT_EQ(VerifyAppliedMigrationPrefix(Bg(), db, 5).Message(),
            "operationalstore: missing applied migration 2 before upgrade");
}

TEST(OperationalIDs, MintingAndSuccessors) {
  // With zero entropy, the only bits left set at the epoch are the version digit 7 and the variant
  // digit 8.
  auto zero_entropy = [](void* out, size_t n) {
    std::memset(out, 0, n);
    return Error();
  };
  auto at0 = NewID(std::chrono::system_clock::time_point{}, zero_entropy);
  ASSERT_TRUE(at0.ok());
  EXPECT_EQ(*at0, "00000000-0000-7000-8000-000000000000");
  // One millisecond before the epoch is negative, which the unsigned timestamp field cannot hold.
  auto before = NewID(std::chrono::system_clock::time_point{} - std::chrono::milliseconds(1),
                      zero_entropy);
  ASSERT_FALSE(before.ok());
  EXPECT_TRUE(errors::Is(before.error(), ErrInvalidID()));
  EXPECT_EQ(before.error().Message(),
            "operationalstore: invalid identifier: timestamp out of UUIDv7 range");
  EXPECT_EQ(NewID(std::chrono::system_clock::now(), nullptr).error().Message(),
            "operationalstore: invalid identifier: entropy source is required");
  auto real = NewID(std::chrono::system_clock::now(), CryptoEntropy);
  ASSERT_TRUE(real.ok());
  EXPECT_FALSE(ValidateID(*real));

  // The low 62 bits are full, so the carry skips the fixed variant bits and raises the 12 bits
  // after the version digit: cc3 becomes cc4 and the tail restarts at 8000.
  EXPECT_EQ(*NextIDAfter("017f22e2-79b0-7cc3-bfff-ffffffffffff"),
            "017f22e2-79b0-7cc4-8000-000000000000");
  EXPECT_EQ(*NextIDAfter("017f22e2-79b0-7cc3-8000-000000000000"),
            "017f22e2-79b0-7cc3-8000-000000000001");
  // Both counter fields are full. The successor is refused rather than carried into the timestamp.
  auto last = NextIDAfter("017f22e2-79b0-7fff-bfff-ffffffffffff");
  ASSERT_FALSE(last.ok());
  EXPECT_TRUE(errors::Is(last.error(), ErrInvalidID()));

  // In turn: an uppercase digit, version 6, a wrong variant digit, and no dashes.
  for (const char* bad : {"017F22E2-79b0-7cc3-8000-000000000000",
                          "017f22e2-79b0-6cc3-8000-000000000000",
                          "017f22e2-79b0-7cc3-c000-000000000000", "017f22e279b07cc38000000000000000"})
    EXPECT_TRUE(errors::Is(ValidateID(bad), ErrInvalidID())) << bad;
}

}  // namespace
}  // namespace zv::operationalstore
