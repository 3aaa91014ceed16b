/*
 * Takes a store through enabling, read-only opening, migrating, disabling and removal on a real
 * SQLite file, and checks the verdict each step gives. A test usually enables a store through
 * Home, alters the file by raw SQL or by overwriting bytes, and then opens or migrates it. Opening
 * must refuse what it does not accept without repairing it; Migrate is the step that brings an
 * older schema up to date. Later tests cover the quick check, its memory of a passed result, and
 * the lifecycle a caller expects to find.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "insight/analyticsstore/database.h"
#include "platform/digest/sha256.h"
#include "support/testenv.h"

namespace zv::analyticsstore {
namespace {

ctx::Context Bg() { return ctx::Context::Background(); }
using std::chrono::milliseconds;
// The wait given to most calls; the busy case passes 0 so that it is refused at once.
constexpr auto kWait = milliseconds(100);

class Home {
 public:
  // The memo of passed checks lives as long as the process, so a result from an earlier test's
  // store could otherwise reach this one.
  Home() { ResetIntegrityMemo(); }
  std::string z() const { return home_.zolvane_home(); }
  StorePaths paths() const { return *ResolvePaths(z()); }
  std::string db() const { return paths().database; }
  // ASSERT macros need a void function. A failure here leaves this helper and marks the test
  // failed, but the calling test goes on.
  void Enable() const {
    Verdict v = EnableStore(Bg(), z(), kWait, std::nullopt);
    ASSERT_EQ(StateText(v.state), "ready") << v.err.Message();
  }
  // Goes round the store's own open, so a test can leave the file in a shape that open would
  // refuse.
  void Sql(const std::string& sql) const {
    auto d = sqlitedb::DB::Open(db(), {});
    ASSERT_TRUE(d.ok());
    Error e = d->Exec(sql);
    ASSERT_FALSE(e) << e.Message();
  }
  int64_t Int(const std::string& sql) const {
    auto d = sqlitedb::DB::Open(db(), {.read_only = true});
    auto v = d->QueryInt(sql);
    // A failed query gives -1, which no count can equal.
    return v.ok() ? *v : -1;
  }

 private:
  zv::testing::ScopedHome home_;
};

std::string Hash(const std::string& p) {
  auto h = digest::Sha256File(p);
  return h.ok() ? *h : "";
}

TEST(AnalyticsDatabase, EnablingCreatesTheDatabaseAndReadersOpenIt) {
  Home h;
  EXPECT_EQ(StateText(OpenRead(Bg(), h.z(), kWait).state), "missing");
  h.Enable();
  struct stat st;
  ASSERT_EQ(::stat(h.db().c_str(), &st), 0);
  // The mask drops the file type and keeps the permission and set-id bits: the owner alone may
  // read and write.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(h.Int("PRAGMA application_id"), 0x5A564131);
  EXPECT_EQ(h.Int("PRAGMA user_version"), 4);
  EXPECT_EQ(h.Int("SELECT count(*) FROM settings WHERE key = 'hmac_key_v1' AND length(value) = 32"),
            1);
  EXPECT_EQ(*ReadLifecycle(h.z()), Lifecycle::kEnabled);
  OpenResult r = OpenRead(Bg(), h.z(), kWait);
  ASSERT_EQ(StateText(r.state), "ready") << r.err.Message();
  auto mode = r.store->Db().QueryText("PRAGMA journal_mode");
  EXPECT_EQ(*mode, "wal");
  // A change waits for the reader.
  Verdict busy = Disable(Bg(), h.z(), milliseconds(0), std::nullopt);
  // The reader opened above still holds the store, and with no wait allowed Disable gives up at
  // once.
  EXPECT_EQ(StateText(busy.state), "busy");
  ASSERT_FALSE(r.store->Close());
  // A second Close is no error.
  EXPECT_FALSE(r.store->Close());
  EXPECT_EQ(StateText(Disable(Bg(), h.z(), kWait, std::nullopt).state), "disabled");
  EXPECT_EQ(StateText(OpenRead(Bg(), h.z(), kWait).state), "disabled");
  // Disabling changes the lifecycle and leaves the database file in place.
  EXPECT_TRUE(::access(h.db().c_str(), F_OK) == 0);
}

TEST(AnalyticsDatabase, VerdictsOfRefusedDatabases) {
  struct Case {
    const char* name;
    const char* sql;
    const char* open;     // OpenRead's verdict
    const char* migrate;  // migrate's verdict
  };
  // The foreign and newer stores are refused by both calls. The last two are refused on opening
  // but mended by Migrate. "missing index" keeps version 4, so the version number alone does not
  // satisfy the open.
  const Case cases[] = {
      {"foreign", "PRAGMA application_id = 0", "foreign-database", "foreign-database"},
      {"newer", "PRAGMA user_version = 5", "newer-schema", "newer-schema"},
      {"older", "PRAGMA user_version = 2; DROP INDEX facts_window_lookup;", "migration-error",
       "ready"},
      {"missing index", "DROP INDEX facts_window_lookup", "migration-error", "ready"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    h.Enable();
    h.Sql(c.sql);
    // Taken after the change, so a refused open, and further down a refused migration, must leave
    // the main file byte for byte as it was.
    const std::string before = Hash(h.db());
    OpenResult r = OpenRead(Bg(), h.z(), kWait);
    EXPECT_EQ(StateText(r.state), c.open) << r.err.Message();
    EXPECT_EQ(Hash(h.db()), before);
    Verdict m = Migrate(Bg(), h.z(), kWait, false);
    EXPECT_EQ(StateText(m.state), c.migrate) << m.err.Message();
    if (std::string(c.migrate) == "ready") {
      EXPECT_EQ(StateText(OpenRead(Bg(), h.z(), kWait).state), "ready");
      EXPECT_EQ(h.Int("PRAGMA user_version"), 4);
    } else {
      EXPECT_EQ(Hash(h.db()), before);
    }
  }
}

TEST(AnalyticsDatabase, AVersionOneDatabaseIsUpgradedAndLosesOrphans) {
  Home h;
  h.Enable();
  // Builds a version 1 store by hand. The fact of generation 9 has no parent row and gets in only
  // with foreign keys off. The indexes go first because SQLite will not drop a column that an
  // index uses.
  h.Sql("INSERT INTO generations VALUES (1, zeroblob(32), 1, 1, 1);"
        "INSERT INTO facts (generation_id, kind, metric, dimension, bucket, runtime, status, "
        "identity_hmac, skill_slug, kit, source, date_bucket, duration_bucket, value, "
        "occurred_at_unix_nano) VALUES (1, 'k', 'm', 'd', 'b', 'r', 's', zeroblob(32), '', '', "
        "'', '', '', 1, 1);"
        "PRAGMA foreign_keys = OFF;"
        "INSERT INTO facts (generation_id, kind, metric, dimension, bucket, runtime, status, "
        "identity_hmac, skill_slug, kit, source, date_bucket, duration_bucket, value, "
        "occurred_at_unix_nano) VALUES (9, 'k', 'm', 'd', 'b', 'r', 's', zeroblob(32), '', '', "
        "'', '', '', 1, 1);"
        "DROP INDEX facts_source_lookup; DROP INDEX facts_window_lookup;"
        "ALTER TABLE facts DROP COLUMN source_hmac; PRAGMA user_version = 1;");
  Verdict m = Migrate(Bg(), h.z(), kWait, false);
  ASSERT_EQ(StateText(m.state), "ready") << m.err.Message();
  // The fact of generation 1 stays and the one of generation 9 is gone.
  EXPECT_EQ(h.Int("SELECT count(*) FROM facts"), 1);
  EXPECT_EQ(h.Int("SELECT count(*) FROM pragma_table_info('facts') WHERE name = 'source_hmac'"), 1);
  EXPECT_EQ(StateText(OpenRead(Bg(), h.z(), kWait).state), "ready");
}

// A store of the schema before (lookups over every fact) gets the lookups
// over the usage facts only.
TEST(AnalyticsDatabase, AVersionThreeStoreGetsTheUsageLookups) {
  Home h;
  h.Enable();
  // Both indexes keep their names but lose the WHERE, so a check by name alone would find nothing
  // to upgrade.
  h.Sql("DROP INDEX facts_source_lookup; DROP INDEX facts_window_lookup;"
        "CREATE INDEX facts_source_lookup ON facts(generation_id, source_hmac);"
        "CREATE INDEX facts_window_lookup ON facts(generation_id, metric, dimension, bucket, "
        "occurred_at_unix_nano); PRAGMA user_version = 3;");
  EXPECT_EQ(StateText(OpenRead(Bg(), h.z(), kWait).state), "migration-error");
  Verdict m = Migrate(Bg(), h.z(), kWait, false);
  ASSERT_EQ(StateText(m.state), "ready") << m.err.Message();
  // sqlite_master keeps the text of CREATE INDEX. The pattern has no closing %, so the condition
  // must be the end of that text.
  EXPECT_EQ(h.Int("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                  "('facts_source_lookup', 'facts_window_lookup') AND sql LIKE "
                  "'%WHERE kind = ''usage'''"),
            2);
  OpenResult r = OpenRead(Bg(), h.z(), kWait);
  ASSERT_EQ(StateText(r.state), "ready") << r.err.Message();
  EXPECT_EQ(*r.store->SumFactValuesSince(Bg(), "usage", "tokens", "provider", "anthropic",
                                         FromUnixNano(0)),
            0);
  // An index over usage facts cannot serve a session sum, which still has to answer, with 0 when
  // nothing matches.
  EXPECT_EQ(*r.store->SumFactValuesSince(Bg(), "session", "tokens", "runtime", "codex",
                                         FromUnixNano(0)),
            0);
}

TEST(AnalyticsDatabase, ACorruptDatabaseIsCalledSo) {
  Home h;
  h.Enable();
  // The padding makes the file long enough to damage far from its header. The checkpoint moves the
  // pages out of the log, which would otherwise be read in place of the damaged ones.
  h.Sql("CREATE TABLE pad(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE "
        "i<3000) INSERT INTO pad SELECT printf('%0300d', i) FROM n; CREATE INDEX padx ON pad(x);"
        "PRAGMA wal_checkpoint(TRUNCATE);");
  std::string bytes = zv::testing::ReadFile(h.db());
  ASSERT_GT(bytes.size(), 60u * 4096);
  // Overwrites 2900 bytes from offset 163940. The header stays whole, so the file still opens as a
  // SQLite database.
  for (size_t i = 40 * 4096 + 100; i < 40 * 4096 + 3000; ++i) bytes[i] = '\x5a';
  zv::testing::WriteFile(h.db(), bytes);
  OpenResult r = OpenRead(Bg(), h.z(), kWait);
  EXPECT_EQ(StateText(r.state), "corruption") << r.err.Message();
  // Read beside its quick check, the store is refused the same way, and
  // nothing read from it is handed back.
  ResetIntegrityMemo();
  OpenResult beside = OpenRead(Bg(), h.z(), kWait, [](Store& s) { (void)s.CurrentFactCount(Bg()); });
  EXPECT_EQ(StateText(beside.state), "corruption") << beside.err.Message();
  EXPECT_EQ(beside.store, nullptr);
}

// Reading beside the quick check: a sound store is handed to the reader on
// its open connection and then returned ready; a store of an older schema
// is refused before anything reads it.
TEST(AnalyticsDatabase, AReaderBesideTheQuickCheckGetsTheOpenStore) {
  Home h;
  h.Enable();
  // Enabling may have left a passed check behind; without this the open might have none to run
  // beside the reader.
  ResetIntegrityMemo();
  int64_t facts = -1;
  OpenResult r = OpenRead(Bg(), h.z(), kWait, [&](Store& s) { facts = *s.CurrentFactCount(Bg()); });
  ASSERT_EQ(StateText(r.state), "ready") << r.err.Message();
  // Starts at -1, so 0 shows that the reader ran.
  EXPECT_EQ(facts, 0);
  ASSERT_NE(r.store, nullptr);
  EXPECT_FALSE(r.store->Close());
  h.Sql("PRAGMA user_version = 3");
  bool called = false;
  OpenResult old = OpenRead(Bg(), h.z(), kWait, [&](Store&) { called = true; });
  EXPECT_EQ(StateText(old.state), "migration-error");
  EXPECT_FALSE(called);
}

// A read-only open trusts the last passed quick check of this process while
// the database and its log look the same, and checks again once they do not.
TEST(AnalyticsDatabase, ReadOnlyOpensRememberAPassedQuickCheck) {
  Home h;
  h.Enable();
  h.Sql("CREATE TABLE pad(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE "
        "i<3000) INSERT INTO pad SELECT printf('%0300d', i) FROM n; CREATE INDEX padx ON pad(x);"
        "PRAGMA wal_checkpoint(TRUNCATE);");
  ASSERT_EQ(StateText(OpenRead(Bg(), h.z(), kWait).state), "ready");
  struct stat before;
  ASSERT_EQ(::stat(h.db().c_str(), &before), 0);
  std::string bytes = zv::testing::ReadFile(h.db());
  for (size_t i = 40 * 4096 + 100; i < 40 * 4096 + 3000; ++i) bytes[i] = '\x5a';
  zv::testing::WriteFile(h.db(), bytes);
  // With the length unchanged and the times put back, the damaged file looks the same. The change
  // time cannot be set back this way, so the memo cannot depend on it.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, h.db().c_str(), times, 0), 0);
  EXPECT_EQ(StateText(OpenRead(Bg(), h.z(), kWait).state), "ready");  // not checked again
  // Moving the modification time by about a second is enough to bring the check back, which then
  // finds the damage.
  const struct timespec later[2] = {before.st_atim, {before.st_mtim.tv_sec + 1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, h.db().c_str(), later, 0), 0);
  EXPECT_EQ(StateText(OpenRead(Bg(), h.z(), kWait).state), "corruption");
}

TEST(AnalyticsDatabase, ExpectedLifecyclesAndRemoval) {
  Home h;
  // Disabling a home that was never enabled records the lifecycle without making a database.
  EXPECT_EQ(StateText(Disable(Bg(), h.z(), kWait, std::nullopt).state), "disabled");
  EXPECT_EQ(*ReadLifecycle(h.z()), Lifecycle::kDisabled);
  // The caller expects uninitialized but the home is disabled: the call is stale, creates no file
  // and leaves the lifecycle alone.
  Verdict stale = EnableStore(Bg(), h.z(), kWait, Lifecycle::kUninitialized);
  EXPECT_EQ(StateText(stale.state), "stale");
  EXPECT_TRUE(::access(h.db().c_str(), F_OK) != 0);
  EXPECT_EQ(*ReadLifecycle(h.z()), Lifecycle::kDisabled);
  ASSERT_EQ(StateText(EnableStore(Bg(), h.z(), kWait, Lifecycle::kDisabled).state), "ready");

  // Two read-only opens in a row, then the store's files go away whole.
  ASSERT_EQ(StateText(OpenRead(Bg(), h.z(), kWait).state), "ready");
  ASSERT_EQ(StateText(OpenRead(Bg(), h.z(), kWait).state), "ready");
  EXPECT_FALSE(RemoveStoreFiles(h.paths()));
  EXPECT_TRUE(::access(h.db().c_str(), F_OK) != 0);
  // With the files gone the answer is missing, as for a home never enabled, and not disabled.
  EXPECT_EQ(StateText(OpenRead(Bg(), h.z(), kWait).state), "missing");
}

}  // namespace
}  // namespace zv::analyticsstore
