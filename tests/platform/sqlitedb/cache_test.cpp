#include <gtest/gtest.h>

#include <optional>

#include "platform/sqlitedb/sqlitedb.h"
#include "support/testenv.h"

namespace zv::sqlitedb {
namespace {

DB OpenScratch(const zv::testing::TempDir& dir) {
  auto db = DB::Open(dir.path() + "/cache.db", {.create = true});
  EXPECT_TRUE(db.ok()) << db.error().Message();
  return std::move(db).value();
}

constexpr const char* kSelect = "SELECT v FROM t WHERE k = ?";

std::optional<std::string> Lookup(DB& db, int64_t k) {
  auto st = db.PrepareCached(kSelect);
  EXPECT_TRUE(st.ok()) << st.error().Message();
  EXPECT_FALSE(st->Bind({k}));
  auto row = st->Step();
  EXPECT_TRUE(row.ok());
  if (!*row) return std::nullopt;
  return st->Text(0);
}

TEST(StmtCache, AKeptStatementComesBackResetAndUnbound) {
  zv::testing::TempDir dir;
  DB db = OpenScratch(dir);
  ASSERT_FALSE(db.Exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)"));
  ASSERT_FALSE(db.Exec("INSERT INTO t VALUES (1, 'one'), (2, 'two')"));
  EXPECT_EQ(Lookup(db, 1), "one");
  EXPECT_EQ(Lookup(db, 2), "two");
  EXPECT_EQ(Lookup(db, 3), std::nullopt);
  {
    // The kept statement holds no binding from its last use.
    auto st = db.PrepareCached(kSelect);
    ASSERT_TRUE(st.ok());
    auto row = st->Step();
    ASSERT_TRUE(row.ok());
    EXPECT_FALSE(*row) << "k = NULL matches nothing";
  }
  // Written rows are seen by the kept statement: it holds no snapshot.
  ASSERT_FALSE(db.Exec("UPDATE t SET v = 'uno' WHERE k = 1"));
  EXPECT_EQ(Lookup(db, 1), "uno");
}

TEST(StmtCache, TheSameSQLTwiceAtOnceAndACloseWithOneOut) {
  zv::testing::TempDir dir;
  DB db = OpenScratch(dir);
  ASSERT_FALSE(db.Exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)"));
  ASSERT_FALSE(db.Exec("INSERT INTO t VALUES (1, 'one'), (2, 'two')"));
  auto outer = db.PrepareCached(kSelect);
  ASSERT_TRUE(outer.ok());
  ASSERT_FALSE(outer->Bind({int64_t{1}}));
  ASSERT_TRUE(outer->Step().value());
  // A second use while the first is out runs on its own statement.
  EXPECT_EQ(Lookup(db, 2), "two");
  EXPECT_EQ(outer->Text(0), "one");
  // Closing with a statement out: the kept ones go now, the one out when it
  // is destroyed.
  EXPECT_FALSE(db.Close());
  Stmt moved = std::move(outer).value();
  EXPECT_FALSE(db.PrepareCached(kSelect).ok());
}

}  // namespace
}  // namespace zv::sqlitedb
