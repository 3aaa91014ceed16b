/*
 * Runs rebuild, deletion and set-up cleanup against a real SQLite store in a scoped home, checking
 * what is left on disk as well as the returned state. Typically a test enables a store, damages it
 * or swaps in another file, then calls the recovery function. The key in the settings table tells
 * a kept store from a new one, and a file hash shows whether bytes were touched. Calls that name
 * an expected lifecycle get stale back when the marker says otherwise.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "insight/analyticsstore/recovery.h"
#include "platform/digest/sha256.h"
#include "support/faults.h"
#include "support/testenv.h"

namespace zv::analyticsstore {
namespace {

ctx::Context Bg() { return ctx::Context::Background(); }
using std::chrono::milliseconds;
constexpr auto kWait = milliseconds(100);

// Uses lstat, so a dangling link still counts as present.
bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

class Home {
 public:
  Home() { ResetIntegrityMemo(); }
  std::string z() const { return home_.zolvane_home(); }
  StorePaths paths() const { return *ResolvePaths(z()); }
  std::string db() const { return paths().database; }
  // A failed ASSERT returns from this helper alone; the calling test carries on, with the failure
  // recorded.
  void Enable() const {
    Verdict v = EnableStore(Bg(), z(), kWait, std::nullopt);
    ASSERT_EQ(StateText(v.state), "ready") << v.err.Message();
  }
  std::string Key() const {
    auto d = sqlitedb::DB::Open(db(), {.read_only = true});
    auto k = d->QueryText("SELECT hex(value) FROM settings WHERE key = 'hmac_key_v1'");
    return k.ok() ? *k : "";
  }
  // Leaves a database whose start is intact but which is broken further in. The 3000 rows of 300
  // characters come to about 900 KB, so the file reaches well past the bytes overwritten below.
  void Damage() const {
    auto d = sqlitedb::DB::Open(db(), {});
    ASSERT_FALSE(d->Exec(
        "CREATE TABLE pad(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n "
        "WHERE i<3000) INSERT INTO pad SELECT printf('%0300d', i) FROM n; CREATE INDEX padx ON "
        "pad(x); PRAGMA wal_checkpoint(TRUNCATE);"));
    // The truncating checkpoint and this close must come before the raw edit: pages still in the
    // WAL would be read in place of the spoiled ones.
    ASSERT_FALSE(d->Close());
    std::string bytes = zv::testing::ReadFile(db());
    // Overwrites bytes 163940 to 166839. With 4096-byte pages that is the inside of page 41, so
    // the file header on page 1 survives.
    for (size_t i = 40 * 4096 + 100; i < 40 * 4096 + 3000; ++i) bytes[i] = '\x5a';
    zv::testing::WriteFile(db(), bytes);
  }

 private:
  zv::testing::ScopedHome home_;
};

std::string Hash(const std::string& p) {
  auto h = digest::Sha256File(p);
  return h.ok() ? *h : "";
}

TEST(AnalyticsRecovery, ACorruptDatabaseIsRebuiltAReadableOneKept) {
  Home h;
  h.Enable();
  const std::string key = h.Key();
  // The store is readable here, so ready must mean it was left alone; the unchanged key proves it.
  Verdict kept = RebuildUnreadableIfLifecycle(Bg(), h.z(), kWait, Lifecycle::kEnabled);
  EXPECT_EQ(StateText(kept.state), "ready");
  EXPECT_EQ(h.Key(), key);

  h.Damage();
  EXPECT_EQ(StateText(OpenRead(Bg(), h.z(), kWait).state), "corruption");
  // The stale call comes before the real rebuild, while the damage is still there to be acted on.
  Verdict stale = RebuildUnreadableIfLifecycle(Bg(), h.z(), kWait, Lifecycle::kDisabled);
  EXPECT_EQ(StateText(stale.state), "stale");
  Verdict rebuilt = RebuildUnreadableIfLifecycle(Bg(), h.z(), kWait, Lifecycle::kEnabled);
  ASSERT_EQ(StateText(rebuilt.state), "ready") << rebuilt.err.Message();
  EXPECT_NE(h.Key(), key);
  EXPECT_EQ(StateText(OpenRead(Bg(), h.z(), kWait).state), "ready");
}

TEST(AnalyticsRecovery, AFailedRebuildPutsTheOldFilesBack) {
  Home h;
  h.Enable();
  h.Damage();
  // This is the hash of the damaged file, so a match later means those same bytes came back, not a
  // fresh database.
  const std::string before = Hash(h.db());
  {
    zv::testing::ScopedFault fault("analyticsstore.initialize=fail");
    Verdict v = RebuildUnreadableIfLifecycle(Bg(), h.z(), kWait, Lifecycle::kEnabled);
    EXPECT_NE(StateText(v.state), "ready");
    EXPECT_TRUE(v.err);
  }
  EXPECT_EQ(Hash(h.db()), before);
  struct stat st;
  ASSERT_EQ(::stat(h.db().c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits, so a restored file with one of them set
  // would fail too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The next rebuild, without the fault, replaces it.
  Verdict v = RebuildUnreadableIfLifecycle(Bg(), h.z(), kWait, Lifecycle::kEnabled);
  EXPECT_EQ(StateText(v.state), "ready") << v.err.Message();
}

TEST(AnalyticsRecovery, FilesThatAreNotOursAreNeverDeleted) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  const Case cases[] = {
      {"a text document", [](const std::string& db) { zv::testing::WriteFile(db, "my notes\n"); }},
      {"another program's database",
       [](const std::string& db) {
         ::unlink(db.c_str());
         // Without the unlink above, this would open the enabled store and merely add a table to
         // it.
         auto d = sqlitedb::DB::Open(db, {.create = true});
         ASSERT_FALSE(d->Exec("CREATE TABLE mine(x); INSERT INTO mine VALUES (1);"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    h.Enable();
    // SQLite finds these by file name, so leftovers from the enabled store would be taken as
    // belonging to the file put in its place.
    for (const char* s : {"-wal", "-shm"}) ::unlink((h.db() + s).c_str());
    c.make(h.db());
    ::chmod(h.db().c_str(), 0600);
    const std::string before = Hash(h.db());
    Verdict rebuild = RebuildUnreadableIfLifecycle(Bg(), h.z(), kWait, Lifecycle::kEnabled);
    EXPECT_NE(StateText(rebuild.state), "ready");
    Verdict del = DeleteStore(Bg(), h.z(), kWait, std::nullopt);
    EXPECT_NE(StateText(del.state), "disabled");
    EXPECT_EQ(Hash(h.db()), before);
    // A refusal must leave the marker as it was too, or the store would count as deleted with its
    // file still there.
    EXPECT_EQ(*ReadLifecycle(h.z()), Lifecycle::kEnabled);
  }
}

TEST(AnalyticsRecovery, DeletingAReadableStoreLeavesOnlyTheMarker) {
  Home h;
  h.Enable();
  // The store is enabled, so expecting disabled is a mismatch and the database has to survive.
  Verdict stale = DeleteStore(Bg(), h.z(), kWait, Lifecycle::kDisabled);
  EXPECT_EQ(StateText(stale.state), "stale");
  EXPECT_TRUE(Exists(h.db()));
  Verdict del = DeleteStore(Bg(), h.z(), kWait, Lifecycle::kEnabled);
  ASSERT_EQ(StateText(del.state), "disabled") << del.err.Message();
  EXPECT_FALSE(Exists(h.paths().root));
  EXPECT_FALSE(Exists(h.paths().snapshots));
  EXPECT_EQ(zv::testing::ReadFile(h.paths().marker), MarkerBytes(Lifecycle::kDeleted));
  EXPECT_EQ(StateText(OpenRead(Bg(), h.z(), kWait).state), "disabled");
  // Enabling again starts a new store.
  h.Enable();
  EXPECT_EQ(StateText(OpenRead(Bg(), h.z(), kWait).state), "ready");
}

TEST(AnalyticsRecovery, AnInterruptedDeletionsCopiesArePurgedByTheNext) {
  Home h;
  h.Enable();
  h.Damage();
  // A deletion that stopped after its copies were made left them behind.
  auto token = CopySidecars(h.paths());
  ASSERT_TRUE(token.ok()) << token.error().Message();
  EXPECT_TRUE(Exists(h.paths().snapshots + "/" + *token + ".analytics.db"));
  // A folder among them stops the purge: the deletion reports permission.
  ASSERT_EQ(::mkdir((h.paths().snapshots + "/odd").c_str(), 0700), 0);
  // The store is damaged as well, yet the state reported is the one for the blocked purge.
  Verdict blocked = DeleteStore(Bg(), h.z(), kWait, std::nullopt);
  EXPECT_EQ(StateText(blocked.state), "permission");
  EXPECT_NE(*ReadLifecycle(h.z()), Lifecycle::kDeleted);
  ASSERT_EQ(::rmdir((h.paths().snapshots + "/odd").c_str()), 0);

  // No expected lifecycle is given, because the blocked attempt is known just not to have reached
  // deleted.
  Verdict del = DeleteStore(Bg(), h.z(), kWait, std::nullopt);
  ASSERT_EQ(StateText(del.state), "disabled") << del.err.Message();
  EXPECT_FALSE(Exists(h.paths().snapshots));
  EXPECT_FALSE(Exists(h.paths().root));
}

TEST(AnalyticsRecovery, AnInterruptedSetUpIsDiscardedOnlyWhileUninitialized) {
  Home h;
  // The returned lease is a temporary that ends with this statement. It leaves the folder and an
  // uninitialized marker behind, and frees the lease for the discard below.
  ASSERT_TRUE(ExclusiveLease(Bg(), kWait, h.paths()).ok());
  zv::testing::WriteFile(h.db(), "");
  ::chmod(h.db().c_str(), 0600);
  EXPECT_TRUE(DeletableUnreadable(Bg(), State::kForeignDatabase, h.paths()));
  ASSERT_FALSE(DiscardInterruptedSetup(Bg(), h.z(), kWait));
  EXPECT_FALSE(Exists(h.db()));

  h.Enable();
  // Enabling moved the lifecycle on, so the same call now reports a change and keeps the database.
  EXPECT_TRUE(errors::Is(DiscardInterruptedSetup(Bg(), h.z(), kWait), ErrLifecycleChanged()));
  EXPECT_TRUE(Exists(h.db()));
}

}  // namespace
}  // namespace zv::analyticsstore
