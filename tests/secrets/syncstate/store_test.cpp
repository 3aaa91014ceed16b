/*
 * Checks how the sync database is opened, migrated, locked and used through transactions. The
 * opening tests prepare a directory by hand, with older schemas, links or junk, then open it and
 * look at the file through a separate raw connection, so the store is not its own witness. The
 * transaction tests start from an open store and use one row of the meta table as a marker:
 * whether it is there shows whether a transaction was committed or rolled back. The rest covers
 * the small helpers and the lock that lets one sync cycle run at a time.
 */
#include "secrets/syncstate/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/digest/sha256.h"
#include "platform/fsutil/errors.h"
#include "platform/lockhome/lockhome.h"
#include "secrets/syncstate/internal.h"
#include "support/testenv.h"

namespace zv::syncstate {
namespace {

namespace fs = std::filesystem;

// One context for the whole run, returned by reference. It has no cancel function, so the tests
// about cancelling make their own from it.
const ctx::Context& Bg() {
  static ctx::Context c = ctx::Context::Background();
  return c;
}

// The directory lies two levels below the temporary one and does not exist at first, so Open has
// to create both. dir is initialised from tmp and must stay declared after it.
struct Fixture {
  testing::ScopedHome home;
  testing::TempDir tmp;
  std::string dir = tmp.Join("secrets/sync");
  std::string db() const { return dir + "/sync.db"; }
};

// Uses lstat, so a link would be reported as itself and not as its target. The mask keeps the
// setuid, setgid and sticky bits as well, so an unexpected one fails the comparison.
uint32_t PermOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A raw connection for looking at a file behind the store's back.
sqlitedb::DB Raw(const std::string& path) {
  // A missing file is created, which WriteVersion relies on. Check for existence before calling
  // this, not after.
  auto db = sqlitedb::DB::Open(path, {.create = true});
  EXPECT_TRUE(db.ok()) << db.error().Message();
  return std::move(db).value();
}

// Every new SQLite file has user_version 0, so a file without a stamp reads as version 0.
int64_t UserVersion(const std::string& path) {
  auto db = Raw(path);
  auto v = db.QueryInt("PRAGMA user_version");
  EXPECT_TRUE(v.ok());
  return v.value_or(-1);
}

std::vector<std::string> StoredDDL(const std::string& path) {
  auto db = Raw(path);
  // Rows without SQL text are the indexes SQLite makes by itself for keys. Sorting by the text
  // makes the result independent of the order in which the statements ran, so a migrated file and
  // a fresh one can be compared.
  auto st = db.Query(
      "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite%' ORDER BY "
      "sql",
      {});
  EXPECT_TRUE(st.ok());
  std::vector<std::string> out;
  EXPECT_FALSE(sqlitedb::ForEachRow(*st, [&](sqlitedb::Stmt& r) -> Error {
    out.push_back(r.Text(0));
    return {};
  }));
  return out;
}

// A file of an older version: its statements, stamped with the version.
void WriteVersion(const std::string& dir, int64_t version,
                  const std::vector<std::string>& extra = {}) {
  fs::create_directories(dir);
  auto db = Raw(dir + "/sync.db");
  // A version is a prefix of the statement list: 21 statements for version 3, 24 for version 4.
  // New statements therefore belong at the end of the list; one put in the middle would change
  // what the older versions mean.
  for (size_t i = 0; i < SchemaStatementsAt(version); ++i)
    ASSERT_FALSE(db.Exec(SchemaDdl()[i])) << SchemaDdl()[i];
  for (const auto& s : extra) ASSERT_FALSE(db.Exec(s)) << s;
  ASSERT_FALSE(db.Exec("PRAGMA user_version = " + std::to_string(version)));
}

// All three entry points must refuse, the lock included, since it creates the directory too.
// Working from inside the temporary directory makes a wrongly created relative path show up where
// the test looks for it.
TEST(SyncStateOpen, RefusesEmptyOrRelativeDirectoryAndCreatesNothing) {
  Fixture f;
  std::string cwd = fs::current_path();
  ASSERT_EQ(::chdir(f.tmp.path().c_str()), 0);
  for (std::string dir : {"", "relative/sync", "./sync"}) {
    auto st = Open(Bg(), dir);
    ASSERT_FALSE(st.ok()) << dir;
    EXPECT_TRUE(errors::Is(st.error(), ErrInvalidInput())) << st.error().Message();
    EXPECT_EQ(st.error().Message(),
              "syncstate: invalid input: sync state directory must be an absolute path");
    auto ro = OpenReadOnly(Bg(), dir);
    ASSERT_FALSE(ro.ok());
    EXPECT_TRUE(errors::Is(ro.error(), ErrInvalidInput()));
    auto lock = AcquireCycleLock(Bg(), dir, std::chrono::seconds(0));
    ASSERT_FALSE(lock.ok());
    EXPECT_TRUE(errors::Is(lock.error(), ErrInvalidInput()));
  }
  EXPECT_FALSE(fs::exists(f.tmp.Join("relative")));
  EXPECT_FALSE(fs::exists(f.tmp.Join("sync")));
  // The working directory belongs to the whole process, so it is put back for the tests that
  // follow.
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
}

TEST(SyncStateOpen, FreshDirectoryGetsPrivateFilesCurrentSchemaAndWAL) {
  Fixture f;
  // An absolute path need not be tidy: the trailing "/./" is accepted and still leads to the same
  // directory.
  auto st = Open(Bg(), f.dir + "/./");
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_FALSE((*st)->ReadOnly());
  // Both created levels are private to the owner, not only the last one.
  EXPECT_EQ(PermOf(f.dir), 0700u);
  EXPECT_EQ(PermOf(f.tmp.Join("secrets")), 0700u);
  EXPECT_EQ(PermOf(f.db()), 0600u);
  EXPECT_FALSE((*st)->Close());
  EXPECT_FALSE((*st)->Close());  // a second close is harmless

  EXPECT_EQ(UserVersion(f.db()), 4);
  std::vector<std::string> ddl = StoredDDL(f.db());
  ASSERT_EQ(ddl.size(), 24u);
  // Each statement is followed by a newline, the last one too. The digest below depends on that,
  // so a schema change needs a new digest made in the same way.
  std::string joined;
  for (const auto& s : ddl) joined += s + "\n";
  // The digest of the 24 statements as they must read, sorted by bytes: an
  // oracle independent of the statement list in the code.
  EXPECT_EQ(digest::Sha256Hex(joined),
            "32cd0001acb58a894ebcc98f89cf33367cf76c1fd6cd39e628a4c43b45061a98");
  // WAL mode is recorded in the database file, so a new connection sees it after the store is
  // closed.
  auto raw = Raw(f.db());
  EXPECT_EQ(raw.QueryText("PRAGMA journal_mode").value_or(""), "wal");
  // This count has no filter on names, unlike StoredDDL, so a table that SQLite keeps for itself
  // would be counted here.
  EXPECT_EQ(raw.QueryInt("SELECT count(*) FROM sqlite_master WHERE type = 'table'").value_or(0),
            23);
}

TEST(SyncStateOpen, SecondOpenChangesNothing) {
  Fixture f;
  ASSERT_TRUE(Open(Bg(), f.dir).ok());
  // SQLite raises schema_version with each schema change, so an equal value means that the second
  // open ran no such statement. The fallbacks -1 and -2 differ, so two failed reads cannot look
  // equal.
  int64_t cookie = Raw(f.db()).QueryInt("PRAGMA schema_version").value_or(-1);
  auto again = Open(Bg(), f.dir);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  (*again)->Close();
  EXPECT_EQ(Raw(f.db()).QueryInt("PRAGMA schema_version").value_or(-2), cookie);
  EXPECT_EQ(UserVersion(f.db()), 4);
}

// SQLite keeps its log, shared memory and rollback journal in files named after the database, so
// these names are checked like the database itself.
TEST(SyncStateOpen, UnsafeEntriesAreRefusedByName) {
  struct Case {
    std::string entry;  // made a directory
    std::string named;
  };
  for (const Case& c : std::vector<Case>{{"sync.db", "sync.db"},
                                         {"sync.db-wal", "sync.db-wal"},
                                         {"sync.db-shm", "sync.db-shm"},
                                         {"sync.db-journal", "sync.db-journal"}}) {
    Fixture f;
    fs::create_directories(f.dir + "/" + c.entry);
    auto st = Open(Bg(), f.dir);
    ASSERT_FALSE(st.ok()) << c.entry;
    EXPECT_TRUE(errors::Is(st.error(), ErrUnsafePath()));
    EXPECT_EQ(st.error().Message(),
              "syncstate: unsafe sync state path: " + c.named + " is not a regular file");
    // In three of the four cases there is no sync.db at all. The read-only open must still report
    // the unsafe entry and not a missing database.
    auto ro = OpenReadOnly(Bg(), f.dir);
    ASSERT_FALSE(ro.ok());
    EXPECT_TRUE(errors::Is(ro.error(), ErrUnsafePath())) << ro.error().Message();
  }
}

TEST(SyncStateOpen, LinkedDatabaseOrSpecialFileIsRefused) {
  Fixture f;
  fs::create_directories(f.dir);
  testing::WriteFile(f.tmp.Join("elsewhere.db"), "");
  // The link leads to an empty file, which SQLite would accept as a new database. Only the link
  // itself is a reason to refuse.
  fs::create_symlink(f.tmp.Join("elsewhere.db"), f.db());
  auto st = Open(Bg(), f.dir);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(),
            "syncstate: unsafe sync state path: sync.db is not a regular file");

  Fixture g;
  fs::create_directories(g.dir);
  // Opening a FIFO for reading can block until a writer appears, so its type has to be found out
  // without a plain open.
  ASSERT_EQ(::mkfifo(g.db().c_str(), 0600), 0);
  auto fifo = Open(Bg(), g.dir);
  ASSERT_FALSE(fifo.ok());
  EXPECT_TRUE(errors::Is(fifo.error(), ErrUnsafePath()));
}

// Here the last directory is the link. Both ways of opening and the lock refuse it, and the target
// must stay without a database.
TEST(SyncStateOpen, LinkedDirectoryIsRefused) {
  Fixture f;
  fs::create_directories(f.tmp.Join("real"));
  fs::create_directories(f.tmp.Join("secrets"));
  fs::create_directory_symlink(f.tmp.Join("real"), f.dir);
  for (bool ro : {false, true}) {
    auto st = ro ? OpenReadOnly(Bg(), f.dir) : Open(Bg(), f.dir);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(errors::Is(st.error(), ErrUnsafePath()));
    EXPECT_EQ(st.error().Message(),
              "syncstate: unsafe sync state path: the sync state directory is a symlink or not a "
              "directory");
  }
  auto lock = AcquireCycleLock(Bg(), f.dir, std::chrono::seconds(0));
  ASSERT_FALSE(lock.ok());
  EXPECT_TRUE(errors::Is(lock.error(), ErrUnsafePath()));
  EXPECT_FALSE(fs::exists(f.tmp.Join("real/sync.db")));
}

TEST(SyncStateOpen, OlderVersionsGainTheMissingStatements) {
  for (int64_t version : {1, 2, 3}) {
    Fixture f;
    WriteVersion(f.dir, version);
    // The meta table exists from version 1 on, so the same row can be planted in all three files.
    // It must survive the migration.
    Raw(f.db()).Exec("INSERT INTO meta (k, v) VALUES ('cursor', '7')");
    auto st = Open(Bg(), f.dir);
    ASSERT_TRUE(st.ok()) << version << ": " << st.error().Message();
    (*st)->Close();
    EXPECT_EQ(UserVersion(f.db()), 4);
    EXPECT_EQ(StoredDDL(f.db()).size(), 24u);
    // The rows already there stay.
    EXPECT_EQ(Raw(f.db()).QueryText("SELECT v FROM meta WHERE k = 'cursor'").value_or(""), "7");
  }
}

// A schema must match its version exactly before anything is changed. Version 0 is accepted only
// for a file without tables, and versions outside the known range are refused whatever they
// contain. The comparison with the state before shows that the refused file keeps its version and
// its statements.
TEST(SyncStateOpen, MismatchedOrUnknownSchemasAreRefusedAndKept) {
  struct Case {
    std::string name;
    int64_t version;
    std::vector<std::string> extra;
    std::string message;
  };
  std::vector<Case> cases = {
      {"extra index", 2, {"CREATE INDEX extra ON items (kind)"}, "version 2 schema does not match"},
      {"current with extra table",
       4,
       {"CREATE TABLE extra (x)"},
       "version 4 schema does not match"},
      {"version 0 with a table", 0, {"CREATE TABLE t (x)"}, "version 0 file already has tables"},
      {"newer", 5, {}, "version 5, this binary knows 4"},
      {"negative", -1, {}, "version -1, this binary knows 4"},
  };
  for (const Case& c : cases) {
    Fixture f;
    WriteVersion(f.dir, c.version, c.extra);
    auto before = StoredDDL(f.db());
    auto st = Open(Bg(), f.dir);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_TRUE(errors::Is(st.error(), ErrUnsupportedSchema())) << c.name;
    EXPECT_EQ(st.error().Message(), "syncstate: unsupported sync database schema: " + c.message);
    EXPECT_EQ(UserVersion(f.db()), c.version) << c.name;
    EXPECT_EQ(StoredDDL(f.db()), before) << c.name;
  }
}

// SQLite stores a CREATE statement's text nearly as written, so the second space before "v"
// survives in sqlite_master. The schema check compares text and not meaning, so even a change of
// spacing in SchemaDdl() would shut out existing files.
TEST(SyncStateOpen, StatementWithOtherSpacingIsRefused) {
  Fixture f;
  fs::create_directories(f.dir);
  {
    // The inner block closes the raw connection before the store opens the file.
    auto db = Raw(f.db());
    for (size_t i = 0; i < 17; ++i) {
      std::string s(SchemaDdl()[i]);
      if (i == 0) s = "CREATE TABLE meta (k TEXT PRIMARY KEY,  v TEXT NOT NULL)";
      ASSERT_FALSE(db.Exec(s));
    }
    ASSERT_FALSE(db.Exec("PRAGMA user_version = 1"));
  }
  auto st = Open(Bg(), f.dir);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(),
            "syncstate: unsupported sync database schema: version 1 schema does not match");
  EXPECT_EQ(UserVersion(f.db()), 1);
}

TEST(SyncStateOpen, FileThatIsNotADatabaseIsRefused) {
  Fixture f;
  fs::create_directories(f.dir);
  // The content must not be empty, because SQLite takes an empty file for a new database. These
  // bytes lack the SQLite header.
  testing::WriteFile(f.db(), std::string(8192, 'x'));
  for (bool ro : {false, true}) {
    auto st = ro ? OpenReadOnly(Bg(), f.dir) : Open(Bg(), f.dir);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(errors::Is(st.error(), ErrUnsupportedSchema()));
    EXPECT_EQ(st.error().Message(),
              "syncstate: unsupported sync database schema: sync.db is not a SQLite database");
  }
}

TEST(SyncStateOpenReadOnly, MissingDirectoryOrFileIsNoDatabase) {
  Fixture f;
  // The first pass has no directory, the second an empty one. Both give the same error, which
  // matches the store's own sentinel and the general "does not exist" test, so a caller may use
  // either.
  for (int step = 0; step < 2; ++step) {
    if (step == 1) fs::create_directories(f.dir);
    auto st = OpenReadOnly(Bg(), f.dir);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(errors::Is(st.error(), ErrNoDatabase()));
    EXPECT_TRUE(fsutil::IsNotExist(st.error()));
    EXPECT_EQ(st.error().Message(), "syncstate: no sync.db: file does not exist");
  }
  EXPECT_FALSE(fs::exists(f.db()));
}

// Migrating is a write, so a read-only open cannot do it and must refuse. The file keeps its 21
// statements, 3 fewer than the current 24.
TEST(SyncStateOpenReadOnly, OlderFileIsRefusedWithoutMigrating) {
  Fixture f;
  WriteVersion(f.dir, 3);
  auto st = OpenReadOnly(Bg(), f.dir);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(),
            "syncstate: unsupported sync database schema: version 3, a read-only open needs 4");
  EXPECT_EQ(UserVersion(f.db()), 3);
  EXPECT_EQ(StoredDDL(f.db()).size(), 21u);
}

TEST(SyncStateOpenReadOnly, ReadsButNeverWrites) {
  Fixture f;
  {
    // The writing store lives only in this block, so it is gone before the read-only one opens the
    // file.
    auto st = Open(Bg(), f.dir);
    ASSERT_TRUE(st.ok());
    ASSERT_FALSE((*st)->Update(Bg(), [](Tx& tx) {
      return txAccess::ExecOne(tx, Bg(), "INSERT INTO meta (k, v) VALUES ('cursor', '3')", {});
    }));
  }
  auto ro = OpenReadOnly(Bg(), f.dir);
  ASSERT_TRUE(ro.ok()) << ro.error().Message();
  EXPECT_TRUE((*ro)->ReadOnly());
  bool ran = false;
  Error e = (*ro)->Update(Bg(), [&](Tx&) {
    ran = true;
    return Error();
  });
  EXPECT_FALSE(ran);  // refused before a connection is taken
  EXPECT_TRUE(errors::Is(e, ErrReadOnly()));
  EXPECT_EQ(e.Message(),
            "syncstate: write inside a read-only transaction: the store was opened read-only");
  std::optional<std::string> got;
  ASSERT_FALSE((*ro)->View(Bg(), [&](Tx& tx) -> Error {
    // Reading works and the row written before is found, while a delete in the same view fails.
    // That failure is only checked here, not returned, so the view itself still succeeds.
    EXPECT_FALSE(tx.Writable());
    ZV_ASSIGN_OR_RETURN(
        got, txAccess::SingleText(tx, Bg(), "SELECT v FROM meta WHERE k = ?", {"cursor"}));
    // The connection itself refuses writes too.
    EXPECT_TRUE(txAccess::ExecOne(tx, Bg(), "DELETE FROM meta", {}));
    return {};
  }));
  EXPECT_EQ(got, std::optional<std::string>("3"));
}

// The store is a member of the derived struct, so it is destroyed before the temporary directory
// in the base.
struct OpenStore : Fixture {
  std::unique_ptr<Store> st;
  OpenStore() {
    auto s = Open(Bg(), dir);
    // GoogleTest's fatal assertions cannot be used in a constructor, hence the soft check and the
    // separate test. After a failed open st stays null.
    EXPECT_TRUE(s.ok()) << s.error().Message();
    if (s.ok()) st = std::move(s).value();
  }
  // Opens a read transaction of its own, so it must not be called from inside another transaction
  // of the same store: nesting is refused. An absent row gives nullopt.
  std::optional<std::string> Cursor() {
    std::optional<std::string> v;
    EXPECT_FALSE(st->View(Bg(), [&](Tx& tx) -> Error {
      ZV_ASSIGN_OR_RETURN(
          v, txAccess::SingleText(tx, Bg(), "SELECT v FROM meta WHERE k = 'cursor'", {}));
      return {};
    }));
    return v;
  }
};

// A plain INSERT on a primary key: it succeeds only while there is no cursor row. The tests use
// this both to provoke a clash and to show that a rollback removed the row.
Error InsertCursor(Tx& tx, const std::string& v) {
  return txAccess::ExecOne(tx, Bg(), "INSERT INTO meta (k, v) VALUES ('cursor', ?)", {v});
}

TEST(SyncStateTx, FunctionErrorRollsBackAndComesBackUnchanged) {
  OpenStore s;
  Error mine = Error::Sentinel("mine");
  Error e = s.st->Update(Bg(), [&](Tx& tx) -> Error {
    ZV_TRY_STATUS(InsertCursor(tx, "1"));
    return mine;
  });
  // The comparison is by identity, so the error must come back as the same one and not wrapped in
  // another.
  EXPECT_EQ(e.Identity(), mine.Identity());
  EXPECT_EQ(s.Cursor(), std::nullopt);
  ASSERT_FALSE(s.st->Update(Bg(), [](Tx& tx) { return InsertCursor(tx, "2"); }));
  EXPECT_EQ(s.Cursor(), std::optional<std::string>("2"));
}

TEST(SyncStateTx, CancelledAfterTheFunctionCommitsNothing) {
  OpenStore s;
  auto c = ctx::WithCancel(Bg());
  Error e = s.st->Update(c.ctx, [&](Tx& tx) -> Error {
    ZV_TRY_STATUS(InsertCursor(tx, "1"));
    // The function goes on to report success, so only a check of the context before the commit can
    // stop the write.
    c.cancel();
    return {};
  });
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "syncstate: transaction cancelled: context canceled");
  EXPECT_TRUE(errors::Is(e, errors::ErrCanceled()));
  EXPECT_EQ(s.Cursor(), std::nullopt);
  // A cancelled caller's statements do not run at all.
  Error inside = s.st->Update(
      Bg(), [&](Tx& tx) { return txAccess::ExecOne(tx, c.ctx, "DELETE FROM meta", {}); });
  EXPECT_TRUE(errors::Is(inside, errors::ErrCanceled()));
  // With a context cancelled beforehand, the failure comes earlier, while the connection is being
  // taken, and the message says so.
  Error before = s.st->View(c.ctx, [](Tx&) { return Error(); });
  EXPECT_EQ(before.Message(), "syncstate: open connection: context canceled");
}

// The exception must reach the caller, but only after the rollback. If the connection or the held
// flag were left behind, the later calls here would fail.
TEST(SyncStateTx, ExceptionRollsBackAndFreesTheConnection) {
  OpenStore s;
  EXPECT_THROW((void)s.st->Update(Bg(),
                                  [](Tx& tx) -> Error {
                                    if (Error e = InsertCursor(tx, "1")) return e;
                                    throw std::runtime_error("boom");
                                  }),
               std::runtime_error);
  EXPECT_FALSE(s.st->WriteHeld());
  EXPECT_EQ(s.Cursor(), std::nullopt);
  EXPECT_FALSE(s.st->Update(Bg(), [](Tx& tx) { return InsertCursor(tx, "5"); }));
}

TEST(SyncStateTx, NestedTransactionFailsAtOnce) {
  OpenStore s;
  Error inner;
  ASSERT_FALSE(s.st->Update(Bg(), [&](Tx&) {
    // The transactions of one store take turns, so an inner one on the same thread would wait for
    // the outer one forever. It has to fail at once instead.
    inner = s.st->View(Bg(), [](Tx&) { return Error(); });
    return Error();
  }));
  EXPECT_TRUE(errors::Is(inner, ErrInvalidInput()));
  EXPECT_EQ(inner.Message(), "syncstate: invalid input: nested transaction");
  Error close;
  ASSERT_FALSE(s.st->View(Bg(), [&](Tx&) {
    // Closing from inside is refused for the same reason, and the refusal does no harm: the outer
    // view ends normally and the store can still be closed afterwards.
    close = s.st->Close();
    return Error();
  }));
  EXPECT_EQ(close.Message(), "syncstate: invalid input: close inside a transaction");
  EXPECT_FALSE(s.st->Close());
  Error after = s.st->View(Bg(), [](Tx&) { return Error(); });
  EXPECT_EQ(after.Message(), "syncstate: open connection: database is closed");
}

TEST(SyncStateTx, HeldFlagsFollowTheRunningTransaction) {
  OpenStore s;
  EXPECT_FALSE(s.st->WriteHeld());
  EXPECT_FALSE(s.st->ReadHeld());
  // The two flags tell the kinds apart: a write transaction sets only the write flag, a view only
  // the read flag, and the read flag is down again at the end.
  ASSERT_FALSE(s.st->Update(Bg(), [&](Tx& tx) {
    EXPECT_TRUE(tx.Writable());
    EXPECT_TRUE(s.st->WriteHeld());
    EXPECT_FALSE(s.st->ReadHeld());
    return Error();
  }));
  ASSERT_FALSE(s.st->View(Bg(), [&](Tx& tx) {
    EXPECT_FALSE(tx.Writable());
    EXPECT_FALSE(s.st->WriteHeld());
    EXPECT_TRUE(s.st->ReadHeld());
    return Error();
  }));
  EXPECT_FALSE(s.st->ReadHeld());
}

// The writer holds its transaction open until it is released, while a second thread asks for a
// view. The view may start only when the writer is done, so it must find the write flag down.
TEST(SyncStateTx, TransactionsOfOneStoreRunOneAfterAnother) {
  OpenStore s;
  std::atomic<bool> entered{false}, release{false}, other_done{false};
  bool other_saw_running = false;
  std::thread writer([&] {
    (void)s.st->Update(Bg(), [&](Tx& tx) -> Error {
      ZV_TRY_STATUS(InsertCursor(tx, "1"));
      entered = true;
      while (!release) std::this_thread::yield();
      return {};
    });
  });
  while (!entered) std::this_thread::yield();
  std::thread reader([&] {
    (void)s.st->View(Bg(), [&](Tx&) {
      other_saw_running = s.st->WriteHeld();
      return Error();
    });
    other_done = true;
  });
  // The reader may not have started yet, so this check alone proves little. What the view saw
  // inside is the firmer evidence.
  EXPECT_FALSE(other_done.load());
  release = true;
  // Joining both threads comes before reading other_saw_running, which is a plain bool and needs
  // that ordering.
  writer.join();
  reader.join();
  EXPECT_FALSE(other_saw_running);
  EXPECT_EQ(s.Cursor(), std::optional<std::string>("1"));
}

// A second row is added so that an UPDATE without a condition changes two. Both 0 and 2 changed
// rows count as errors, and the error makes Update roll back, so the cursor is still "1" at the
// end.
TEST(SyncStateTx, ExecOneWantsExactlyOneRow) {
  OpenStore s;
  ASSERT_FALSE(s.st->Update(Bg(), [](Tx& tx) -> Error {
    ZV_TRY_STATUS(InsertCursor(tx, "1"));
    return txAccess::ExecOne(tx, Bg(), "INSERT INTO meta (k, v) VALUES ('alarm', 'x')", {});
  }));
  Error none = s.st->Update(Bg(), [](Tx& tx) {
    return txAccess::ExecOne(tx, Bg(), "UPDATE meta SET v = 'y' WHERE k = 'nothing'", {});
  });
  EXPECT_TRUE(errors::Is(none, ErrInvalidInput()));
  EXPECT_EQ(none.Message(), "syncstate: invalid input: expected one row, changed 0");
  Error two = s.st->Update(
      Bg(), [](Tx& tx) { return txAccess::ExecOne(tx, Bg(), "UPDATE meta SET v = 'z'", {}); });
  EXPECT_EQ(two.Message(), "syncstate: invalid input: expected one row, changed 2");
  // A statement that SQLite rejects gets the "write" prefix and not the row count message.
  Error bad = s.st->Update(
      Bg(), [](Tx& tx) { return txAccess::ExecOne(tx, Bg(), "UPDATE nowhere SET v = 1", {}); });
  EXPECT_EQ(bad.Message().rfind("syncstate: write: ", 0), 0u) << bad.Message();
  // The failed changes were rolled back with their transactions.
  EXPECT_EQ(s.Cursor(), std::optional<std::string>("1"));
}

TEST(SyncStateTx, SingleTextFindsOneValueOrNone) {
  OpenStore s;
  ASSERT_FALSE(s.st->Update(Bg(), [](Tx& tx) -> Error {
    ZV_TRY_STATUS(InsertCursor(tx, "9"));
    auto none = txAccess::SingleText(tx, Bg(), "SELECT v FROM meta WHERE k = ?", {"alarm"});
    EXPECT_TRUE(none.ok());
    // No row is a success holding nullopt. The fallback "x" would show through if the call had
    // failed instead.
    EXPECT_EQ(none.value_or(std::string("x")), std::nullopt);
    auto bad = txAccess::SingleText(tx, Bg(), "SELECT v FROM nowhere", {});
    EXPECT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().Message().rfind("syncstate: read: ", 0), 0u);
    return {};
  }));
}

TEST(SyncStateHelpers, InsertErrTellsUniqueClashesApart) {
  OpenStore s;
  Error clash;
  ASSERT_FALSE(s.st->Update(Bg(), [&](Tx& tx) -> Error {
    ZV_TRY_STATUS(InsertCursor(tx, "1"));
    // The clash is kept and not returned, so the transaction still commits: one failed statement
    // does not end it. The error is then examined outside.
    clash = InsertCursor(tx, "2");
    return {};
  }));
  ASSERT_TRUE(IsUniqueViolation(clash)) << clash.Message();
  // Only a unique clash becomes invalid input, since the caller's row caused it. Another failure
  // keeps its text behind "write" and the name of the record.
  Error e = InsertErr("state digest", clash);
  EXPECT_TRUE(errors::Is(e, ErrInvalidInput()));
  EXPECT_EQ(e.Message(), "syncstate: invalid input: state digest conflicts with a stored row");
  Error other = InsertErr("conflict", Error::New("disk I/O error"));
  EXPECT_FALSE(errors::Is(other, ErrInvalidInput()));
  EXPECT_EQ(other.Message(), "syncstate: write conflict: disk I/O error");
}

// An id is 16 bytes in 22 characters without padding, a digest 32 bytes in 43. 22 characters hold
// 132 bits, 4 more than needed, and those must be zero: a final "B" sets one of them. Otherwise
// several texts would stand for one id. Padding and the "+" of ordinary base64 are refused too.
TEST(SyncStateHelpers, IdsAndDigestsAreStrictBase64url) {
  struct Case {
    std::string text;
    bool id, digest;
  };
  std::vector<Case> cases = {
      {"AAAAAAAAAAAAAAAAAAAAAA", true, false},
      {"AAAAAAAAAAAAAAAAAAAAAB", false, false},  // trailing bits set
      {"AAAAAAAAAAAAAAAAAAAAA", false, false},
      {"AAAAAAAAAAAAAAAAAAAAAA==", false, false},
      {"AAAAAAAAAAAAAAAAAAAA+A", false, false},
      {std::string(43, 'A'), false, true},
      {std::string(42, 'A') + "B", false, false},
      {std::string(44, 'A'), false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    Error id = ValidateId(c.text);
    EXPECT_EQ(!id, c.id) << c.text;
    if (id) {
      EXPECT_EQ(id.Message(), "syncstate: invalid input: malformed id");
    }
    Error dg = ValidateDigest(c.text);
    EXPECT_EQ(!dg, c.digest) << c.text;
    if (dg) {
      EXPECT_EQ(dg.Message(), "syncstate: invalid input: malformed digest");
    }
  }
}

TEST(SyncStateHelpers, QueryStringsKeepsTheQueryOrder) {
  OpenStore s;
  ASSERT_FALSE(s.st->Update(Bg(), [](Tx& tx) -> Error {
    for (const char* k : {"b", "c", "a"})
      ZV_TRY_STATUS(txAccess::ExecOne(tx, Bg(), "INSERT INTO meta (k, v) VALUES (?, ?)",
                                      {k, std::string(k) + "!"}));
    return {};
  }));
  auto db = Raw(s.db());
  // The rows went in as b, c, a. Leaving out b and sorting downwards gives c, then a, an order
  // that neither insertion nor the alphabet would give.
  auto got = QueryStrings(Bg(), db, "SELECT v FROM meta WHERE k <> ? ORDER BY k DESC", {"b"});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (std::vector<std::string>{"c!", "a!"}));
  auto bad = QueryStrings(Bg(), db, "SELECT v FROM nowhere", {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("syncstate: read: ", 0), 0u);
}

TEST(SyncStateCycleLock, SecondHolderIsRefusedAfterItsWait) {
  Fixture f;
  auto first = AcquireCycleLock(Bg(), f.dir, std::chrono::seconds(0));
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(PermOf(f.dir), 0700u);
  EXPECT_TRUE(fs::exists(f.dir + "/sync.lock"));
  // A wait of zero means one attempt and an immediate answer. The lock also holds against a second
  // request from the same process, which is what makes this testable without another one.
  auto second = AcquireCycleLock(Bg(), f.dir, std::chrono::seconds(0));
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(errors::Is(second.error(), lockhome::ErrLocked()));
  EXPECT_EQ(second.error().Message(),
            "syncstate: acquire sync cycle lock: lockhome: home directory is locked by another "
            "Zolvane process");
  // After the unlock the next request succeeds, although the lock may well be asked for in the
  // same directory and by the same process.
  EXPECT_FALSE(first->Unlock());
  auto third = AcquireCycleLock(Bg(), f.dir, std::chrono::seconds(0));
  EXPECT_TRUE(third.ok());
}

}  // namespace
}  // namespace zv::syncstate
