// The plan index database: where it lives, how its folder and files are
// kept private, its identity and schema steps, transactions and snapshots.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/sqlitedb/sqlitedb.h"
#include "state/planstore/plan_fixture.h"

namespace zv::planstore {
namespace {

namespace fs = std::filesystem;
using testfix::At;
using testfix::PlanFixture;

// Uses lstat, so a link is reported as itself and not as its target. The mask keeps the set-id and
// sticky bits, so a comparison with 0700 also requires those to be off.
uint32_t Mode(const std::string& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Opens the file without going through Store, so no identity check, schema step or tightening of
// rights runs. Tests use it to prepare a file beforehand or to see what a refused open left
// behind.
sqlitedb::DB Raw(const std::string& path) {
  auto db = sqlitedb::DB::Open(path, {.create = true});
  EXPECT_TRUE(db.ok());
  return std::move(*db);
}

class StoreOpen : public PlanFixture {};

TEST_F(StoreOpen, EmptyHomeGetsPrivateFolderDatabaseAndSchema) {
  Store s = OpenStore();
  const std::string root = home_.zolvane_home() + "/plans";
  EXPECT_EQ(Mode(root), 0700u);
  EXPECT_EQ(Mode(root + "/plans.db"), 0600u);
  // These side files come and go with SQLite's journal mode and open connections, so their rights
  // are checked just when they exist.
  for (const char* side : {"-wal", "-shm"})
    if (fs::exists(root + "/plans.db" + side)) {
      EXPECT_EQ(Mode(root + "/plans.db" + side), 0600u) << side;
    }
  auto id = sqlitedb::ReadIdentity(s.DB());
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->ApplicationID, 1515606065);
  EXPECT_EQ(id->SchemaVersion, 3);
  EXPECT_EQ(s.Paths().Database, root + "/plans.db");
  auto path = StorePath(home_.zolvane_home());
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, root + "/plans.db");
  // Close returns an error value, and false means that there was none.
  EXPECT_FALSE(s.Close());
  EXPECT_FALSE(s.Close()) << "a second Close succeeds";
}

TEST_F(StoreOpen, LooseBitsAreTightenedOnReopen) {
  { Store s = OpenStore(); }
  const std::string root = home_.zolvane_home() + "/plans";
  ::chmod(root.c_str(), 0755);
  ::chmod((root + "/plans.db").c_str(), 0644);
  // The folder and the file were loosened while no store was open. Opening must correct existing
  // ones too, not just set the rights of those it creates.
  Store s = OpenStore();
  EXPECT_EQ(Mode(root), 0700u);
  EXPECT_EQ(Mode(root + "/plans.db"), 0600u);
}

// Turns a current database back into a version 2 one and reopens it, to show that steps already
// taken aren't run again.
TEST_F(StoreOpen, VersionTwoGetsOnlyStepThree) {
  const std::string db_path = home_.zolvane_home() + "/plans/plans.db";
  {
    Store s = OpenStore();
    sqlitedb::DB& db = s.DB();
    // The index goes first, because SQLite refuses to drop a column that an index still uses.
    ASSERT_FALSE(db.Exec("DROP INDEX plans_plan_dir"));
    ASSERT_FALSE(db.Exec("ALTER TABLE plans DROP COLUMN plan_dir"));
    ASSERT_FALSE(db.Exec("ALTER TABLE plans DROP COLUMN synced_file_mtime"));
    // A full-text row no plan owns: step 2 would delete it.
    ASSERT_FALSE(db.Exec("INSERT INTO plan_fts (plan_id, phase_n, title, task_title, content) "
                         "VALUES ('stray', NULL, '', 'stray', '')"));
    ASSERT_FALSE(db.Exec("PRAGMA user_version = 2"));
  }
  // Reopening sees version 2 and runs step 3, which has to add both columns and the index again.
  // The stray row surviving proves that step 2 was skipped.
  Store s = OpenStore();
  EXPECT_EQ(*s.DB().QueryInt("PRAGMA user_version"), 3);
  EXPECT_EQ(*s.DB().QueryInt("SELECT count(*) FROM plan_fts WHERE plan_id = 'stray'"), 1);
  EXPECT_EQ(*s.DB().QueryInt("SELECT count(*) FROM pragma_table_info('plans') WHERE name IN "
                             "('plan_dir', 'synced_file_mtime')"),
            2);
  EXPECT_EQ(*s.DB().QueryInt("SELECT count(*) FROM sqlite_master WHERE name = 'plans_plan_dir'"), 1);
}

TEST_F(StoreOpen, NewerSchemaIsRefusedAndLeftAlone) {
  { Store s = OpenStore(); ASSERT_FALSE(s.DB().Exec("PRAGMA user_version = 4")); }
  // Version 4 is one above the supported 3. A newer layout can't be understood or taken back, so
  // opening stops before it writes, and the version read at the end is still 4.
  auto s = Store::Open(home_.zolvane_home(), Options());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(),
            "planstore: planstore: on-disk schema is newer than supported: on-disk version 4, "
            "supported 3");
  EXPECT_TRUE(errors::Is(s.error(), ErrSchemaNewer()));
  // A newer schema counts as an unusable index, unlike a file of another application in the next
  // test, so callers can tell the two cases apart.
  EXPECT_TRUE(IsIndexUnusable(s.error()));
  sqlitedb::DB raw = Raw(home_.zolvane_home() + "/plans/plans.db");
  EXPECT_EQ(*raw.QueryInt("PRAGMA user_version"), 4);
}

TEST_F(StoreOpen, ForeignApplicationIsRefusedBeforeAnyStep) {
  const std::string dir = home_.zolvane_home() + "/plans";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  {
    sqlitedb::DB raw = Raw(dir + "/plans.db");
    ASSERT_FALSE(raw.Exec("PRAGMA application_id = 42"));
  }
  auto s = Store::Open(home_.zolvane_home(), Options());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "planstore: database file belongs to a different application");
  EXPECT_TRUE(errors::Is(s.error(), ErrForeignDatabase()));
  EXPECT_FALSE(IsIndexUnusable(s.error()));
  sqlitedb::DB raw = Raw(dir + "/plans.db");
  // Version 0 and an empty table list show that the identity is checked before the first schema
  // step. The other order would have added tables to a database that isn't ours.
  EXPECT_EQ(*raw.QueryInt("PRAGMA user_version"), 0);
  EXPECT_EQ(*raw.QueryInt("SELECT count(*) FROM sqlite_master"), 0);
}

TEST_F(StoreOpen, ZeroIdentityAtCurrentVersionOpensUnstamped) {
  const std::string dir = home_.zolvane_home() + "/plans";
  fs::create_directories(dir);
  { sqlitedb::DB raw = Raw(dir + "/plans.db"); ASSERT_FALSE(raw.Exec("PRAGMA user_version = 3")); }
  // An application id of 0 means that none was set, which isn't taken for another application. As
  // the version is already current no step runs, so the id stays 0.
  Store s = OpenStore();
  EXPECT_EQ(*s.DB().QueryInt("PRAGMA application_id"), 0);
}

TEST_F(StoreOpen, LinksAndWrongTypesAreRefusedAndNothingIsReplaced) {
  struct Case {
    std::string name;
    std::function<void(const std::string& home)> plant;
    std::string want_text;
    bool unusable;
  };
  // The first two cases concern storage that isn't what it should be and give the unsafe-storage
  // error. The third has no usable folder at all and counts as an unavailable index. The loop
  // below expects a failure to be one or the other, not both.
  const std::vector<Case> cases = {
      {"linked plans folder",
       [this](const std::string& home) {
         fs::create_directories(root_ + "/elsewhere");
         fs::create_directories(home);
         fs::create_directory_symlink(root_ + "/elsewhere", home + "/plans");
       },
       "is a symlink", false},
      {"folder for the database",
       [](const std::string& home) { fs::create_directories(home + "/plans/plans.db"); },
       "is not a regular file", false},
      {"file for the folder",
       [](const std::string& home) { testing::WriteFile(home + "/plans", "x"); },
       "planstore: index unavailable: ", true},
  };
  for (const Case& c : cases) {
    // The position in the list becomes part of the home's name, and the checks after the loop use
    // home-1 and home-2 directly, so reordering the cases breaks them.
    const std::string home = root_ + "/home-" + std::to_string(&c - &cases[0]);
    c.plant(home);
    auto s = Store::Open(home, Options());
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_NE(s.error().Message().find(c.want_text), std::string::npos)
        << c.name << ": " << s.error().Message();
    EXPECT_EQ(IsIndexUnusable(s.error()), c.unusable) << c.name;
    EXPECT_EQ(errors::Is(s.error(), ErrUnsafeLocalStorage()), !c.unusable) << c.name;
  }
  // A refusal mustn't follow the link, replace the folder or overwrite the file: what was planted
  // is still there afterwards.
  EXPECT_TRUE(fs::is_empty(root_ + "/elsewhere")) << "nothing is made through the link";
  EXPECT_TRUE(fs::is_directory(root_ + "/home-1/plans/plans.db"));
  EXPECT_EQ(testing::ReadFile(root_ + "/home-2/plans"), "x");
}

TEST_F(StoreOpen, ReadOnlyHomeIsUnavailable) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes through missing rights";
  const std::string home = root_ + "/ro";
  fs::create_directories(home);
  ::chmod(home.c_str(), 0500);
  // The rights are given back right after this call and before the first assertion, which could
  // end the test early and leave a folder that clean-up can't empty.
  auto s = Store::Open(home, Options());
  ::chmod(home.c_str(), 0700);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message().rfind("planstore: index unavailable: ", 0), 0u) << s.error().Message();
  EXPECT_TRUE(IsIndexUnusable(s.error()));
}

TEST_F(StoreOpen, HomeResolution) {
  std::string cwd = fs::current_path().string();
  fs::current_path(root_);
  ::setenv("ZOLVANE_HOME", "rel-home", 1);
  auto from_env = ResolvePaths("");
  // The variable is still set here, so this shows that a home passed in wins over the environment.
  auto explicit_home = ResolvePaths(root_ + "/given");
  // The current directory belongs to the whole process, so it is restored before an assertion can
  // end the test and leave later tests in the wrong folder.
  fs::current_path(cwd);
  ASSERT_TRUE(from_env.ok());
  EXPECT_EQ(from_env->Home, root_ + "/rel-home");
  EXPECT_EQ(from_env->Database, root_ + "/rel-home/plans/plans.db");
  // The list begins with the database itself, followed by the three files that SQLite may put
  // beside it.
  EXPECT_EQ(from_env->Sidecars(),
            (std::vector<std::string>{from_env->Database, from_env->Database + "-wal",
                                      from_env->Database + "-shm", from_env->Database + "-journal"}));
  ASSERT_TRUE(explicit_home.ok());
  EXPECT_EQ(explicit_home->Home, root_ + "/given");
}

TEST_F(StoreOpen, BusyStartIsRetriedThenReturnedAndCancelStopsTheWait) {
  // The options are built in place with a wait of 150 ms and a retry every 5 ms, so the busy case
  // ends quickly.
  Store s = Store::Open(home_.zolvane_home(), [&] {
              StoreOptions o = Options();
              o.BusyDeadline = std::chrono::milliseconds(150);
              o.BusyPoll = std::chrono::milliseconds(5);
              return o;
            }()).value();
  // SQLite's own wait is cut to 1 ms, so the waiting seen here comes from the retry loop in
  // BeginTx.
  s.DB().SetBusyTimeout(1);
  // Another connection holds the write lock, as another process would.
  auto other = sqlitedb::DB::Open(s.Paths().Database, {.busy_timeout_ms = 1});
  ASSERT_TRUE(other.ok());
  // BEGIN IMMEDIATE takes the write lock at once; a plain BEGIN would wait for the first write and
  // leave the store free to start.
  auto held = sqlitedb::Tx::Begin(*other, "BEGIN IMMEDIATE");
  ASSERT_TRUE(held.ok());
  auto busy = s.BeginTx(ctx_);
  ASSERT_FALSE(busy.ok());
  EXPECT_TRUE(IsBusy(busy.error())) << busy.error().Message();

  auto cancellable = ctx::WithCancel(ctx_);
  cancellable.cancel();
  // The lock is still held, so this must report the cancellation and not the busy error that the
  // previous call ended with.
  auto cancelled = s.BeginTx(cancellable.ctx);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(errors::Is(cancelled.error(), errors::ErrCanceled())) << cancelled.error().Message();

  held->Rollback();
  auto free = s.BeginTx(ctx_);
  EXPECT_TRUE(free.ok());
}

TEST_F(StoreOpen, SnapshotsArePrivateUniqueQuotedAndPruned) {
  // The apostrophe would end a quoted SQL string early, so the snapshot has to escape the path
  // when it names its target.
  const std::string home = root_ + "/it's home";
  Store s = Store::Open(home, Options()).value();
  auto a = s.SnapshotBeforeDestructive("close");
  // Same label and no step of the fixture clock in between, so the name needs more than label and
  // time to keep the first copy from being overwritten.
  auto b = s.SnapshotBeforeDestructive("close");
  ASSERT_TRUE(a.ok()) << a.error().Message();
  ASSERT_TRUE(b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(Mode(*a), 0600u);
  EXPECT_EQ(Mode(home + "/plans/plans-recovery"), 0700u);
  EXPECT_EQ(fs::path(*a).filename().string().rfind("plans-close-", 0), 0u);
  {
    sqlitedb::DB copy = Raw(*a);
    EXPECT_EQ(*copy.QueryInt("PRAGMA application_id"), kApplicationID);
  }
  ASSERT_TRUE(s.SnapshotBeforeDestructive("archive").ok());
  // With the two from before this makes 27 snapshots labelled "close", of which 20 are kept.
  // Pruning goes by label, so frequent closing can't push out the one archive snapshot.
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(s.SnapshotBeforeDestructive("close").ok());
  int close = 0, archive = 0;
  for (const auto& e : fs::directory_iterator(home + "/plans/plans-recovery")) {
    std::string n = e.path().filename().string();
    close += n.rfind("plans-close-", 0) == 0;
    archive += n.rfind("plans-archive-", 0) == 0;
  }
  EXPECT_EQ(close, 20);
  EXPECT_EQ(archive, 1) << "another label's snapshots are not pruned";
}

}  // namespace
}  // namespace zv::planstore
