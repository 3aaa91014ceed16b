/*
 * Exercises the store's life on disk: creation, upgrade, refusal, locking, failed creation and
 * writing through Mutate. Open is the writer's way in and may create, repair or upgrade; OpenRead
 * and Inspect only report what they find. Each gives a Health word, and a service comes back only
 * when the store is ready. A writer holds the store while its service lives, so the tests close or
 * reset it before they open the store again or read the finished file with the raw helpers.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/strutil/strutil.h"
#include "support/faults.h"
#include "support/operational_fixture.h"

namespace zv::operationalstore {
namespace {

using namespace zv::operationalstore::testing;

TEST(OperationalStore, FirstOpenCreatesAPrivateBootstrappedStore) {
  StoreHome h;
  // Nothing was created beforehand, so this call makes the folder, the lock and the database.
  OpenResult r = Open(Bg(), h.z(), kShort);
  ASSERT_EQ(r.health, Health::kReady) << r.err.Message();
  ASSERT_FALSE(r.err);
  EXPECT_EQ(ModeOf(h.root()), 0700u);
  EXPECT_EQ(ModeOf(h.db()), 0600u);
  EXPECT_EQ(ModeOf(h.lock()), 0600u);

  Readers rd = r.service->Readers();
  auto tenants = rd.Tenants(Bg());
  auto actors = rd.Actors(Bg());
  auto devices = rd.Devices(Bg());
  ASSERT_TRUE(tenants.ok() && actors.ok() && devices.ok());
  ASSERT_EQ(tenants->size(), 1u);
  ASSERT_EQ(actors->size(), 1u);
  ASSERT_EQ(devices->size(), 1u);
  const Tenant& t = tenants->front();
  const Actor& a = actors->front();
  const Device& d = devices->front();
  EXPECT_EQ(t.Kind, "personal");
  EXPECT_EQ(t.Name, "Personal");
  EXPECT_EQ(t.Revision, 1);
  // The first rows refer to each other: the tenant names the actor as its creator, while the actor
  // names the tenant and itself. Their ids must therefore be known before the rows are complete.
  EXPECT_EQ(t.CreatedByActorID, a.ID);
  EXPECT_EQ(t.UpdatedByActorID, a.ID);
  EXPECT_EQ(a.TenantID, t.ID);
  EXPECT_EQ(a.Kind, "human");
  EXPECT_EQ(a.DisplayName, "Local User");
  EXPECT_EQ(a.CreatedByActorID, a.ID);
  EXPECT_EQ(d.TenantID, t.ID);
  EXPECT_EQ(d.ActorID, a.ID);
  EXPECT_FALSE(d.Label.empty());
  // The device's last-seen time matches the tenant's creation time to the millisecond, as does
  // created_at_ms in the metadata below.
  EXPECT_EQ(d.LastSeenAtMS, t.CreatedAtMS);
  for (const std::string& id : {t.ID, a.ID, d.ID}) EXPECT_FALSE(ValidateID(id)) << id;
  // Closed before the raw queries, which also lets the check for a leftover log see the state
  // after a clean close.
  ASSERT_FALSE(r.service->Close(Bg()));

  EXPECT_EQ(RawInt(h.db(), "PRAGMA application_id"), 1515605809);
  EXPECT_EQ(RawInt(h.db(), "PRAGMA user_version"), 7);
  // In SQLite, 2 means incremental auto-vacuum. It has to be chosen before the first table exists,
  // or a full VACUUM is needed to change it.
  EXPECT_EQ(RawInt(h.db(), "PRAGMA auto_vacuum"), 2);
  EXPECT_EQ(RawText(h.db(), "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(RawInt(h.db(), "SELECT count(*) FROM sqlite_master WHERE type = 'table'"), 38);
  EXPECT_EQ(RawInt(h.db(), "SELECT count(*) FROM schema_migrations"), 7);
  // One distinct time for seven rows: the whole set was stamped as a single step.
  EXPECT_EQ(RawInt(h.db(), "SELECT count(DISTINCT applied_at_ms) FROM schema_migrations"), 1);
  EXPECT_EQ(RawText(h.db(), "SELECT value FROM store_metadata WHERE key = 'schema_version'"), "7");
  EXPECT_EQ(RawText(h.db(), "SELECT value FROM store_metadata WHERE key = 'created_at_ms'"),
            std::to_string(t.CreatedAtMS));
  EXPECT_FALSE(ValidateID(RawText(h.db(), "SELECT value FROM store_metadata WHERE key = 'store_id'")));
  // The writer folded its log back into the file as it closed.
  EXPECT_FALSE(Exists(h.db() + "-wal"));

  // A second open finds the same store ready and adds nothing.
  OpenResult again = Open(Bg(), h.z(), kShort);
  ASSERT_EQ(again.health, Health::kReady) << again.err.Message();
  // The same tenant id shows that the bootstrap did not run a second time.
  EXPECT_EQ(again.service->Readers().Tenants(Bg())->front().ID, t.ID);
}

TEST(OperationalStore, AVersionFiveStoreUpgradesInPlaceInOneTransaction) {
  StoreHome h;
  MakeStoreAtVersion(h, 5);
  // A row of user data from before the upgrade, looked for again at the end.
  RawExec(h.db(), "INSERT INTO effectiveness_consent (id, body) VALUES (1, '{}')");

  // A reader does not upgrade. An older schema is incompatible to it, and it gets no service.
  OpenResult reader = OpenRead(Bg(), h.z(), kShort);
  EXPECT_EQ(reader.health, Health::kIncompatible);
  EXPECT_EQ(reader.service, nullptr);
  auto [ins, err] = Inspect(Bg(), h.z(), kShort);
  EXPECT_EQ(ins.health, Health::kIncompatible);
  // The inspection reports the version found in the file, which the remedy sets against the
  // version this build reads.
  EXPECT_EQ(ins.StoreSchema, 5);
  EXPECT_NE(ins.Remedy().find("uses schema v5 and this zv build reads v7"), std::string::npos)
      << ins.Remedy();

  OpenResult w = Open(Bg(), h.z(), kShort);
  ASSERT_EQ(w.health, Health::kReady) << w.err.Message();
  ASSERT_FALSE(w.service->Close(Bg()));
  EXPECT_EQ(RawInt(h.db(), "PRAGMA user_version"), 7);
  EXPECT_EQ(RawInt(h.db(), "SELECT count(*) FROM schema_migrations"), 7);
  // Versions 6 and 7 share one time, as they were applied together.
  EXPECT_EQ(RawInt(h.db(),
                   "SELECT count(DISTINCT applied_at_ms) FROM schema_migrations WHERE version > 5"),
            1);
  // The older ledger rows are not rewritten: version 5 keeps the time it was given when the
  // fixture made the store.
  EXPECT_EQ(RawInt(h.db(), "SELECT applied_at_ms FROM schema_migrations WHERE version = 5"), 1000);
  EXPECT_EQ(RawText(h.db(), "SELECT value FROM store_metadata WHERE key = 'schema_version'"), "7");
  EXPECT_EQ(RawText(h.db(), "SELECT body FROM effectiveness_consent"), "{}");
}

TEST(OperationalStore, AFailedUpgradeLeavesTheStoreAsItWas) {
  StoreHome h;
  MakeStoreAtVersion(h, 5);
  // A table in the way of migration 6 makes it fail half-way.
  RawExec(h.db(), "CREATE TABLE secrets_audit (x TEXT)");
  // Taken after the blocking table is in place, so any later difference comes from Open.
  const std::string before = HashOf(h.db());
  OpenResult w = Open(Bg(), h.z(), kShort);
  EXPECT_EQ(w.health, Health::kIncompatible);
  EXPECT_NE(w.err.Message().find("operationalstore: apply migration 6: "), std::string::npos)
      << w.err.Message();
  // The version, the ledger and the bytes all stay at 5, so no half-applied step is left for the
  // next open to find.
  EXPECT_EQ(RawInt(h.db(), "PRAGMA user_version"), 5);
  EXPECT_EQ(RawInt(h.db(), "SELECT count(*) FROM schema_migrations"), 5);
  EXPECT_EQ(HashOf(h.db()), before);
}

// Each refused store is reported by the health word its remedy explains,
// by the writer and the inspection alike, and neither changes the file.
TEST(OperationalStore, RefusedStoresKeepTheirBytes) {
  // One kind of damage: make builds it in a fresh home, and health and remedy are what the callers
  // must then be told.
  struct Case {
    const char* name;
    std::function<void(const StoreHome&)> make;
    Health health;
    const char* remedy;  // a piece of the remedy
  };
  const Case cases[] = {
      {"newer schema",
       [](const StoreHome& h) {
         h.Create();
         RawExec(h.db(), "PRAGMA user_version = 9");
       },
       Health::kNewerSchema, "uses schema v9, newer than the v7"},
      {"foreign database",
       [](const StoreHome& h) {
         // The folders are made by hand with private modes, so the path checks pass and the
         // database itself is judged.
         ASSERT_EQ(::mkdir(h.z().c_str(), 0700), 0);
         ASSERT_EQ(::mkdir(h.root().c_str(), 0700), 0);
         // The schema number matches the current one, but no application id is set, so a matching
         // version is not enough to be taken for the store.
         RawExec(h.db(), "CREATE TABLE notes(x); PRAGMA user_version = 7;");
         ::chmod(h.db().c_str(), 0600);
         MakeLock(h);
       },
       Health::kForeignDatabase, "is not an Zolvane operational database"},
      {"corrupt ledger",
       [](const StoreHome& h) {
         h.Create();
         // The tables are whole; one wrong checksum in the ledger is enough for the corrupt
         // verdict.
         RawExec(h.db(), "UPDATE schema_migrations SET checksum = 'x' WHERE version = 4");
       },
       Health::kCorrupt, "failed its schema or integrity check"},
      {"missing table",
       [](const StoreHome& h) {
         h.Create();
         // A missing table counts as incompatible, not corrupt, though both share the same remedy
         // text.
         RawExec(h.db(), "DROP TABLE outbox");
       },
       Health::kIncompatible, "failed its schema or integrity check"},
      {"loose mode",
       [](const StoreHome& h) {
         h.Create();
         ::chmod(h.db().c_str(), 0644);
       },
       Health::kPermission, "must be a private directory owned by you"},
      {"a link",
       [](const StoreHome& h) {
         h.Create();
         // The file behind the link is a good store with its own mode, so the refusal is due to
         // the link alone.
         ASSERT_EQ(::rename(h.db().c_str(), (h.path() + "/elsewhere.db").c_str()), 0);
         ASSERT_EQ(::symlink((h.path() + "/elsewhere.db").c_str(), h.db().c_str()), 0);
       },
       Health::kPermission, "not a symlink"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreHome h;
    c.make(h);
    // For the link case the bytes live at the moved file, so that is the one hashed.
    const std::string target = c.health == Health::kPermission && std::string(c.name) == "a link"
                                   ? h.path() + "/elsewhere.db"
                                   : h.db();
    const std::string before = HashOf(target);
    // Recorded so that a writer which tightened a loose database mode, instead of refusing it,
    // would be noticed.
    const mode_t mode = ModeOf(h.db());

    // Inspection, writer and reader run one after another on the same damaged store, so each must
    // agree on the health and leave it unchanged for the next.
    auto [ins, ierr] = Inspect(Bg(), h.z(), kShort);
    EXPECT_EQ(HealthText(ins.health), HealthText(c.health)) << ierr.Message();
    EXPECT_NE(ins.Remedy().find(c.remedy), std::string::npos) << ins.Remedy();
    EXPECT_EQ(ins.Path, h.db());
    EXPECT_EQ(ins.BinarySchema, 7);

    OpenResult w = Open(Bg(), h.z(), kShort);
    EXPECT_EQ(HealthText(w.health), HealthText(c.health)) << w.err.Message();
    EXPECT_EQ(w.service, nullptr);
    OpenResult r = OpenRead(Bg(), h.z(), kShort);
    EXPECT_EQ(HealthText(r.health), HealthText(c.health)) << r.err.Message();

    EXPECT_EQ(HashOf(target), before);
    EXPECT_EQ(ModeOf(h.db()), mode);
  }
}

TEST(OperationalStore, BusyWhileAWriterHoldsIt) {
  StoreHome h;
  OpenResult w = Open(Bg(), h.z(), kShort);
  ASSERT_EQ(w.health, Health::kReady);
  // The writer above is still alive, so the inspection gives up after its 200 ms wait.
  auto [ins, err] = Inspect(Bg(), h.z(), std::chrono::milliseconds(200));
  EXPECT_EQ(ins.health, Health::kBusy);
  // Busy is told through the health word alone; the error stays empty, as it does for the reader
  // below.
  EXPECT_FALSE(err);
  EXPECT_EQ(ins.Remedy(),
            "another Zolvane process holds the operational store; retry when it finishes");
  OpenResult r = OpenRead(Bg(), h.z(), kShort);
  EXPECT_EQ(r.health, Health::kBusy);
  EXPECT_FALSE(r.err);
}

TEST(OperationalStore, ReadingAHomeWithoutAStoreCreatesNothing) {
  StoreHome h;
  OpenResult r = OpenRead(Bg(), h.z(), kShort);
  EXPECT_EQ(r.health, Health::kMissing);
  // A missing store is a normal answer for a reader, not an error.
  EXPECT_FALSE(r.err);
  auto [ins, err] = Inspect(Bg(), h.z(), kShort);
  EXPECT_EQ(ins.health, Health::kMissing);
  EXPECT_EQ(ins.Path, h.db());
  EXPECT_EQ(ins.StoreSchema, 0);
  EXPECT_EQ(ins.Remedy(), "");
  // Even the home folder is not created by looking.
  EXPECT_FALSE(Exists(h.z()));
}

TEST(OperationalStore, AFailedCreationLeavesNoDatabaseBehind) {
  StoreHome h;
  {
    // The fault ends with this block, so the later creation runs without it.
    zv::testing::ScopedFault fault("operationalstore.initialize=fail");
    OpenResult r = Open(Bg(), h.z(), kShort);
    EXPECT_NE(r.health, Health::kReady);
    EXPECT_TRUE(r.err);
  }
  for (const char* suffix : {"", "-wal", "-shm", "-journal"})
    EXPECT_FALSE(Exists(h.db() + suffix)) << suffix;
  // The folder and the lock stay; the next writer starts afresh.
  EXPECT_TRUE(Exists(h.lock()));
  // Runs on a home that already has the folder and the lock but no database, which is the state
  // the failed attempt left.
  h.Create();
}

TEST(OperationalStore, AnEmptyLeftoverFileReadsAsForeign) {
  StoreHome h;
  h.Create();
  // The folder and lock from Create remain; only the database file is replaced.
  ASSERT_EQ(::unlink(h.db().c_str()), 0);
  zv::testing::WriteFile(h.db(), "");
  ::chmod(h.db().c_str(), 0600);
  OpenResult w = Open(Bg(), h.z(), kShort);
  // A file that is already there is not initialised as a new store, unlike a missing one.
  EXPECT_EQ(w.health, Health::kForeignDatabase);
  EXPECT_EQ(zv::testing::ReadFile(h.db()), "");
}

TEST(OperationalStore, MutateIsOneTransactionOnAnOpenWriter) {
  StoreHome h;
  OpenResult w = Open(Bg(), h.z(), kShort);
  ASSERT_EQ(w.health, Health::kReady);
  Service& s = *w.service;
  // The insert succeeds and then the callback returns an error, which must undo the insert.
  Error e = s.Mutate(Bg(), [](const ctx::Context&, DBTX& tx) -> Error {
    ZV_TRY_STATUS(tx.Exec("INSERT INTO maintenance_runs VALUES ('a', 'k', 1, NULL, 'running', "
                          "NULL, 1)")
                      .error());
    return Error::New("stop here");
  });
  // The callback's error comes back with its message unchanged, with no prefix added.
  EXPECT_EQ(e.Message(), "stop here");
  EXPECT_EQ(s.Readers().MaintenanceRuns(Bg(), 0)->size(), 0u);

  OpenResult r;
  ASSERT_FALSE(s.Close(Bg()));
  // Closing twice is allowed, and the second call reports no error.
  EXPECT_FALSE(s.Close(Bg()));
  // The service object outlives its Close, so a late call gets ErrStoreClosed.
  EXPECT_TRUE(errors::Is(s.Mutate(Bg(), [](const ctx::Context&, DBTX&) { return Error(); }),
                         ErrStoreClosed()));

  // Opened only after the writer has closed; while it held the store, this would report busy.
  r = OpenRead(Bg(), h.z(), kShort);
  ASSERT_EQ(r.health, Health::kReady) << r.err.Message();
  EXPECT_EQ(r.service->Mutate(Bg(), [](const ctx::Context&, DBTX&) { return Error(); }).Message(),
            "operationalstore: Mutate called on a read-only store");
}

TEST(OperationalStore, ClassifiesDatabaseErrorsByTheirWords) {
  // These errors carry nothing but text, so the wording decides. A full disk and an I/O error
  // share the permission word, and a file that is not a database counts as incompatible, not
  // corrupt.
  const std::pair<const char*, Health> cases[] = {
      {"database or disk is full", Health::kPermission},
      {"disk I/O error", Health::kPermission},
      {"attempt to write a readonly database", Health::kPermission},
      {"database disk image is malformed", Health::kCorrupt},
      {"file is not a database", Health::kIncompatible},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(HealthText(ClassifyDBError(Error::New(text))), HealthText(want)) << text;
}

TEST(OperationalStore, PathsResolveUnderTheHome) {
  zv::testing::ScopedHome home;
  auto empty = StorePath("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, home.home() + "/.zolvane/operational/operational.db");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // A relative home is joined to the working directory and its dots are folded: some/../home
  // becomes home. The .zolvane folder is not added to a home the caller names.
  auto rel = StorePath("some/../home");
  ASSERT_TRUE(rel.ok());
  EXPECT_EQ(*rel, std::string(cwd) + "/home/operational/operational.db");
}

TEST(OperationalStore, AWriterRepairsTheFolderButNotAnUnsafeHome) {
  StoreHome h;
  h.Create();
  // Only the store's own folder is loosened here. The reader refuses it as it stands, while the
  // writer sets it back to 0700.
  ASSERT_EQ(::chmod(h.root().c_str(), 0755), 0);
  EXPECT_EQ(OpenRead(Bg(), h.z(), kShort).health, Health::kPermission);
  OpenResult w = Open(Bg(), h.z(), kShort);
  EXPECT_EQ(w.health, Health::kReady) << w.err.Message();
  EXPECT_EQ(ModeOf(h.root()), 0700u);
  // Lets go of the store, so that the next open is judged on the home's mode and not on a writer
  // still holding it.
  w.service.reset();

  ASSERT_EQ(::chmod(h.z().c_str(), 0777), 0);
  OpenResult refused = Open(Bg(), h.z(), kShort);
  EXPECT_EQ(refused.health, Health::kPermission);
  EXPECT_TRUE(errors::Is(refused.err, ErrUnsafeStoragePath()));
  // The home's mode is left alone: the writer repairs the operational folder but not the directory
  // above it.
  EXPECT_EQ(ModeOf(h.z()), 0777u);
  ::chmod(h.z().c_str(), 0700);
}

}  // namespace
}  // namespace zv::operationalstore
